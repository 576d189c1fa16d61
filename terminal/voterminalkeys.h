// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALKEYS_H
#define VOTERMINALKEYS_H

#include "voterminal_export.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

// Stateless encoders for keys and pasted text. What a key sends depends on modes a program can
// switch at any time, so the caller passes current Modes, which VoTerminalScreen::keyModes()
// reads, with each call.
class VOTERMINAL_EXPORT VoTerminalKeys
{
public:
    struct Modes
    {
        // keyModes() sets this when libvterm encodes Up as ESC O A;
        // VoTerminalMouse::alternateScroll() reads it too.
        bool applicationCursorKeys = false;
        bool applicationKeypad = false;
        bool bracketedPaste = false;
    };

    static bool encode(const QString &names, const Modes &modes, QByteArray *bytes,
                       QString *errorString = nullptr);
    static bool encodeKey(const QString &name, const Modes &modes, QByteArray *bytes,
                          QString *errorString = nullptr);
    static QByteArray paste(const QString &text, const Modes &modes);
    static QStringList keyNames();

private:
    VoTerminalKeys() = delete;
};

#endif // VOTERMINALKEYS_H
