// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef KEYENCODER_H
#define KEYENCODER_H

#include <VoTerminal/voterminalkeys.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/Qt>

// The bytes a key press sends, as xterm 379 sends them with Debian's
// settings (modifyOtherKeys 0, so Ctrl with a character is the control
// character, never CSI u) and metaSendsEscape: Alt puts ESC before the key's
// bytes, UTF-8 for a character beyond ASCII. Named keys go through
// VoTerminalKeys, which knows the terminal's modes. Empty for a key that
// sends nothing (a lone modifier).
QByteArray encodeKeyPress(int key, Qt::KeyboardModifiers modifiers, const QString &text,
                          const VoTerminalKeys::Modes &modes);

#endif // KEYENCODER_H
