// SPDX-License-Identifier: LGPL-2.1-or-later
// A shell on a terminal, expected and read from the screen, through the
// installed package.
#include <VoTerminal/VoTerminal>
#include <VoTerminal/VoTerminalScreen>

#include <QtCore/QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    VoTerminal terminal;
    if (!terminal.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf 'ready\\n'; read x; echo \"got $x\"")}))
        return 1;
    if (terminal.expect("ready", 20000) != 0)
        return 2;
    terminal.sendLine(QStringLiteral("it"));
    if (!terminal.waitForText(QStringLiteral("got it"), 20000)) {
        std::fprintf(stderr, "%s\n", qPrintable(terminal.errorString()));
        return 3;
    }
    std::printf("%s\n", qPrintable(terminal.screen()->text()));
    return terminal.waitForFinished(20000) ? 0 : 4;
}
