// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALCELL_H
#define VOTERMINALCELL_H

#include "voterminal_export.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// Plain values describing one character cell: its text and width, its attributes and two tagged
// colours. Comparing attributes relies on comparing colours, which ignores whatever the colour's
// type makes irrelevant.
struct VoTerminalColor
{
    enum Type : quint8 { Default, Indexed, Rgb };

    Type type = Default;
    quint8 index = 0;
    quint32 rgb = 0; // 0xRRGGBB, as QRgb without the alpha

    bool operator==(const VoTerminalColor &other) const
    {
        // Two Indexed colours with index 4 are equal even if their rgb differs, and two Default
        // ones are equal whatever both fields hold.
        return type == other.type && (type == Default || (type == Indexed ? index == other.index : rgb == other.rgb));
    }
    bool operator!=(const VoTerminalColor &other) const { return !(*this == other); }
};

struct VoTerminalCell
{
    QString text;
    int width = 1;
    int underline = 0;
    bool bold = false;
    bool italic = false;
    bool blink = false;
    bool reverse = false;
    bool conceal = false;
    bool strike = false;
    VoTerminalColor foreground;
    VoTerminalColor background;

    bool sameAttributes(const VoTerminalCell &other) const
    {
        // Text and width are left out on purpose of the name: only looks count. A new attribute
        // must be added here too, or cells differing in it compare as the same.
        return underline == other.underline && bold == other.bold && italic == other.italic
            && blink == other.blink && reverse == other.reverse && conceal == other.conceal
            && strike == other.strike && foreground == other.foreground && background == other.background;
    }
};

#endif // VOTERMINALCELL_H
