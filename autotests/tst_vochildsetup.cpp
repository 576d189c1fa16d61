// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The child set-up hook, reached through QProcess's virtual on Qt 5 and
// through the child-process modifier on Qt 6: both must call it at the same
// point, in the child, after QProcess has joined the standard channels and
// entered the working directory, and before the program is loaded.

#include <voprocess.h>
#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

Q_DECLARE_METATYPE(QProcess::ProcessChannelMode)

namespace {

void writeAll(int fd, const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

// Reports, from inside the hook, who runs it and where: the pid tells the
// child from the parent, the descriptor it lands on tells whether QProcess
// had joined its channels already.
class MarkingProcess : public VoProcess
{
public:
    int markFd = 1;

protected:
    void VO_SETUP_CHILD_PROCESS() override
    {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof(cwd)))
            strcpy(cwd, "?");
        char line[PATH_MAX + 64];
        snprintf(line, sizeof(line), "hook %ld %s\n", long(::getpid()), cwd);
        writeAll(markFd, line);
        VoProcess::VO_SETUP_CHILD_PROCESS();
    }
};

// A subclass one level further down, the way an application extends the
// library's process: it must run after the terminal is set up.
class MarkingPtyProcess : public VoPtyProcess
{
protected:
    void VO_SETUP_CHILD_PROCESS() override
    {
        VoPtyProcess::VO_SETUP_CHILD_PROCESS();
        char line[64];
        snprintf(line, sizeof(line), "hook tty=%d leader=%d\n",
                 ::isatty(1), ::getsid(0) == ::getpid());
        writeAll(1, line);
    }
};

} // namespace

class tst_VoChildSetup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hookRunsBetweenChannelsAndProgram_data();
    void hookRunsBetweenChannelsAndProgram();
    void subclassHookRunsAfterTerminalSetUp();
};

void tst_VoChildSetup::hookRunsBetweenChannelsAndProgram_data()
{
    QTest::addColumn<QProcess::ProcessChannelMode>("mode");
    QTest::addColumn<int>("markFd");
    QTest::addColumn<bool>("markOnStdout");

    QTest::newRow("separate, mark on stdout") << QProcess::SeparateChannels << 1 << true;
    QTest::newRow("separate, mark on stderr") << QProcess::SeparateChannels << 2 << false;
    QTest::newRow("merged, mark on stderr") << QProcess::MergedChannels << 2 << true;
}

void tst_VoChildSetup::hookRunsBetweenChannelsAndProgram()
{
    QFETCH(QProcess::ProcessChannelMode, mode);
    QFETCH(int, markFd);
    QFETCH(bool, markOnStdout);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString workDir = QDir(dir.path()).canonicalPath();

    MarkingProcess proc;
    proc.markFd = markFd;
    proc.setProcessChannelMode(mode);
    proc.setWorkingDirectory(workDir);
    proc.setShellCommand(QStringLiteral("echo program $$"));
    proc.start();
    QVERIFY2(proc.waitForStarted(10000), qPrintable(proc.errorString()));
    const qint64 childPid = proc.processId();
    QVERIFY(childPid != ::getpid());
    QVERIFY2(proc.waitForFinished(10000), qPrintable(proc.errorString()));
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);

    const QByteArray pid = QByteArray::number(childPid);
    // The shell's $$ is the pid the hook saw: the program replaced the very
    // process the hook ran in, and the mark came first.
    const QByteArray mark = "hook " + pid + ' ' + workDir.toLocal8Bit() + '\n';
    const QByteArray program = "program " + pid + '\n';
    if (markOnStdout) {
        QCOMPARE(proc.readAllStandardOutput(), mark + program);
        QCOMPARE(proc.readAllStandardError(), QByteArray());
    } else {
        QCOMPARE(proc.readAllStandardOutput(), program);
        QCOMPARE(proc.readAllStandardError(), mark);
    }
}

void tst_VoChildSetup::subclassHookRunsAfterTerminalSetUp()
{
    MarkingPtyProcess proc;
    VoPtyDevice *pty = proc.pty();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    proc.setPtyChannels(VoPtyProcess::AllOutputChannels);
    proc.setShellCommand(QStringLiteral("echo program"));
    proc.start();
    QVERIFY2(proc.waitForStarted(10000), qPrintable(proc.errorString()));
    pty->closeSlave();

    // The mark follows the library's set-up: it went to the terminal, in a
    // child that leads its own session.
    const QByteArray expected("hook tty=1 leader=1\r\nprogram\r\n");
    QByteArray output;
    while (output.size() < expected.size() && pty->waitForReadyRead(5000))
        output += pty->readAll();
    output += pty->readAll();
    QCOMPARE(output, expected);
    QTRY_COMPARE_WITH_TIMEOUT(proc.state(), QProcess::NotRunning, 10000);
    QCOMPARE(proc.readAllStandardOutput(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_VoChildSetup)

#include "tst_vochildsetup.moc"
