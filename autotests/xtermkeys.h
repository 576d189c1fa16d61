// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The key table recorded from a real xterm (autotests/data/xterm-keys.txt,
// made by record-xterm-keys.sh), for the tests that compare key encodings
// with it.

#ifndef XTERMKEYS_H
#define XTERMKEYS_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QVector>

struct XtermKeyRow
{
    QByteArray keysym;
    QByteArray modifiers;   // "-", or e.g. "shift", "ctrl alt"
    QByteArray bytes;       // what xterm sent
};

// The rows that have bytes. What xterm or the X server keeps for itself
// (Shift+Insert pastes, Shift+PageUp scrolls, Alt+Return is full screen,
// Ctrl+Alt+F1 changes the virtual terminal) has none to compare. Empty, with
// *error set, when the table cannot be read or a line is not three fields.
inline QVector<XtermKeyRow> xtermKeyRows(QByteArray *error)
{
    QVector<XtermKeyRow> rows;
    QFile table(QStringLiteral(VOPTY_SOURCE_DIR "/autotests/data/xterm-keys.txt"));
    if (!table.open(QIODevice::ReadOnly)) {
        *error = "cannot read the xterm key table";
        return rows;
    }
    for (const QByteArray &line : table.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 3) {
            *error = "not three fields: " + line;
            return {};
        }
        if (fields.at(2) != "-")
            rows.append({fields.at(0), fields.at(1), QByteArray::fromHex(fields.at(2))});
    }
    return rows;
}

#endif // XTERMKEYS_H
