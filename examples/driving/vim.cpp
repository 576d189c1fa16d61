// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vim.tiny edits a file: insert a line, :wq, and the file holds it.

#include "driving.h"

#include <VoTerminal/VoTerminal>
#include <VoPty/VoPtyProcess>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

class DriveVim : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void insertAndWrite()
    {
        REQUIRE_PROGRAM("vim.tiny");
        setTerminalEnvironment();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("note.txt"));

        VoTerminal vim;
        // No vimrc, no viminfo, no swap file: the same editor everywhere.
        QVERIFY2(vim.start(QStringLiteral("vim.tiny"),
                           {QStringLiteral("-u"), QStringLiteral("NONE"), QStringLiteral("-i"), QStringLiteral("NONE"),
                            QStringLiteral("-n"), path}),
                 qPrintable(vim.errorString()));
        QVERIFY2(vim.waitForText(QStringLiteral("note.txt")), qPrintable(vim.errorString()));
        vim.sendText(QStringLiteral("ihello from vim"));
        vim.sendKeys(QStringLiteral("Escape"));
        vim.sendLine(QStringLiteral(":wq"));
        QVERIFY2(vim.waitForFinished(), qPrintable(vim.errorString()));
        QCOMPARE(vim.process()->exitCode(), 0);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("hello from vim\n"));
    }
};

QTEST_GUILESS_MAIN(DriveVim)
#include "vim.moc"
