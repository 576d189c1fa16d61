// SPDX-License-Identifier: LGPL-2.1-or-later
//
// What every example here shares: a real program is needed, and a missing
// one is a skip with a message, not a failure.

#ifndef DRIVING_H
#define DRIVING_H

#include <QtCore/QStandardPaths>
#include <QtTest/QTest>

#define REQUIRE_PROGRAM(name)                                                                                     \
    do {                                                                                                          \
        if (QStandardPaths::findExecutable(QStringLiteral(name)).isEmpty())                                       \
            QSKIP(name " is not installed (scripts/install-deps installs it)");                                   \
    } while (false)

// A terminal's environment: its type, and its own size rather than the
// caller's LINES and COLUMNS.
inline void setTerminalEnvironment()
{
    qputenv("TERM", "xterm-256color");
    qunsetenv("LINES");
    qunsetenv("COLUMNS");
}

#endif // DRIVING_H
