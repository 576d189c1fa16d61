// SPDX-License-Identifier: LGPL-2.1-or-later

#include "terminalview.h"

#include "keyencoder.h"

#include <VoTerminal/voterminalscreen.h>
#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QHash>
#include <QtCore/QProcessEnvironment>
#include <QtGui/QClipboard>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <algorithm>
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

constexpr int BlinkIntervalMs = 530;

constexpr int BellFlashMs = 120;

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

bool plainAscii(const VoTerminalCell &cell)
{
    return cell.width == 1 && (cell.text.isEmpty() || (cell.text.size() == 1 && cell.text.at(0).unicode() < 0x80));
}

} // namespace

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

TerminalView::TerminalView(QWidget *parent)
    : QWidget(parent)
{
    QFont font(QStringLiteral("Monospace"));
    font.setPixelSize(15);
    setTerminalFont(font);

    setAttribute(Qt::WA_OpaquePaintEvent);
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
            m_scrollOffset = std::min(m_scrollOffset + lines, m_screen->scrollbackCount());
            damageRows(0, m_rows - 1);
        }
        Q_EMIT scrolled();
    });
    connect(m_screen, &VoTerminalScreen::alternateScreenChanged, this, [this] {
        m_scrollOffset = 0;
        damageRows(0, m_rows - 1);
        Q_EMIT scrolled();
    });

    m_process = new VoPtyProcess(this);
    m_process->setPtyChannels(VoPtyProcess::AllChannels);
    m_process->pty()->setReadBufferSize(ReadBufferLimit);
    connect(m_process->pty(), &QIODevice::readyRead, this, &TerminalView::scheduleSlice);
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
        damageRows(m_cursor.y(), m_cursor.y());
    });

    m_titleTimer.setInterval(500);
    connect(&m_titleTimer, &QTimer::timeout, this, &TerminalView::pollForegroundName);

    // A grandchild that keeps the terminal open (a background job) must not
    // keep the window open once the child itself has ended.
    m_outputGrace.setSingleShot(true);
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

VoPtyProcess *TerminalView::takeProcess()
{
    VoPtyProcess *process = m_process;
    if (!process)
        return nullptr;
    process->disconnect(this);
    process->pty()->disconnect(this);
    disconnect(process);
    process->setParent(nullptr);
    m_process = nullptr;
    m_titleTimer.stop();
    m_outputGrace.stop();
    return process;
}

void TerminalView::setTerminalFont(const QFont &font)
{
    m_font = font;
    m_font.setStyleHint(QFont::TypeWriter);
    m_font.setFixedPitch(true);
    m_font.setKerning(false);
    for (int i = 0; i < 4; ++i) {
        m_fonts[i] = m_font;
        m_fonts[i].setBold(i & 1);
        m_fonts[i].setItalic(i & 2);
    }
    QString ascii;
    for (char c = 0x20; c < 0x7f; ++c)
        ascii += QLatin1Char(c);
    for (int i = 0; i < 4; ++i) {
        Face &face = m_faces[i];
        face = Face();
        face.raw = QRawFont::fromFont(m_fonts[i]);
        const QVector<quint32> glyphs = face.raw.isValid() ? face.raw.glyphIndexesForString(ascii) : QVector<quint32>();
        face.complete = glyphs.size() == ascii.size();
        for (int k = 0; face.complete && k < glyphs.size(); ++k) {
            face.glyphs[0x20 + k] = glyphs.at(k);
            face.complete = glyphs.at(k) != 0 || k == 0;
        }
    }
    const QFontMetrics metrics(m_font);
    m_cellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_cellHeight = std::max(1, metrics.height());
    m_ascent = metrics.ascent();
    update();
}

void TerminalView::setColorScheme(const ColorScheme &scheme)
{
    m_scheme = scheme;
    m_screen->setDefaultColors(scheme.foreground, scheme.background);
    for (int i = 0; i < 16; ++i)
        m_screen->setPaletteColor(i, scheme.palette[i]);
    update();
}

void TerminalView::setProgramTitle(const QString &title)
{
    m_programTitle = title;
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
    if (!isActiveWindow())
        QApplication::alert(window());
}

int TerminalView::scrollLimit() const
{
    return m_screen->isAlternateScreen() ? 0 : m_screen->scrollbackCount();
}

void TerminalView::setScrollOffset(int offset)
{
    scrollView(offset - m_scrollOffset);
}

void TerminalView::setScrollbackLines(int lines)
{
    m_screen->setScrollbackLimit(lines);
}

QSize TerminalView::sizeForGrid(int columns, int rows) const
{
    return QSize(columns * m_cellWidth, rows * m_cellHeight);
}

void TerminalView::setGridSize(int columns, int rows)
{
    resize(sizeForGrid(columns, rows));
    applyGridFromPixels();
}

void TerminalView::syncGridToSize()
{
    applyGridFromPixels();
}

bool TerminalView::start(const QString &program, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // What the screen answers to and the keys are: xterm's.
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    env.insert(QStringLiteral("COLORTERM"), QStringLiteral("truecolor"));
    m_process->setProcessEnvironment(env);
    m_process->setProgram(program, arguments);
    m_process->pty()->setUtf8Mode(true);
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

QString TerminalView::screenText(bool trimLines) const
{
    QStringList lines;
    for (int row = 0; row < m_rows; ++row) {
        QString line;
        const QVector<VoTerminalCell> cells = viewLine(row);
        for (const VoTerminalCell &cell : cells) {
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
    if (m_slicePending)
        return;
    m_slicePending = true;
    // A zero timer, not a loop: the event loop runs keys and repaints before
    // the next slice.
    QTimer::singleShot(0, this, &TerminalView::readSlice);
}

void TerminalView::readSlice()
{
    m_slicePending = false;
    if (!m_process)
        return;
    VoPtyDevice *pty = m_process->pty();
    const QByteArray bytes = pty->read(SliceBytes);
    if (!bytes.isEmpty()) {
        feed(bytes.constData(), bytes.size());
        m_bytesParsed += bytes.size();
    }
    if (pty->bytesAvailable() > 0)
        scheduleSlice();
    else
        maybeEnd();
}

void TerminalView::feed(const char *bytes, qint64 length)
{
    m_screen->feed(bytes, length);
    takeDamage();
    Q_EMIT screenUpdated();
}

void TerminalView::takeDamage()
{
    const QList<int> rows = m_screen->takeDamagedRows();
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
    const bool blinks = m_screen->cursorBlinks() && hasFocus();
    if (blinks != m_blinkTimer.isActive()) {
        m_blinkOn = true;
        if (blinks)
            m_blinkTimer.start();
        else
            m_blinkTimer.stop();
    }
}

void TerminalView::damageRows(int first, int last)
{
    first = std::max(first, 0);
    last = std::min(last, m_rows - 1);
    if (first > last)
        return;
    m_dirtyFirst = m_dirtyFirst < 0 ? first : std::min(m_dirtyFirst, first);
    m_dirtyLast = std::max(m_dirtyLast, last);
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start();
}

void TerminalView::flushRepaint()
{
    if (m_dirtyFirst < 0)
        return;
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
        VoTerminalColor bright = color;
        bright.index += 8;
        return QColor::fromRgb(m_screen->rgb(bright, true));
    }
    return QColor::fromRgb(m_screen->rgb(color, foreground));
}

void TerminalView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect area = event->rect();
    const QColor background = QColor::fromRgb(m_screen->rgb(VoTerminalColor(), false));
    painter.fillRect(area, m_screen->isReverseVideo() != m_flash
                               ? QColor::fromRgb(m_screen->rgb(VoTerminalColor(), true))
                               : background);

    const int firstRow = std::max(0, area.top() / m_cellHeight);
    const int lastRow = std::min(m_rows - 1, area.bottom() / m_cellHeight);
    const bool cursorShown = m_cursorShown && m_scrollOffset == 0 && (m_blinkOn || !m_blinkTimer.isActive());
    // The bell's flash is the screen in reverse video for a moment.
    const bool reverseScreen = m_screen->isReverseVideo() != m_flash;

    for (int row = firstRow; row <= lastRow; ++row) {
        ++m_paintedRows;
        const QVector<VoTerminalCell> cells = viewLine(row);
        const int used = std::min<int>(cells.size(), m_columns);
        int col = 0;
        while (col < used) {
            const VoTerminalCell &first = cells.at(col);
            const int start = col;
            QString text = first.text.isEmpty() ? QStringLiteral(" ") : first.text;
            col += first.width == 2 ? 2 : 1;
            // Runs of plain cells share one drawText(); anything wide or
            // outside ASCII is drawn in its own cell, so that a fallback
            // font's advances cannot shift the rest of the line.
            if (plainAscii(first)) {
                while (col < used) {
                    const VoTerminalCell &next = cells.at(col);
                    if (!plainAscii(next) || !next.sameAttributes(first))
                        break;
                    text += next.text.isEmpty() ? QStringLiteral(" ") : next.text;
                    ++col;
                }
            }
            QColor fg = colorOf(first.foreground, true, first.bold);
            QColor bg = colorOf(first.background, false, false);
            if (first.reverse != reverseScreen)
                std::swap(fg, bg);
            const QRect cellsRect(start * m_cellWidth, row * m_cellHeight, (col - start) * m_cellWidth, m_cellHeight);
            painter.fillRect(cellsRect, bg);
            if (first.conceal || text.trimmed().isEmpty()) {
                if (!first.underline && !first.strike)
                    continue;
                if (first.conceal)
                    continue;
            }
            painter.setPen(fg);
            drawRun(&painter, (first.bold ? 1 : 0) | (first.italic ? 2 : 0),
                    QPoint(cellsRect.x(), cellsRect.y() + m_ascent), text, first.underline, first.strike);
        }

        if (cursorShown && m_cursor.y() == row) {
            const int column = std::min(m_cursor.x(), m_columns - 1);
            const VoTerminalCell under = column < used ? cells.at(column) : VoTerminalCell();
            QColor fg = colorOf(under.foreground, true, under.bold);
            QColor bg = colorOf(under.background, false, false);
            if (under.reverse != reverseScreen)
                std::swap(fg, bg);
            const int cellsWide = under.width == 2 ? 2 : 1;
            const QRect cursor(column * m_cellWidth, row * m_cellHeight, cellsWide * m_cellWidth, m_cellHeight);
            const int thickness = std::max(2, m_cellHeight / 8);
            switch (m_cursorShape) {
            case VoTerminalScreen::UnderlineCursor:
                painter.fillRect(cursor.x(), cursor.bottom() - thickness + 1, cursor.width(), thickness, fg);
                break;
            case VoTerminalScreen::BarCursor:
                painter.fillRect(cursor.x(), cursor.y(), thickness, cursor.height(), fg);
                break;
            default:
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
                    painter.drawRect(cursor.adjusted(0, 0, -1, -1));
                }
                break;
            }
        }
    }
}

void TerminalView::drawRun(QPainter *painter, int face, const QPoint &at, const QString &text, bool underline,
                           bool strike)
{
    const Face &f = m_faces[face];
    bool ascii = f.complete;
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

void TerminalView::applyGridFromPixels()
{
    const int columns = std::max(2, width() / m_cellWidth);
    const int rows = std::max(1, height() / m_cellHeight);
    if (columns == m_columns && rows == m_rows)
        return;
    m_columns = columns;
    m_rows = rows;
    // The screen and the terminal change together: the child's SIGWINCH
    // handler must find the new size already in both.
    m_screen->resize(columns, rows);
    if (m_process)
        m_process->pty()->setWinSize(rows, columns, rows * m_cellHeight, columns * m_cellWidth);
    m_scrollOffset = std::min(m_scrollOffset, m_screen->scrollbackCount());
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

void TerminalView::scrollView(int lines)
{
    const int offset = std::clamp(m_scrollOffset + lines, 0, scrollLimit());
    if (offset == m_scrollOffset)
        return;
    m_scrollOffset = offset;
    update();
    Q_EMIT scrolled();
}

void TerminalView::sendBytes(const QByteArray &bytes)
{
    if (!bytes.isEmpty() && m_process && m_process->state() == QProcess::Running)
        m_process->pty()->write(bytes);
}

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods = event->modifiers();
    const int key = event->key();

    if (mods == Qt::ShiftModifier && (key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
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
        if (!name.isEmpty()) {
            Q_EMIT shortcut(name);
            return;
        }
    }
    if (mods & Qt::ControlModifier) {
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
    const QByteArray bytes = encodeKeyPress(key, mods, event->text(), m_screen->keyModes());
    if (bytes.isEmpty())
        return;
    scrollView(-m_scrollOffset);
    sendBytes(bytes);
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    sendBytes(event->commitString().toUtf8());
    event->accept();
}

// The cursor changes between a block and an outline.
void TerminalView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    damageRows(m_cursor.y(), m_cursor.y());
    takeDamage();
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    damageRows(m_cursor.y(), m_cursor.y());
    takeDamage();
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    const int steps = event->angleDelta().y() / 40; // three lines per notch
    if (steps == 0)
        return;
    if (m_screen->isAlternateScreen()) {
        // Full-screen programs have no scrollback here; they get the
        // arrow keys, as they would from most terminals.
        const QByteArray key = encodeKeyPress(steps > 0 ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier, QString(),
                                              m_screen->keyModes());
        for (int i = 0; i < std::abs(steps); ++i)
            sendBytes(key);
    } else {
        scrollView(steps);
    }
    event->accept();
}

void TerminalView::paste()
{
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty())
        return;
    // The brackets only go out when the program has asked for them.
    sendBytes(VoTerminalKeys::paste(text, m_screen->keyModes()));
}

void TerminalView::pollForegroundName()
{
    const QString name = m_process->foregroundProcessName();
    if (name.isEmpty() || name == m_foregroundName)
        return;
    m_foregroundName = name;
    if (m_programTitle.isEmpty()) {
        setWindowTitle(name);
        Q_EMIT titleChanged(name);
    }
}

void TerminalView::childFinished(int exitCode, bool crashed)
{
    m_childDone = true;
    m_exitStatus = crashed ? 128 + exitCode : exitCode;
    m_exitMessage = crashed ? QStringLiteral("[process killed by signal %1]").arg(exitCode)
                            : QStringLiteral("[process exited %1]").arg(exitCode);
    if (!m_outputDone)
        m_outputGrace.start();
    maybeEnd();
}

void TerminalView::maybeEnd()
{
    if (m_ended || !m_childDone || !m_outputDone || m_slicePending || !m_process)
        return;
    if (m_process->pty()->bytesAvailable() > 0) {
        scheduleSlice();
        return;
    }
    m_ended = true;
    m_titleTimer.stop();
    m_outputGrace.stop();
    if (m_hold) {
        const QByteArray message = "\r\n" + m_exitMessage.toUtf8();
        feed(message.constData(), message.size());
    }
    Q_EMIT ended(m_exitStatus);
}

QString TerminalView::selectedText() const
{
    return QString();
}

void TerminalView::setSearch(const QString &text, bool regularExpression)
{
    Q_UNUSED(text);
    Q_UNUSED(regularExpression);
}

void TerminalView::findNext(bool backward)
{
    Q_UNUSED(backward);
}

void TerminalView::clearSearch()
{
}

QString TerminalView::searchSummary() const
{
    return QString();
}
