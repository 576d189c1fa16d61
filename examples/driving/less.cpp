// SPDX-License-Identifier: LGPL-2.1-or-later
//
// less pages a file: a search moves the match to the top, q quits.

#include "driving.h"

#include <VoTerminal/VoTerminal>
#include <VoTerminal/VoTerminalScreen>
#include <VoPty/VoPtyProcess>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

// Runs the real less on a pseudo-terminal against a generated file, and waits for the expected
// screen before each further key, so that typing never gets ahead of the program.
class DriveLess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void searchAndQuit()
    {
        REQUIRE_PROGRAM("less");
        setTerminalEnvironment();
        // Options the caller keeps in LESS could change the prompt or the use of the alternate
        // screen.
        qunsetenv("LESS");
        // With "-" less keeps no history file, so the search leaves no trace in the home folder.
        qputenv("LESSHISTFILE", "-");
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("lines.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int i = 1; i <= 500; ++i)
            file.write("line " + QByteArray::number(i) + "\n");
        file.close();

        VoTerminal less;
        QVERIFY2(less.start(QStringLiteral("less"), {file.fileName()}), qPrintable(less.errorString()));
        QVERIFY2(less.waitForRow(0, QRegularExpression(QStringLiteral("^line 1$"))), qPrintable(less.errorString()));
        // less shows the alternate screen, the page and its prompt row.
        QVERIFY(less.screen()->isAlternateScreen());
        less.sendLine(QStringLiteral("/line 321"));
        QVERIFY2(less.waitForRow(0, QRegularExpression(QStringLiteral("^line 321$"))), qPrintable(less.errorString()));
        less.sendText(QStringLiteral("q"));
        QVERIFY2(less.waitForFinished(), qPrintable(less.errorString()));
        QCOMPARE(less.process()->exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(DriveLess)
#include "less.moc"
