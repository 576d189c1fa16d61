// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-term's scripted steps (--type, --wait-text, --resize, ...): parsed
// from the command line, then run against the window one after another.

#ifndef VOPTY_TERM_SCRIPTSTEPS_H
#define VOPTY_TERM_SCRIPTSTEPS_H

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QVector>

#include <functional>

class QWidget;
class TerminalWindow;

// "COLSxROWS", at least 2 columns and 1 row.
bool parseGrid(const QString &text, int *columns, int *rows);

struct Step
{
    enum Kind {
        After,
        WaitText,
        WaitProcess,
        WaitTitle,
        WaitFile,
        WaitClosed,
        Touch,
        Type,
        Paste,
        Mouse,
        Focus,
        FocusAway,
        DumpSelection,
        Search,
        SearchNext,
        SearchPrevious,
        NewTab,
        CloseTab,
        SelectTab,
        Resize,
        Dump
    } kind;
    QString argument;
};

// Whether a --mouse step's events read right (see usage in main.cpp).
bool parseMouseEvents(const QString &text);

// Runs the steps in order once start() is called: each once the one before
// it is done; a waiting step checks again whenever the screen changes, and
// ten times a second for what the screen does not show (the foreground
// process, a file, the ending of a closed tab). They act on the current
// tab. A Dump step calls `dump`.
class ScriptSteps : public QObject
{
public:
    ScriptSteps(TerminalWindow *window, const QVector<Step> &steps, std::function<void()> dump);
    ~ScriptSteps() override;

    void start();
    bool hasDump() const;

private:
    void run();

    TerminalWindow *m_window;
    Qt::MouseButtons m_buttons;
    QVector<Step> m_steps;
    std::function<void()> m_dump;
    int m_next = 0;
    bool m_running = false;
    // An --after pause runs; only its timer ends it.
    bool m_pausing = false;
    QTimer m_timer;
    QWidget *m_other = nullptr;
};

#endif // VOPTY_TERM_SCRIPTSTEPS_H
