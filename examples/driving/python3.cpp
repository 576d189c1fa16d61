// SPDX-License-Identifier: LGPL-2.1-or-later
//
// python3's interactive interpreter: 6*7 gives 42, and Ctrl-D ends it.

#include "driving.h"

#include <VoTerminal/VoTerminal>
#include <VoPty/VoPtyProcess>

class DrivePython : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void replAnswers()
    {
        REQUIRE_PROGRAM("python3");
        setTerminalEnvironment();

        VoTerminal python;
        QVERIFY2(python.start(QStringLiteral("python3"), {QStringLiteral("-q")}), qPrintable(python.errorString()));
        QVERIFY2(python.waitForText(QStringLiteral(">>>")), qPrintable(python.errorString()));
        python.sendLine(QStringLiteral("6*7"));
        // Anywhere: a line typed before the interpreter's line editor is
        // ready is echoed by the terminal first.
        QVERIFY2(python.waitForText(QRegularExpression(QStringLiteral("^42$"))), qPrintable(python.errorString()));
        // Ctrl-D once the next prompt is there: one that comes while the
        // interpreter is between two lines reaches its line editor as a NUL.
        QVERIFY2(python.waitForText(QRegularExpression(QStringLiteral("^>>>$"))), qPrintable(python.errorString()));
        python.sendKeys(QStringLiteral("C-d"));
        QVERIFY2(python.waitForFinished(), qPrintable(python.errorString()));
        QCOMPARE(python.process()->exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(DrivePython)
#include "python3.moc"
