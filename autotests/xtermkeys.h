// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The key table recorded from a real xterm (autotests/data/xterm-keys.txt,
// made by record-xterm-keys.sh), for the tests that compare key encodings
// with it.

#ifndef XTERMKEYS_H
#define XTERMKEYS_H

#include <QtCore/QByteArray>
#include <QtCore/QChar>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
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

// The character a keysym of the table types: the keysym itself when it is
// one character, else its X name's; null for a key without one (Return, F5).
inline QChar xtermKeysymCharacter(const QString &keysym)
{
    static const QHash<QString, QChar> symbols{
        {QStringLiteral("space"), QLatin1Char(' ')},       {QStringLiteral("backslash"), QLatin1Char('\\')},
        {QStringLiteral("bracketleft"), QLatin1Char('[')}, {QStringLiteral("bracketright"), QLatin1Char(']')},
        {QStringLiteral("slash"), QLatin1Char('/')},       {QStringLiteral("minus"), QLatin1Char('-')},
        {QStringLiteral("equal"), QLatin1Char('=')},       {QStringLiteral("comma"), QLatin1Char(',')},
        {QStringLiteral("period"), QLatin1Char('.')},      {QStringLiteral("semicolon"), QLatin1Char(';')},
        {QStringLiteral("apostrophe"), QLatin1Char('\'')}, {QStringLiteral("grave"), QLatin1Char('`')},
        {QStringLiteral("at"), QLatin1Char('@')},          {QStringLiteral("asciicircum"), QLatin1Char('^')},
        {QStringLiteral("underscore"), QLatin1Char('_')},  {QStringLiteral("question"), QLatin1Char('?')},
        {QStringLiteral("asciitilde"), QLatin1Char('~')},  {QStringLiteral("adiaeresis"), QChar(0xe4)},
        {QStringLiteral("eacute"), QChar(0xe9)},
    };
    return keysym.size() == 1 ? keysym.at(0) : symbols.value(keysym);
}

// The character Shift makes of \a c on the US keyboard the table was
// recorded with; null for a character without such a pair (a letter).
inline QChar usShiftedCharacter(QChar c)
{
    static const QString unshifted = QStringLiteral("1234567890-=[]\\;',./`");
    static const QString shifted = QStringLiteral("!@#$%^&*()_+{}|:\"<>?~");
    const int at = unshifted.indexOf(c);
    return at >= 0 ? shifted.at(at) : QChar();
}

#endif // XTERMKEYS_H
