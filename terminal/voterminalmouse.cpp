// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voterminalmouse.h"

#include <algorithm>
#include <cstdlib>

/*!
    \class VoTerminalMouse
    The bytes a terminal sends a program for the mouse, the focus and the
    wheel on the alternate screen, as xterm sends them: a window turns its
    events into these and writes them to the terminal.
    \ingroup voterminal
*/

/*!
    \enum VoTerminalMouse::Event
    What the mouse did.

    \var VoTerminalMouse::Press
    A button went down.
    \var VoTerminalMouse::Release
    A button came up.
    \var VoTerminalMouse::Motion
    The pointer moved to another cell (with the button held, if any).
    \var VoTerminalMouse::WheelUp
    The wheel turned away from the user (button 4, reported as 64).
    \var VoTerminalMouse::WheelDown
    The wheel turned towards the user (button 5, reported as 65).
    \var VoTerminalMouse::WheelLeft
    The wheel tilted left (button 6, reported as 66).
    \var VoTerminalMouse::WheelRight
    The wheel tilted right (button 7, reported as 67).
*/

static int buttonCode(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return 0;
    case Qt::MiddleButton:
        return 1;
    case Qt::RightButton:
        return 2;
    case Qt::BackButton:
        return 128;
    case Qt::ForwardButton:
        return 129;
    default:
        return -1;
    }
}

// A value of the X10 and UTF-8 forms: 32 plus it, as a byte or UTF-8.
static bool appendValue(QByteArray *out, int value, bool utf8)
{
    const int code = value + 32;
    if (!utf8) {
        if (code > 255)
            return false;
        out->append(char(code));
        return true;
    }
    if (code > 0x7ff)
        return false;
    if (code < 0x80) {
        out->append(char(code));
    } else {
        out->append(char(0xc0 | (code >> 6)));
        out->append(char(0x80 | (code & 0x3f)));
    }
    return true;
}

/*!
    Returns what xterm sends for \a event with \a button and \a modifiers
    at \a column, \a row (from 0) of the screen, for a program that asked
    for \a mode reports in \a encoding; empty when that mode does not
    report the event, or a position the encoding cannot carry (X10 stops
    at 223, UTF-8 at 2015).

    The button code is 0, 1, 2 for the left, middle and right button (128,
    129 for back and forward), 3 for a release in the X10, UTF-8 and urxvt
    forms (SGR names the button and ends in m), 64 to 67 for the wheel;
    plus 4 for Shift, 8 for Meta (Alt), 16 for Control, and 32 for motion.
    PressMouse reports presses and the wheel only, without modifiers;
    ClickMouse adds releases, DragMouse motion with a button held,
    MotionMouse all motion (a \a button of Qt::NoButton: code 3). The wheel
    has no release.
*/
QByteArray VoTerminalMouse::report(Event event, Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                                   int column, int row, VoTerminalScreen::MouseMode mode,
                                   VoTerminalScreen::MouseEncoding encoding)
{
    if (mode == VoTerminalScreen::NoMouse || column < 0 || row < 0)
        return QByteArray();
    const bool wheel = event == WheelUp || event == WheelDown || event == WheelLeft || event == WheelRight;
    int code;
    if (wheel) {
        code = 64 + (event - WheelUp);
    } else if (event == Motion) {
        if (mode == VoTerminalScreen::PressMouse || mode == VoTerminalScreen::ClickMouse)
            return QByteArray();
        code = buttonCode(button);
        if (code < 0) {
            if (mode != VoTerminalScreen::MotionMouse)
                return QByteArray();
            code = 3;
        }
        code += 32;
    } else {
        if (event == Release && mode == VoTerminalScreen::PressMouse)
            return QByteArray();
        code = buttonCode(button);
        if (code < 0)
            return QByteArray();
    }
    const bool release = event == Release;
    if (release && encoding != VoTerminalScreen::SgrMouseEncoding)
        code = 3;
    if (mode != VoTerminalScreen::PressMouse) {
        if (modifiers & Qt::ShiftModifier)
            code += 4;
        if (modifiers & Qt::AltModifier)
            code += 8;
        if (modifiers & Qt::ControlModifier)
            code += 16;
    }

    const int x = column + 1, y = row + 1;
    QByteArray out;
    switch (encoding) {
    case VoTerminalScreen::SgrMouseEncoding:
        out = "\x1b[<" + QByteArray::number(code) + ';' + QByteArray::number(x) + ';' + QByteArray::number(y)
            + (release ? 'm' : 'M');
        break;
    case VoTerminalScreen::UrxvtMouseEncoding:
        out = "\x1b[" + QByteArray::number(code + 32) + ';' + QByteArray::number(x) + ';' + QByteArray::number(y)
            + 'M';
        break;
    default: {
        const bool utf8 = encoding == VoTerminalScreen::Utf8MouseEncoding;
        out = "\x1b[M";
        if (!appendValue(&out, code, utf8) || !appendValue(&out, x, utf8) || !appendValue(&out, y, utf8))
            return QByteArray();
        break;
    }
    }
    return out;
}

/*!
    Returns what a program that asked for focus reports (DECSET 1004) is
    sent when the window gains (\a focusIn) or loses the focus: ESC [ I or
    ESC [ O. VoTerminalScreen::focusReport() gives it only when asked for.
*/
QByteArray VoTerminalMouse::focusReport(bool focusIn)
{
    return focusIn ? QByteArrayLiteral("\x1b[I") : QByteArrayLiteral("\x1b[O");
}

/*!
    Returns the cursor keys for the wheel on the alternate screen (DECSET
    1007, VoTerminalScreen::alternateScrollMode()): \a lines presses of Up
    (positive, the wheel turned away from the user) or of Down (negative),
    in the application form (ESC O) when \a modes say so.
*/
QByteArray VoTerminalMouse::alternateScroll(int lines, const VoTerminalKeys::Modes &modes)
{
    QByteArray key(modes.applicationCursorKeys ? "\x1bO" : "\x1b[");
    key += lines > 0 ? 'A' : 'B';
    QByteArray out;
    const int count = std::min(std::abs(lines), 1000);
    out.reserve(count * 3);
    for (int i = 0; i < count; ++i)
        out += key;
    return out;
}
