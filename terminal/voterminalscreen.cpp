// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voterminalscreen_p.h"

#include <QtCore/QPointer>

#include <algorithm>
#include <cstring>

static const VTermScreenCallbacks screenCallbacks = {
    &VoTerminalScreenPrivate::onDamage,
    &VoTerminalScreenPrivate::onMoveRect,
    &VoTerminalScreenPrivate::onMoveCursor,
    &VoTerminalScreenPrivate::onSetTermProp,
    &VoTerminalScreenPrivate::onBell,
    &VoTerminalScreenPrivate::onResize,
    &VoTerminalScreenPrivate::onPushLine,
    &VoTerminalScreenPrivate::onPopLine,
};

static_assert(sizeof(VoPackedCell) == 16, "a scrollback cell takes 16 bytes");

void VoStoredLine::store(const VTermScreenCell *from, int count)
{
    cells.resize(size_t(count));
    extras.clear();
    for (int i = 0; i < count; ++i) {
        const VTermScreenCell &in = from[i];
        VoPackedCell &out = cells[size_t(i)];
        const uint32_t first = in.chars[0] == uint32_t(-1) ? uint32_t(VoPackedCell::RightHalf)
                                                           : (in.chars[0] & VoPackedCell::CharMask);
        out.ch = first | ((uint32_t(in.width) & VoPackedCell::WidthMask) << VoPackedCell::WidthShift);
        out.attrs = in.attrs;
        out.fg = in.fg;
        out.bg = in.bg;
        if (in.chars[0] != 0 && in.chars[0] != uint32_t(-1) && in.chars[1] != 0) {
            out.ch |= VoPackedCell::MoreChars;
            extras.push_back(uint32_t(i));
            const size_t countAt = extras.size();
            extras.push_back(0);
            for (int k = 1; k < VTERM_MAX_CHARS_PER_CELL && in.chars[k]; ++k) {
                extras.push_back(in.chars[k]);
                ++extras[countAt];
            }
        }
    }
}

VTermScreenCell VoStoredLine::cell(int column) const
{
    VTermScreenCell out;
    std::memset(&out, 0, sizeof out);
    const VoPackedCell &in = cells[size_t(column)];
    const uint32_t first = in.ch & VoPackedCell::CharMask;
    out.chars[0] = first == VoPackedCell::RightHalf ? uint32_t(-1) : first;
    out.width = char((in.ch >> VoPackedCell::WidthShift) & VoPackedCell::WidthMask);
    out.attrs = in.attrs;
    out.fg = in.fg;
    out.bg = in.bg;
    if (in.ch & VoPackedCell::MoreChars) {
        for (size_t i = 0; i + 1 < extras.size(); i += 2 + extras[i + 1]) {
            if (extras[i] != uint32_t(column))
                continue;
            for (uint32_t k = 0; k < extras[i + 1]; ++k)
                out.chars[k + 1] = extras[i + 2 + k];
            break;
        }
    }
    return out;
}

VoTerminalScreenPrivate::VoTerminalScreenPrivate(VoTerminalScreen *q, int columns, int rows)
    : vt(vterm_new(rows, columns))
    , screen(nullptr)
    , state(nullptr)
    , columns(columns)
    , rows(rows)
    , cursorVisible(true)
    , cursorBlink(true)
    , cursorShape(VTERM_PROP_CURSORSHAPE_BLOCK)
    , altScreen(false)
    , reverseVideo(false)
    , mouse(VTERM_PROP_MOUSE_NONE)
    , damage(size_t(rows), false)
    , anyDamage(false)
    , allDamage(false)
    , titleDirty(false)
    , iconDirty(false)
    , bells(0)
    , scrolled(0)
    , altScreenDirty(false)
    , changes(0)
    , fed(0)
    , scrollbackHead(0)
    , scrollbackUsed(0)
    , scrollbackLimit(1000)
    , inText(false)
    , textScroll(0)
    , textScrollTop(0)
    , pushIndex(0)
    , resizing(false)
    , wordCharacters(VoTerminalScreen::defaultWordCharacters())
    , capture(nullptr)
    , q_ptr(q)
{
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &VoTerminalScreenPrivate::onOutput, this);
    state = vterm_obtain_state(vt);
    screen = vterm_obtain_screen(vt);
    vterm_screen_set_callbacks(screen, &screenCallbacks, this);
    // The alternate screen's buffer costs two thirds of the set-up: it is
    // made when a program first asks for it, just before libvterm reads
    // the request.
    filter.alternateScreenWanted = [this] { vterm_screen_enable_altscreen(screen, 1); };
    // Damage comes a row at a time, and each scroll as a move of the rows
    // at once, in the order the rows change: a soft wrap is known only by
    // the rows a run of text scrolled (see writeText()).
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_ROW);
    wraps[0].assign(size_t(rows), false);
    wraps[1].assign(size_t(rows), false);
    filter.textSink = [this](const char *text, size_t size) { writeText(text, size); };
    // libvterm 0.1.4 clears its mouse mode on a reset without saying so.
    filter.hardReset = [this] {
        mouse = VTERM_PROP_MOUSE_NONE;
        for (std::vector<quint8> &flags : wraps)
            std::fill(flags.begin(), flags.end(), quint8(0));
    };
    vterm_screen_reset(screen, 1);
    filter.colorAnswer = [this](int osc, int index) -> qint64 {
        VTermColor fg, bg;
        vterm_state_get_default_colors(state, &fg, &bg);
        VTermColor color = osc == 11 ? bg : fg;
        if (osc == 4)
            vterm_state_get_palette_color(state, index, &color);
        else if (osc != 10 && osc != 11)
            return -1;
        vterm_state_convert_color_to_rgb(state, &color);
        return (qint64(color.rgb.red) << 16) | (color.rgb.green << 8) | color.rgb.blue;
    };
}

VoTerminalScreenPrivate::~VoTerminalScreenPrivate()
{
    vterm_free(vt);
}

void VoTerminalScreenPrivate::markRows(int first, int last)
{
    ++changes;
    if (allDamage)
        return;
    first = std::max(first, 0);
    last = std::min(last, rows - 1);
    for (int row = first; row <= last; ++row)
        damage[size_t(row)] = true;
    anyDamage = true;
    allDamage = first == 0 && last == rows - 1;
}

int VoTerminalScreenPrivate::onDamage(VTermRect rect, void *user)
{
    static_cast<VoTerminalScreenPrivate *>(user)->markRows(rect.start_row, rect.end_row - 1);
    return 1;
}

int VoTerminalScreenPrivate::onMoveRect(VTermRect dest, VTermRect src, void *user)
{
    auto d = static_cast<VoTerminalScreenPrivate *>(user);
    std::vector<quint8> &flags = d->wrapFlags();
    const int height = int(flags.size());
    // While the screen is resized its rows' marks follow the lines pushed
    // and taken back (onPushLine(), onPopLine()).
    if (!d->resizing && dest.start_col == 0 && src.start_col == 0 && dest.end_col == d->columns
        && src.end_col == d->columns && dest.start_row >= 0 && src.start_row >= 0 && dest.end_row <= height
        && src.end_row <= height) {
        // Whole rows: their wrap flags go with them, the rows left behind
        // are fresh.
        const int shift = src.start_row - dest.start_row;
        const int moved = dest.end_row - dest.start_row;
        if (shift != 0 && moved > 0 && moved == src.end_row - src.start_row) {
            std::memmove(flags.data() + dest.start_row, flags.data() + src.start_row, size_t(moved));
            if (shift > 0)
                std::memset(flags.data() + dest.end_row, 0, size_t(src.end_row - dest.end_row));
            else
                std::memset(flags.data() + src.start_row, 0, size_t(dest.start_row - src.start_row));
        }
        if (d->inText && shift > 0) {
            d->textScroll += shift;
            d->textScrollTop = dest.start_row;
        }
        d->pushIndex = 0;
    }
    // A window can move its pixels; to the rows it is damage like any other.
    d->markRows(std::min(dest.start_row, src.start_row), std::max(dest.end_row, src.end_row) - 1);
    return 1;
}

int VoTerminalScreenPrivate::onMoveCursor(VTermPos pos, VTermPos, int visible, void *user)
{
    auto d = static_cast<VoTerminalScreenPrivate *>(user);
    d->cursor = QPoint(pos.col, pos.row);
    d->cursorVisible = visible;
    ++d->changes;
    return 1;
}

int VoTerminalScreenPrivate::onSetTermProp(VTermProp prop, VTermValue *val, void *user)
{
    auto d = static_cast<VoTerminalScreenPrivate *>(user);
    switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
        d->cursorVisible = val->boolean;
        break;
    case VTERM_PROP_CURSORBLINK:
        d->cursorBlink = val->boolean;
        break;
    case VTERM_PROP_ALTSCREEN:
        if (d->altScreen != bool(val->boolean))
            d->altScreenDirty = true;
        if (val->boolean)
            d->wraps[1].assign(size_t(d->rows), false);
        d->altScreen = val->boolean;
        break;
    case VTERM_PROP_TITLE:
        d->title = QString::fromUtf8(val->string ? val->string : "");
        d->titleDirty = true;
        break;
    case VTERM_PROP_ICONNAME:
        d->iconName = QString::fromUtf8(val->string ? val->string : "");
        d->iconDirty = true;
        break;
    case VTERM_PROP_REVERSE:
        d->reverseVideo = val->boolean;
        d->markRows(0, d->rows - 1);
        break;
    case VTERM_PROP_CURSORSHAPE:
        d->cursorShape = val->number;
        break;
    case VTERM_PROP_MOUSE:
        d->mouse = val->number;
        break;
    default:
        return 0;
    }
    ++d->changes;
    return 1;
}

int VoTerminalScreenPrivate::onBell(void *user)
{
    ++static_cast<VoTerminalScreenPrivate *>(user)->bells;
    return 1;
}

int VoTerminalScreenPrivate::onResize(int, int, void *)
{
    return 1;
}

static bool isBlank(const VTermScreenCell &cell)
{
    return cell.chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) && !cell.attrs.reverse
        && !cell.attrs.underline && !cell.attrs.strike;
}

int VoTerminalScreenPrivate::onPushLine(int cols, const VTermScreenCell *cells, void *user)
{
    auto d = static_cast<VoTerminalScreenPrivate *>(user);
    std::vector<quint8> &flags = d->wraps[0];
    bool wrapped = false;
    ++d->scrolled;
    if (d->resizing) {
        // A shrinking screen gives up its top rows.
        wrapped = !flags.empty() && flags.front();
        if (!flags.empty())
            flags.erase(flags.begin());
    } else {
        // The pushed rows leave from the top, one by one, before the rest move up.
        wrapped = d->pushIndex < int(flags.size()) && flags[size_t(d->pushIndex)];
        ++d->pushIndex;
    }
    if (d->scrollbackLimit <= 0)
        return 1;
    int used = cols;
    while (used > 0 && isBlank(cells[used - 1]))
        --used;
    const size_t limit = size_t(d->scrollbackLimit);
    if (d->scrollback.size() < limit && d->scrollbackUsed == d->scrollback.size()) {
        d->scrollback.emplace_back();
        d->scrollback.back().store(cells, used);
        d->scrollback.back().wrapped = wrapped;
        ++d->scrollbackUsed;
        return 1;
    }
    // Full: the oldest line's storage takes the new one.
    const size_t slot = (d->scrollbackHead + d->scrollbackUsed) % d->scrollback.size();
    d->scrollback[slot].store(cells, used);
    d->scrollback[slot].wrapped = wrapped;
    if (d->scrollbackUsed < d->scrollback.size())
        ++d->scrollbackUsed;
    else
        d->scrollbackHead = (d->scrollbackHead + 1) % d->scrollback.size();
    return 1;
}

int VoTerminalScreenPrivate::onPopLine(int cols, VTermScreenCell *cells, void *user)
{
    auto d = static_cast<VoTerminalScreenPrivate *>(user);
    if (d->scrollbackUsed == 0)
        return 0;
    const size_t slot = (d->scrollbackHead + d->scrollbackUsed - 1) % d->scrollback.size();
    const VoStoredLine &line = d->scrollback[slot];
    const int used = std::min(cols, line.size());
    for (int i = 0; i < used; ++i)
        cells[i] = line.cell(i);
    VTermScreenCell blank;
    std::memset(&blank, 0, sizeof blank);
    blank.width = 1;
    vterm_state_get_default_colors(d->state, &blank.fg, &blank.bg);
    for (int i = used; i < cols; ++i)
        cells[i] = blank;
    // Only a growing screen takes lines back; resize() cuts the marks to
    // the new height after.
    std::vector<quint8> &flags = d->wraps[0];
    flags.insert(flags.begin(), quint8(line.wrapped));
    if (!d->resizing)
        flags.pop_back();
    --d->scrollbackUsed;
    return 1;
}

void VoTerminalScreenPrivate::onOutput(const char *s, size_t len, void *user)
{
    auto d = static_cast<VoTerminalScreenPrivate *>(user);
    if (d->capture) {
        d->capture->append(s, int(len));
        return;
    }
    // A refusal of a status request goes in its fixed form only, never
    // with text of the request's (the filter refuses the unknown ones
    // before libvterm sees them; this holds for any it still answers).
    static const char refusal[] = "\x1bP0$r";
    if (len >= sizeof refusal - 1 && std::memcmp(s, refusal, sizeof refusal - 1) == 0) {
        d->answers += QByteArrayLiteral("\x1bP0$r\x1b\\");
        return;
    }
    d->answers.append(s, int(len));
}

VoTerminalCell VoTerminalScreenPrivate::toCell(const VTermScreenCell &raw) const
{
    VoTerminalCell cell;
    if (raw.chars[0] == uint32_t(-1)) {
        // The right half of a wide character.
        cell.width = 0;
    } else {
        char32_t chars[VTERM_MAX_CHARS_PER_CELL];
        int n = 0;
        while (n < VTERM_MAX_CHARS_PER_CELL && raw.chars[n])
            chars[n] = raw.chars[n], ++n;
        cell.text = QString::fromUcs4(chars, n);
        cell.width = raw.width;
    }
    cell.bold = raw.attrs.bold;
    cell.underline = int(raw.attrs.underline);
    cell.italic = raw.attrs.italic;
    cell.blink = raw.attrs.blink;
    cell.reverse = raw.attrs.reverse;
    cell.strike = raw.attrs.strike;
    cell.conceal = raw.attrs.font == 1;
    auto convert = [](const VTermColor &c, VoTerminalColor *out, bool foreground) {
        if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
            out->type = VoTerminalColor::Default;
        } else if (VTERM_COLOR_IS_INDEXED(&c)) {
            out->type = VoTerminalColor::Indexed;
            out->index = c.indexed.idx;
        } else {
            out->type = VoTerminalColor::Rgb;
            out->rgb = (quint32(c.rgb.red) << 16) | (quint32(c.rgb.green) << 8) | c.rgb.blue;
        }
    };
    convert(raw.fg, &cell.foreground, true);
    convert(raw.bg, &cell.background, false);
    return cell;
}

VTermScreenCell VoTerminalScreenPrivate::rawCell(int column, int row) const
{
    VTermScreenCell cell;
    std::memset(&cell, 0, sizeof cell);
    if (!vterm_screen_get_cell(screen, VTermPos{row, column}, &cell))
        std::memset(&cell, 0, sizeof cell);
    return cell;
}

bool VoTerminalScreenPrivate::probeKey(VTermKey key, const char *applicationForm) const
{
    QByteArray out;
    capture = &out;
    vterm_keyboard_key(vt, key, VTERM_MOD_NONE);
    capture = nullptr;
    return out == applicationForm;
}

void VoTerminalScreenPrivate::writeText(const char *text, size_t size)
{
    // libvterm 0.1.4 does not say which rows were wrapped into. Within one
    // run of printable text nothing but a wrap at the margin changes the
    // row, so the rows the cursor went down and those that scrolled are the
    // ones wrapped into.
    VTermPos before;
    vterm_state_get_cursorpos(state, &before);
    inText = true;
    textScroll = 0;
    textScrollTop = 0;
    vterm_input_write(vt, text, size);
    inText = false;
    VTermPos after;
    vterm_state_get_cursorpos(state, &after);
    const int start = before.row - textScroll;
    // Text that begins at the left margin starts a line of its own.
    if (before.col == 0 && columns > 1)
        setSoftWrapped(start, false);
    for (int row = start + 1; row <= after.row; ++row) {
        // Rows that scrolled out of a region below the top are gone; out of
        // a region at the top, the scrollback has them.
        if (textScroll > 0 && row < textScrollTop)
            continue;
        if (row < 0 && (textScrollTop != 0 || altScreen))
            continue;
        setSoftWrapped(row, true);
    }
}

const VoStoredLine *VoTerminalScreenPrivate::storedLine(int line) const
{
    if (line >= 0 || line < firstLine())
        return nullptr;
    return &scrollback[(scrollbackHead + scrollbackUsed - size_t(-line)) % scrollback.size()];
}

VoStoredLine *VoTerminalScreenPrivate::storedLine(int line)
{
    return const_cast<VoStoredLine *>(static_cast<const VoTerminalScreenPrivate *>(this)->storedLine(line));
}

void VoTerminalScreenPrivate::lineCells(int line, std::vector<VTermScreenCell> *cells) const
{
    cells->clear();
    if (line < 0) {
        if (const VoStoredLine *stored = storedLine(line)) {
            cells->resize(size_t(stored->size()));
            for (int column = 0; column < stored->size(); ++column)
                (*cells)[size_t(column)] = stored->cell(column);
        }
        return;
    }
    if (line >= rows)
        return;
    cells->resize(size_t(columns));
    for (int column = 0; column < columns; ++column)
        (*cells)[size_t(column)] = rawCell(column, line);
}

bool VoTerminalScreenPrivate::softWrapped(int line) const
{
    if (line < 0) {
        const VoStoredLine *stored = storedLine(line);
        return stored && stored->wrapped;
    }
    if (line >= rows || !wrapFlags()[size_t(line)])
        return false;
    // A flag outlives an erased line: the line above must still reach the
    // margin (or stop one short of it, where a wide character did not fit).
    if (line == 0) {
        const VoStoredLine *above = storedLine(-1);
        return !altScreen && above && !above->isEmpty();
    }
    for (int column = std::max(columns - 2, 0); column < columns; ++column) {
        if (rawCell(column, line - 1).chars[0] != 0)
            return true;
    }
    return false;
}

void VoTerminalScreenPrivate::setSoftWrapped(int line, bool wrapped)
{
    if (line < 0) {
        if (VoStoredLine *stored = storedLine(line))
            stored->wrapped = wrapped;
    } else if (line < rows) {
        wrapFlags()[size_t(line)] = wrapped;
    }
}

void VoTerminalScreenPrivate::logicalBounds(int line, int *first, int *last) const
{
    line = std::clamp(line, firstLine(), rows - 1);
    int top = line;
    while (top > firstLine() && softWrapped(top))
        --top;
    int bottom = line;
    while (bottom < rows - 1 && softWrapped(bottom + 1))
        ++bottom;
    *first = top;
    *last = bottom;
}

// Cells after the text of a line: never written ones always; blanks too at
// the end of a line that does not go on.
static int textLength(const std::vector<VTermScreenCell> &cells, bool goesOn)
{
    int used = int(cells.size());
    while (used > 0 && (cells[size_t(used - 1)].chars[0] == 0 || (!goesOn && cells[size_t(used - 1)].chars[0] == ' ')))
        --used;
    return used;
}

static void appendCells(const std::vector<VTermScreenCell> &cells, int from, int to, int line, QString *text,
                        QVector<QPoint> *at, QVector<bool> *wide)
{
    for (int column = std::max(from, 0); column <= to && column < int(cells.size()); ++column) {
        const VTermScreenCell &cell = cells[size_t(column)];
        if (cell.chars[0] == uint32_t(-1))
            continue;
        const int before = text->size();
        if (cell.chars[0] == 0) {
            text->append(QLatin1Char(' '));
        } else {
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
                const char32_t c = cell.chars[i];
                text->append(QString::fromUcs4(&c, 1));
            }
        }
        if (at) {
            for (int i = before; i < text->size(); ++i) {
                at->append(QPoint(column, line));
                wide->append(cell.width > 1);
            }
        }
    }
}

void VoTerminalScreenPrivate::logicalText(int line, LogicalText *out) const
{
    logicalBounds(line, &out->first, &out->last);
    out->text.clear();
    out->at.clear();
    out->wide.clear();
    std::vector<VTermScreenCell> cells;
    for (int l = out->first; l <= out->last; ++l) {
        lineCells(l, &cells);
        const int used = textLength(cells, l < out->last);
        appendCells(cells, 0, used - 1, l, &out->text, &out->at, &out->wide);
    }
}

VoTerminalRange VoTerminalScreenPrivate::rangeOf(const LogicalText &text, int index, int length) const
{
    VoTerminalRange range;
    range.start = text.at.at(index);
    range.end = text.at.at(index + length - 1);
    if (text.wide.at(index + length - 1))
        range.end.rx() += 1;
    return range;
}

static bool before(const QPoint &a, const QPoint &b)
{
    return a.y() < b.y() || (a.y() == b.y() && a.x() < b.x());
}

// matches(text, list): appends (index, length) of every match in text.
template<typename Matcher>
VoTerminalRange VoTerminalScreenPrivate::findWith(const Matcher &matches, const QPoint &from, bool backward) const
{
    LogicalText text;
    QVector<QPair<int, int>> found;
    int line = std::clamp(from.y(), firstLine(), rows - 1);
    if (from.y() > rows - 1 && !backward)
        return VoTerminalRange();
    while (line >= firstLine() && line < rows) {
        logicalText(line, &text);
        found.clear();
        matches(text.text, &found);
        if (backward) {
            for (int i = found.size() - 1; i >= 0; --i) {
                const VoTerminalRange range = rangeOf(text, found.at(i).first, found.at(i).second);
                if (before(range.start, from))
                    return range;
            }
            line = text.first - 1;
        } else {
            for (const QPair<int, int> &match : qAsConst(found)) {
                const VoTerminalRange range = rangeOf(text, match.first, match.second);
                if (!before(range.start, from))
                    return range;
            }
            line = text.last + 1;
        }
    }
    return VoTerminalRange();
}

template<typename Matcher>
QList<VoTerminalRange> VoTerminalScreenPrivate::findAllWith(const Matcher &matches, int firstLine, int lastLine) const
{
    QList<VoTerminalRange> result;
    firstLine = std::max(firstLine, this->firstLine());
    lastLine = std::min(lastLine, rows - 1);
    LogicalText text;
    QVector<QPair<int, int>> found;
    for (int line = firstLine; line <= lastLine; line = text.last + 1) {
        logicalText(line, &text);
        found.clear();
        matches(text.text, &found);
        for (const QPair<int, int> &match : qAsConst(found)) {
            const VoTerminalRange range = rangeOf(text, match.first, match.second);
            if (range.end.y() >= firstLine && range.start.y() <= lastLine)
                result.append(range);
        }
    }
    return result;
}

/*!
    \class VoTerminalScreen
    A terminal's screen without a window: libvterm fed with the bytes a
    program writes, giving the cells with their characters and attributes,
    the cursor, the modes the program set, a bounded scrollback and the rows
    changed since they were last taken. Answers to the program's queries
    come as output(); the caller writes them to the terminal.
    \ingroup voterminal
*/

/*!
    \enum VoTerminalScreen::CursorShape
    The cursor shapes a program can ask for with DECSCUSR.

    \var VoTerminalScreen::BlockCursor
    A block over the cell (also the shape when none was asked for).
    \var VoTerminalScreen::UnderlineCursor
    A line under the cell.
    \var VoTerminalScreen::BarCursor
    A bar at the cell's left edge.
*/

/*!
    \enum VoTerminalScreen::MouseMode
    The mouse reports a program asked for.

    \var VoTerminalScreen::NoMouse
    None: the mouse belongs to the window (selection, scrolling).
    \var VoTerminalScreen::ClickMouse
    Presses and releases (DECSET 1000).
    \var VoTerminalScreen::DragMouse
    Presses, releases and motion with a button held (DECSET 1002).
    \var VoTerminalScreen::MotionMouse
    Presses, releases and every motion (DECSET 1003).
    \var VoTerminalScreen::PressMouse
    Presses only, without modifiers (DECSET 9, X10 compatibility).
*/

/*!
    \enum VoTerminalScreen::MouseEncoding
    How a program asked for mouse reports to be encoded.

    \var VoTerminalScreen::X10MouseEncoding
    ESC [ M and three bytes, each value plus 32 (the default).
    \var VoTerminalScreen::Utf8MouseEncoding
    As X10, the values as UTF-8 characters (DECSET 1005).
    \var VoTerminalScreen::SgrMouseEncoding
    ESC [ < b ; x ; y and M or m (DECSET 1006).
    \var VoTerminalScreen::UrxvtMouseEncoding
    ESC [ b ; x ; y M, values in decimal (DECSET 1015).
*/

/*!
    \enum VoTerminalScreen::SelectionShape
    How selectedText() reads the cells between two positions.

    \var VoTerminalScreen::StreamSelection
    As text flows: the rest of the first line, the lines between, the start
    of the last line.
    \var VoTerminalScreen::BlockSelection
    A rectangle: the same columns of every line.
*/

/*!
    \enum VoTerminalScreen::FindFlag
    How find() and findAll() search.

    \var VoTerminalScreen::FindBackward
    Towards the oldest line.
    \var VoTerminalScreen::FindCaseSensitively
    Letters match only in the same case (the default ignores it).
*/

/*!
    \typedef VoTerminalScreen::FindFlags
    A set of FindFlag values, or-ed together.
*/

/*!
    \fn void VoTerminalScreen::changed()
    Comes after a feed(), resize() or reset() that changed the cells, the
    cursor or a mode, once per call, after the other signals of that call;
    damagedRows() tells which rows.
*/

/*!
    \fn void VoTerminalScreen::output(const QByteArray &bytes)
    Comes with the answers, \a bytes, to the queries in what was fed
    (device attributes, cursor position reports, colour reads), for the
    caller to write to the terminal. Queries whose answer could type into
    the program (title reports, clipboard reads, answerback) are never
    answered.
*/

/*!
    \fn void VoTerminalScreen::titleChanged(const QString &title)
    Comes when the program set the window title (OSC 0 or 2) to \a title.
*/

/*!
    \fn void VoTerminalScreen::iconNameChanged(const QString &name)
    Comes when the program set the icon name (OSC 0 or 1) to \a name.
*/

/*!
    \fn void VoTerminalScreen::bell()
    Comes once for each BEL the program wrote.
*/

/*!
    \fn void VoTerminalScreen::scrolledUp(int lines)
    Comes when \a lines lines scrolled off the top of the screen during a
    feed(), whether or not the scrollback kept them.
*/

/*!
    \fn void VoTerminalScreen::alternateScreenChanged(bool on)
    Comes when the program switched to the alternate screen (\a on true)
    or back to the normal one.
*/

/*!
    \fn void VoTerminalScreen::resized(int columns, int rows)
    Comes when resize() gave the screen a new size, \a columns by \a rows.
    VoTerminal follows it to resize the terminal, so the program is told.
*/

/*!
    Creates an 80 by 24 screen.
*/
VoTerminalScreen::VoTerminalScreen(QObject *parent)
    : VoTerminalScreen(80, 24, parent)
{
}

/*!
    Creates a screen of \a columns by \a rows (at least 1 each).
*/
VoTerminalScreen::VoTerminalScreen(int columns, int rows, QObject *parent)
    : QObject(parent)
    , d_ptr(new VoTerminalScreenPrivate(this, std::max(columns, 1), std::max(rows, 1)))
{
}

VoTerminalScreen::~VoTerminalScreen() = default;

/*!
    Resizes the screen to \a columns by \a rows. Returns false, changing
    nothing, for a size below 1 or above 10000.
*/
bool VoTerminalScreen::resize(int columns, int rows)
{
    Q_D(VoTerminalScreen);
    if (columns < 1 || rows < 1 || columns > 10000 || rows > 10000)
        return false;
    if (columns == d->columns && rows == d->rows)
        return true;
    d->columns = columns;
    d->rows = rows;
    d->damage.assign(size_t(rows), false);
    d->allDamage = false;
    d->resizing = true;
    vterm_set_size(d->vt, rows, columns);
    d->resizing = false;
    for (std::vector<quint8> &flags : d->wraps)
        flags.resize(size_t(rows), 0);
    vterm_screen_flush_damage(d->screen);
    d->markRows(0, rows - 1);
    Q_EMIT resized(columns, rows);
    Q_EMIT changed();
    return true;
}

/*!
    Returns the screen's width in columns.
*/
int VoTerminalScreen::columns() const
{
    return d_func()->columns;
}

/*!
    Returns the screen's height in rows.
*/
int VoTerminalScreen::rows() const
{
    return d_func()->rows;
}

/*!
    Parses \a size bytes at \a data, as the program wrote them. A sequence
    or character split across calls is joined. Signals come after the bytes
    are parsed; a slot may delete the screen.
*/
void VoTerminalScreen::feed(const char *data, qint64 size)
{
    Q_D(VoTerminalScreen);
    if (!data || size <= 0)
        return;
    d->fed += size;
    const quint64 before = d->changes;
    VTerm *vt = d->vt;
    d->filter.process(data, size_t(size), [vt](const char *s, size_t n) { vterm_input_write(vt, s, n); },
                      &d->answers);
    vterm_screen_flush_damage(d->screen);

    if (d->changes == before && d->answers.isEmpty() && !d->bells && !d->titleDirty && !d->iconDirty)
        return;
    const QPointer<VoTerminalScreen> alive(this);
    if (!d->answers.isEmpty()) {
        const QByteArray answers = d->answers;
        d->answers.clear();
        Q_EMIT output(answers);
        if (!alive)
            return;
    }
    if (d->titleDirty) {
        d->titleDirty = false;
        Q_EMIT titleChanged(d->title);
        if (!alive)
            return;
    }
    if (d->iconDirty) {
        d->iconDirty = false;
        Q_EMIT iconNameChanged(d->iconName);
        if (!alive)
            return;
    }
    if (d->altScreenDirty) {
        d->altScreenDirty = false;
        Q_EMIT alternateScreenChanged(d->altScreen);
        if (!alive)
            return;
    }
    while (d->bells) {
        --d->bells;
        Q_EMIT bell();
        if (!alive)
            return;
    }
    if (d->scrolled) {
        const int lines = d->scrolled;
        d->scrolled = 0;
        Q_EMIT scrolledUp(lines);
        if (!alive)
            return;
    }
    if (d->changes != before)
        Q_EMIT changed();
}

/*!
    \overload
*/
void VoTerminalScreen::feed(const QByteArray &data)
{
    feed(data.constData(), data.size());
}

/*!
    Resets the terminal as RIS does; the scrollback stays.
*/
void VoTerminalScreen::reset()
{
    Q_D(VoTerminalScreen);
    d->filter.reset();
    vterm_screen_reset(d->screen, 1);
    d->filter.hardReset();
    d->markRows(0, d->rows - 1);
    Q_EMIT changed();
}

/*!
    Returns the cell at \a column, \a row (from 0); a default cell outside
    the screen. The right half of a wide character has width 0 and no text.
*/
VoTerminalCell VoTerminalScreen::cell(int column, int row) const
{
    Q_D(const VoTerminalScreen);
    if (column < 0 || row < 0 || column >= d->columns || row >= d->rows)
        return VoTerminalCell();
    return d->toCell(d->rawCell(column, row));
}

/*!
    Returns the cells of \a row.
*/
QVector<VoTerminalCell> VoTerminalScreen::line(int row) const
{
    Q_D(const VoTerminalScreen);
    QVector<VoTerminalCell> cells;
    if (row < 0 || row >= d->rows)
        return cells;
    cells.reserve(d->columns);
    for (int column = 0; column < d->columns; ++column)
        cells.append(d->toCell(d->rawCell(column, row)));
    return cells;
}

static void appendCellText(QString *text, const VTermScreenCell &cell)
{
    if (cell.chars[0] == uint32_t(-1))
        return;
    if (cell.chars[0] == 0) {
        text->append(QLatin1Char(' '));
        return;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
        const char32_t c = cell.chars[i];
        text->append(QString::fromUcs4(&c, 1));
    }
}

static void chopBlanks(QString *text)
{
    int end = text->size();
    while (end > 0 && text->at(end - 1) == QLatin1Char(' '))
        --end;
    text->truncate(end);
}

/*!
    Returns the text of \a row, trailing blanks dropped.
*/
QString VoTerminalScreen::lineText(int row) const
{
    Q_D(const VoTerminalScreen);
    return text(QRect(0, row, d->columns, 1));
}

/*!
    Returns the text of every row, trailing blanks dropped on each.
*/
QStringList VoTerminalScreen::lines() const
{
    Q_D(const VoTerminalScreen);
    QStringList result;
    for (int row = 0; row < d->rows; ++row)
        result.append(lineText(row));
    return result;
}

/*!
    Returns the screen as plain text: one line per row, trailing blanks
    dropped, rows joined by line feeds, trailing empty rows dropped. Stable
    for golden files.
*/
QString VoTerminalScreen::text() const
{
    QStringList all = lines();
    while (!all.isEmpty() && all.constLast().isEmpty())
        all.removeLast();
    return all.join(QLatin1Char('\n'));
}

/*!
    Returns the text inside \a area (columns and rows, clipped to the
    screen), one line per row, trailing blanks dropped, joined by line feeds.
*/
QString VoTerminalScreen::text(const QRect &area) const
{
    Q_D(const VoTerminalScreen);
    const QRect clipped = area.intersected(QRect(0, 0, d->columns, d->rows));
    QStringList result;
    for (int row = clipped.top(); row <= clipped.bottom(); ++row) {
        QString line;
        for (int column = clipped.left(); column <= clipped.right(); ++column)
            appendCellText(&line, d->rawCell(column, row));
        chopBlanks(&line);
        result.append(line);
    }
    return result.join(QLatin1Char('\n'));
}

static QByteArray sgrOf(const VoTerminalCell &cell)
{
    QByteArray sgr("\x1b[0");
    if (cell.bold)
        sgr += ";1";
    if (cell.italic)
        sgr += ";3";
    if (cell.underline == 1)
        sgr += ";4";
    else if (cell.underline > 1)
        sgr += ";4:" + QByteArray::number(cell.underline);
    if (cell.blink)
        sgr += ";5";
    if (cell.reverse)
        sgr += ";7";
    if (cell.conceal)
        sgr += ";8";
    if (cell.strike)
        sgr += ";9";
    auto color = [&sgr](const VoTerminalColor &c, int base) {
        if (c.type == VoTerminalColor::Indexed) {
            if (c.index < 8)
                sgr += ';' + QByteArray::number(base + c.index);
            else if (c.index < 16)
                sgr += ';' + QByteArray::number(base + 60 + c.index - 8);
            else
                sgr += ';' + QByteArray::number(base + 8) + ";5;" + QByteArray::number(c.index);
        } else if (c.type == VoTerminalColor::Rgb) {
            sgr += ';' + QByteArray::number(base + 8) + ";2;" + QByteArray::number((c.rgb >> 16) & 0xff) + ';'
                + QByteArray::number((c.rgb >> 8) & 0xff) + ';' + QByteArray::number(c.rgb & 0xff);
        }
    };
    color(cell.foreground, 30);
    color(cell.background, 40);
    return sgr + 'm';
}

/*!
    Returns the screen as text with SGR escapes: every change of attributes
    is written as a full SGR from reset (ESC [ 0 ; ... m), a line whose
    attributes are not the default ends with ESC [ 0 m, trailing default
    blanks and rows are dropped. Stable for golden files.
*/
QString VoTerminalScreen::ansiText() const
{
    Q_D(const VoTerminalScreen);
    const VoTerminalCell plain;
    QStringList result;
    for (int row = 0; row < d->rows; ++row) {
        const QVector<VoTerminalCell> cells = line(row);
        int used = cells.size();
        while (used > 0 && (cells.at(used - 1).text.isEmpty() || cells.at(used - 1).text == QLatin1String(" "))
               && cells.at(used - 1).width != 0
               && cells.at(used - 1).sameAttributes(plain))
            --used;
        QByteArray bytes;
        VoTerminalCell current;
        for (int i = 0; i < used; ++i) {
            const VoTerminalCell &cell = cells.at(i);
            if (cell.width == 0)
                continue;
            if (!cell.sameAttributes(current)) {
                bytes += sgrOf(cell);
                current = cell;
            }
            bytes += cell.text.isEmpty() ? QByteArray(" ") : cell.text.toUtf8();
        }
        if (!current.sameAttributes(plain))
            bytes += "\x1b[0m";
        result.append(QString::fromUtf8(bytes));
    }
    while (!result.isEmpty() && result.constLast().isEmpty())
        result.removeLast();
    return result.join(QLatin1Char('\n'));
}

/*!
    Returns a readable account of the screen for a failed wait: its size,
    the cursor, the title, and every row up to the last non-empty one with
    its number.
*/
QString VoTerminalScreen::account() const
{
    Q_D(const VoTerminalScreen);
    QString out = QStringLiteral("screen %1x%2, cursor at column %3, row %4%5%6\n")
                      .arg(d->columns)
                      .arg(d->rows)
                      .arg(d->cursor.x())
                      .arg(d->cursor.y())
                      .arg(d->cursorVisible ? QString() : QStringLiteral(" (hidden)"))
                      .arg(d->title.isEmpty() ? QString() : QStringLiteral(", title \"%1\"").arg(d->title));
    const QStringList all = lines();
    int last = all.size() - 1;
    while (last >= 0 && all.at(last).isEmpty())
        --last;
    const int width = QString::number(d->rows - 1).size();
    for (int row = 0; row <= last; ++row)
        out += QStringLiteral("%1|%2\n").arg(row, width).arg(all.at(row));
    if (last < d->rows - 1)
        out += QStringLiteral("(rows %1-%2 empty)\n").arg(last + 1).arg(d->rows - 1);
    return out;
}

/*!
    Keeps at most \a lines lines that scrolled off the top (default 1000;
    0 keeps none). Lowering it drops the oldest.
*/
void VoTerminalScreen::setScrollbackLimit(int lines)
{
    Q_D(VoTerminalScreen);
    lines = std::max(lines, 0);
    if (lines == d->scrollbackLimit)
        return;
    std::vector<VoStoredLine> kept;
    const size_t keep = std::min(d->scrollbackUsed, size_t(lines));
    for (size_t i = d->scrollbackUsed - keep; i < d->scrollbackUsed; ++i)
        kept.push_back(std::move(d->scrollback[(d->scrollbackHead + i) % d->scrollback.size()]));
    d->scrollback = std::move(kept);
    d->scrollbackHead = 0;
    d->scrollbackUsed = d->scrollback.size();
    d->scrollbackLimit = lines;
}

/*!
    Returns the most lines the scrollback keeps; see setScrollbackLimit().
*/
int VoTerminalScreen::scrollbackLimit() const
{
    return d_func()->scrollbackLimit;
}

/*!
    Returns how many lines the scrollback holds.
*/
int VoTerminalScreen::scrollbackCount() const
{
    return int(d_func()->scrollbackUsed);
}

/*!
    Returns the cells of scrollback line \a index: 0 is the line that
    scrolled off last (just above the screen). Trailing blanks are not kept.
*/
QVector<VoTerminalCell> VoTerminalScreen::scrollbackLine(int index) const
{
    Q_D(const VoTerminalScreen);
    QVector<VoTerminalCell> cells;
    if (index < 0 || size_t(index) >= d->scrollbackUsed)
        return cells;
    const VoStoredLine &line = d->scrollback[(d->scrollbackHead + d->scrollbackUsed - 1 - size_t(index)) % d->scrollback.size()];
    cells.reserve(line.size());
    for (int i = 0; i < line.size(); ++i)
        cells.append(d->toCell(line.cell(i)));
    return cells;
}

/*!
    Returns the text of scrollback line \a index (0: the newest).
*/
QString VoTerminalScreen::scrollbackText(int index) const
{
    Q_D(const VoTerminalScreen);
    QString text;
    if (index < 0 || size_t(index) >= d->scrollbackUsed)
        return text;
    const VoStoredLine &line = d->scrollback[(d->scrollbackHead + d->scrollbackUsed - 1 - size_t(index)) % d->scrollback.size()];
    for (int i = 0; i < line.size(); ++i)
        appendCellText(&text, line.cell(i));
    chopBlanks(&text);
    return text;
}

/*!
    Drops every line of the scrollback; the screen stays as it is.
*/
void VoTerminalScreen::clearScrollback()
{
    Q_D(VoTerminalScreen);
    d->scrollback.clear();
    d->scrollbackHead = 0;
    d->scrollbackUsed = 0;
}

/*!
    Returns the oldest line of the history, -scrollbackCount(). The history
    numbers the scrollback and the screen as one: -1 is the newest line of
    the scrollback (just above the screen), 0 to rows() - 1 the rows of
    the screen. Positions in it are QPoint(column, line).
*/
int VoTerminalScreen::firstHistoryLine() const
{
    return d_func()->firstLine();
}

/*!
    Returns the cells of history \a line (see firstHistoryLine()): a row of
    the screen in full, a line of the scrollback without its trailing
    blanks; none for a line outside the history.
*/
QVector<VoTerminalCell> VoTerminalScreen::historyLine(int line) const
{
    Q_D(const VoTerminalScreen);
    std::vector<VTermScreenCell> cells;
    d->lineCells(line, &cells);
    QVector<VoTerminalCell> result;
    result.reserve(int(cells.size()));
    for (const VTermScreenCell &cell : cells)
        result.append(d->toCell(cell));
    return result;
}

/*!
    Returns the text of history \a line, trailing blanks dropped.
*/
QString VoTerminalScreen::historyText(int line) const
{
    Q_D(const VoTerminalScreen);
    std::vector<VTermScreenCell> cells;
    d->lineCells(line, &cells);
    QString text;
    appendCells(cells, 0, textLength(cells, false) - 1, line, &text, nullptr, nullptr);
    return text;
}

/*!
    Returns true when history \a line goes on from the line above it: the
    text ran past the right margin and wrapped, rather than a line feed
    starting a new line. The mark goes into the scrollback with the line;
    a line written anew from its first column loses it.
*/
bool VoTerminalScreen::isSoftWrapped(int line) const
{
    return d_func()->softWrapped(line);
}

/*!
    Returns the logical line history \a line belongs to: from the first
    column of the line where it starts to the last column of the line where
    it ends, over every soft wrap (what a triple click selects).
*/
VoTerminalRange VoTerminalScreen::logicalLine(int line) const
{
    Q_D(const VoTerminalScreen);
    VoTerminalRange range;
    if (line < d->firstLine() || line >= d->rows)
        return range;
    int first, last;
    d->logicalBounds(line, &first, &last);
    range.start = QPoint(0, first);
    range.end = QPoint(d->columns - 1, last);
    return range;
}

/*!
    Returns the text of the cells from \a start to \a end (history
    positions, both included, in either order). A wide character counts
    once, from either half. Soft-wrapped lines are joined without a line
    feed; a line that ends is followed by one, without its trailing blanks
    (blanks between characters stay). A column past the text of its line
    means the end of that line.

    A BlockSelection takes the same columns (those of \a start and \a end
    and those between) of every line, one line of text for each.
*/
QString VoTerminalScreen::selectedText(const QPoint &start, const QPoint &end, SelectionShape shape) const
{
    Q_D(const VoTerminalScreen);
    QPoint from = start, to = end;
    if (before(to, from))
        std::swap(from, to);
    if (shape == BlockSelection) {
        const int left = std::min(start.x(), end.x()), right = std::max(start.x(), end.x());
        from = QPoint(left, from.y());
        to = QPoint(right, to.y());
    }
    if (to.y() < d->firstLine() || from.y() >= d->rows)
        return QString();
    if (from.y() < d->firstLine())
        from = QPoint(shape == BlockSelection ? from.x() : 0, d->firstLine());
    if (to.y() >= d->rows)
        to = QPoint(shape == BlockSelection ? to.x() : d->columns - 1, d->rows - 1);

    QString text;
    std::vector<VTermScreenCell> cells;
    for (int line = from.y(); line <= to.y(); ++line) {
        d->lineCells(line, &cells);
        const bool goesOn = shape == StreamSelection && d->softWrapped(line + 1);
        const int used = textLength(cells, goesOn);
        int first = shape == BlockSelection || line == from.y() ? from.x() : 0;
        const int last = shape == BlockSelection || line == to.y() ? std::min(to.x(), used - 1) : used - 1;
        // From the right half of a wide character: the whole character.
        if (first > 0 && first < int(cells.size()) && cells[size_t(first)].chars[0] == uint32_t(-1))
            --first;
        QString piece;
        appendCells(cells, first, last, line, &piece, nullptr, nullptr);
        if (shape == BlockSelection)
            chopBlanks(&piece);
        text += piece;
        if (line < to.y() && !goesOn)
            text += QLatin1Char('\n');
    }
    return text;
}

/*!
    \overload
    Returns the text of \a range.
*/
QString VoTerminalScreen::selectedText(const VoTerminalRange &range, SelectionShape shape) const
{
    return range.isValid() ? selectedText(range.start, range.end, shape) : QString();
}

/*!
    Returns the word at history \a position (what a double click selects),
    over soft wraps: the run of word characters (letters, digits, marks and
    wordCharacters()) around it. On a blank, the run of blanks; on another
    character, the run of that character. On a cell past the text of its
    line, or outside the history, just that cell. A range ends on the right
    half of a wide character.
*/
VoTerminalRange VoTerminalScreen::wordAt(const QPoint &position) const
{
    Q_D(const VoTerminalScreen);
    VoTerminalRange cell;
    cell.start = cell.end = position;
    if (position.y() < d->firstLine() || position.y() >= d->rows)
        return cell;
    VoTerminalScreenPrivate::LogicalText text;
    d->logicalText(position.y(), &text);
    int index = -1;
    for (int i = 0; i < text.at.size(); ++i) {
        const QPoint &at = text.at.at(i);
        if (at.y() == position.y() && (at.x() == position.x() || (text.wide.at(i) && at.x() + 1 == position.x()))) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return cell;
    auto kind = [&](int i) -> int {
        const QChar c = text.text.at(i);
        if (c.isLetterOrNumber() || c.isMark() || c.isSurrogate() || d->wordCharacters.contains(c))
            return -1;
        if (c == QLatin1Char(' '))
            return -2;
        return c.unicode();
    };
    const int k = kind(index);
    int first = index, last = index;
    // The marks and the other half of a pair belong to the cell's character.
    while (first > 0 && (kind(first - 1) == k || text.at.at(first - 1) == text.at.at(first)))
        --first;
    while (last + 1 < text.text.size() && (kind(last + 1) == k || text.at.at(last + 1) == text.at.at(last)))
        ++last;
    return d->rangeOf(text, first, last - first + 1);
}

/*!
    Sets the characters, besides letters, digits and marks, that a word is
    made of for wordAt() to \a characters. The default,
    defaultWordCharacters(), keeps paths, URLs and addresses in one piece.
*/
void VoTerminalScreen::setWordCharacters(const QString &characters)
{
    d_func()->wordCharacters = characters;
}

/*!
    Returns the characters besides letters, digits and marks that words
    are made of; see setWordCharacters().
*/
QString VoTerminalScreen::wordCharacters() const
{
    return d_func()->wordCharacters;
}

/*!
    Returns the default word characters, "-._~/:@?=&%+#": those of paths,
    URLs, mail addresses and options.
*/
QString VoTerminalScreen::defaultWordCharacters()
{
    return QStringLiteral("-._~/:@?=&%+#");
}

/*!
    Finds \a text in the history (over soft wraps, never over a line end)
    and returns the match's first and last cells; an invalid range when
    there is none. Forward, the first match that starts at \a from or
    after it; with FindBackward, the last one that starts before \a from.
    So find(text, match.start + (1, 0)) steps to the next match and
    find(text, match.start, FindBackward) to the previous one. The case is
    ignored unless \a flags hold FindCaseSensitively.
*/
VoTerminalRange VoTerminalScreen::find(const QString &text, const QPoint &from, FindFlags flags) const
{
    if (text.isEmpty())
        return VoTerminalRange();
    const Qt::CaseSensitivity cs = flags & FindCaseSensitively ? Qt::CaseSensitive : Qt::CaseInsensitive;
    return d_func()->findWith(
        [&](const QString &line, QVector<QPair<int, int>> *found) {
            for (int i = line.indexOf(text, 0, cs); i >= 0; i = line.indexOf(text, i + 1, cs))
                found->append(qMakePair(i, int(text.size())));
        },
        from, flags & FindBackward);
}

namespace {

// The non-empty matches of \a expression in a line, as the searches take them.
auto nonEmptyMatches(const QRegularExpression &expression)
{
    return [&expression](const QString &line, QVector<QPair<int, int>> *found) {
        QRegularExpressionMatchIterator it = expression.globalMatch(line);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            if (match.capturedLength() > 0)
                found->append(qMakePair(int(match.capturedStart()), int(match.capturedLength())));
        }
    };
}

} // namespace

/*!
    \overload
    Finds a match of \a expression, whose own options say whether the case
    counts; FindCaseSensitively is not read. Empty matches are skipped.
*/
VoTerminalRange VoTerminalScreen::find(const QRegularExpression &expression, const QPoint &from,
                                       FindFlags flags) const
{
    if (!expression.isValid())
        return VoTerminalRange();
    return d_func()->findWith(
        nonEmptyMatches(expression),
        from, flags & FindBackward);
}

/*!
    Returns every match of \a text that lies at least partly in history
    lines \a firstLine to \a lastLine, in order, for a window to highlight
    (FindBackward is not read).
*/
QList<VoTerminalRange> VoTerminalScreen::findAll(const QString &text, int firstLine, int lastLine,
                                                 FindFlags flags) const
{
    if (text.isEmpty())
        return QList<VoTerminalRange>();
    const Qt::CaseSensitivity cs = flags & FindCaseSensitively ? Qt::CaseSensitive : Qt::CaseInsensitive;
    return d_func()->findAllWith(
        [&](const QString &line, QVector<QPair<int, int>> *found) {
            for (int i = line.indexOf(text, 0, cs); i >= 0; i = line.indexOf(text, i + int(text.size()), cs))
                found->append(qMakePair(i, int(text.size())));
        },
        firstLine, lastLine);
}

/*!
    \overload
    Returns every non-empty match of \a expression in history lines
    \a firstLine to \a lastLine.
*/
QList<VoTerminalRange> VoTerminalScreen::findAll(const QRegularExpression &expression, int firstLine,
                                                 int lastLine) const
{
    if (!expression.isValid())
        return QList<VoTerminalRange>();
    return d_func()->findAllWith(
        nonEmptyMatches(expression),
        firstLine, lastLine);
}

// URLs as a window underlines them: from the scheme to a blank, a quote or
// an angle bracket, without the punctuation that ends the sentence around
// it and without a closing bracket it did not open.
static void findUrls(const QString &line, QVector<QPair<int, int>> *found)
{
    static const QRegularExpression url(
        QStringLiteral("(?:\\b(?:https?|ftp|file)://|\\bmailto:)[^\\s<>\"'`]+"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    QRegularExpressionMatchIterator it = url.globalMatch(line);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const int start = int(match.capturedStart());
        QStringView text = QStringView(line).mid(start, match.capturedLength());
        const int scheme = int(text.indexOf(QLatin1Char(':'))) + 1;
        for (;;) {
            if (text.size() <= scheme)
                break;
            const QChar last = text.back();
            if (QStringView(u".,;:!?").contains(last)) {
                text.chop(1);
                continue;
            }
            const int bracket = int(QStringView(u")]}").indexOf(last));
            if (bracket >= 0) {
                const QChar open = QStringView(u"([{").at(bracket);
                if (text.count(open) < text.count(last)) {
                    text.chop(1);
                    continue;
                }
            }
            break;
        }
        // A scheme with nothing after it ("http://") is no address.
        const int rest = int(text.size()) - scheme;
        if (rest > 0 && !text.mid(scheme).toString().remove(QLatin1Char('/')).isEmpty())
            found->append(qMakePair(start, int(text.size())));
    }
}

/*!
    Returns the URL at history \a position, over soft wraps: an http,
    https, ftp or file URL or a mailto address (any case), from its scheme
    to a blank, a quote or an angle bracket, without the punctuation
    (. , ; : ! ?) that follows it and without closing brackets it does not
    open. An invalid range when there is none; selectedText() gives its
    text.
*/
VoTerminalRange VoTerminalScreen::urlAt(const QPoint &position) const
{
    const QList<VoTerminalRange> all = urls(position.y(), position.y());
    for (const VoTerminalRange &range : all) {
        if (range.contains(position))
            return range;
    }
    return VoTerminalRange();
}

/*!
    Returns every URL (see urlAt()) that lies at least partly in history
    lines \a firstLine to \a lastLine, in order, for a window to underline.
*/
QList<VoTerminalRange> VoTerminalScreen::urls(int firstLine, int lastLine) const
{
    return d_func()->findAllWith(&findUrls, firstLine, lastLine);
}

/*!
    Returns the cursor's column (x) and row (y), from 0.
*/
QPoint VoTerminalScreen::cursorPosition() const
{
    return d_func()->cursor;
}

/*!
    Returns false while the program hides the cursor (DECTCEM).
*/
bool VoTerminalScreen::isCursorVisible() const
{
    return d_func()->cursorVisible;
}

/*!
    Returns the cursor shape the program asked for (DECSCUSR).
*/
VoTerminalScreen::CursorShape VoTerminalScreen::cursorShape() const
{
    switch (d_func()->cursorShape) {
    case VTERM_PROP_CURSORSHAPE_UNDERLINE:
        return UnderlineCursor;
    case VTERM_PROP_CURSORSHAPE_BAR_LEFT:
        return BarCursor;
    default:
        return BlockCursor;
    }
}

/*!
    Returns whether the cursor blinks, as the program asked (DECSCUSR or
    the blinking mode).
*/
bool VoTerminalScreen::cursorBlinks() const
{
    return d_func()->cursorBlink;
}

/*!
    Returns true while the program is on the alternate screen (DECSET 1049
    and its older forms).
*/
bool VoTerminalScreen::isAlternateScreen() const
{
    return d_func()->altScreen;
}

/*!
    Returns whether the program asked for reverse video (DECSCNM).
*/
bool VoTerminalScreen::isReverseVideo() const
{
    return d_func()->reverseVideo;
}

/*!
    Returns the last window title the program set (OSC 0 or 2); empty
    before any.
*/
QString VoTerminalScreen::title() const
{
    return d_func()->title;
}

/*!
    Returns the last icon name the program set (OSC 0 or 1); empty before
    any.
*/
QString VoTerminalScreen::iconName() const
{
    return d_func()->iconName;
}

/*!
    Returns the mouse reports the program asked for (DECSET 9, 1000, 1002,
    1003); VoTerminalMouse::report() encodes them.
*/
VoTerminalScreen::MouseMode VoTerminalScreen::mouseMode() const
{
    if (d_func()->filter.x10Mouse())
        return PressMouse;
    switch (d_func()->mouse) {
    case VTERM_PROP_MOUSE_CLICK:
        return ClickMouse;
    case VTERM_PROP_MOUSE_DRAG:
        return DragMouse;
    case VTERM_PROP_MOUSE_MOVE:
        return MotionMouse;
    default:
        return NoMouse;
    }
}

/*!
    Returns the encoding of mouse reports the program asked for (DECSET
    1005, 1006, 1015; X10 when none).
*/
VoTerminalScreen::MouseEncoding VoTerminalScreen::mouseEncoding() const
{
    switch (d_func()->filter.mouseEncoding()) {
    case VoTerminalFilter::Utf8:
        return Utf8MouseEncoding;
    case VoTerminalFilter::Sgr:
        return SgrMouseEncoding;
    case VoTerminalFilter::Urxvt:
        return UrxvtMouseEncoding;
    default:
        return X10MouseEncoding;
    }
}

/*!
    Returns the modes keys are encoded for: application cursor keys
    (DECCKM), the application keypad (DECKPAM) and bracketed paste.
*/
VoTerminalKeys::Modes VoTerminalScreen::keyModes() const
{
    Q_D(const VoTerminalScreen);
    // libvterm keeps the modes to itself; its own key encoder tells them.
    VoTerminalKeys::Modes modes;
    modes.applicationCursorKeys = d->probeKey(VTERM_KEY_UP, "\x1bOA");
    modes.applicationKeypad = d->probeKey(VTERM_KEY_KP_0, "\x1bOp");
    QByteArray out;
    d->capture = &out;
    vterm_keyboard_start_paste(d->vt);
    vterm_keyboard_end_paste(d->vt);
    d->capture = nullptr;
    modes.bracketedPaste = !out.isEmpty();
    return modes;
}

/*!
    Returns whether the program asked to be told when the window gains or
    loses the focus (DECSET 1004); see focusReport().
*/
bool VoTerminalScreen::reportsFocus() const
{
    return d_func()->filter.focusReports();
}

/*!
    Returns what to write to the program when the window gains (\a focusIn)
    or loses the focus: ESC [ I or ESC [ O while reportsFocus(), else nothing.
*/
QByteArray VoTerminalScreen::focusReport(bool focusIn) const
{
    return reportsFocus() ? (focusIn ? QByteArrayLiteral("\x1b[I") : QByteArrayLiteral("\x1b[O")) : QByteArray();
}

/*!
    Returns whether the program asked for the wheel to scroll the alternate
    screen as cursor keys (DECSET 1007); VoTerminalMouse::alternateScroll()
    gives the keys.
*/
bool VoTerminalScreen::alternateScrollMode() const
{
    return d_func()->filter.alternateScroll();
}

static quint32 toRgb(const VTermColor &c)
{
    return (quint32(c.rgb.red) << 16) | (quint32(c.rgb.green) << 8) | c.rgb.blue;
}

static VTermColor fromRgb(quint32 rgb)
{
    VTermColor c;
    vterm_color_rgb(&c, uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb));
    return c;
}

/*!
    Returns the default foreground colour as 0xRRGGBB, which OSC 10 reads
    report.
*/
quint32 VoTerminalScreen::defaultForeground() const
{
    VTermColor fg, bg;
    vterm_state_get_default_colors(d_func()->state, &fg, &bg);
    return toRgb(fg);
}

/*!
    Returns the default background colour as 0xRRGGBB, which OSC 11 reads
    report.
*/
quint32 VoTerminalScreen::defaultBackground() const
{
    VTermColor fg, bg;
    vterm_state_get_default_colors(d_func()->state, &fg, &bg);
    return toRgb(bg);
}

/*!
    Sets the default colours (0xRRGGBB), which OSC 10 and 11 reads report.
*/
void VoTerminalScreen::setDefaultColors(quint32 foreground, quint32 background)
{
    Q_D(VoTerminalScreen);
    const VTermColor fg = fromRgb(foreground), bg = fromRgb(background);
    vterm_state_set_default_colors(d->state, &fg, &bg);
    d->markRows(0, d->rows - 1);
}

/*!
    Returns palette colour \a index (0-255) as 0xRRGGBB.
*/
quint32 VoTerminalScreen::paletteColor(int index) const
{
    VTermColor c;
    vterm_state_get_palette_color(d_func()->state, std::clamp(index, 0, 255), &c);
    return toRgb(c);
}

/*!
    Sets palette colour \a index (0-255) to \a rgb (0xRRGGBB), which OSC 4
    reads then report; an index outside the palette changes nothing. Every
    row counts as changed.
*/
void VoTerminalScreen::setPaletteColor(int index, quint32 rgb)
{
    Q_D(VoTerminalScreen);
    if (index < 0 || index > 255)
        return;
    const VTermColor c = fromRgb(rgb);
    vterm_state_set_palette_color(d->state, index, &c);
    d->markRows(0, d->rows - 1);
}

/*!
    Returns \a color as 0xRRGGBB: a default one as the default foreground
    or background (\a foreground), an indexed one from the palette.
*/
quint32 VoTerminalScreen::rgb(const VoTerminalColor &color, bool foreground) const
{
    switch (color.type) {
    case VoTerminalColor::Default:
        return foreground ? defaultForeground() : defaultBackground();
    case VoTerminalColor::Indexed:
        return paletteColor(color.index);
    default:
        return color.rgb;
    }
}

/*!
    Returns the rows changed since takeDamagedRows() was last called.
*/
QList<int> VoTerminalScreen::damagedRows() const
{
    Q_D(const VoTerminalScreen);
    QList<int> result;
    if (!d->anyDamage)
        return result;
    for (int row = 0; row < d->rows; ++row) {
        if (d->damage[size_t(row)])
            result.append(row);
    }
    return result;
}

/*!
    Returns the rows changed since the last call, and forgets them.
*/
QList<int> VoTerminalScreen::takeDamagedRows()
{
    Q_D(VoTerminalScreen);
    const QList<int> result = damagedRows();
    std::fill(d->damage.begin(), d->damage.end(), false);
    d->anyDamage = false;
    d->allDamage = false;
    return result;
}

/*!
    Returns a count that grows with every change to the cells, the cursor
    or a mode: equal counts mean an unchanged screen.
*/
quint64 VoTerminalScreen::changeCount() const
{
    return d_func()->changes;
}

/*!
    Returns how many bytes feed() has taken in all.
*/
qint64 VoTerminalScreen::bytesFed() const
{
    return d_func()->fed;
}

/*!
    \struct VoTerminalCell
    One cell of the screen: its text (a character with any combining
    marks; empty for a blank never written), its width (2 for the left half
    of a wide character, 0 for the right half, which has no text), the
    attributes (\c underline 1 single, 2 double, 3 curly), and the colours.
    \ingroup voterminal
*/

/*!
    \var VoTerminalCell::text
    The character with any combining marks; empty for a blank never
    written and for the right half of a wide character.
*/

/*!
    \var VoTerminalCell::width
    The columns the character takes: 1, 2 for the left half of a wide
    character, 0 for its right half.
*/

/*!
    \var VoTerminalCell::underline
    0 none, 1 single, 2 double, 3 curly.
*/

/*!
    \var VoTerminalCell::bold
    Bold (SGR 1).
*/

/*!
    \var VoTerminalCell::italic
    Italic (SGR 3).
*/

/*!
    \var VoTerminalCell::blink
    Blinking (SGR 5).
*/

/*!
    \var VoTerminalCell::reverse
    Foreground and background swapped (SGR 7).
*/

/*!
    \var VoTerminalCell::conceal
    Concealed (SGR 8): the text is there, a window draws it invisible.
*/

/*!
    \var VoTerminalCell::strike
    Crossed out (SGR 9).
*/

/*!
    \var VoTerminalCell::foreground
    The text's colour, before \c reverse applies.
*/

/*!
    \var VoTerminalCell::background
    The cell's colour, before \c reverse applies.
*/

/*!
    \fn bool VoTerminalCell::sameAttributes(const VoTerminalCell &other) const
    Returns true when \a other has the same attributes and colours, whatever
    its text and width: cells for which it holds can be drawn as one run.
*/

/*!
    \struct VoTerminalColor
    A cell's colour: the default one, a palette index, or 0xRRGGBB.
    VoTerminalScreen::rgb() turns any of them into 0xRRGGBB.
    \ingroup voterminal
*/

/*!
    \enum VoTerminalColor::Type
    Which colour it is.
    \var VoTerminalColor::Default
    The default foreground or background (VoTerminalScreen::defaultForeground(),
    VoTerminalScreen::defaultBackground()).
    \var VoTerminalColor::Indexed
    Palette colour \c index (VoTerminalScreen::paletteColor()).
    \var VoTerminalColor::Rgb
    The direct colour \c rgb.
*/

/*!
    \var VoTerminalColor::type
    Which colour it is; only the member it names is meaningful.
*/

/*!
    \var VoTerminalColor::index
    The palette index (0-255) of an Indexed colour.
*/

/*!
    \var VoTerminalColor::rgb
    The 0xRRGGBB of an Rgb colour (a QRgb without the alpha).
*/

/*!
    \fn bool VoTerminalColor::operator==(const VoTerminalColor &other) const
    Returns true when \a other is the same colour: the same type, and for
    Indexed the same index, for Rgb the same rgb; the unused member is not
    compared.
*/

/*!
    \fn bool VoTerminalColor::operator!=(const VoTerminalColor &other) const
    Returns true when \a other is a different colour; see operator==().
*/

/*!
    \class VoTerminalKeys
    \ingroup voterminal
*/

/*!
    \struct VoTerminalKeys::Modes
    The terminal modes that change what keys send, as a program sets them;
    VoTerminalScreen::keyModes() reads them from a screen. The defaults are
    the normal modes.
*/

/*!
    \var VoTerminalKeys::Modes::applicationCursorKeys
    Application cursor keys (DECCKM): the arrows, Home and End send ESC O
    instead of ESC [.
*/

/*!
    \var VoTerminalKeys::Modes::applicationKeypad
    The application keypad (DECKPAM): the keypad's keys send ESC O
    sequences instead of their characters.
*/

/*!
    \var VoTerminalKeys::Modes::bracketedPaste
    Bracketed paste (DECSET 2004): VoTerminalKeys::paste() wraps the text
    in ESC [ 200 ~ and ESC [ 201 ~.
*/

/*!
    \struct VoTerminalRange
    A run of cells in a screen's history, from \c start to \c end, both
    included, each a QPoint(column, line) in the history's numbers (see
    VoTerminalScreen::firstHistoryLine()). What selections, words, logical
    lines and search matches are given as. The default one is invalid.
    \ingroup voterminal
*/

/*!
    \var VoTerminalRange::start
    The first cell.
*/

/*!
    \var VoTerminalRange::end
    The last cell: for a wide character at the end, its right half.
*/

/*!
    \fn bool VoTerminalRange::isValid() const
    Returns true when \c end does not come before \c start.
*/

/*!
    \fn bool VoTerminalRange::contains(const QPoint &position) const
    Returns true when the cell at \a position lies in the range, read as
    text flows (the rest of the first line, the lines between, the start
    of the last line).
*/

/*!
    \fn bool VoTerminalRange::operator==(const VoTerminalRange &other) const
    Returns true when \a other has the same start and end.
*/

/*!
    \fn bool VoTerminalRange::operator!=(const VoTerminalRange &other) const
    Returns true when \a other differs in its start or end.
*/
