// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef TERMINALVIEW_H
#define TERMINALVIEW_H

#include <VoTerminal/voterminalcell.h>
#include <VoTerminal/voterminalrange.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QGlyphRun>
#include <QtGui/QRawFont>
#include <QtWidgets/QWidget>

class QPainter;
class VoPtyProcess;
class VoTerminalScreen;

// The colours a window draws with, and answers OSC 10, 11 and 4 with: the
// screen is told them, so that a program picking a theme by asking gets
// what it sees.
struct ColorScheme
{
    QString name;
    quint32 foreground = 0;
    quint32 background = 0;
    quint32 palette[16] = {};

    static bool byName(const QString &name, ColorScheme *scheme);
};

// A terminal window: the child's output goes to libvoterminal's headless
// screen, which holds the cells, the cursor, the modes and the scrollback and
// says which rows changed; the view paints those rows, turns key presses
// into the bytes xterm sends, and scrolls back.
class TerminalView : public QWidget
{
    Q_OBJECT
public:
    explicit TerminalView(QWidget *parent = nullptr);
    ~TerminalView() override;

    // Before start(): the grid the window opens with.
    void setGridSize(int columns, int rows);
    void setHold(bool hold) { m_hold = hold; }
    void setScrollbackLines(int lines);
    void setColorScheme(const ColorScheme &scheme);
    void setTerminalFont(const QFont &font);
    QFont terminalFont() const { return m_font; }
    QSize cellSize() const { return QSize(m_cellWidth, m_cellHeight); }
    // Ctrl+click opens a URL with QDesktopServices, or only says which on
    // stderr ("opened url: ...") for tests.
    void setPrintUrls(bool print) { m_printUrls = print; }
    // The wheel on the alternate screen sends cursor keys even when the
    // program did not ask for it (mode 1007).
    void setAlternateScroll(bool on) { m_alternateScroll = on; }

    bool start(const QString &program, const QStringList &arguments);
    VoPtyProcess *process() const { return m_process; }
    // Gives the process up, its connections to the view cut, to whoever
    // ends it: the view's destructor would otherwise wait for the child.
    VoPtyProcess *takeProcess();
    VoTerminalScreen *screen() const { return m_screen; }

    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    // What the window shows, scrolled back or not: one line per row,
    // trimmed of trailing blanks unless asked not to.
    QString screenText(bool trimLines = true) const;
    // The program's title (OSC 0 or 2), else the foreground process's name.
    QString title() const { return m_programTitle.isEmpty() ? m_foregroundName : m_programTitle; }
    QString exitMessage() const { return m_exitMessage; }
    int bells() const { return m_bells; }
    // Bells that asked for the urgency hint, the window not being active.
    int alerts() const { return m_alerts; }

    // Lines scrolled back (0: the screen), and how many there are to scroll.
    int scrollOffset() const { return m_scrollOffset; }
    int scrollLimit() const;
    void setScrollOffset(int offset);
    // Search in the scrollback and the screen: the matches highlighted,
    // the current one shown; next and previous step through them.
    // The selection, in the screen's history coordinates (line 0 the top
    // of the screen, negative lines the scrollback); empty when none.
    QString selectedText() const;
    void copySelection();
    void setSearch(const QString &text, bool regularExpression);
    void findNext(bool backward);
    void clearSearch();
    QString searchSummary() const;

    // The grid from the widget's size, at once (a resize event may come
    // later for a widget that is not shown).
    void syncGridToSize();
    qint64 bytesParsed() const { return m_bytesParsed; }
    int exitStatus() const { return m_exitStatus; }
    bool hasEnded() const { return m_ended; }
    int paintedRows() const { return m_paintedRows; }

    // Nominal pixel size of a grid, for sizing the window before it is shown.
    QSize sizeForGrid(int columns, int rows) const;

Q_SIGNALS:
    void screenUpdated();
    // The child has ended and all of its output has been parsed.
    void ended(int status);
    void titleChanged(const QString &title);
    void scrolled();
    void shortcut(const QString &name);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void readSlice();
    void scheduleSlice();
    void feed(const char *bytes, qint64 length);
    void damageRows(int first, int last);
    void takeDamage();
    void flushRepaint();
    void scrollView(int lines);
    void setProgramTitle(const QString &title);
    void flashBell();
    void sendBytes(const QByteArray &bytes);
    void pollForegroundName();
    void childFinished(int exitCode, bool crashed);
    void maybeEnd();
    void paste(bool primary = false);
    QPoint cellAt(const QPointF &pixel) const;
    bool reportsMouse(Qt::KeyboardModifiers modifiers) const;
    void reportMouse(int event, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, const QPoint &cell);
    void extendSelection(const QPoint &position);
    void selectionDone();
    VoTerminalRange selectionRange() const;
    void shiftHistory(int lines);
    void showLine(int line);
    void updateHover(const QPointF &pixel, Qt::KeyboardModifiers modifiers);
    VoTerminalRange urlAt(const QPoint &position, QString *url) const;
    void openUrl(const QString &url);
    void applyGridFromPixels();
    QVector<VoTerminalCell> viewLine(int viewRow) const;
    QColor colorOf(const VoTerminalColor &color, bool foreground, bool bold) const;
    void drawRun(QPainter *painter, int face, const QPoint &at, const QString &text, bool underline, bool strike);

    VoTerminalScreen *m_screen = nullptr;
    VoPtyProcess *m_process = nullptr;

    QFont m_font;
    QFont m_fonts[4]; // plain, bold, italic, bold italic
    // The glyphs of printable ASCII in each face, so that runs of it are
    // drawn at the cells' positions without shaping them each frame; a
    // face that lacks one of them is drawn with drawText().
    struct Face
    {
        QRawFont raw;
        quint32 glyphs[128] = {};
        bool complete = false;
    };
    Face m_faces[4];
    QGlyphRun m_run;
    QVector<quint32> m_runGlyphs;
    QVector<QPointF> m_runPositions;
    int m_cellWidth = 8;
    int m_cellHeight = 16;
    int m_ascent = 12;
    int m_columns = 80;
    int m_rows = 24;

    // The cursor as last painted, to repaint its old row when it moves.
    QPoint m_cursor;
    int m_cursorShape = 0;
    bool m_cursorShown = true;
    bool m_blinkOn = true;
    QTimer m_blinkTimer;

    // The selection: its anchor and moving end as the user made them, in
    // history coordinates; by characters, words or lines.
    enum SelectionUnit { Characters, Words, Lines };
    QPoint m_anchor;
    QPoint m_selectionEnd;
    bool m_hasSelection = false;
    bool m_selecting = false;
    bool m_blockSelection = false;
    SelectionUnit m_unit = Characters;
    VoTerminalRange m_anchorUnit; // the word or line first selected
    QElapsedTimer m_doubleClick;
    QPoint m_doubleClickCell;
    // The mouse as last reported to the program.
    Qt::MouseButton m_reportedButton = Qt::NoButton;
    QPoint m_reportedCell = QPoint(-1, -1);
    // The URL under the pointer, underlined.
    VoTerminalRange m_hoverUrl;

    QString m_searchText;
    bool m_searchRegexp = false;
    VoTerminalRange m_match;

    ColorScheme m_scheme;
    bool m_printUrls = false;
    bool m_alternateScroll = false;
    int m_bells = 0;
    int m_alerts = 0;
    bool m_flash = false;
    QTimer m_flashTimer;

    QString m_programTitle;
    QString m_foregroundName;
    QTimer m_titleTimer;

    int m_scrollOffset = 0;

    int m_dirtyFirst = -1;
    int m_dirtyLast = -1;
    QTimer m_repaintTimer;
    bool m_slicePending = false;
    qint64 m_bytesParsed = 0;
    int m_paintedRows = 0;

    bool m_hold = false;
    bool m_childDone = false;
    bool m_outputDone = false;
    bool m_ended = false;
    int m_exitStatus = 0;
    QString m_exitMessage;
    QTimer m_outputGrace;
};

#endif // TERMINALVIEW_H
