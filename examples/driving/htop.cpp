// SPDX-License-Identifier: LGPL-2.1-or-later
//
// htop (or top, where htop is missing) draws a frame and quits: F10 for
// htop, q for top.

#include "driving.h"

#include <VoTerminal/VoTerminal>
#include <VoTerminal/VoTerminalScreen>
#include <VoPty/VoPtyProcess>

#include <QtCore/QTemporaryDir>

class DriveHtop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void frameAndQuit()
    {
        const bool htop = !QStandardPaths::findExecutable(QStringLiteral("htop")).isEmpty();
        if (!htop)
            REQUIRE_PROGRAM("top");
        setTerminalEnvironment();
        // No settings of the user's, and none written back.
        QTemporaryDir config;
        qputenv("HOME", QFile::encodeName(config.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));

        VoTerminal monitor;
        QVERIFY(monitor.setSize(120, 40));
        QVERIFY2(monitor.start(htop ? QStringLiteral("htop") : QStringLiteral("top")), qPrintable(monitor.errorString()));
        // A frame: htop's function-key bar, top's summary line.
        const QRegularExpression frame(htop ? QStringLiteral("F10.*Quit") : QStringLiteral("^top - "));
        QVERIFY2(monitor.waitForText(frame), qPrintable(monitor.errorString()));
        QVERIFY2(monitor.waitForText(QStringLiteral("PID")), qPrintable(monitor.errorString()));
        monitor.sendKeys(htop ? QStringLiteral("F10") : QStringLiteral("q"));
        QVERIFY2(monitor.waitForFinished(), qPrintable(monitor.errorString()));
        QCOMPARE(monitor.process()->exitCode(), 0);
        // Both leave the alternate screen on the way out.
        QVERIFY(!monitor.screen()->isAlternateScreen());
    }
};

QTEST_GUILESS_MAIN(DriveHtop)
#include "htop.moc"
