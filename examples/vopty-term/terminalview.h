// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef TERMINALVIEW_H
#define TERMINALVIEW_H

#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include <deque>

#include <vterm.h>

class VoPtyProcess;

// A terminal window: the child's output goes through libvterm's screen model,
// which tells the view what to repaint; keys go through libvterm's keyboard
// functions back to the terminal.
class TerminalView : public QWidget
{
    Q_OBJECT
public:
    explicit TerminalView(QWidget *parent = nullptr);
    ~TerminalView() override;

    // Before start(): the grid the window opens with.
    void setGridSize(int columns, int rows);
    void setHold(bool hold) { m_hold = hold; }
    void setScrollbackLines(int lines) { m_scrollbackLimit = lines; }

    bool start(const QString &program, const QStringList &arguments);
    VoPtyProcess *process() const { return m_process; }

    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    // What the window shows, scrolled back or not: one line per row,
    // trimmed of trailing blanks unless asked not to.
    QString screenText(bool trimLines = true) const;
    QString title() const { return windowTitle(); }
    qint64 bytesParsed() const { return m_bytesParsed; }
    int exitStatus() const { return m_exitStatus; }
    bool hasEnded() const { return m_ended; }

    // Nominal pixel size of a grid, for sizing the window before it is shown.
    QSize sizeForGrid(int columns, int rows) const;

Q_SIGNALS:
    void screenUpdated();
    // The child has ended and all of its output has been parsed.
    void ended(int status);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // A scrollback cell in 16 bytes instead of libvterm's 40: the first
    // character, with the top bit for a wide one; the rare further
    // (combining) characters of a cell live beside the line.
    struct StoredCell
    {
        uint32_t ch;
        VTermScreenCellAttrs attrs;
        VTermColor fg;
        VTermColor bg;
    };
    struct Line
    {
        QVector<StoredCell> cells;
        QHash<int, QVector<uint32_t>> combining;
    };

    static int onDamage(VTermRect rect, void *user);
    static int onMoveCursor(VTermPos pos, VTermPos oldPos, int visible, void *user);
    static int onTermProp(VTermProp prop, VTermValue *value, void *user);
    static int onBell(void *user);
    static int onPushLine(int columns, const VTermScreenCell *cells, void *user);
    static int onPopLine(int columns, VTermScreenCell *cells, void *user);
    static void onOutput(const char *bytes, size_t length, void *user);

    void readSlice();
    void scheduleSlice();
    void parse(const char *bytes, qint64 length);
    void damageCells(const QRect &cells);
    void scrollView(int lines);
    void pollForegroundName();
    void childFinished(int exitCode, bool crashed);
    void maybeEnd();
    void paste();
    void applyGridFromPixels();
    VTermScreenCell cellAt(int viewRow, int column) const;
    static VTermScreenCell unpack(const Line &line, int column);
    VTermScreenCell blankCell() const;
    QColor colorOf(VTermColor color) const;

    VTerm *m_vterm = nullptr;
    VTermScreen *m_screen = nullptr;
    VoPtyProcess *m_process = nullptr;

    QFont m_font;
    int m_cellWidth = 8;
    int m_cellHeight = 16;
    int m_ascent = 12;
    int m_columns = 80;
    int m_rows = 24;

    VTermPos m_cursor = {0, 0};
    bool m_cursorVisible = true;
    bool m_altScreen = false;
    QString m_programTitle;
    QString m_foregroundName;
    QTimer m_titleTimer;

    std::deque<Line> m_scrollback;
    int m_scrollbackLimit = 5000;
    int m_scrollOffset = 0;

    QRect m_dirtyCells;
    QTimer m_repaintTimer;
    bool m_slicePending = false;
    qint64 m_bytesParsed = 0;

    bool m_hold = false;
    bool m_childDone = false;
    bool m_outputDone = false;
    bool m_ended = false;
    int m_exitStatus = 0;
    QString m_exitMessage;
    QTimer m_outputGrace;
};

#endif // TERMINALVIEW_H
