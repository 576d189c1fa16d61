// SPDX-License-Identifier: LGPL-2.1-or-later

#include "terminalview.h"

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QProcessEnvironment>
#include <QtGui/QClipboard>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// How much output one pass of the event loop parses. Small enough that keys
// and repaints get their turn between slices while a flood arrives, large
// enough that the per-pass cost does not dominate.
constexpr qint64 SliceBytes = 64 * 1024;

// What the device may hold ahead of the parser. Once it is full the child
// blocks in write() instead of the view's memory growing.
constexpr qint64 ReadBufferLimit = 1024 * 1024;

// The screen is repainted at most this often; damage in between is merged.
constexpr int RepaintIntervalMs = 16;

// Above any code point: marks a stored scrollback cell as a wide character.
constexpr uint32_t WideFlag = 0x80000000u;

const QColor DefaultForeground(0xd0, 0xd0, 0xd0);
const QColor DefaultBackground(0x1c, 0x1c, 0x1c);

bool sameStyle(const VTermScreenCell &a, const VTermScreenCell &b)
{
    return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline
        && a.attrs.italic == b.attrs.italic && a.attrs.reverse == b.attrs.reverse
        && a.attrs.strike == b.attrs.strike && vterm_color_is_equal(&a.fg, &b.fg)
        && vterm_color_is_equal(&a.bg, &b.bg);
}

bool isBlank(const VTermScreenCell &cell)
{
    return cell.chars[0] == 0 && !cell.attrs.reverse && !cell.attrs.underline
        && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
}

void appendChars(QString *text, const VTermScreenCell &cell)
{
    if (cell.chars[0] == 0 || cell.chars[0] == uint32_t(-1)) {
        text->append(QLatin1Char(' '));
        return;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
        const uint c = cell.chars[i];
        if (QChar::requiresSurrogates(c)) {
            text->append(QChar(QChar::highSurrogate(c)));
            text->append(QChar(QChar::lowSurrogate(c)));
        } else {
            text->append(QChar(char16_t(c)));
        }
    }
}

VTermModifier modifiersOf(Qt::KeyboardModifiers mods)
{
    int m = VTERM_MOD_NONE;
    if (mods & Qt::ShiftModifier)
        m |= VTERM_MOD_SHIFT;
    if (mods & Qt::AltModifier)
        m |= VTERM_MOD_ALT;
    if (mods & Qt::ControlModifier)
        m |= VTERM_MOD_CTRL;
    return VTermModifier(m);
}

VTermKey vtermKeyOf(int key)
{
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return VTERM_KEY_ENTER;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
        return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
        return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
        return VTERM_KEY_UP;
    case Qt::Key_Down:
        return VTERM_KEY_DOWN;
    case Qt::Key_Left:
        return VTERM_KEY_LEFT;
    case Qt::Key_Right:
        return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
        return VTERM_KEY_INS;
    case Qt::Key_Delete:
        return VTERM_KEY_DEL;
    case Qt::Key_Home:
        return VTERM_KEY_HOME;
    case Qt::Key_End:
        return VTERM_KEY_END;
    case Qt::Key_PageUp:
        return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
        return VTERM_KEY_PAGEDOWN;
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return VTermKey(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
    return VTERM_KEY_NONE;
}

} // namespace

TerminalView::TerminalView(QWidget *parent)
    : QWidget(parent)
{
    m_font = QFont(QStringLiteral("Monospace"));
    m_font.setStyleHint(QFont::TypeWriter);
    m_font.setFixedPitch(true);
    m_font.setPixelSize(15);
    const QFontMetrics metrics(m_font);
    m_cellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_cellHeight = std::max(1, metrics.height());
    m_ascent = metrics.ascent();

    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(QStringLiteral("vopty-term"));

    m_vterm = vterm_new(m_rows, m_columns);
    vterm_set_utf8(m_vterm, 1);
    vterm_output_set_callback(m_vterm, &TerminalView::onOutput, this);

    VTermState *state = vterm_obtain_state(m_vterm);
    VTermColor fg;
    VTermColor bg;
    vterm_color_rgb(&fg, DefaultForeground.red(), DefaultForeground.green(), DefaultForeground.blue());
    vterm_color_rgb(&bg, DefaultBackground.red(), DefaultBackground.green(), DefaultBackground.blue());
    vterm_state_set_default_colors(state, &fg, &bg);
    vterm_state_set_bold_highbright(state, 1);

    static VTermScreenCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.damage = &TerminalView::onDamage;
    callbacks.movecursor = &TerminalView::onMoveCursor;
    callbacks.settermprop = &TerminalView::onTermProp;
    callbacks.bell = &TerminalView::onBell;
    callbacks.sb_pushline = &TerminalView::onPushLine;
    callbacks.sb_popline = &TerminalView::onPopLine;

    m_screen = vterm_obtain_screen(m_vterm);
    vterm_screen_set_callbacks(m_screen, &callbacks, this);
    vterm_screen_enable_altscreen(m_screen, 1);
    // Merged damage: a flood that scrolls the screen a thousand times within
    // one slice reports it once, at the flush after the slice.
    vterm_screen_set_damage_merge(m_screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(m_screen, 1);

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
    connect(&m_repaintTimer, &QTimer::timeout, this, [this] {
        if (m_scrollOffset > 0) {
            update();
        } else if (!m_dirtyCells.isEmpty()) {
            update(QRect(m_dirtyCells.x() * m_cellWidth, m_dirtyCells.y() * m_cellHeight,
                         m_dirtyCells.width() * m_cellWidth, m_dirtyCells.height() * m_cellHeight));
        }
        m_dirtyCells = QRect();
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
    // The process goes first: its last signals must not reach a freed parser.
    delete m_process;
    m_process = nullptr;
    vterm_free(m_vterm);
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

bool TerminalView::start(const QString &program, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // What libvterm answers to and draws: xterm's keys and colours.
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

QString TerminalView::screenText(bool trimLines) const
{
    QStringList lines;
    for (int row = 0; row < m_rows; ++row) {
        QString line;
        for (int col = 0; col < m_columns; ++col) {
            const VTermScreenCell cell = cellAt(row, col);
            appendChars(&line, cell);
            if (cell.width == 2)
                ++col;
        }
        while (trimLines && line.endsWith(QLatin1Char(' ')))
            line.chop(1);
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
    VoPtyDevice *pty = m_process->pty();
    const QByteArray bytes = pty->read(SliceBytes);
    if (!bytes.isEmpty()) {
        parse(bytes.constData(), bytes.size());
        m_bytesParsed += bytes.size();
    }
    if (pty->bytesAvailable() > 0)
        scheduleSlice();
    else
        maybeEnd();
}

void TerminalView::parse(const char *bytes, qint64 length)
{
    while (length > 0) {
        const size_t done = vterm_input_write(m_vterm, bytes, size_t(length));
        if (done == 0)
            break;
        bytes += done;
        length -= qint64(done);
    }
    vterm_screen_flush_damage(m_screen);
    Q_EMIT screenUpdated();
}

void TerminalView::damageCells(const QRect &cells)
{
    m_dirtyCells |= cells;
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start();
}

int TerminalView::onDamage(VTermRect rect, void *user)
{
    auto *view = static_cast<TerminalView *>(user);
    view->damageCells(QRect(QPoint(rect.start_col, rect.start_row), QPoint(rect.end_col - 1, rect.end_row - 1)));
    return 1;
}

int TerminalView::onMoveCursor(VTermPos pos, VTermPos oldPos, int visible, void *user)
{
    auto *view = static_cast<TerminalView *>(user);
    // Two cells wide, for a cursor on a wide character.
    view->damageCells(QRect(oldPos.col > 0 ? oldPos.col - 1 : 0, oldPos.row, 3, 1));
    view->damageCells(QRect(pos.col > 0 ? pos.col - 1 : 0, pos.row, 3, 1));
    view->m_cursor = pos;
    view->m_cursorVisible = visible;
    return 1;
}

int TerminalView::onTermProp(VTermProp prop, VTermValue *value, void *user)
{
    auto *view = static_cast<TerminalView *>(user);
    switch (prop) {
    case VTERM_PROP_TITLE:
        view->m_programTitle = QString::fromUtf8(value->string);
        view->setWindowTitle(view->m_programTitle.isEmpty() ? view->m_foregroundName : view->m_programTitle);
        break;
    case VTERM_PROP_ALTSCREEN:
        view->m_altScreen = value->boolean;
        view->m_scrollOffset = 0;
        view->update();
        break;
    case VTERM_PROP_CURSORVISIBLE:
        view->m_cursorVisible = value->boolean;
        view->damageCells(QRect(view->m_cursor.col, view->m_cursor.row, 1, 1));
        break;
    default:
        break;
    }
    return 1;
}

int TerminalView::onBell(void *)
{
    QApplication::beep();
    return 1;
}

int TerminalView::onPushLine(int columns, const VTermScreenCell *cells, void *user)
{
    auto *view = static_cast<TerminalView *>(user);
    if (view->m_scrollbackLimit <= 0)
        return 0;
    // Trailing blanks are not kept: most lines are short, and a flood of them
    // would otherwise cost a full row each.
    int used = columns;
    while (used > 0 && isBlank(cells[used - 1]))
        --used;
    Line line;
    line.cells.resize(used);
    for (int i = 0; i < used; ++i) {
        const VTermScreenCell &cell = cells[i];
        StoredCell &stored = line.cells[i];
        stored.ch = cell.chars[0] | (cell.width == 2 ? WideFlag : 0);
        stored.attrs = cell.attrs;
        stored.fg = cell.fg;
        stored.bg = cell.bg;
        if (cell.chars[0] != 0 && cell.chars[1] != 0) {
            QVector<uint32_t> &more = line.combining[i];
            for (int k = 1; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k)
                more.append(cell.chars[k]);
        }
    }
    view->m_scrollback.push_back(std::move(line));
    if (int(view->m_scrollback.size()) > view->m_scrollbackLimit)
        view->m_scrollback.pop_front();
    else if (view->m_scrollOffset > 0)
        ++view->m_scrollOffset; // what the user is looking at stays in place
    return 1;
}

int TerminalView::onPopLine(int columns, VTermScreenCell *cells, void *user)
{
    auto *view = static_cast<TerminalView *>(user);
    if (view->m_scrollback.empty())
        return 0;
    const Line &line = view->m_scrollback.back();
    const VTermScreenCell blank = view->blankCell();
    for (int i = 0; i < columns; ++i)
        cells[i] = i < line.cells.size() ? unpack(line, i) : blank;
    view->m_scrollback.pop_back();
    view->m_scrollOffset = std::min<int>(view->m_scrollOffset, int(view->m_scrollback.size()));
    return 1;
}

void TerminalView::onOutput(const char *bytes, size_t length, void *user)
{
    auto *view = static_cast<TerminalView *>(user);
    if (view->m_process && view->m_process->state() == QProcess::Running)
        view->m_process->pty()->write(bytes, qint64(length));
}

VTermScreenCell TerminalView::blankCell() const
{
    VTermScreenCell cell;
    std::memset(&cell, 0, sizeof cell);
    cell.width = 1;
    vterm_state_get_default_colors(vterm_obtain_state(m_vterm), &cell.fg, &cell.bg);
    cell.fg.type |= VTERM_COLOR_DEFAULT_FG;
    cell.bg.type |= VTERM_COLOR_DEFAULT_BG;
    return cell;
}

VTermScreenCell TerminalView::cellAt(int viewRow, int column) const
{
    const int line = viewRow - m_scrollOffset;
    if (line >= 0) {
        VTermScreenCell cell;
        if (vterm_screen_get_cell(m_screen, VTermPos{line, column}, &cell))
            return cell;
        return blankCell();
    }
    const int index = int(m_scrollback.size()) + line;
    if (index < 0)
        return blankCell();
    const Line &stored = m_scrollback[size_t(index)];
    return column < stored.cells.size() ? unpack(stored, column) : blankCell();
}

VTermScreenCell TerminalView::unpack(const Line &line, int column)
{
    const StoredCell &stored = line.cells.at(column);
    VTermScreenCell cell;
    std::memset(&cell, 0, sizeof cell);
    // The right half of a wide character is libvterm's all-ones value,
    // which has the flag's bit too.
    const bool wide = stored.ch != uint32_t(-1) && (stored.ch & WideFlag);
    cell.chars[0] = wide ? stored.ch & ~WideFlag : stored.ch;
    cell.width = wide ? 2 : 1;
    cell.attrs = stored.attrs;
    cell.fg = stored.fg;
    cell.bg = stored.bg;
    const auto more = line.combining.constFind(column);
    if (more != line.combining.cend()) {
        for (int k = 0; k < more->size() && k + 1 < VTERM_MAX_CHARS_PER_CELL; ++k)
            cell.chars[k + 1] = more->at(k);
    }
    return cell;
}

QColor TerminalView::colorOf(VTermColor color) const
{
    vterm_screen_convert_color_to_rgb(m_screen, &color);
    return QColor(color.rgb.red, color.rgb.green, color.rgb.blue);
}

void TerminalView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect area = event->rect();
    painter.fillRect(area, DefaultBackground);

    const int firstRow = std::max(0, area.top() / m_cellHeight);
    const int lastRow = std::min(m_rows - 1, area.bottom() / m_cellHeight);
    const int firstCol = std::max(0, area.left() / m_cellWidth);
    const int lastCol = std::min(m_columns - 1, area.right() / m_cellWidth);
    const bool cursorShown = m_cursorVisible && m_scrollOffset == 0;

    for (int row = firstRow; row <= lastRow; ++row) {
        int col = firstCol;
        // Start at the left half of a wide character cut by the area.
        if (col > 0 && cellAt(row, col - 1).width == 2)
            --col;
        while (col <= lastCol) {
            const VTermScreenCell first = cellAt(row, col);
            const int start = col;
            QString text;
            appendChars(&text, first);
            col += first.width == 2 ? 2 : 1;
            // Runs of plain cells share one drawText(); anything wide or
            // outside ASCII is drawn in its own cell, so that a fallback
            // font's advances cannot shift the rest of the line.
            if (first.width != 2 && first.chars[0] < 0x80) {
                while (col <= lastCol) {
                    const VTermScreenCell next = cellAt(row, col);
                    if (next.width == 2 || next.chars[0] >= 0x80 || !sameStyle(first, next))
                        break;
                    appendChars(&text, next);
                    ++col;
                }
            }
            QColor fg = colorOf(first.fg);
            QColor bg = colorOf(first.bg);
            if (first.attrs.reverse)
                std::swap(fg, bg);
            const bool onCursor = cursorShown && m_cursor.row == row && m_cursor.col >= start && m_cursor.col < col;
            const QRect cells(start * m_cellWidth, row * m_cellHeight, (col - start) * m_cellWidth, m_cellHeight);
            painter.fillRect(cells, bg);
            QFont font = m_font;
            font.setBold(first.attrs.bold);
            font.setItalic(first.attrs.italic);
            font.setUnderline(first.attrs.underline != VTERM_UNDERLINE_OFF);
            font.setStrikeOut(first.attrs.strike);
            painter.setFont(font);
            painter.setPen(fg);
            painter.drawText(QPoint(cells.x(), cells.y() + m_ascent), text);
            if (onCursor) {
                const int width = (first.width == 2 && m_cursor.col == start) ? 2 : 1;
                const QRect cursor(m_cursor.col * m_cellWidth, row * m_cellHeight, width * m_cellWidth, m_cellHeight);
                if (hasFocus() || !isActiveWindow()) {
                    // A block in the text colour, the character in the
                    // background colour on it.
                    painter.fillRect(cursor, fg);
                    painter.setPen(bg);
                    QString under;
                    appendChars(&under, cellAt(row, m_cursor.col));
                    painter.drawText(QPoint(cursor.x(), cursor.y() + m_ascent), under);
                } else {
                    painter.setPen(fg);
                    painter.drawRect(cursor.adjusted(0, 0, -1, -1));
                }
            }
        }
    }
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
    // The parser and the terminal change together: the child's SIGWINCH
    // handler must find the new size already in both.
    vterm_set_size(m_vterm, rows, columns);
    vterm_screen_flush_damage(m_screen);
    m_process->pty()->setWinSize(rows, columns, rows * m_cellHeight, columns * m_cellWidth);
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
    const int offset = std::clamp(m_scrollOffset + lines, 0, m_altScreen ? 0 : int(m_scrollback.size()));
    if (offset == m_scrollOffset)
        return;
    m_scrollOffset = offset;
    update();
}

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers qmods = event->modifiers();
    const VTermModifier mods = modifiersOf(qmods);
    const int key = event->key();

    if (qmods == Qt::ShiftModifier && (key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
        scrollView(key == Qt::Key_PageUp ? m_rows - 1 : -(m_rows - 1));
        return;
    }
    if ((qmods == Qt::ShiftModifier && key == Qt::Key_Insert)
        || (qmods == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_V)) {
        paste();
        return;
    }

    scrollView(-m_scrollOffset);
    const VTermKey vkey = vtermKeyOf(key);
    if (vkey != VTERM_KEY_NONE) {
        vterm_keyboard_key(m_vterm, vkey, key == Qt::Key_Backtab ? VTermModifier(mods | VTERM_MOD_SHIFT) : mods);
        return;
    }
    // Ctrl+letter arrives as a control character in text(); libvterm wants
    // the letter and the modifier, and picks the encoding itself.
    if ((qmods & Qt::ControlModifier) && key >= Qt::Key_A && key <= Qt::Key_Z) {
        vterm_keyboard_unichar(m_vterm, uint32_t('a' + (key - Qt::Key_A)), mods);
        return;
    }
    const QString text = event->text();
    if (text.isEmpty())
        return;
    const VTermModifier charMods = VTermModifier(mods & ~VTERM_MOD_SHIFT);
    for (const uint c : text.toUcs4())
        vterm_keyboard_unichar(m_vterm, c, charMods);
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    for (const uint c : event->commitString().toUcs4())
        vterm_keyboard_unichar(m_vterm, c, VTERM_MOD_NONE);
    event->accept();
}

// Programs that asked for focus reports get them; the cursor changes between
// a block and an outline.
void TerminalView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    vterm_state_focus_in(vterm_obtain_state(m_vterm));
    damageCells(QRect(m_cursor.col, m_cursor.row, 2, 1));
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    vterm_state_focus_out(vterm_obtain_state(m_vterm));
    damageCells(QRect(m_cursor.col, m_cursor.row, 2, 1));
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    const int steps = event->angleDelta().y() / 40; // three lines per notch
    if (steps == 0)
        return;
    if (m_altScreen) {
        // Full-screen programs have no scrollback here; they get the
        // arrow keys, as they would from most terminals.
        for (int i = 0; i < std::abs(steps); ++i)
            vterm_keyboard_key(m_vterm, steps > 0 ? VTERM_KEY_UP : VTERM_KEY_DOWN, VTERM_MOD_NONE);
    } else {
        scrollView(steps);
    }
    event->accept();
}

void TerminalView::paste()
{
    QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty())
        return;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    text.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    // The brackets only go out when the program has asked for them; all
    // three pieces leave through the one write queue, in order.
    vterm_keyboard_start_paste(m_vterm);
    m_process->pty()->write(text.toUtf8());
    vterm_keyboard_end_paste(m_vterm);
}

void TerminalView::pollForegroundName()
{
    const QString name = m_process->foregroundProcessName();
    if (name.isEmpty() || name == m_foregroundName)
        return;
    m_foregroundName = name;
    if (m_programTitle.isEmpty())
        setWindowTitle(name);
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
    if (m_ended || !m_childDone || !m_outputDone || m_slicePending)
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
        parse(message.constData(), message.size());
    }
    Q_EMIT ended(m_exitStatus);
}
