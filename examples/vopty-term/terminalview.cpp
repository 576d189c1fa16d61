// SPDX-License-Identifier: LGPL-2.1-or-later

#include "terminalview.h"

#include "keyencoder.h"

#include <VoTerminal/voterminalmouse.h>
#include <VoTerminal/voterminalscreen.h>
#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QHash>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QMouseEvent>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// How much output one pass of the event loop parses. Small enough that keys
// and repaints get their turn between slices while a flood arrives, large
// enough that the per-pass cost does not dominate.
constexpr qint64 SliceBytes = 64 * 1024;

// What the device may hold ahead of the parser. Once it is full the child
// blocks in write() instead of the view's memory growing.
constexpr qint64 ReadBufferLimit = 1024 * 1024;

// The screen is repainted at most this often (a display frame); the rows
// damaged in between are painted once.
constexpr int RepaintIntervalMs = 16;

// The blink timer flips the cursor at each timeout, so one full on-and-off cycle takes twice this,
// 1060 ms.
constexpr int BlinkIntervalMs = 530;

// The flash timer is single-shot and restarted by each bell, so a bell that rings during a flash
// prolongs it instead of starting a second one.
constexpr int BellFlashMs = 120;

// Lines the wheel moves per notch.
constexpr int WheelLines = 3;

// What the view draws over the cells: matches of the search, the current
// one, and the selection on top.
constexpr quint32 MatchBackground = 0xffd75f;
constexpr quint32 CurrentMatchBackground = 0xff8700;
// Text on either match background is drawn in this colour, whatever the cell's own colours or the
// scheme are.
constexpr quint32 MatchForeground = 0x000000;

// Reading order: the row decides first, the column only within one row. So (5,1) comes before
// (0,2), and a point is not before itself.
bool before(const QPoint &a, const QPoint &b)
{
    return a.y() < b.y() || (a.y() == b.y() && a.x() < b.x());
}

// Dark: the window's first colours, with xterm's palette. Light: dark text
// on near white, with the palette's yellows and whites darkened to stay
// readable on it.
const ColorScheme Schemes[] = {
    {QStringLiteral("dark"), 0xd0d0d0, 0x1c1c1c,
     {0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5, 0x7f7f7f, 0xff0000, 0x00ff00,
      0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff}},
    {QStringLiteral("light"), 0x202020, 0xfafafa,
     {0x000000, 0xb00000, 0x007a00, 0x8a6d00, 0x0030c0, 0x9a009a, 0x007a8a, 0x5a5a5a, 0x404040, 0xe01010, 0x10a010,
      0xa08000, 0x3060ff, 0xc020c0, 0x0090a0, 0x7a7a7a}},
};

// An empty cell counts as plain, since it is drawn as a space. Wide cells, and cells that hold
// more than one UTF-16 unit, do not.
bool plainAscii(const VoTerminalCell &cell)
{
    return cell.width == 1 && (cell.text.isEmpty() || (cell.text.size() == 1 && cell.text.at(0).unicode() < 0x80));
}

} // namespace

// The comparison is exact, case included. For an unknown name it returns false and leaves *scheme
// as it was, so the caller's current scheme survives a bad name.
bool ColorScheme::byName(const QString &name, ColorScheme *scheme)
{
    for (const ColorScheme &s : Schemes) {
        if (s.name == name) {
            *scheme = s;
            return true;
        }
    }
    return false;
}

// The order matters here: the font comes first because it sets the cell size that the final
// resize() multiplies, and the screen must exist before setColorScheme() writes the colours into
// it.
TerminalView::TerminalView(QWidget *parent)
    : QWidget(parent)
{
    QFont font(QStringLiteral("Monospace"));
    font.setPixelSize(15);
    setTerminalFont(font);

    // This promises Qt that paintEvent() covers the whole area it is given, so Qt does not erase
    // it first. That is why paintEvent() begins with a fill of the event's rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt sends move events only while a button is held; the URL under the
    // pointer and mouse reports without a button need the others too.
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(QStringLiteral("vopty-term"));

    m_screen = new VoTerminalScreen(m_columns, m_rows, this);
    m_screen->setScrollbackLimit(5000);
    ColorScheme::byName(QStringLiteral("dark"), &m_scheme);
    setColorScheme(m_scheme);
    connect(m_screen, &VoTerminalScreen::output, this, &TerminalView::sendBytes);
    connect(m_screen, &VoTerminalScreen::titleChanged, this, &TerminalView::setProgramTitle);
    connect(m_screen, &VoTerminalScreen::bell, this, &TerminalView::flashBell);
    m_flashTimer.setSingleShot(true);
    m_flashTimer.setInterval(BellFlashMs);
    connect(&m_flashTimer, &QTimer::timeout, this, [this] {
        m_flash = false;
        update();
    });
    connect(m_screen, &VoTerminalScreen::scrolledUp, this, [this](int lines) {
        // What the user is looking at stays in place.
        if (m_scrollOffset > 0) {
            // With an offset of 10 and 3 new lines, the offset becomes 13: the top row showed line
            // -10, and the same text is now line -13. At the end of the scrollback the offset can
            // grow no further, and the text moves on.
            m_scrollOffset = std::min(m_scrollOffset + lines, m_screen->scrollbackCount());
            damageRows(0, m_rows - 1);
        }
        // Runs whether or not the view is scrolled, as selection and match are kept in line
        // numbers that change with each line pushed up.
        shiftHistory(lines);
        Q_EMIT scrolled();
    });
    // The selection and the current match are positions in the screen just left and would mark
    // unrelated text on the other one. The offset goes to 0 because scrollLimit() allows no
    // history on the alternate screen.
    connect(m_screen, &VoTerminalScreen::alternateScreenChanged, this, [this] {
        m_scrollOffset = 0;
        m_hasSelection = false;
        m_match = VoTerminalRange();
        damageRows(0, m_rows - 1);
        Q_EMIT scrolled();
    });

    m_process = new VoPtyProcess(this);
    m_process->setPtyChannels(VoPtyProcess::AllChannels);
    m_process->pty()->setReadBufferSize(ReadBufferLimit);
    connect(m_process->pty(), &QIODevice::readyRead, this, &TerminalView::scheduleSlice);
    // The end of the output and the end of the child can come in either order. Each sets its own
    // flag and calls maybeEnd(), which acts once both are set.
    connect(m_process->pty(), &VoPtyDevice::readEof, this, [this] {
        m_outputDone = true;
        maybeEnd();
    });
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
                childFinished(exitCode, status == QProcess::CrashExit);
            });

    m_repaintTimer.setSingleShot(true);
    m_repaintTimer.setInterval(RepaintIntervalMs);
    connect(&m_repaintTimer, &QTimer::timeout, this, &TerminalView::flushRepaint);

    m_blinkTimer.setInterval(BlinkIntervalMs);
    connect(&m_blinkTimer, &QTimer::timeout, this, [this] {
        m_blinkOn = !m_blinkOn;
        // Only the cursor's row is marked, so a blink does not repaint the rest of the screen.
        damageRows(m_cursor.y(), m_cursor.y());
    });

    m_titleTimer.setInterval(500);
    connect(&m_titleTimer, &QTimer::timeout, this, &TerminalView::pollForegroundName);

    // A grandchild that keeps the terminal open (a background job) must not
    // keep the window open once the child itself has ended.
    m_outputGrace.setSingleShot(true);
    // Started by childFinished() when the output is still open. After these two seconds the output
    // counts as done even though readEof has not come.
    m_outputGrace.setInterval(2000);
    connect(&m_outputGrace, &QTimer::timeout, this, [this] {
        m_outputDone = true;
        maybeEnd();
    });

    resize(sizeForGrid(m_columns, m_rows));
}

TerminalView::~TerminalView()
{
    // The process goes first: its last signals must not reach a half-gone view.
    delete m_process;
    m_process = nullptr;
}

// Hands the running process to the caller, who owns it from then on. The view goes on showing its
// screen, but with m_process null it sends nothing, stops reporting the mouse and no longer emits
// ended(). Returns null when the process was already taken.
VoPtyProcess *TerminalView::takeProcess()
{
    VoPtyProcess *process = m_process;
    if (!process)
        return nullptr;
    // These calls cut the connections in both directions: first from the process and its device to
    // the view, then from the view to the process. Otherwise output read by the new owner would
    // still trigger slices here.
    process->disconnect(this);
    process->pty()->disconnect(this);
    disconnect(process);
    // Without this the view, as the parent, would delete the process along with itself.
    process->setParent(nullptr);
    m_process = nullptr;
    // pollForegroundName() uses m_process without a check, so its timer must not outlive the
    // handover.
    m_titleTimer.stop();
    m_outputGrace.stop();
    return process;
}

// Prepares four variants of the font and, for each, a table from ASCII characters to glyphs that
// drawRun() uses to avoid text layout. The columns and rows stay as they are: after a change of
// font the caller has to use setGridSize() or syncGridToSize(), or wait for a resize, to fit the
// grid to the new cells.
void TerminalView::setTerminalFont(const QFont &font)
{
    m_font = font;
    m_font.setStyleHint(QFont::TypeWriter);
    m_font.setFixedPitch(true);
    m_font.setKerning(false);
    // The index is a bit mask: 1 is bold, 2 is italic, so 0 is regular and 3 is bold italic.
    // paintEvent() builds the same index from a cell's attributes.
    for (int i = 0; i < 4; ++i) {
        m_fonts[i] = m_font;
        m_fonts[i].setBold(i & 1);
        m_fonts[i].setItalic(i & 2);
    }
    // The 95 printable characters from 0x20 to 0x7e, in order, so that glyph k belongs to
    // character 0x20 + k.
    QString ascii;
    for (char c = 0x20; c < 0x7f; ++c)
        ascii += QLatin1Char(c);
    for (int i = 0; i < 4; ++i) {
        Face &face = m_faces[i];
        face = Face();
        face.raw = QRawFont::fromFont(m_fonts[i]);
        const QVector<quint32> glyphs = face.raw.isValid() ? face.raw.glyphIndexesForString(ascii) : QVector<quint32>();
        // The table is used only when there is exactly one glyph for each character; an invalid
        // raw font gives an empty list and so an incomplete face.
        face.complete = glyphs.size() == ascii.size();
        for (int k = 0; face.complete && k < glyphs.size(); ++k) {
            face.glyphs[0x20 + k] = glyphs.at(k);
            // Glyph 0 stands for a character the font lacks. One such glyph ends the loop and
            // sends the whole face through drawText(), where Qt can pick a fallback font. The
            // space, at k == 0, may be 0 because it has nothing to show.
            face.complete = glyphs.at(k) != 0 || k == 0;
        }
    }
    const QFontMetrics metrics(m_font);
    // The cell size is at least 1 because pixel positions are divided by it throughout the view.
    m_cellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_cellHeight = std::max(1, metrics.height());
    m_ascent = metrics.ascent();
    update();
}

void TerminalView::setColorScheme(const ColorScheme &scheme)
{
    m_scheme = scheme;
    // The colours live in the screen, and colorOf() asks it for them at each paint. Cells that
    // hold an index or the default colour therefore change with the scheme, text already on the
    // screen included.
    m_screen->setDefaultColors(scheme.foreground, scheme.background);
    for (int i = 0; i < 16; ++i)
        m_screen->setPaletteColor(i, scheme.palette[i]);
    update();
}

void TerminalView::setProgramTitle(const QString &title)
{
    m_programTitle = title;
    // The parameter hides the method of the same name, hence this->. The method is asked after
    // m_programTitle is stored, so that it can take the new value into account.
    setWindowTitle(this->title());
    Q_EMIT titleChanged(this->title());
}

void TerminalView::flashBell()
{
    ++m_bells;
    m_flash = true;
    m_flashTimer.start();
    update();
    // The urgency hint of a window in the background; nothing when it is
    // the active one.
    if (!isActiveWindow()) {
        ++m_alerts;
        QApplication::alert(window());
    }
}

// The furthest the view can scroll back, in lines. It is 0 on the alternate screen, even though
// the scrollback of the main one still exists.
int TerminalView::scrollLimit() const
{
    return m_screen->isAlternateScreen() ? 0 : m_screen->scrollbackCount();
}

void TerminalView::setScrollOffset(int offset)
{
    // Turned into a relative move so that clamping, repainting and the scrolled() signal stay in
    // one place.
    scrollView(offset - m_scrollOffset);
}

void TerminalView::setScrollbackLines(int lines)
{
    m_screen->setScrollbackLimit(lines);
}

// The inverse of applyGridFromPixels(): with cells of 9 by 18 pixels, 80 columns and 24 rows give
// 720 by 432.
QSize TerminalView::sizeForGrid(int columns, int rows) const
{
    return QSize(columns * m_cellWidth, rows * m_cellHeight);
}

void TerminalView::setGridSize(int columns, int rows)
{
    resize(sizeForGrid(columns, rows));
    // Qt holds back the resize event of a hidden widget until it is shown, and sends none when the
    // size is unchanged, so the grid is applied here directly. If the event did come, this second
    // call finds nothing to change.
    applyGridFromPixels();
}

// For a change of the cell size while the widget keeps its own size, as after setTerminalFont():
// no resize event comes then.
void TerminalView::syncGridToSize()
{
    applyGridFromPixels();
}

// Starts the child and blocks until it runs, for ten seconds at most. On failure it returns false
// and leaves the reason in m_exitMessage.
bool TerminalView::start(const QString &program, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // What the screen answers to and the keys are: xterm's.
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    env.insert(QStringLiteral("COLORTERM"), QStringLiteral("truecolor"));
    m_process->setProcessEnvironment(env);
    m_process->setProgram(program, arguments);
    m_process->pty()->setUtf8Mode(true);
    // Rows come before columns here, unlike in most calls of this class. It is set before start(),
    // so that the child finds the real size when it first asks.
    m_process->pty()->setWinSize(m_rows, m_columns, m_rows * m_cellHeight, m_columns * m_cellWidth);
    m_process->start();
    if (!m_process->waitForStarted(10000)) {
        m_exitMessage = m_process->errorString();
        return false;
    }
    // From now on the child's copies are the only ones: when they are all
    // closed, readEof says the output is complete.
    m_process->pty()->closeSlave();
    m_titleTimer.start();
    return true;
}

QVector<VoTerminalCell> TerminalView::viewLine(int viewRow) const
{
    const int line = viewRow - m_scrollOffset;
    if (line >= 0)
        return m_screen->line(line);
    return m_screen->scrollbackLine(-line - 1);
}

// The text as the view shows it, so a scrolled view gives history lines. Each row ends in a
// newline, the last one too. Trimming removes only spaces at the end of a row.
QString TerminalView::screenText(bool trimLines) const
{
    QStringList lines;
    for (int row = 0; row < m_rows; ++row) {
        QString line;
        const QVector<VoTerminalCell> cells = viewLine(row);
        for (const VoTerminalCell &cell : cells) {
            // The second column of a wide character has width 0. Its text is in the cell before,
            // and a space here would push the rest of the line along.
            if (cell.width == 0)
                continue;
            line += cell.text.isEmpty() ? QStringLiteral(" ") : cell.text;
        }
        if (trimLines) {
            while (line.endsWith(QLatin1Char(' ')))
                line.chop(1);
        }
        lines.append(line);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TerminalView::scheduleSlice()
{
    // At most one slice is queued, however many readyRead signals arrive. The flag also tells
    // maybeEnd() that there is still output to parse.
    if (m_slicePending)
        return;
    m_slicePending = true;
    // A zero timer, not a loop: the event loop runs keys and repaints before
    // the next slice.
    QTimer::singleShot(0, this, &TerminalView::readSlice);
}

void TerminalView::readSlice()
{
    // Cleared before anything else, so that this pass can queue the next one and maybeEnd() is not
    // held back by a slice that has already run.
    m_slicePending = false;
    // The process may have been handed over by takeProcess() after the timer was set.
    if (!m_process)
        return;
    VoPtyDevice *pty = m_process->pty();
    const QByteArray bytes = pty->read(SliceBytes);
    if (!bytes.isEmpty()) {
        feed(bytes.constData(), bytes.size());
        m_bytesParsed += bytes.size();
    }
    // What stays in the buffer needs a new slice of its own, without waiting for another
    // readyRead. 150 KB that are already buffered take three passes: 64, 64 and 22. Once the
    // buffer is empty, an end that was put off because of a pending slice is checked again.
    if (pty->bytesAvailable() > 0)
        scheduleSlice();
    else
        maybeEnd();
}

// Takes bytes as if the child had written them; maybeEnd() uses it for its closing message as
// well. Damage is collected before the signal, so the view's copy of the cursor is current when
// listeners run.
void TerminalView::feed(const char *bytes, qint64 length)
{
    m_screen->feed(bytes, length);
    takeDamage();
    Q_EMIT screenUpdated();
}

// Carries the screen's changes over to the view: the damaged rows, the cursor and whether it
// blinks. Painting uses the copies m_cursor, m_cursorShown and m_cursorShape, so this must run
// after anything that may change them.
void TerminalView::takeDamage()
{
    const QList<int> rows = m_screen->takeDamagedRows();
    // The rows become one band from the first to the last, which relies on the list being in
    // ascending order.
    if (!rows.isEmpty())
        damageRows(rows.first(), rows.last());
    // The cursor's old and new rows, when it moved or changed.
    const QPoint cursor = m_screen->cursorPosition();
    const bool shown = m_screen->isCursorVisible();
    const int shape = m_screen->cursorShape();
    if (cursor != m_cursor || shown != m_cursorShown || shape != m_cursorShape) {
        damageRows(m_cursor.y(), m_cursor.y());
        damageRows(cursor.y(), cursor.y());
        m_cursor = cursor;
        m_cursorShown = shown;
        m_cursorShape = shape;
        // A moving cursor is seen: the blink starts again, on.
        m_blinkOn = true;
    }
    // The blink depends on the focus as well as on the program, which is why both focus handlers
    // call this method.
    const bool blinks = m_screen->cursorBlinks() && hasFocus();
    if (blinks != m_blinkTimer.isActive()) {
        // Set on in both cases: a blink that stops in its dark half must not leave m_blinkOn
        // false.
        m_blinkOn = true;
        if (blinks)
            m_blinkTimer.start();
        else
            m_blinkTimer.stop();
    }
}

// Adds rows to the one band that waits for the next repaint. Rows outside the grid are cut off.
// Rows 3 to 5 followed by row 10 make a band from 3 to 10, undamaged rows in between included.
void TerminalView::damageRows(int first, int last)
{
    first = std::max(first, 0);
    last = std::min(last, m_rows - 1);
    if (first > last)
        return;
    // -1 means that nothing is waiting. The last row needs no such test, because the maximum with
    // -1 gives the new row.
    m_dirtyFirst = m_dirtyFirst < 0 ? first : std::min(m_dirtyFirst, first);
    m_dirtyLast = std::max(m_dirtyLast, last);
    // A running timer is left alone. Restarting it at each change would put the repaint off for as
    // long as output keeps coming.
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start();
}

void TerminalView::flushRepaint()
{
    if (m_dirtyFirst < 0)
        return;
    // Dirty rows count from the top of the screen, not of the view. Once the view is scrolled the
    // two differ, so all of it is repainted.
    if (m_scrollOffset > 0)
        update();
    else
        update(QRect(0, m_dirtyFirst * m_cellHeight, width(), (m_dirtyLast - m_dirtyFirst + 1) * m_cellHeight));
    m_dirtyFirst = m_dirtyLast = -1;
}

QColor TerminalView::colorOf(const VoTerminalColor &color, bool foreground, bool bold) const
{
    // Bold in one of the eight colours is drawn in its bright form, as
    // xterm does.
    if (bold && foreground && color.type == VoTerminalColor::Indexed && color.index < 8) {
        // Indexed red, 1, becomes bright red, 9. Backgrounds, true colours and indexes from 8
        // upwards keep their own colour.
        VoTerminalColor bright = color;
        bright.index += 8;
        return QColor::fromRgb(m_screen->rgb(bright, true));
    }
    return QColor::fromRgb(m_screen->rgb(color, foreground));
}

// Paints the rows that the event's area touches: the background, then runs of equal cells, then
// the selection beyond a line's cells, then the cursor on top. Rows are counted in the view for
// pixels, while selection, matches and URL are compared by line, which is the row minus the scroll
// offset.
void TerminalView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect area = event->rect();
    const QColor background = QColor::fromRgb(m_screen->rgb(VoTerminalColor(), false));
    // This also covers the strips at the right and the bottom that are too small for a whole cell
    // and that no run reaches.
    painter.fillRect(area, m_screen->isReverseVideo() != m_flash
                               ? QColor::fromRgb(m_screen->rgb(VoTerminalColor(), true))
                               : background);

    const int firstRow = std::max(0, area.top() / m_cellHeight);
    const int lastRow = std::min(m_rows - 1, area.bottom() / m_cellHeight);
    // The cursor belongs to the screen, so a scrolled view does not show it. When the blink timer
    // is stopped it is drawn steadily, whatever m_blinkOn says.
    const bool cursorShown = m_cursorShown && m_scrollOffset == 0 && (m_blinkOn || !m_blinkTimer.isActive());
    // The bell's flash is the screen in reverse video for a moment.
    const bool reverseScreen = m_screen->isReverseVideo() != m_flash;

    // What is drawn over the cells: the search's matches on these rows,
    // the selection, the URL under the pointer.
    QList<VoTerminalRange> matches;
    // The search runs anew at each paint, limited to the lines being painted, so marks follow the
    // text without being stored.
    if (!m_searchText.isEmpty()) {
        matches = m_searchRegexp
            ? m_screen->findAll(QRegularExpression(m_searchText, QRegularExpression::CaseInsensitiveOption),
                                firstRow - m_scrollOffset, lastRow - m_scrollOffset)
            : m_screen->findAll(m_searchText, firstRow - m_scrollOffset, lastRow - m_scrollOffset);
    }
    const VoTerminalRange selection = selectionRange();
    // A block's columns come from the two raw ends, since its left edge may belong to the lower
    // one: dragging from (10,2) to (3,5) selects columns 3 to 10 on rows 2 to 5.
    const QPoint blockStart(std::min(m_anchor.x(), m_selectionEnd.x()), selection.start.y());
    const QPoint blockEnd(std::max(m_anchor.x(), m_selectionEnd.x()), selection.end.y());
    enum Overlay { Plain, Match, CurrentMatch, Selected };
    // Decides how one cell is marked, given its column and line. The order of the tests is the
    // priority: the selection hides a match, and the current match hides the ordinary one at the
    // same place.
    auto overlayAt = [&](const QPoint &at) {
        if (m_hasSelection) {
            const bool selected = m_blockSelection
                ? at.y() >= blockStart.y() && at.y() <= blockEnd.y() && at.x() >= blockStart.x() && at.x() <= blockEnd.x()
                : selection.contains(at);
            if (selected)
                return int(Selected);
        }
        if (m_match.contains(at))
            return int(CurrentMatch);
        for (const VoTerminalRange &match : qAsConst(matches)) {
            if (match.contains(at))
                return int(Match);
        }
        return int(Plain);
    };

    for (int row = firstRow; row <= lastRow; ++row) {
        ++m_paintedRows;
        const int line = row - m_scrollOffset;
        const QVector<VoTerminalCell> cells = viewLine(row);
        // A line may hold fewer cells than the grid has columns, or more, so neither count alone
        // is a safe limit.
        const int used = std::min<int>(cells.size(), m_columns);
        int col = 0;
        while (col < used) {
            const VoTerminalCell &first = cells.at(col);
            const int start = col;
            const int overlay = overlayAt(QPoint(col, line));
            const bool hovered = m_hoverUrl.contains(QPoint(col, line));
            QString text = first.text.isEmpty() ? QStringLiteral(" ") : first.text;
            // A wide character covers two columns, so its second cell is skipped here and never
            // starts a run.
            col += first.width == 2 ? 2 : 1;
            // Runs of plain cells share one drawText(); anything wide or
            // outside ASCII is drawn in its own cell, so that a fallback
            // font's advances cannot shift the rest of the line.
            if (plainAscii(first)) {
                // A run gets one fill, one pen and one call to drawRun(), so it must end where
                // attributes, marking or the URL under the pointer change. With "ab" plain and
                // "cd" selected, "abcd" is drawn as two runs.
                while (col < used) {
                    const VoTerminalCell &next = cells.at(col);
                    if (!plainAscii(next) || !next.sameAttributes(first) || overlayAt(QPoint(col, line)) != overlay
                        || m_hoverUrl.contains(QPoint(col, line)) != hovered)
                        break;
                    text += next.text.isEmpty() ? QStringLiteral(" ") : next.text;
                    ++col;
                }
            }
            QColor fg = colorOf(first.foreground, true, first.bold);
            QColor bg = colorOf(first.background, false, false);
            // A reversed cell on a reversed screen is drawn normally, as the two cancel out.
            if (first.reverse != reverseScreen)
                std::swap(fg, bg);
            // The swap comes after the one for reverse video, so a selected cell still differs
            // from its neighbours when it is reversed itself.
            if (overlay == Selected) {
                std::swap(fg, bg);
            } else if (overlay != Plain) {
                fg = QColor::fromRgb(MatchForeground);
                bg = QColor::fromRgb(overlay == CurrentMatch ? CurrentMatchBackground : MatchBackground);
            }
            const QRect cellsRect(start * m_cellWidth, row * m_cellHeight, (col - start) * m_cellWidth, m_cellHeight);
            painter.fillRect(cellsRect, bg);
            const bool underline = first.underline || hovered;
            // Blanks need no glyphs, but an underline or a strike-out runs on across them.
            // Concealed text shows only its background, without any lines.
            if (first.conceal || text.trimmed().isEmpty()) {
                if (!underline && !first.strike)
                    continue;
                if (first.conceal)
                    continue;
            }
            painter.setPen(fg);
            drawRun(&painter, (first.bold ? 1 : 0) | (first.italic ? 2 : 0),
                    QPoint(cellsRect.x(), cellsRect.y() + m_ascent), text, underline, first.strike);
        }
        // The selection goes on past the line's cells, as far as it reaches.
        if (m_hasSelection) {
            // These columns have no cells, so the swapped colour is the screen's default one: the
            // foreground, or the background when the screen is reversed.
            for (int c = used; c < m_columns; ++c) {
                if (overlayAt(QPoint(c, line)) == Selected)
                    painter.fillRect(c * m_cellWidth, row * m_cellHeight, m_cellWidth, m_cellHeight,
                                     QColor::fromRgb(m_screen->rgb(VoTerminalColor(), !reverseScreen)));
            }
        }

        if (cursorShown && m_cursor.y() == row) {
            // Keeps the cursor visible in the last column should its position lie beyond it.
            const int column = std::min(m_cursor.x(), m_columns - 1);
            // Beyond the end of the line a default cell stands in, which gives the cursor the
            // default colours and no character.
            const VoTerminalCell under = column < used ? cells.at(column) : VoTerminalCell();
            QColor fg = colorOf(under.foreground, true, under.bold);
            QColor bg = colorOf(under.background, false, false);
            if (under.reverse != reverseScreen)
                std::swap(fg, bg);
            const int cellsWide = under.width == 2 ? 2 : 1;
            const QRect cursor(column * m_cellWidth, row * m_cellHeight, cellsWide * m_cellWidth, m_cellHeight);
            // An eighth of the cell's height, but at least 2 pixels: a height of 20 gives 2, a
            // height of 32 gives 4.
            const int thickness = std::max(2, m_cellHeight / 8);
            switch (m_cursorShape) {
            case VoTerminalScreen::UnderlineCursor:
                // QRect::bottom() is the last row inside the rectangle, hence the + 1. With y 0,
                // height 16 and thickness 2 the bar starts at 14 and covers rows 14 and 15.
                painter.fillRect(cursor.x(), cursor.bottom() - thickness + 1, cursor.width(), thickness, fg);
                break;
            case VoTerminalScreen::BarCursor:
                painter.fillRect(cursor.x(), cursor.y(), thickness, cursor.height(), fg);
                break;
            default:
                // The outline is for an active window whose focus is in another widget. In an
                // inactive window the block stays.
                if (hasFocus() || !isActiveWindow()) {
                    // A block in the text colour, the character in the
                    // background colour on it.
                    painter.fillRect(cursor, fg);
                    if (!under.conceal && !under.text.isEmpty()) {
                        painter.setPen(bg);
                        drawRun(&painter, (under.bold ? 1 : 0) | (under.italic ? 2 : 0),
                                QPoint(cursor.x(), cursor.y() + m_ascent), under.text, false, false);
                    }
                } else {
                    painter.setPen(fg);
                    // A one-pixel pen draws a rectangle one pixel wider and higher than its size,
                    // so it is made smaller to stay within the cell.
                    painter.drawRect(cursor.adjusted(0, 0, -1, -1));
                }
                break;
            }
        }
    }
}

// Draws one run with its baseline starting at the given point. Printable ASCII in a complete face
// goes out as glyphs at fixed positions. Anything else goes through drawText(), which is slower
// but finds fallback fonts.
void TerminalView::drawRun(QPainter *painter, int face, const QPoint &at, const QString &text, bool underline,
                           bool strike)
{
    const Face &f = m_faces[face];
    bool ascii = f.complete;
    // The range matches the table that setTerminalFont() fills. A character outside it must not be
    // used as an index into the glyphs.
    for (int i = 0; ascii && i < text.size(); ++i)
        ascii = text.at(i).unicode() >= 0x20 && text.at(i).unicode() < 0x7f;
    if (!ascii) {
        QFont font = m_fonts[face];
        font.setUnderline(underline);
        font.setStrikeOut(strike);
        painter->setFont(font);
        painter->drawText(at, text);
        return;
    }
    m_runGlyphs.resize(text.size());
    m_runPositions.resize(text.size());
    for (int i = 0; i < text.size(); ++i) {
        m_runGlyphs[i] = f.glyphs[text.at(i).unicode()];
        // Each glyph is placed by its column rather than by the font's advance. If the advance
        // were 8.6 and the cell 9, the 50th character would otherwise stand almost 20 pixels too
        // far left.
        m_runPositions[i] = QPointF(i * m_cellWidth, 0);
    }
    m_run.setRawFont(f.raw);
    m_run.setGlyphIndexes(m_runGlyphs);
    m_run.setPositions(m_runPositions);
    m_run.setUnderline(underline);
    m_run.setStrikeOut(strike);
    painter->drawGlyphRun(at, m_run);
}

void TerminalView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyGridFromPixels();
}

// Derives the grid from the widget's size and passes a change on to the screen, the child and the
// view's own state. With cells 9 pixels wide, 735 pixels hold 81 columns and leave 6 pixels over.
// The grid never goes below 2 columns and 1 row.
void TerminalView::applyGridFromPixels()
{
    const int columns = std::max(2, width() / m_cellWidth);
    const int rows = std::max(1, height() / m_cellHeight);
    // Most steps of a window drag change no whole cell. Returning here spares the child a resize
    // and keeps the selection.
    if (columns == m_columns && rows == m_rows)
        return;
    m_columns = columns;
    m_rows = rows;
    // The screen and the terminal change together: the child's SIGWINCH
    // handler must find the new size already in both.
    m_screen->resize(columns, rows);
    // A resize may move lines between the screen and the scrollback: what
    // was selected or found is no longer where it was.
    m_hasSelection = false;
    m_match = VoTerminalRange();
    m_hoverUrl = VoTerminalRange();
    if (m_process)
        m_process->pty()->setWinSize(rows, columns, rows * m_cellHeight, columns * m_cellWidth);
    // The resize may have shortened the scrollback, and viewLine() must not be asked for lines
    // beyond its end.
    m_scrollOffset = std::min(m_scrollOffset, m_screen->scrollbackCount());
    // The cursor may have moved with the new size, and painting goes by the view's copy of it.
    takeDamage();
    update();
    Q_EMIT screenUpdated();
}

bool TerminalView::event(QEvent *event)
{
    // Tab is the child's, not the focus chain's.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

// Positive moves towards older lines, negative towards the present. A move that ends where it
// began emits no signal.
void TerminalView::scrollView(int lines)
{
    const int offset = std::clamp(m_scrollOffset + lines, 0, scrollLimit());
    if (offset == m_scrollOffset)
        return;
    m_scrollOffset = offset;
    update();
    Q_EMIT scrolled();
}

// Keys, pastes, mouse and focus reports and the screen's own answers go to the child through here.
// They are dropped when there is no running process, so callers need no check of their own.
void TerminalView::sendBytes(const QByteArray &bytes)
{
    if (!bytes.isEmpty() && m_process && m_process->state() == QProcess::Running)
        m_process->pty()->write(bytes);
}

// The view's own keys are tried first: scrolling, paste, copy, the window's shortcuts and the font
// size. What is left is encoded for the child.
void TerminalView::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods = event->modifiers();
    const int key = event->key();

    if (mods == Qt::ShiftModifier && (key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
        // One row less than the view is high, so that a line of the previous page stays in sight:
        // 23 lines with 24 rows.
        scrollView(key == Qt::Key_PageUp ? m_rows - 1 : -(m_rows - 1));
        return;
    }
    if ((mods == Qt::ShiftModifier && key == Qt::Key_Insert)
        || (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_V)) {
        paste();
        return;
    }
    // The window's own keys: Ctrl+Shift with a letter, which xterm sends as
    // the plain control character (so a program loses nothing it could tell
    // apart), and the font size.
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        static const QHash<int, QString> window{
            {Qt::Key_T, QStringLiteral("new-tab")},
            {Qt::Key_W, QStringLiteral("close-tab")},
            {Qt::Key_F, QStringLiteral("find")},
            {Qt::Key_C, QStringLiteral("copy")},
        };
        const QString name = window.value(key);
        // Handled in the view instead of being emitted as a shortcut. It returns even with nothing
        // selected, so the key does not reach the child as a control character.
        if (key == Qt::Key_C) {
            copySelection();
            return;
        }
        if (!name.isEmpty()) {
            Q_EMIT shortcut(name);
            return;
        }
    }
    if (mods & Qt::ControlModifier) {
        // Shift is allowed because many keyboards need it to type a plus, and the keypad flag
        // because the keypad has these keys too. With Alt or Meta held as well, the key goes to
        // the child.
        const Qt::KeyboardModifiers rest = mods & ~(Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier);
        QString name;
        if (key == Qt::Key_Plus || key == Qt::Key_Equal)
            name = QStringLiteral("font-bigger");
        else if (key == Qt::Key_Minus)
            name = QStringLiteral("font-smaller");
        else if (key == Qt::Key_0 && !(mods & Qt::ShiftModifier))
            name = QStringLiteral("font-reset");
        if (!name.isEmpty() && rest == Qt::NoModifier) {
            Q_EMIT shortcut(name);
            return;
        }
    }
    // The encoding depends on the modes the program has set in the screen. An empty result, as for
    // a key that sends nothing, ends here.
    const QByteArray bytes = encodeKeyPress(key, mods, event->text(), m_screen->keyModes());
    if (bytes.isEmpty())
        return;
    // Typing brings the view back to the present. It comes after the test for empty bytes, so a
    // key that sends nothing does not disturb someone reading the history.
    scrollView(-m_scrollOffset);
    sendBytes(bytes);
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    // Only committed text is sent. While a character is still being composed the commit string is
    // empty, and sendBytes() drops it.
    sendBytes(event->commitString().toUtf8());
    event->accept();
}

// The cursor changes between a block and an outline.
void TerminalView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // Only to a program that asked (1004): the screen knows.
    sendBytes(m_screen->focusReport(true));
    // The cursor has not moved, so takeDamage() would not mark its row by itself. The call after
    // this one starts or stops the blink for the new focus state.
    damageRows(m_cursor.y(), m_cursor.y());
    takeDamage();
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    sendBytes(m_screen->focusReport(false));
    damageRows(m_cursor.y(), m_cursor.y());
    takeDamage();
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    // Qt gives 120 for one notch of an ordinary wheel. The division drops the remainder: 240 is
    // two notches, 90 is none and does nothing.
    const int notches = event->angleDelta().y() / 120;
    if (notches == 0)
        return;
    event->accept();
    if (reportsMouse(event->modifiers())) {
        const QPoint cell = cellAt(event->position());
        // The program gets one report per notch, as it knows the wheel only as single events.
        for (int i = 0; i < std::abs(notches); ++i)
            reportMouse(notches > 0 ? VoTerminalMouse::WheelUp : VoTerminalMouse::WheelDown, Qt::NoButton,
                        event->modifiers(), cell);
        return;
    }
    if (m_screen->isAlternateScreen()) {
        // Full-screen programs have no scrollback here; they get cursor
        // keys when they asked for them, or the user did.
        if (m_screen->alternateScrollMode() || m_alternateScroll)
            sendBytes(VoTerminalMouse::alternateScroll(notches * WheelLines, m_screen->keyModes()));
        return;
    }
    // Turning the wheel away from the user is positive and shows older lines: two notches move the
    // view by 6.
    scrollView(notches * WheelLines);
}

void TerminalView::paste(bool primary)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Where the platform has no primary selection, the middle button pastes the ordinary
    // clipboard.
    const QString text = clipboard->text(primary && clipboard->supportsSelection() ? QClipboard::Selection
                                                                                  : QClipboard::Clipboard);
    if (text.isEmpty())
        return;
    // The brackets only go out when the program has asked for them.
    sendBytes(VoTerminalKeys::paste(text, m_screen->keyModes()));
}

// Shows the name of the foreground process as the title until the program sets one of its own. An
// empty name is ignored, so the last known one stays.
void TerminalView::pollForegroundName()
{
    const QString name = m_process->foregroundProcessName();
    if (name.isEmpty() || name == m_foregroundName)
        return;
    m_foregroundName = name;
    // The name is remembered even when the program's title hides it, which keeps it current for
    // the other users of m_foregroundName.
    if (m_programTitle.isEmpty()) {
        setWindowTitle(name);
        Q_EMIT titleChanged(name);
    }
}

// Records how the child ended. When crashed is true, exitCode is the number of the signal.
void TerminalView::childFinished(int exitCode, bool crashed)
{
    m_childDone = true;
    // The convention of shells: signal 9 gives 137, which tells it apart from an ordinary small
    // exit code.
    m_exitStatus = crashed ? 128 + exitCode : exitCode;
    m_exitMessage = crashed ? QStringLiteral("[process killed by signal %1]").arg(exitCode)
                            : QStringLiteral("[process exited %1]").arg(exitCode);
    if (!m_outputDone)
        m_outputGrace.start();
    maybeEnd();
}

// Emits ended() once, when the child has finished and its output is parsed. Every event that can
// complete this calls here: the end of the output, the grace timer, the child's end and the last
// slice.
void TerminalView::maybeEnd()
{
    if (m_ended || !m_childDone || !m_outputDone || m_slicePending || !m_process)
        return;
    // Bytes that are still in the device are parsed first; readSlice() comes back here when they
    // are done.
    if (m_process->pty()->bytesAvailable() > 0) {
        scheduleSlice();
        return;
    }
    // Set before the signals below go out, so that a call made from one of their slots returns at
    // the top.
    m_ended = true;
    m_titleTimer.stop();
    m_outputGrace.stop();
    if (m_hold) {
        // The carriage return and line feed put the message at the start of a new line, wherever
        // the child left the cursor.
        const QByteArray message = "\r\n" + m_exitMessage.toUtf8();
        feed(message.constData(), message.size());
    }
    Q_EMIT ended(m_exitStatus);
}

// Orders the two ends and widens them to the unit being selected. The raw ends stay untouched, so
// that a drag may cross its starting point and come back.
VoTerminalRange TerminalView::selectionRange() const
{
    if (!m_hasSelection)
        return VoTerminalRange();
    VoTerminalRange range;
    range.start = before(m_selectionEnd, m_anchor) ? m_selectionEnd : m_anchor;
    range.end = before(m_selectionEnd, m_anchor) ? m_anchor : m_selectionEnd;
    if (m_blockSelection) {
        range.start.setX(std::min(m_anchor.x(), m_selectionEnd.x()));
        range.end.setX(std::max(m_anchor.x(), m_selectionEnd.x()));
        return range;
    }
    // By words or lines: from the start of the unit the first end is in to
    // the end of the one the other is in.
    if (m_unit != Characters && m_anchorUnit.isValid()) {
        // In a drag by words that starts in the middle of one word and ends in the middle of
        // another, both words are taken whole, whichever direction the drag had.
        auto unitAt = [this](const QPoint &at) {
            return m_unit == Words ? m_screen->wordAt(at) : m_screen->logicalLine(at.y());
        };
        const VoTerminalRange first = unitAt(range.start);
        const VoTerminalRange last = unitAt(range.end);
        if (first.isValid())
            range.start = first.start;
        if (last.isValid())
            range.end = last.end;
        // A selected line reaches at least the last column, so the highlight goes to the right
        // edge even when its text is short.
        if (m_unit == Lines)
            range.end.setX(std::max(range.end.x(), m_columns - 1));
    }
    return range;
}

QString TerminalView::selectedText() const
{
    const VoTerminalRange range = selectionRange();
    if (!range.isValid())
        return QString();
    return m_screen->selectedText(range, m_blockSelection ? VoTerminalScreen::BlockSelection
                                                          : VoTerminalScreen::StreamSelection);
}

void TerminalView::copySelection()
{
    // With nothing selected the clipboard keeps what it has.
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

// The primary selection is whatever was last selected, as X has it.
void TerminalView::selectionDone()
{
    const QString text = selectedText();
    if (!text.isEmpty() && QGuiApplication::clipboard()->supportsSelection())
        QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
}

// Output pushed lines into the scrollback: what was selected or found
// moves up with its text.
void TerminalView::shiftHistory(int lines)
{
    const int first = m_screen->firstHistoryLine();
    if (m_hasSelection) {
        m_anchor.ry() -= lines;
        m_selectionEnd.ry() -= lines;
        m_anchorUnit.start.ry() -= lines;
        m_anchorUnit.end.ry() -= lines;
        // The selection is dropped only when its lower end has fallen out of the history too;
        // before that, part of its text still exists.
        if (std::max(m_anchor.y(), m_selectionEnd.y()) < first)
            m_hasSelection = false;
    }
    if (m_match.isValid()) {
        m_match.start.ry() -= lines;
        m_match.end.ry() -= lines;
        if (m_match.end.y() < first)
            m_match = VoTerminalRange();
    }
    // The URL is not moved along, because the pointer stands still while the text passes under it.
    // The next mouse move looks for it again.
    m_hoverUrl = VoTerminalRange();
}

// The result is a row of the view, clamped to the grid for positions outside it. Callers that need
// a line subtract the scroll offset.
QPoint TerminalView::cellAt(const QPointF &pixel) const
{
    const int column = std::clamp(int(pixel.x()) / m_cellWidth, 0, m_columns - 1);
    const int row = std::clamp(int(pixel.y()) / m_cellHeight, 0, m_rows - 1);
    return QPoint(column, row);
}

// A program that asked for the mouse gets it, but for Shift, which
// selects anyway, as in xterm.
bool TerminalView::reportsMouse(Qt::KeyboardModifiers modifiers) const
{
    return m_screen->mouseMode() != VoTerminalScreen::NoMouse && !(modifiers & Qt::ShiftModifier)
        && m_process;
}

void TerminalView::reportMouse(int event, Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                               const QPoint &cell)
{
    sendBytes(VoTerminalMouse::report(VoTerminalMouse::Event(event), button, modifiers, cell.x(), cell.y(),
                                      m_screen->mouseMode(), m_screen->mouseEncoding()));
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    const QPoint cell = cellAt(event->pos());
    // A line rather than a row of the view, so the position still means the same text after
    // scrolling.
    const QPoint at(cell.x(), cell.y() - m_scrollOffset);
    if (reportsMouse(event->modifiers())) {
        // The program knows only its current screen, so the history is left before it is told
        // about a click.
        scrollView(-m_scrollOffset);
        // Remembered so that the release goes to the program as well, even if Shift is pressed in
        // between.
        m_reportedButton = event->button();
        m_reportedCell = cell;
        reportMouse(VoTerminalMouse::Press, event->button(), event->modifiers(), cell);
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        paste(true);
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    // Without a URL at this place, a click with Ctrl goes on as an ordinary one.
    if (event->modifiers() & Qt::ControlModifier) {
        QString url;
        if (urlAt(at, &url).isValid()) {
            openUrl(url);
            return;
        }
    }
    // A press soon after a double click in the same cell: the line.
    if (m_doubleClick.isValid() && m_doubleClick.elapsed() < QApplication::doubleClickInterval()
        && m_doubleClickCell == at) {
        // The third click uses up the double click, so a fourth one starts afresh instead of
        // selecting the line again.
        m_doubleClick.invalidate();
        m_unit = Lines;
        m_anchorUnit = m_screen->logicalLine(at.y());
        m_anchor = m_selectionEnd = at;
        m_hasSelection = true;
        m_selecting = true;
        m_blockSelection = false;
        update();
        return;
    }
    if ((event->modifiers() & Qt::ShiftModifier) && m_hasSelection) {
        // Extends the selection from the end further from the click.
        const VoTerminalRange range = selectionRange();
        // Rows decide which end is nearer; columns count only when the selection and the click
        // share one row. With columns 10 to 20 selected and a click at 12, the distances are 2 and
        // 8, so the start moves and 20 becomes the anchor.
        const bool nearStart = std::abs(at.y() - range.start.y()) < std::abs(at.y() - range.end.y())
            || (at.y() == range.start.y() && at.y() == range.end.y()
                && std::abs(at.x() - range.start.x()) < std::abs(at.x() - range.end.x()));
        m_anchor = nearStart ? range.end : range.start;
        if (m_unit != Characters)
            m_anchorUnit = m_unit == Words ? m_screen->wordAt(m_anchor) : m_screen->logicalLine(m_anchor.y());
        extendSelection(at);
        m_selecting = true;
        return;
    }
    // A plain press only sets the anchor. The selection comes into being in extendSelection(),
    // when the pointer reaches another cell, so a simple click just clears the old one.
    m_unit = Characters;
    m_blockSelection = event->modifiers() & Qt::AltModifier;
    m_anchor = m_selectionEnd = at;
    m_selecting = true;
    if (m_hasSelection) {
        m_hasSelection = false;
        update();
    }
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt delivers the second press of a double click as this event instead of a press. A program
    // that gets the mouse, and buttons other than the left one, still need it as a press.
    if (reportsMouse(event->modifiers()) || event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    const QPoint cell = cellAt(event->pos());
    const QPoint at(cell.x(), cell.y() - m_scrollOffset);
    const VoTerminalRange word = m_screen->wordAt(at);
    // Started before the test for a word, so a third click also selects the line when the double
    // click fell on a blank.
    m_doubleClick.start();
    m_doubleClickCell = at;
    if (!word.isValid())
        return;
    m_unit = Words;
    m_anchorUnit = word;
    m_anchor = m_selectionEnd = at;
    m_hasSelection = true;
    m_selecting = true;
    m_blockSelection = false;
    update();
}

void TerminalView::extendSelection(const QPoint &position)
{
    m_selectionEnd = position;
    // By characters, the selection starts once the pointer leaves the anchor's cell. After that it
    // stays, even when the pointer returns there and a single cell is left.
    m_hasSelection = m_unit != Characters || position != m_anchor || m_hasSelection;
    update();
}

void TerminalView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint cell = cellAt(event->pos());
    // A selection that has begun goes on after Shift is released; otherwise the program would get
    // the rest of the drag.
    if (reportsMouse(event->modifiers()) && !m_selecting) {
        // Motion with a button held (1002) or any (1003), once per cell.
        if (cell != m_reportedCell) {
            m_reportedCell = cell;
            // The button is reported only if it is still down; motion without one is reported as
            // such.
            const Qt::MouseButton held = event->buttons() & m_reportedButton ? m_reportedButton : Qt::NoButton;
            reportMouse(VoTerminalMouse::Motion, held, event->modifiers(), cell);
        }
        return;
    }
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        // Past the top or the bottom, the view scrolls along.
        if (event->pos().y() < 0)
            scrollView(1);
        else if (event->pos().y() >= m_rows * m_cellHeight)
            scrollView(-1);
        // Computed after the scrolling above, since the same row of the view now shows another
        // line.
        const QPoint at(cell.x(), cell.y() - m_scrollOffset);
        if (at != m_selectionEnd || !m_hasSelection)
            extendSelection(at);
        return;
    }
    updateHover(event->pos(), event->modifiers());
}

void TerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    // Not subject to reportsMouse(): a program that was told of the press also gets the release,
    // whatever modifiers are held by then.
    if (m_reportedButton != Qt::NoButton && event->button() == m_reportedButton && !m_selecting) {
        reportMouse(VoTerminalMouse::Release, event->button(), event->modifiers(), cellAt(event->pos()));
        m_reportedButton = Qt::NoButton;
        return;
    }
    if (m_selecting && event->button() == Qt::LeftButton) {
        m_selecting = false;
        if (m_hasSelection)
            selectionDone();
    }
}

void TerminalView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    if (m_hoverUrl.isValid()) {
        m_hoverUrl = VoTerminalRange();
        update();
    }
}

// The URL is marked whether or not Ctrl is held, though mousePressEvent() opens it only with Ctrl.
void TerminalView::updateHover(const QPointF &pixel, Qt::KeyboardModifiers modifiers)
{
    Q_UNUSED(modifiers);
    const QPoint cell = cellAt(pixel);
    QString url;
    const VoTerminalRange range = urlAt(QPoint(cell.x(), cell.y() - m_scrollOffset), &url);
    // Repaints only when the pointer enters, leaves or changes a URL, not at each move within one.
    if (range != m_hoverUrl) {
        m_hoverUrl = range;
        setCursor(range.isValid() ? Qt::PointingHandCursor : Qt::IBeamCursor);
        update();
    }
}

// The screen finds the URL (a scheme to a blank, over soft wraps, without
// a sentence's closing punctuation or a bracket it did not open).
VoTerminalRange TerminalView::urlAt(const QPoint &position, QString *url) const
{
    // An invalid range means there is no URL here, and *url is then left as it was.
    const VoTerminalRange range = m_screen->urlAt(position);
    if (range.isValid() && url)
        *url = m_screen->selectedText(range);
    return range;
}

void TerminalView::openUrl(const QString &url)
{
    // Prints the URL instead of opening it. The flush lets a reader of the output see it at once.
    if (m_printUrls) {
        std::fprintf(stderr, "opened url: %s\n", qPrintable(url));
        std::fflush(stderr);
        return;
    }
    QDesktopServices::openUrl(QUrl(url));
}

// Only sets what is searched for and forgets the current match. The matches are marked at the next
// paint, and the view does not move until findNext().
void TerminalView::setSearch(const QString &text, bool regularExpression)
{
    m_searchText = text;
    m_searchRegexp = regularExpression;
    m_match = VoTerminalRange();
    update();
}

// Backward is towards older lines. A search that starts with none found
// starts from the screen's end, backward, or the oldest line, forward.
void TerminalView::findNext(bool backward)
{
    if (m_searchText.isEmpty())
        return;
    // Forward, the search continues one column after the start of the current match, so it does
    // not find the same one again but does find one that overlaps it. Backward, it continues from
    // the start itself.
    QPoint from;
    if (m_match.isValid())
        from = backward ? m_match.start : m_match.start + QPoint(1, 0);
    else
        from = backward ? QPoint(m_columns, m_rows - 1) : QPoint(0, m_screen->firstHistoryLine());
    const VoTerminalScreen::FindFlags flags = backward ? VoTerminalScreen::FindBackward : VoTerminalScreen::FindFlags();
    VoTerminalRange found = m_searchRegexp
        ? m_screen->find(QRegularExpression(m_searchText, QRegularExpression::CaseInsensitiveOption), from, flags)
        : m_screen->find(m_searchText, from, flags);
    // Only needed after a search from the middle; without a current match, the first attempt
    // already began at the far end. With a single match in all, this finds the same one again.
    if (!found.isValid() && m_match.isValid()) {
        // Round again from the other end.
        from = backward ? QPoint(m_columns, m_rows - 1) : QPoint(0, m_screen->firstHistoryLine());
        found = m_searchRegexp
            ? m_screen->find(QRegularExpression(m_searchText, QRegularExpression::CaseInsensitiveOption), from, flags)
            : m_screen->find(m_searchText, from, flags);
    }
    // A search that finds nothing clears the current match as well, so the next call starts from
    // the end again.
    m_match = found;
    if (found.isValid())
        showLine(found.start.y());
    update();
}

void TerminalView::showLine(int line)
{
    // A line is in view when adding the offset gives a row within the grid; the view then stays
    // still.
    if (line + m_scrollOffset >= 0 && line + m_scrollOffset < m_rows)
        return;
    setScrollOffset(std::clamp(m_rows / 2 - line, 0, scrollLimit()));
}

void TerminalView::clearSearch()
{
    setSearch(QString(), false);
}

// "N/M at COLUMN,LINE": the current match among all, and where it starts.
QString TerminalView::searchSummary() const
{
    if (m_searchText.isEmpty())
        return QString();
    // Searches the whole history and the screen at each call, unlike paintEvent(), which looks at
    // the painted lines only.
    const QList<VoTerminalRange> all = m_searchRegexp
        ? m_screen->findAll(QRegularExpression(m_searchText, QRegularExpression::CaseInsensitiveOption),
                            m_screen->firstHistoryLine(), m_rows - 1)
        : m_screen->findAll(m_searchText, m_screen->firstHistoryLine(), m_rows - 1);
    // Matches may exist before findNext() has chosen one: five of them give "0/5".
    if (!m_match.isValid())
        return QStringLiteral("0/%1").arg(all.size());
    // indexOf() counts from 0 and gives -1 for a match no longer in the list, so the number starts
    // at 1 and 0 means not found. The third of seven, two lines above the screen at column 4,
    // reads "3/7 at 4,-2".
    return QStringLiteral("%1/%2 at %3,%4")
        .arg(all.indexOf(m_match) + 1)
        .arg(all.size())
        .arg(m_match.start.x())
        .arg(m_match.start.y());
}
