// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voterminalkeys.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>

namespace {

enum KeyForm {
    Cursor,    // CSI X or SS3 X in application mode; CSI 1;m X modified
    Tilde,     // CSI n ~; CSI n;m ~ modified
    Function,  // SS3 X; CSI 1;m X modified
    Keypad,    // SS3 X in application mode, the character otherwise
    Plain      // fixed bytes; Ctrl and Alt forms below
};

struct Key
{
    KeyForm form;
    char code;           // the final byte, or the number for Tilde
    const char *plain;   // the bytes without modifiers (Plain, Keypad)
    const char *ctrl;    // Plain: with Ctrl (nullptr: as plain)
    const char *shift;   // Plain: with Shift (nullptr: as plain)
};

struct NamedKey
{
    const char *name;
    Key key;
};

// What xterm 379 sends with Debian's settings (modifyCursorKeys 2,
// modifyFunctionKeys 2, modifyOtherKeys 0, backarrowKey: DEL).
const NamedKey namedKeys[] = {
    {"Enter", {Plain, 0, "\r", "\r", nullptr}},
    {"Return", {Plain, 0, "\r", "\r", nullptr}},
    {"Tab", {Plain, 0, "\t", "\t", "\x1b[Z"}},
    {"BTab", {Plain, 0, "\x1b[Z", "\x1b[Z", nullptr}},
    {"BSpace", {Plain, 0, "\x7f", "\x08", nullptr}},
    {"BackSpace", {Plain, 0, "\x7f", "\x08", nullptr}},
    {"Escape", {Plain, 0, "\x1b", nullptr, nullptr}},
    {"Esc", {Plain, 0, "\x1b", nullptr, nullptr}},
    {"Space", {Plain, 0, " ", "\x00", nullptr}},
    {"Up", {Cursor, 'A', nullptr, nullptr, nullptr}},
    {"Down", {Cursor, 'B', nullptr, nullptr, nullptr}},
    {"Right", {Cursor, 'C', nullptr, nullptr, nullptr}},
    {"Left", {Cursor, 'D', nullptr, nullptr, nullptr}},
    {"Home", {Cursor, 'H', nullptr, nullptr, nullptr}},
    {"End", {Cursor, 'F', nullptr, nullptr, nullptr}},
    {"IC", {Tilde, 2, nullptr, nullptr, nullptr}},
    {"Insert", {Tilde, 2, nullptr, nullptr, nullptr}},
    {"DC", {Tilde, 3, nullptr, nullptr, nullptr}},
    {"Delete", {Tilde, 3, nullptr, nullptr, nullptr}},
    {"PageUp", {Tilde, 5, nullptr, nullptr, nullptr}},
    {"PgUp", {Tilde, 5, nullptr, nullptr, nullptr}},
    {"PPage", {Tilde, 5, nullptr, nullptr, nullptr}},
    {"Prior", {Tilde, 5, nullptr, nullptr, nullptr}},
    {"PageDown", {Tilde, 6, nullptr, nullptr, nullptr}},
    {"PgDn", {Tilde, 6, nullptr, nullptr, nullptr}},
    {"NPage", {Tilde, 6, nullptr, nullptr, nullptr}},
    {"Next", {Tilde, 6, nullptr, nullptr, nullptr}},
    {"F1", {Function, 'P', nullptr, nullptr, nullptr}},
    {"F2", {Function, 'Q', nullptr, nullptr, nullptr}},
    {"F3", {Function, 'R', nullptr, nullptr, nullptr}},
    {"F4", {Function, 'S', nullptr, nullptr, nullptr}},
    {"F5", {Tilde, 15, nullptr, nullptr, nullptr}},
    {"F6", {Tilde, 17, nullptr, nullptr, nullptr}},
    {"F7", {Tilde, 18, nullptr, nullptr, nullptr}},
    {"F8", {Tilde, 19, nullptr, nullptr, nullptr}},
    {"F9", {Tilde, 20, nullptr, nullptr, nullptr}},
    {"F10", {Tilde, 21, nullptr, nullptr, nullptr}},
    {"F11", {Tilde, 23, nullptr, nullptr, nullptr}},
    {"F12", {Tilde, 24, nullptr, nullptr, nullptr}},
    {"KP0", {Keypad, 'p', "0", nullptr, nullptr}},
    {"KP1", {Keypad, 'q', "1", nullptr, nullptr}},
    {"KP2", {Keypad, 'r', "2", nullptr, nullptr}},
    {"KP3", {Keypad, 's', "3", nullptr, nullptr}},
    {"KP4", {Keypad, 't', "4", nullptr, nullptr}},
    {"KP5", {Keypad, 'u', "5", nullptr, nullptr}},
    {"KP6", {Keypad, 'v', "6", nullptr, nullptr}},
    {"KP7", {Keypad, 'w', "7", nullptr, nullptr}},
    {"KP8", {Keypad, 'x', "8", nullptr, nullptr}},
    {"KP9", {Keypad, 'y', "9", nullptr, nullptr}},
    {"KP/", {Keypad, 'o', "/", nullptr, nullptr}},
    {"KP*", {Keypad, 'j', "*", nullptr, nullptr}},
    {"KP-", {Keypad, 'm', "-", nullptr, nullptr}},
    {"KP+", {Keypad, 'k', "+", nullptr, nullptr}},
    {"KP.", {Keypad, 'n', ".", nullptr, nullptr}},
    {"KPEnter", {Keypad, 'M', "\r", nullptr, nullptr}},
};

const QHash<QString, Key> &keyTable()
{
    static const QHash<QString, Key> table = [] {
        QHash<QString, Key> t;
        for (const NamedKey &k : namedKeys)
            t.insert(QString::fromLatin1(k.name).toLower(), k.key);
        return t;
    }();
    return table;
}

// Ctrl with a character, as xterm sends it without modifyOtherKeys.
int controlOf(char32_t c)
{
    if (c >= 'a' && c <= 'z')
        return int(c - 'a' + 1);
    if (c >= 'A' && c <= 'Z')
        return int(c - 'A' + 1);
    switch (c) {
    case '@': case '2': case ' ': case '`':
        return 0;
    case '[': case '3': case '{':
        return 0x1b;
    case '\\': case '4': case '|':
        return 0x1c;
    case ']': case '5': case '}':
        return 0x1d;
    case '^': case '6': case '~':
        return 0x1e;
    case '_': case '7': case '/':
        return 0x1f;
    case '?': case '8':
        return 0x7f;
    default:
        return -1;
    }
}

QString tr(const char *text)
{
    return QCoreApplication::translate("VoTerminalKeys", text);
}

} // namespace

/*!
    \class VoTerminalKeys
    Key names as tmux and xterm spell them, encoded as xterm sends them.
*/

/*!
    Encodes one key \a name into \a bytes (appended) for \a modes. A name is
    a key (\c Enter, \c Tab, \c BTab, \c BSpace, \c Escape, \c Space, \c Up,
    \c Down, \c Left, \c Right, \c Home, \c End, \c IC / \c Insert, \c DC /
    \c Delete, \c PageUp / \c PPage, \c PageDown / \c NPage, \c F1 to \c F12,
    \c KP0 to \c KP9, \c KP/ \c KP* \c KP- \c KP+ \c KP. \c KPEnter; any
    case) or one character, after any of the prefixes \c C- (Ctrl), \c M-
    (Alt, sent as ESC first), \c S- (Shift) and \c ^ (Ctrl). As in xterm,
    Ctrl with a character that has no control character (\c C-1, \c C-=)
    sends the character, Shift with Tab is the back tab whatever else is
    held (\c C-S-Tab, \c M-S-Tab), and Alt adds no ESC before the back tab.
    Returns false, leaving \a bytes alone, for an unknown name, with the
    reason in \a errorString.
*/
bool VoTerminalKeys::encodeKey(const QString &name, const Modes &modes, QByteArray *bytes, QString *errorString)
{
    bool ctrl = false, alt = false, shift = false;
    QString rest = name;
    for (;;) {
        if (rest.size() > 2 && rest.at(1) == QLatin1Char('-')) {
            const QChar p = rest.at(0).toUpper();
            if (p == QLatin1Char('C')) {
                ctrl = true;
            } else if (p == QLatin1Char('M')) {
                alt = true;
            } else if (p == QLatin1Char('S')) {
                shift = true;
            } else {
                break;
            }
            rest = rest.mid(2);
            continue;
        }
        if (rest.size() > 1 && rest.at(0) == QLatin1Char('^')) {
            ctrl = true;
            rest = rest.mid(1);
            continue;
        }
        break;
    }

    QByteArray out;
    const int modifier = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
    const auto found = keyTable().constFind(rest.toLower());
    if (found != keyTable().constEnd() && rest.size() > 1) {
        const Key &key = *found;
        switch (key.form) {
        case Cursor:
            if (modifier > 1)
                out = "\x1b[1;" + QByteArray::number(modifier) + key.code;
            else
                out = QByteArray(modes.applicationCursorKeys ? "\x1bO" : "\x1b[") + key.code;
            break;
        case Function:
            if (modifier > 1)
                out = "\x1b[1;" + QByteArray::number(modifier) + key.code;
            else
                out = QByteArray("\x1bO") + key.code;
            break;
        case Tilde:
            out = "\x1b[" + QByteArray::number(int(key.code));
            if (modifier > 1)
                out += ';' + QByteArray::number(modifier);
            out += '~';
            break;
        case Keypad:
            if (modes.applicationKeypad)
                out = QByteArray("\x1bO") + key.code;
            else
                out = key.plain;
            if (alt)
                out.prepend('\x1b');
            break;
        case Plain: {
            // xterm's Shift forms (Shift+Tab's back tab) win over Ctrl's.
            const char *form = key.plain;
            if (shift && key.shift)
                form = key.shift;
            else if (ctrl && key.ctrl)
                form = key.ctrl;
            // "\x00" is a byte, not an empty string.
            out = form[0] == 0 ? QByteArray(1, '\0') : QByteArray(form);
            // Alt adds ESC to a character, not to a sequence: xterm sends
            // Alt+Shift+Tab as the back tab alone.
            if (alt && !(out.size() > 1 && out.at(0) == '\x1b'))
                out.prepend('\x1b');
            break;
        }
        }
        bytes->append(out);
        return true;
    }

    const QVector<uint> ucs = rest.toUcs4();
    if (ucs.size() != 1) {
        if (errorString)
            *errorString = tr("Unknown key name \"%1\"").arg(name);
        return false;
    }
    char32_t c = ucs.at(0);
    if (shift && c >= 'a' && c <= 'z')
        c = c - 'a' + 'A';
    // Ctrl with a character that has no control character (Ctrl+1, Ctrl+=,
    // Ctrl with a letter outside ASCII) sends the character, as xterm does.
    const int control = ctrl ? controlOf(c) : -1;
    if (control >= 0)
        out = QByteArray(1, char(control));
    else
        out = QString::fromUcs4(&c, 1).toUtf8();
    if (alt)
        out.prepend('\x1b');
    bytes->append(out);
    return true;
}

/*!
    Encodes the key names in \a names, separated by spaces (\c {"Up Up
    Enter"}, \c {"C-x C-s"}), into \a bytes for \a modes. Returns false,
    leaving \a bytes alone, at the first unknown name, with the reason in
    \a errorString.
*/
bool VoTerminalKeys::encode(const QString &names, const Modes &modes, QByteArray *bytes, QString *errorString)
{
    QByteArray out;
    const QStringList list = names.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (list.isEmpty()) {
        if (errorString)
            *errorString = tr("No key names");
        return false;
    }
    for (const QString &name : list) {
        if (!encodeKey(name, modes, &out, errorString))
            return false;
    }
    bytes->append(out);
    return true;
}

/*!
    Returns \a text as a paste sends it: UTF-8, line feeds as carriage
    returns, and between ESC [ 200 ~ and ESC [ 201 ~ in bracketed-paste mode,
    with any end marker inside the text removed so that it cannot end the
    paste early.
*/
QByteArray VoTerminalKeys::paste(const QString &text, const Modes &modes)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace("\r\n", "\r");
    bytes.replace('\n', '\r');
    if (!modes.bracketedPaste)
        return bytes;
    bytes.replace("\x1b[201~", "");
    return "\x1b[200~" + bytes + "\x1b[201~";
}

/*!
    Returns the key names encodeKey() knows, without prefixes.
*/
QStringList VoTerminalKeys::keyNames()
{
    QStringList names;
    for (const NamedKey &k : namedKeys)
        names.append(QString::fromLatin1(k.name));
    return names;
}
