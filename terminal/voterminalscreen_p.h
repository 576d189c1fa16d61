// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALSCREEN_P_H
#define VOTERMINALSCREEN_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvoterminal API. It exists for
// voterminalscreen.cpp and the autotests, and may change without notice.
//

#include "voterminalscreen.h"
#include "voterminalfilter_p.h"

#include <vterm.h>

#include <vector>

// A cell of the scrollback in 16 bytes, where libvterm's takes 40: the
// first character with the width, the attributes and the colours as
// libvterm has them. A cell's further characters (combining marks, rare)
// are kept beside its line.
struct VoPackedCell
{
    enum : uint32_t {
        CharMask = 0x1fffff,
        RightHalf = 0x1fffff, // the right half of a wide character
        WidthShift = 21,
        WidthMask = 0x3,
        MoreChars = 1u << 23
    };
    uint32_t ch;
    VTermScreenCellAttrs attrs;
    VTermColor fg;
    VTermColor bg;
};

// A line of the scrollback, trailing blanks cut. Packing costs a pass over
// the cells on each scroll, a small part of what libvterm spends moving
// the screen up; a scrollback of thousands of lines takes 60% less.
struct VoStoredLine
{
    std::vector<VoPackedCell> cells;
    // For each cell with more than one character: its column, the count
    // of the further ones, and those.
    std::vector<uint32_t> extras;
    // The line goes on from the one above it: text ran past the margin.
    bool wrapped = false;

    void store(const VTermScreenCell *from, int count);
    int size() const { return int(cells.size()); }
    bool isEmpty() const { return cells.empty(); }
    VTermScreenCell cell(int column) const;
};

class VoTerminalScreenPrivate
{
public:
    Q_DECLARE_PUBLIC(VoTerminalScreen)

    VoTerminalScreenPrivate(VoTerminalScreen *q, int columns, int rows);
    ~VoTerminalScreenPrivate();

    void markRows(int first, int last);
    VoTerminalCell toCell(const VTermScreenCell &cell) const;
    VTermScreenCell rawCell(int column, int row) const;
    bool probeKey(VTermKey key, const char *applicationForm) const;

    // Lines of the scrollback and the screen as one: -scrollbackUsed is the
    // oldest kept line, -1 the newest, 0 to rows - 1 the screen.
    int firstLine() const { return -int(scrollbackUsed); }
    const VoStoredLine *storedLine(int line) const;
    VoStoredLine *storedLine(int line);
    void lineCells(int line, std::vector<VTermScreenCell> *cells) const;
    std::vector<quint8> &wrapFlags() { return wraps[altScreen ? 1 : 0]; }
    const std::vector<quint8> &wrapFlags() const { return wraps[altScreen ? 1 : 0]; }
    bool softWrapped(int line) const;
    void setSoftWrapped(int line, bool wrapped);
    void writeText(const char *text, size_t size);

    // A logical line (soft-wrapped lines joined) as text, with the cell
    // each character came from.
    struct LogicalText
    {
        int first = 0;
        int last = -1;
        QString text;
        QVector<QPoint> at;
        QVector<bool> wide;
    };
    void logicalBounds(int line, int *first, int *last) const;
    void logicalText(int line, LogicalText *out) const;
    VoTerminalRange rangeOf(const LogicalText &text, int index, int length) const;
    template<typename Matcher>
    VoTerminalRange findWith(const Matcher &matches, const QPoint &from, bool backward) const;
    template<typename Matcher>
    QList<VoTerminalRange> findAllWith(const Matcher &matches, int firstLine, int lastLine) const;

    static int onDamage(VTermRect rect, void *user);
    static int onMoveRect(VTermRect dest, VTermRect src, void *user);
    static int onMoveCursor(VTermPos pos, VTermPos oldpos, int visible, void *user);
    static int onSetTermProp(VTermProp prop, VTermValue *val, void *user);
    static int onBell(void *user);
    static int onResize(int rows, int cols, void *user);
    static int onPushLine(int cols, const VTermScreenCell *cells, void *user);
    static int onPopLine(int cols, VTermScreenCell *cells, void *user);
    static void onOutput(const char *s, size_t len, void *user);

    VTerm *vt;
    VTermScreen *screen;
    VTermState *state;
    VoTerminalFilter filter;
    int columns;
    int rows;
    QPoint cursor;
    bool cursorVisible;
    bool cursorBlink;
    int cursorShape;
    bool altScreen;
    bool reverseVideo;
    int mouse;
    QString title;
    QString iconName;
    std::vector<bool> damage;
    bool anyDamage;
    // Every row is in damage: a scroll need not mark them again.
    bool allDamage;
    bool titleDirty;
    bool iconDirty;
    int bells;
    int scrolled;
    bool altScreenDirty;
    quint64 changes;
    qint64 fed;
    // A ring of trimmed lines, oldest at head.
    std::vector<VoStoredLine> scrollback;
    size_t scrollbackHead;
    size_t scrollbackUsed;
    int scrollbackLimit;
    // Whether each row of the normal [0] and the alternate [1] screen goes
    // on from the row above it.
    std::vector<quint8> wraps[2];
    // While a run of text is written: the rows it scrolled, and the top of
    // the region they scrolled in.
    bool inText;
    int textScroll;
    int textScrollTop;
    // Rows pushed to the scrollback since the rows last moved.
    int pushIndex;
    bool resizing;
    QString wordCharacters;
    mutable QByteArray *capture;
    QByteArray answers;
    VoTerminalScreen *q_ptr;
};

#endif // VOTERMINALSCREEN_P_H
