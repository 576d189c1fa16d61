// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALMOUSE_H
#define VOTERMINALMOUSE_H

#include "voterminal_export.h"
#include "voterminalkeys.h"
#include "voterminalscreen.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

// Turns mouse, wheel and focus events into bytes for the program, keeping no state: the caller
// passes the mode and encoding that VoTerminalScreen reports.
class VOTERMINAL_EXPORT VoTerminalMouse
{
public:
    // report() computes 64 + (event - WheelUp), so the wheel values must stay consecutive and in
    // this order: WheelLeft gives 66.
    enum Event { Press, Release, Motion, WheelUp, WheelDown, WheelLeft, WheelRight };

    static QByteArray report(Event event, Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                             int column, int row, VoTerminalScreen::MouseMode mode,
                             VoTerminalScreen::MouseEncoding encoding);
    static QByteArray focusReport(bool focusIn);
    // Sends at most 1000 keys, so 5000 lines give 3000 bytes; 0 gives none.
    static QByteArray alternateScroll(int lines, const VoTerminalKeys::Modes &modes);

private:
    VoTerminalMouse() = delete;
};

#endif // VOTERMINALMOUSE_H
