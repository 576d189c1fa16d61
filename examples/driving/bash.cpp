// SPDX-License-Identifier: LGPL-2.1-or-later
//
// bash driven as a user types at it: a prompt, a command, the history with
// Up, and Ctrl-C on a command that would run for a minute.

#include "driving.h"

#include <VoTerminal/VoTerminal>
#include <VoTerminal/VoTerminalScreen>
#include <VoPty/VoPtyProcess>

class DriveBash : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void promptHistoryAndInterrupt()
    {
        REQUIRE_PROGRAM("bash");
        setTerminalEnvironment();
        qputenv("PS1", "$ ");
        qputenv("INPUTRC", "/dev/null");
        qputenv("HISTFILE", "");

        VoTerminal bash;
        QVERIFY2(bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile")}),
                 qPrintable(bash.errorString()));
        // Keys typed before readline is back would be echoed by the terminal
        // instead: each line waits for the prompt, whose row is "$" (rows are
        // matched without their trailing blanks).
        auto prompt = [&bash](int row) { return bash.waitForRow(row, QRegularExpression(QStringLiteral("^\\$$"))); };
        QVERIFY2(prompt(0), qPrintable(bash.errorString()));

        bash.sendLine(QStringLiteral("echo $((6*7))"));
        QVERIFY2(prompt(2), qPrintable(bash.errorString()));
        QCOMPARE(bash.screen()->lineText(1), QStringLiteral("42"));
        bash.sendKeys(QStringLiteral("Up Enter"));
        QVERIFY2(prompt(4), qPrintable(bash.errorString()));
        QCOMPARE(bash.screen()->lineText(2), QStringLiteral("$ echo $((6*7))"));
        QCOMPARE(bash.screen()->lineText(3), QStringLiteral("42"));

        bash.sendLine(QStringLiteral("sleep 60"));
        // Ctrl-C goes to the terminal's foreground job: wait until it is sleep.
        QTRY_COMPARE_WITH_TIMEOUT(bash.process()->foregroundProcessName(), QStringLiteral("sleep"), 10000);
        bash.sendKeys(QStringLiteral("C-c"));
        QVERIFY2(prompt(6), qPrintable(bash.errorString()));
        QCOMPARE(bash.screen()->lineText(5), QStringLiteral("^C"));

        bash.sendLine(QStringLiteral("exit 3"));
        QVERIFY2(bash.waitForFinished(), qPrintable(bash.errorString()));
        QCOMPARE(bash.process()->exitCode(), 3);
    }
};

QTEST_GUILESS_MAIN(DriveBash)
#include "bash.moc"
