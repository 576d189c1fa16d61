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

class TerminalView;

// "COLSxROWS", at least 2 columns and 1 row.
bool parseGrid(const QString &text, int *columns, int *rows);

struct Step
{
    enum Kind { After, WaitText, WaitProcess, Type, Paste, Resize, Dump } kind;
    QString argument;
};

// Runs the steps in order once start() is called: each once the one before
// it is done; a waiting step checks again whenever the screen changes, and
// ten times a second for a foreground process. A Dump step calls `dump`.
class ScriptSteps : public QObject
{
public:
    ScriptSteps(TerminalView *view, const QVector<Step> &steps, std::function<void()> dump);

    void start();
    bool hasDump() const;

private:
    void run();

    TerminalView *m_view;
    QVector<Step> m_steps;
    std::function<void()> m_dump;
    int m_next = 0;
    bool m_running = false;
    QTimer m_timer;
};

#endif // VOPTY_TERM_SCRIPTSTEPS_H
