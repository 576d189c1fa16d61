// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef TERMINALVIEW_H
#define TERMINALVIEW_H

#include <VoTerminal/voterminalcell.h>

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

    bool start(const QString &program, const QStringList &arguments);
    VoPtyProcess *process() const { return m_process; }
    VoTerminalScreen *screen() const { return m_screen; }

    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    // What the window shows, scrolled back or not: one line per row,
    // trimmed of trailing blanks unless asked not to.
    QString screenText(bool trimLines = true) const;
    QString title() const { return windowTitle(); }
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
    void readSlice();
    void scheduleSlice();
    void feed(const char *bytes, qint64 length);
    void damageRows(int first, int last);
    void takeDamage();
    void flushRepaint();
    void scrollView(int lines);
    void sendBytes(const QByteArray &bytes);
    void pollForegroundName();
    void childFinished(int exitCode, bool crashed);
    void maybeEnd();
    void paste();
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
