// SPDX-License-Identifier: LGPL-2.1-or-later

#include "keyencoder.h"

namespace {

// The VoTerminalKeys name of a key that is not a character. Qt reports the
// keypad's digits and operators as such only while Num Lock is on, when
// xterm sends their characters (its numLock resource), application keypad
// mode or not; without Num Lock they come as the cursor and editing keys.
QString nameOf(int key)
{
    switch (key) {
    case Qt::Key_Return:
        return QStringLiteral("Enter");
    case Qt::Key_Enter:
        return QStringLiteral("Enter");
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return QStringLiteral("Tab");
    case Qt::Key_Backspace:
        return QStringLiteral("BSpace");
    case Qt::Key_Escape:
        return QStringLiteral("Escape");
    case Qt::Key_Up:
        return QStringLiteral("Up");
    case Qt::Key_Down:
        return QStringLiteral("Down");
    case Qt::Key_Left:
        return QStringLiteral("Left");
    case Qt::Key_Right:
        return QStringLiteral("Right");
    case Qt::Key_Home:
        return QStringLiteral("Home");
    case Qt::Key_End:
        return QStringLiteral("End");
    case Qt::Key_Insert:
        return QStringLiteral("Insert");
    case Qt::Key_Delete:
        return QStringLiteral("Delete");
    case Qt::Key_PageUp:
        return QStringLiteral("PageUp");
    case Qt::Key_PageDown:
        return QStringLiteral("PageDown");
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    return QString();
}

// Ctrl with a character key, as xterm sends it: the C0 control of the
// character's column in the ASCII table, and for the digit row the
// VT220's NUL, ESC, FS, GS, RS, US and DEL on 2 to 8. Others send the
// character itself.
int controlOf(int c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 1;
    if (c >= '@' && c <= '_')
        return c - '@';
    switch (c) {
    case ' ':
    case '2':
    case '`':
        return 0;
    case '3':
    case '{':
        return 0x1b;
    case '4':
    case '|':
        return 0x1c;
    case '5':
    case '}':
        return 0x1d;
    case '6':
    case '~':
        return 0x1e;
    case '7':
    case '/':
        return 0x1f;
    case '8':
    case '?':
        return 0x7f;
    default:
        return -1;
    }
}

} // namespace

QByteArray encodeKeyPress(int key, Qt::KeyboardModifiers modifiers, const QString &text,
                          const VoTerminalKeys::Modes &modes)
{
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool alt = modifiers & Qt::AltModifier;
    const bool shift = (modifiers & Qt::ShiftModifier) || key == Qt::Key_Backtab;

    // Shift+Tab is one sequence with Alt too; Tab with Ctrl is a tab.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        if (shift)
            return QByteArrayLiteral("\x1b[Z");
        return alt ? QByteArrayLiteral("\x1b\t") : QByteArrayLiteral("\t");
    }
    const QString name = nameOf(key);
    if (!name.isEmpty()) {
        QString prefixed = name;
        if (shift && key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Backspace)
            prefixed.prepend(QStringLiteral("S-"));
        if (alt)
            prefixed.prepend(QStringLiteral("M-"));
        if (ctrl)
            prefixed.prepend(QStringLiteral("C-"));
        QByteArray bytes;
        VoTerminalKeys::encodeKey(prefixed, modes, &bytes);
        return bytes;
    }

    // The character the key stands for: Qt's key codes for ASCII are the
    // characters, upper case for letters.
    QString chars = text;
    if (key >= 0x20 && key < 0x7f && (ctrl || chars.isEmpty() || chars.at(0).unicode() < 0x20)) {
        char c = char(key);
        if (c >= 'A' && c <= 'Z' && !shift)
            c = char(c - 'A' + 'a');
        if (ctrl) {
            const int control = controlOf(c);
            if (control >= 0) {
                QByteArray bytes(1, char(control));
                return alt ? '\x1b' + bytes : bytes;
            }
        }
        chars = QString(QLatin1Char(c));
    }
    // What is left of a control character in text() (a key Qt has no code
    // for, with Ctrl) goes as it is; a lone modifier has no text.
    if (chars.isEmpty())
        return QByteArray();
    const QByteArray bytes = chars.toUtf8();
    return alt ? '\x1b' + bytes : bytes;
}
