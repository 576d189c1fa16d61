// SPDX-License-Identifier: LGPL-2.1-or-later

#include "scriptsteps.h"
#include "terminalwindow.h"

#include <voptyprocess.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QStringList>
#include <QtGui/QClipboard>
#include <QtGui/QFocusEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <algorithm>

// Turns the text of step arguments into grid sizes, key presses and mouse events, and plays the
// steps against the window one after another. ScriptSteps keeps the index of the next step; run()
// goes on from there until a wait is not yet met or a pause begins, then returns to the event
// loop. Screen updates and a timer call run() again, and it tests an unmet wait anew. Keys and
// mouse actions are sent as Qt events, so they take the widgets' own handling. The grid and mouse
// parsers also serve the command line, where bad arguments are refused before a step runs.
bool parseGrid(const QString &text, int *columns, int *rows)
{
    // "80x24" gives two parts; "80" gives one and "80x24x1" three, and both are refused.
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2)
        return false;
    bool okColumns = false;
    bool okRows = false;
    *columns = parts.at(0).toInt(&okColumns);
    *rows = parts.at(1).toInt(&okRows);
    // The smallest grid accepted is 2x1, so "1x24" fails on its columns. Both numbers are stored
    // even when they are refused, a non-number as 0, so a caller must not use them after false.
    return okColumns && okRows && *columns > 1 && *rows > 0;
}

namespace {

// One key press as a keyboard would deliver it, so that typed steps take the
// window's own key handling.
struct Key
{
    // A Qt::Key code, or Qt::Key_unknown for a character beyond printable ASCII, which is then
    // carried by text alone.
    int key;
    Qt::KeyboardModifiers modifiers;
    // What QKeyEvent::text() will return; empty for keys given by name, such as \{Up}.
    QString text;
};

// Goes through the text once and appends one press for each escape or plain character. Escapes
// with a key of their own skip the rest of the loop body; others fall through to the
// plain-character code with c replaced, so no input is an error.
QVector<Key> parseKeys(const QString &typed)
{
    QVector<Key> keys;
    for (int i = 0; i < typed.size(); ++i) {
        QChar c = typed.at(i);
        // A backslash at the very end has nothing to escape and is typed as itself.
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
            // Looked for from the brace on, as i now stands on the character after the backslash.
            // Without a closing brace the opening one is typed as itself.
            const int close = typed.indexOf(QLatin1Char('}'), i);
            if (e == QLatin1Char('{') && close > i) {
                QString name = typed.mid(i + 1, close - i - 1);
                Qt::KeyboardModifiers modifiers = Qt::NoModifier;
                // Prefixes come off one at a time, in whatever order they stand: "C-S-Left" leaves
                // "Left" with Ctrl and Shift, and "C--" leaves "-" with Ctrl.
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
                // Static, so the table is built once, on first use. Enter is the main key,
                // Key_Return, and not the keypad's Key_Enter.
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
                // Qt numbers the function keys consecutively, so "F5" is Key_F1 + 5 - 1. "F" alone
                // is left to the one-character case below, and "Foo" converts to 0 and stays
                // unknown.
                if (name.size() > 1 && name.at(0) == QLatin1Char('F') && name.mid(1).toInt() > 0)
                    key = Qt::Key_F1 + name.mid(1).toInt() - 1;
                if (name.size() == 1) {
                    // One character with modifiers: its key, as a keyboard
                    // reports it (Qt's codes for ASCII are the characters,
                    // upper case for letters).
                    text = name;
                    key = name.at(0).toUpper().unicode();
                }
                // A known key moves i to the closing brace, and the loop's increment steps past
                // it. For an unknown name i stays on the opening brace, so \{Foo} types "{Foo}"
                // character by character.
                if (key != Qt::Key_unknown) {
                    keys.append({key, modifiers, text});
                    i = close;
                    continue;
                }
            }
            if (e == QLatin1Char('^') && i + 1 < typed.size()) {
                const QChar letter = typed.at(++i).toUpper();
                // \^c gives Key_C with Ctrl and the text 0x03, since 0x43 & 0x1f is 3. A character
                // other than a letter is typed without the caret and without Ctrl.
                if (letter >= QLatin1Char('A') && letter <= QLatin1Char('Z')) {
                    keys.append({Qt::Key_A + (letter.unicode() - 'A'), Qt::ControlModifier,
                                 QString(QChar(letter.unicode() & 0x1f))});
                    continue;
                }
                c = letter;
            } else {
                // Also how a doubled backslash becomes a single one: c is then the second of the
                // two.
                c = e;
            }
        }
        int key = Qt::Key_unknown;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        const ushort u = c.unicode();
        if (u >= 'a' && u <= 'z') {
            key = Qt::Key_A + (u - 'a');
        } else if (u >= 'A' && u <= 'Z') {
            // Capitals carry Shift, as a keyboard reports them; punctuation such as "!" goes out
            // without it.
            key = Qt::Key_A + (u - 'A');
            modifiers = Qt::ShiftModifier;
        } else if (u >= 0x20 && u < 0x7f) {
            key = u; // Qt's key codes for printable ASCII are the characters
        }
        keys.append({key, modifiers, QString(c)});
    }
    return keys;
}

// One mouse event of a --mouse step: [S-][C-][M-]ACTION[BUTTON]@COL,ROW.
struct MouseStep
{
    QString action;
    // The button named by the digit; how a missing digit is read depends on the action, see
    // parseMouse.
    Qt::MouseButton button = Qt::NoButton;
    Qt::KeyboardModifiers modifiers;
    // Column in x and row in y, both counted from 0; run() turns them into pixels.
    QPoint cell;
};

// Appends the events to steps and stops at the first one that does not match, leaving those before
// it in the list. Text without any event is refused as well.
bool parseMouse(const QString &text, QVector<MouseStep> *steps)
{
    // Compiled once. "S-press1@0,1" is captured as "S-", "press", "1", "0" and "1"; the anchors
    // refuse anything before or after that.
    static const QRegularExpression token(
        QStringLiteral("^((?:[SCM]-)*)(press|release|click|double|triple|move|wheelup|wheeldown)([123]?)@(\\d+),(\\d+)$"));
    for (const QString &t : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = token.match(t);
        if (!m.hasMatch())
            return false;
        MouseStep step;
        const QString mods = m.captured(1);
        // Looking for the letter is enough, as the pattern lets nothing but S, C, M and hyphens
        // into this group.
        if (mods.contains(QLatin1Char('S')))
            step.modifiers |= Qt::ShiftModifier;
        if (mods.contains(QLatin1Char('C')))
            step.modifiers |= Qt::ControlModifier;
        if (mods.contains(QLatin1Char('M')))
            step.modifiers |= Qt::AltModifier;
        step.action = m.captured(2);
        const QString button = m.captured(3);
        // Without a digit the left button is meant, except for a move, which then has none.
        step.button = button == QLatin1String("2")   ? Qt::MiddleButton
            : button == QLatin1String("3")           ? Qt::RightButton
            : button.isEmpty() && step.action == QLatin1String("move") ? Qt::NoButton
                                                     : Qt::LeftButton;
        step.cell = QPoint(m.captured(4).toInt(), m.captured(5).toInt());
        steps->append(step);
    }
    return !steps->isEmpty();
}

} // namespace

bool parseMouseEvents(const QString &text)
{
    // The events are thrown away. Using the same parser as the step keeps the check and the later
    // run in agreement about what is valid.
    QVector<MouseStep> steps;
    return parseMouse(text, &steps);
}

// One single-shot timer serves both the pauses of After and the polling of unmet waits; m_pausing
// tells which of the two is going on.
ScriptSteps::ScriptSteps(TerminalWindow *window, const QVector<Step> &steps, std::function<void()> dump)
    : m_window(window)
    , m_steps(steps)
    , m_dump(std::move(dump))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Cleared before the call, since run() returns at once while a pause is marked.
        m_pausing = false;
        run();
    });
    // While the timer is active an update is passed over, as its timeout will call run() anyway.
    connect(window, &TerminalWindow::screenUpdated, this, [this] {
        if (!m_timer.isActive())
            run();
    });
}

ScriptSteps::~ScriptSteps()
{
    // The window made by --focus-away has no parent that would delete it; if the step did not run,
    // the pointer is null and this does nothing.
    delete m_other;
}

void ScriptSteps::start()
{
    // Delayed to the event loop, so the steps do not begin inside the caller. With this as the
    // context, the call is dropped if the object goes first.
    QTimer::singleShot(0, this, [this] { run(); });
}

// Looks at the whole list, steps already run included, since run() moves an index and removes
// nothing.
bool ScriptSteps::hasDump() const
{
    return std::any_of(m_steps.cbegin(), m_steps.cend(), [](const Step &s) { return s.kind == Step::Dump; });
}

// A step that leaves the switch by break advances m_next; one that returns from inside it stays
// current and is tested again on the next call. After is the exception, as it advances before it
// returns.
void ScriptSteps::run()
{
    // A step's own effect (a resize, typed keys echoed) must not start the
    // steps again from inside one.
    // Nor may any other caller end a pause early: the first screen update
    // can run the steps before start()'s own call comes, which then found
    // the steps already past a pause that had only just begun.
    if (m_running || m_pausing)
        return;
    m_running = true;
    // Resets the flag on each way out of the loop, the early returns of the waits among them; a
    // flag left set would stop the script for good.
    const auto leave = qScopeGuard([this] { m_running = false; });
    while (m_next < m_steps.size()) {
        const Step &step = m_steps.at(m_next);
        // Fetched again for each step, because a step before may have opened, closed or switched a
        // tab.
        TerminalView *view = m_window->currentView();
        // For conditions that can change without a screen update: looks again in 100 ms, and
        // leaves a timer that is already running alone.
        auto poll = [this] {
            if (!m_timer.isActive())
                m_timer.start(100);
        };
        // The three kinds let through do not use the view, so they still work when the last tab
        // has been closed; the others would dereference null.
        if (!view && step.kind != Step::WaitClosed && step.kind != Step::WaitFile && step.kind != Step::Dump)
            return;
        switch (step.kind) {
        case Step::After:
            if (!m_timer.isActive()) {
                // Advanced before the pause starts, so that the timeout goes on with the following
                // step instead of pausing again.
                ++m_next;
                m_pausing = true;
                m_timer.start(step.argument.toInt());
            }
            return;
        case Step::WaitText:
            // A part of the screen's text is enough. No polling is needed, as the screenUpdated
            // connection calls run() when the screen changes.
            if (!view->screenText(false).contains(step.argument))
                return;
            break;
        case Step::WaitProcess:
            // A tab without a process counts as not there yet. The foreground process can change
            // without output, hence the polling.
            if (!view->process() || view->process()->foregroundProcessName() != step.argument) {
                poll();
                return;
            }
            break;
        case Step::WaitTitle:
            // The whole title has to match, unlike the text of WaitText.
            if (view->title() != step.argument) {
                poll();
                return;
            }
            break;
        case Step::WaitFile:
            if (!QFileInfo::exists(step.argument)) {
                poll();
                return;
            }
            break;
        case Step::WaitClosed:
            if (m_window->closingCount() > 0) {
                poll();
                return;
            }
            break;
        case Step::Touch: {
            QFile file(step.argument);
            // Opening for writing creates the file, or empties one that exists, and the destructor
            // closes it. A failure is reported and the script goes on.
            if (!file.open(QIODevice::WriteOnly))
                qWarning("vopty-term: cannot write %s", qPrintable(step.argument));
            break;
        }
        case Step::Mouse: {
            QVector<MouseStep> events;
            // The result is not needed: main lets only text through that this parser accepts.
            parseMouse(step.argument, &events);
            for (const MouseStep &e : events) {
                const QSize cell = view->cellSize();
                // The middle of the cell: with cells of 8x16 pixels, 3,0 becomes (28, 8). Dividing
                // by 2.0 keeps the half pixel of an odd size.
                const QPointF at(e.cell.x() * cell.width() + cell.width() / 2.0,
                                 e.cell.y() * cell.height() + cell.height() / 2.0);
                const QPointF global = view->mapToGlobal(at.toPoint());
                // m_buttons is updated before the event is built, as Qt's buttons() includes a
                // button being pressed and leaves out one being released. It outlives the step, so
                // a press in one --mouse and a move in a later one make a drag.
                auto send = [&](QEvent::Type type, Qt::MouseButton button) {
                    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)
                        m_buttons |= button;
                    else if (type == QEvent::MouseButtonRelease)
                        m_buttons &= ~button;
                    QMouseEvent event(type, at, global, button, m_buttons, e.modifiers);
                    QApplication::sendEvent(view, &event);
                };
                if (e.action == QLatin1String("press")) {
                    send(QEvent::MouseButtonPress, e.button);
                } else if (e.action == QLatin1String("release")) {
                    send(QEvent::MouseButtonRelease, e.button);
                } else if (e.action == QLatin1String("move")) {
                    // A move has no button of its own; those held down are reported through
                    // m_buttons.
                    send(QEvent::MouseMove, Qt::NoButton);
                } else if (e.action.startsWith(QLatin1String("wheel"))) {
                    // 120 is one notch of an ordinary wheel in Qt's units, positive when turned
                    // away from the user.
                    const int delta = e.action == QLatin1String("wheelup") ? 120 : -120;
                    QWheelEvent event(at, global, QPoint(), QPoint(0, delta), m_buttons, e.modifiers, Qt::NoScrollPhase,
                                      false);
                    QApplication::sendEvent(view, &event);
                } else {
                    // As a window system delivers them: the second press of
                    // a double click is a double-click event.
                    const int clicks = e.action == QLatin1String("click") ? 1 : e.action == QLatin1String("double") ? 2 : 3;
                    for (int i = 0; i < clicks; ++i) {
                        // A triple click is thus press, release, double click, release, press,
                        // release.
                        send(i == 1 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, e.button);
                        send(QEvent::MouseButtonRelease, e.button);
                    }
                }
            }
            break;
        }
        case Step::Focus: {
            // Sent straight to the view, so it reacts as to a change of focus while the
            // application's focus widget stays the same.
            QFocusEvent event(step.argument == QLatin1String("out") ? QEvent::FocusOut : QEvent::FocusIn,
                              Qt::ActiveWindowFocusReason);
            QApplication::sendEvent(view, &event);
            break;
        }
        case Step::FocusAway:
            // Another window of the application takes the activation, as
            // when the user turns to one.
            if (!m_other) {
                m_other = new QWidget;
                m_other->setWindowTitle(QStringLiteral("vopty-term: elsewhere"));
                m_other->resize(100, 100);
                m_other->show();
                m_other->activateWindow();
            }
            // The window system changes the activation in its own time, so the step polls until
            // the window has lost it.
            if (m_window->isActiveWindow()) {
                poll();
                return;
            }
            break;
        case Step::DumpSelection: {
            QFile file(step.argument);
            // An empty selection writes 0 bytes, which is no error, and leaves an empty file.
            if (!file.open(QIODevice::WriteOnly) || file.write(view->selectedText().toUtf8()) < 0)
                qWarning("vopty-term: cannot write %s", qPrintable(step.argument));
            break;
        }
        case Step::Search:
            // The slash is a mark and not part of the pattern: "/fo+" searches for the expression
            // "fo+".
            if (step.argument.startsWith(QLatin1Char('/')))
                m_window->currentPane()->search(step.argument.mid(1), true);
            else
                m_window->currentPane()->search(step.argument, false);
            break;
        case Step::SearchNext:
        case Step::SearchPrevious:
            // Next is the next older match, as Enter in the search bar.
            m_window->currentPane()->searchNext(step.kind == Step::SearchNext);
            break;
        case Step::NewTab:
            if (!m_window->newTab(step.argument))
                qWarning("vopty-term: cannot open a tab: %s", qPrintable(m_window->errorString()));
            break;
        case Step::CloseTab:
            m_window->closeTab(m_window->currentTab());
            break;
        case Step::SelectTab:
            m_window->setCurrentTab(step.argument.toInt());
            break;
        case Step::Type:
            // The receiver is looked up for each key, because an earlier one may have moved the
            // focus, for instance by opening the search bar.
            for (const Key &k : parseKeys(step.argument)) {
                // To the widget with the window's keyboard focus, as a
                // keyboard's keys go: the view, or the search bar once it
                // is open. The window's own record, for a window that the
                // platform has not made active yet.
                QWidget *focus = m_window->focusWidget();
                QWidget *to = focus && m_window->isAncestorOf(focus) ? focus : m_window->currentView();
                QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers, k.text);
                QApplication::sendEvent(to, &press);
                QKeyEvent release(QEvent::KeyRelease, k.key, k.modifiers, k.text);
                QApplication::sendEvent(to, &release);
            }
            break;
        case Step::Paste: {
            QString text;
            // Just the text of the keys is kept: a Return becomes a newline, and a named key such
            // as \{Up} adds nothing.
            for (const Key &k : parseKeys(step.argument))
                text += k.key == Qt::Key_Return ? QStringLiteral("\n") : k.text;
            QGuiApplication::clipboard()->setText(text);
            // Goes to the view even when the search bar has the focus, unlike the keys of --type.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Insert, Qt::ShiftModifier);
            QApplication::sendEvent(view, &press);
            break;
        }
        case Step::Resize: {
            int c = 0;
            int r = 0;
            parseGrid(step.argument, &c, &r);
            m_window->setGridSize(c, r);
            break;
        }
        case Step::Dump:
            // The callback from main ends the run, so m_next stays put and later steps are not
            // started. Should run() come here again before the loop stops, main's own flag ignores
            // the second call.
            m_dump();
            return;
        }
        ++m_next;
    }
}
