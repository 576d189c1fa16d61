// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Uses the installed library the way its users do and checks what it sees.
// Exits 0 when everything came through as expected.
//
//   vopty-consumer               runs the checks below
//   vopty-consumer --error-text [DIR]
//                                prints the text of a failed open, as the
//                                caller's locale translates it; with DIR,
//                                after binding the library's domain there

// The forms a Qt user writes: the class headers, the module-qualified and
// the plain file names.
#include <VoPtyProcess>
#include <VoPty>
#include <VoPtyDevice>
#include <VoProcess>
#include <VoPty/voptyprocess.h>
#include <VoPty/voptyversion.h>
#include <vopty.h>
#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>

#include <libintl.h>
#include <stdio.h>
#include <string.h>

static_assert(VOPTY_VERSION >= VOPTY_VERSION_CHECK(0, 1, 0), "the version header says 0.1 or later");

namespace {

bool s_ok = true;

void check(bool good, const char *what)
{
    printf("vopty-consumer: %s: %s\n", good ? "ok" : "FAILED", what);
    s_ok = s_ok && good;
}

QByteArray outputOf(QProcess &process)
{
    process.waitForFinished(20000);
    return process.readAllStandardOutput();
}

// Every QProcess overload stays callable beside the ones the library adds.
template <typename Process>
void callsEveryOverload(const char *className)
{
    const QString echo = QStringLiteral("/bin/echo");
    QByteArray what;
    {
        Process process;
        process.setProgram(echo);
        process.setArguments({QStringLiteral("a")});
        process.start();
        check(outputOf(process) == "a\n", (what = className + QByteArray(": setProgram(QString), start()")).constData());
    }
    {
        Process process;
        process.start(echo, {QStringLiteral("b")});
        check(outputOf(process) == "b\n", (what = className + QByteArray(": start(QString, QStringList)")).constData());
    }
    {
        Process process;
        process.setProgram(echo, {QStringLiteral("c")});
        process.start(QIODevice::ReadOnly);
        check(outputOf(process) == "c\n" && process.openMode() == QIODevice::ReadOnly,
              (what = className + QByteArray(": setProgram(QString, QStringList), start(OpenMode)")).constData());
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    {
        Process process;
        process.startCommand(QStringLiteral("/bin/echo d"));
        check(outputOf(process) == "d\n", (what = className + QByteArray(": startCommand(QString)")).constData());
    }
#endif
    {
        Process process;
        process.setShellCommand(QStringLiteral("exit 3"));
        const int exitCode = process.execute(20000);
        process.setProgram(QStringLiteral("/nonexistent/vopty-consumer"), {});
        const int notStarted = process.execute(20000);
        process.setShellCommand(QStringLiteral("kill -SEGV $$"));
        const int crashed = process.execute(20000);
        check(exitCode == 3 && notStarted == -2 && crashed == -1,
              (what = className + QByteArray(": execute(int) gives 3, -2, -1")).constData());
        check(Process::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 4")}) == 4,
              (what = className + QByteArray(": static execute(QString, QStringList)")).constData());
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    if (argc > 1 && strcmp(argv[1], "--error-text") == 0) {
        if (argc > 2)
            bindtextdomain(QT_VERSION_MAJOR == 6 ? "vopty6" : "vopty5", argv[2]);
        VoPtyDevice device;
        device.open(-1, QIODevice::ReadWrite);
        printf("%s\n", device.errorString().toUtf8().constData());
        return 0;
    }

#ifdef VOPTY_EXPECTED_VERSION
    check(strcmp(VOPTY_VERSION_STR, VOPTY_EXPECTED_VERSION) == 0, "the version header names the package's version");
#endif

    VoPty pair;
    check(pair.open() && pair.masterFd() >= 0 && pair.slaveFd() >= 0, "a pair opens");

    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    process.start(QStringLiteral("/bin/echo"), {QStringLiteral("through the terminal")});

    VoPtyDevice *pty = process.pty();
    QByteArray seen;
    const QDeadlineTimer deadline(20000);
    while (!seen.endsWith("\r\n") && !deadline.hasExpired()) {
        pty->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        seen += pty->readAll();
    }
    check(seen == "through the terminal\r\n", "a child's line comes through the terminal");

    // What a terminal view uses beyond moving bytes.
    {
        VoPtyProcess shell;
        shell.setPtyChannels(VoPtyProcess::AllChannels);
        shell.pty()->setWinSize(30, 100);
        shell.pty()->setReadBufferSize(4096);
        int rows = 0, columns = 0;
        check(shell.pty()->getWinSize(&rows, &columns) && rows == 30 && columns == 100,
              "getWinSize() reads the size back");
        check(shell.pty()->setUtf8Mode(true) && shell.pty()->isUtf8Mode(), "setUtf8Mode() switches IUTF8 on");
        shell.setProgram(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
        shell.start();
        check(shell.waitForStarted(20000), "a child starts on the terminal");
        const VoPtyProcess::ForegroundProcess fg = shell.foregroundProcess();
        check(fg.isValid() && fg.isChild() && fg.name() == QLatin1String("sleep") && fg.pid() == shell.processId()
                  && fg.arguments().size() == 2 && !fg.workingDirectory().isEmpty()
                  && shell.pty()->foregroundProcessGroup() == int(shell.processId()),
              "the foreground process is the child");
        shell.hangUp();
        check(shell.waitForFinished(20000) && shell.foregroundProcessName().isEmpty(),
              "hangUp() ends the child, and the foreground is empty afterwards");
    }

    callsEveryOverload<VoProcess>("VoProcess");
    callsEveryOverload<VoPtyProcess>("VoPtyProcess");

    return s_ok ? 0 : 1;
}
