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

// A line of the scrollback, trailing blanks cut. libvterm's own cells, as
// it hands them over: one copy per line is the least a scroll can cost
// (a compact form halves the memory and costs more to fill than it saves).
struct VoStoredLine
{
    std::vector<VTermScreenCell> cells;
    // The line goes on from the one above it: text ran past the margin.
    bool wrapped = false;

    void store(const VTermScreenCell *from, int count) { cells.assign(from, from + count); }
    const VTermScreenCell &cell(int column) const { return cells[size_t(column)]; }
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
    std::vector<bool> &wrapFlags() { return wraps[altScreen ? 1 : 0]; }
    const std::vector<bool> &wrapFlags() const { return wraps[altScreen ? 1 : 0]; }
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
    std::vector<bool> wraps[2];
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
