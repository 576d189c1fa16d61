// SPDX-License-Identifier: LGPL-2.1-or-later

#include "scriptsteps.h"
#include "terminalview.h"

#include <voptyprocess.h>

#include <QtCore/QHash>
#include <QtCore/QScopeGuard>
#include <QtCore/QStringList>
#include <QtGui/QClipboard>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>

#include <algorithm>

bool parseGrid(const QString &text, int *columns, int *rows)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2)
        return false;
    bool okColumns = false;
    bool okRows = false;
    *columns = parts.at(0).toInt(&okColumns);
    *rows = parts.at(1).toInt(&okRows);
    return okColumns && okRows && *columns > 1 && *rows > 0;
}

namespace {

// One key press as a keyboard would deliver it, so that typed steps take the
// window's own key handling.
struct Key
{
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
};

QVector<Key> parseKeys(const QString &typed)
{
    QVector<Key> keys;
    for (int i = 0; i < typed.size(); ++i) {
        QChar c = typed.at(i);
        if (c == QLatin1Char('\\') && i + 1 < typed.size()) {
            const QChar e = typed.at(++i);
            if (e == QLatin1Char('r')) {
                keys.append({Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")});
                continue;
            }
            if (e == QLatin1Char('t')) {
                keys.append({Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t")});
                continue;
            }
            if (e == QLatin1Char('e')) {
                keys.append({Qt::Key_Escape, Qt::NoModifier, QString(QChar(0x1b))});
                continue;
            }
            if (e == QLatin1Char('b')) {
                keys.append({Qt::Key_Backspace, Qt::NoModifier, QString(QChar(0x7f))});
                continue;
            }
            const int close = typed.indexOf(QLatin1Char('}'), i);
            if (e == QLatin1Char('{') && close > i) {
                QString name = typed.mid(i + 1, close - i - 1);
                Qt::KeyboardModifiers modifiers = Qt::NoModifier;
                for (;;) {
                    if (name.startsWith(QLatin1String("S-")))
                        modifiers |= Qt::ShiftModifier;
                    else if (name.startsWith(QLatin1String("C-")))
                        modifiers |= Qt::ControlModifier;
                    else if (name.startsWith(QLatin1String("M-")))
                        modifiers |= Qt::AltModifier;
                    else
                        break;
                    name = name.mid(2);
                }
                static const QHash<QString, int> named{
                    {QStringLiteral("Up"), Qt::Key_Up},         {QStringLiteral("Down"), Qt::Key_Down},
                    {QStringLiteral("Left"), Qt::Key_Left},     {QStringLiteral("Right"), Qt::Key_Right},
                    {QStringLiteral("Home"), Qt::Key_Home},     {QStringLiteral("End"), Qt::Key_End},
                    {QStringLiteral("PgUp"), Qt::Key_PageUp},   {QStringLiteral("PgDn"), Qt::Key_PageDown},
                    {QStringLiteral("Ins"), Qt::Key_Insert},    {QStringLiteral("Del"), Qt::Key_Delete},
                    {QStringLiteral("Enter"), Qt::Key_Return},  {QStringLiteral("Tab"), Qt::Key_Tab},
                    {QStringLiteral("BSpace"), Qt::Key_Backspace}, {QStringLiteral("Esc"), Qt::Key_Escape},
                };
                int key = named.value(name, Qt::Key_unknown);
                QString text;
                if (name.size() > 1 && name.at(0) == QLatin1Char('F') && name.mid(1).toInt() > 0)
                    key = Qt::Key_F1 + name.mid(1).toInt() - 1;
                if (name.size() == 1) {
                    // One character with modifiers: its key, as a keyboard
                    // reports it (Qt's codes for ASCII are the characters,
                    // upper case for letters).
                    text = name;
                    key = name.at(0).toUpper().unicode();
                }
                if (key != Qt::Key_unknown) {
                    keys.append({key, modifiers, text});
                    i = close;
                    continue;
                }
            }
            if (e == QLatin1Char('^') && i + 1 < typed.size()) {
                const QChar letter = typed.at(++i).toUpper();
                if (letter >= QLatin1Char('A') && letter <= QLatin1Char('Z')) {
                    keys.append({Qt::Key_A + (letter.unicode() - 'A'), Qt::ControlModifier,
                                 QString(QChar(letter.unicode() & 0x1f))});
                    continue;
                }
                c = letter;
            } else {
                c = e;
            }
        }
        int key = Qt::Key_unknown;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        const ushort u = c.unicode();
        if (u >= 'a' && u <= 'z') {
            key = Qt::Key_A + (u - 'a');
        } else if (u >= 'A' && u <= 'Z') {
            key = Qt::Key_A + (u - 'A');
            modifiers = Qt::ShiftModifier;
        } else if (u >= 0x20 && u < 0x7f) {
            key = u; // Qt's key codes for printable ASCII are the characters
        }
        keys.append({key, modifiers, QString(c)});
    }
    return keys;
}

} // namespace

ScriptSteps::ScriptSteps(TerminalView *view, const QVector<Step> &steps, std::function<void()> dump)
    : m_view(view)
    , m_steps(steps)
    , m_dump(std::move(dump))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { run(); });
    connect(view, &TerminalView::screenUpdated, this, [this] {
        if (!m_timer.isActive())
            run();
    });
}

void ScriptSteps::start()
{
    QTimer::singleShot(0, this, [this] { run(); });
}

bool ScriptSteps::hasDump() const
{
    return std::any_of(m_steps.cbegin(), m_steps.cend(), [](const Step &s) { return s.kind == Step::Dump; });
}

void ScriptSteps::run()
{
    // A step's own effect (a resize, typed keys echoed) must not start the
    // steps again from inside one.
    if (m_running)
        return;
    m_running = true;
    const auto leave = qScopeGuard([this] { m_running = false; });
    while (m_next < m_steps.size()) {
        const Step &step = m_steps.at(m_next);
        switch (step.kind) {
        case Step::After:
            if (!m_timer.isActive()) {
                ++m_next;
                m_timer.start(step.argument.toInt());
            }
            return;
        case Step::WaitText:
            if (!m_view->screenText(false).contains(step.argument))
                return;
            break;
        case Step::WaitProcess:
            if (m_view->process()->foregroundProcessName() != step.argument) {
                if (!m_timer.isActive())
                    m_timer.start(100);
                return;
            }
            break;
        case Step::Type:
            for (const Key &k : parseKeys(step.argument)) {
                QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers, k.text);
                QApplication::sendEvent(m_view, &press);
                QKeyEvent release(QEvent::KeyRelease, k.key, k.modifiers, k.text);
                QApplication::sendEvent(m_view, &release);
            }
            break;
        case Step::Paste: {
            QString text;
            for (const Key &k : parseKeys(step.argument))
                text += k.key == Qt::Key_Return ? QStringLiteral("\n") : k.text;
            QGuiApplication::clipboard()->setText(text);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Insert, Qt::ShiftModifier);
            QApplication::sendEvent(m_view, &press);
            break;
        }
        case Step::Resize: {
            int c = 0;
            int r = 0;
            parseGrid(step.argument, &c, &r);
            m_view->setGridSize(c, r);
            break;
        }
        case Step::Dump:
            m_dump();
            return;
        }
        ++m_next;
    }
}
