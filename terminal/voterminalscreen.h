// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALSCREEN_H
#define VOTERMINALSCREEN_H

#include "voterminal_export.h"
#include "voterminalcell.h"
#include "voterminalkeys.h"
#include "voterminalrange.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

// Keeps the state of a terminal on top of libvterm and gives it out as cells, text, colours and
// modes. Bytes go in through feed(); libvterm's callbacks reach the private class, which records
// damage, scrolled lines, title and cursor, and the signals tell the owner. Nothing is drawn here:
// a view reads the state after a signal. The scrollback and the screen share one line numbering,
// used by the history, selection, word, search and URL methods, with lines below zero in the
// scrollback.
class VoTerminalScreenPrivate;

class VOTERMINAL_EXPORT VoTerminalScreen : public QObject
{
    Q_OBJECT
public:
    enum CursorShape { BlockCursor, UnderlineCursor, BarCursor };
    Q_ENUM(CursorShape)
    enum MouseMode { NoMouse, ClickMouse, DragMouse, MotionMouse, PressMouse };
    Q_ENUM(MouseMode)
    enum MouseEncoding { X10MouseEncoding, Utf8MouseEncoding, SgrMouseEncoding, UrxvtMouseEncoding };
    Q_ENUM(MouseEncoding)
    enum SelectionShape { StreamSelection, BlockSelection };
    Q_ENUM(SelectionShape)
    enum FindFlag { FindBackward = 0x1, FindCaseSensitively = 0x2 };
    Q_DECLARE_FLAGS(FindFlags, FindFlag)
    Q_FLAG(FindFlags)

    explicit VoTerminalScreen(QObject *parent = nullptr);
    VoTerminalScreen(int columns, int rows, QObject *parent = nullptr);
    // Defined out of line because d_ptr deletes a class that is only declared here; an inline
    // destructor would need its full definition.
    ~VoTerminalScreen() override;

    // Columns come before rows, while libvterm and its resize callback put rows first. Both are
    // int, so a swapped pair compiles without complaint.
    bool resize(int columns, int rows);
    int columns() const;
    int rows() const;

    // The size is explicit, so the data may hold zero bytes and needs no terminator.
    void feed(const char *data, qint64 size);
    void feed(const QByteArray &data);
    void reset();

    VoTerminalCell cell(int column, int row) const;
    QVector<VoTerminalCell> line(int row) const;
    QString lineText(int row) const;
    QStringList lines() const;
    QString text() const;
    QString text(const QRect &area) const;
    QString ansiText() const;
    QString account() const;

    void setScrollbackLimit(int lines);
    int scrollbackLimit() const;
    int scrollbackCount() const;
    QVector<VoTerminalCell> scrollbackLine(int index) const;
    QString scrollbackText(int index) const;
    void clearScrollback();

    // With 200 lines kept, the oldest is -200, the newest -1 and the top of the screen 0. Line
    // numbers therefore shift as output scrolls.
    int firstHistoryLine() const;
    QVector<VoTerminalCell> historyLine(int line) const;
    QString historyText(int line) const;
    bool isSoftWrapped(int line) const;
    VoTerminalRange logicalLine(int line) const;

    QString selectedText(const QPoint &start, const QPoint &end,
                         SelectionShape shape = StreamSelection) const;
    QString selectedText(const VoTerminalRange &range, SelectionShape shape = StreamSelection) const;
    VoTerminalRange wordAt(const QPoint &position) const;
    void setWordCharacters(const QString &characters);
    QString wordCharacters() const;
    static QString defaultWordCharacters();

    VoTerminalRange find(const QString &text, const QPoint &from, FindFlags flags = FindFlags()) const;
    VoTerminalRange find(const QRegularExpression &expression, const QPoint &from,
                         FindFlags flags = FindFlags()) const;
    QList<VoTerminalRange> findAll(const QString &text, int firstLine, int lastLine,
                                   FindFlags flags = FindFlags()) const;
    // Takes no flags: case sensitivity is set by the expression's own pattern options.
    QList<VoTerminalRange> findAll(const QRegularExpression &expression, int firstLine, int lastLine) const;

    VoTerminalRange urlAt(const QPoint &position) const;
    QList<VoTerminalRange> urls(int firstLine, int lastLine) const;

    QPoint cursorPosition() const;
    bool isCursorVisible() const;
    CursorShape cursorShape() const;
    bool cursorBlinks() const;

    bool isAlternateScreen() const;
    bool isReverseVideo() const;
    QString title() const;
    QString iconName() const;
    MouseMode mouseMode() const;
    MouseEncoding mouseEncoding() const;
    VoTerminalKeys::Modes keyModes() const;
    bool reportsFocus() const;
    QByteArray focusReport(bool focusIn) const;
    bool alternateScrollMode() const;

    quint32 defaultForeground() const;
    quint32 defaultBackground() const;
    void setDefaultColors(quint32 foreground, quint32 background);
    quint32 paletteColor(int index) const;
    void setPaletteColor(int index, quint32 rgb);
    quint32 rgb(const VoTerminalColor &color, bool foreground) const;

    // Damage is one flag per row, so a row written many times is listed once.
    QList<int> damagedRows() const;
    QList<int> takeDamagedRows();
    quint64 changeCount() const;
    qint64 bytesFed() const;

Q_SIGNALS:
    void changed();
    // Carries the terminal's own replies, such as answers to status queries, which must be written
    // back to the program that feeds it.
    void output(const QByteArray &bytes);
    void titleChanged(const QString &title);
    void iconNameChanged(const QString &name);
    void bell();
    void scrolledUp(int lines);
    void alternateScreenChanged(bool on);
    void resized(int columns, int rows);

private:
    Q_DISABLE_COPY(VoTerminalScreen)
    Q_DECLARE_PRIVATE(VoTerminalScreen)
    const QScopedPointer<VoTerminalScreenPrivate> d_ptr;
};

// Has to stand outside the class. Without it, FindBackward | FindCaseSensitively is a plain int,
// which does not convert to FindFlags.
Q_DECLARE_OPERATORS_FOR_FLAGS(VoTerminalScreen::FindFlags)

#endif // VOTERMINALSCREEN_H
