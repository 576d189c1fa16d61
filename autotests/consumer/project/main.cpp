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
#include <VoUser>
#include <VoPty/voptyprocess.h>
#include <VoPty/volocalizedstring.h>
#include <VoPty/voptyversion.h>
#include <vopty.h>
#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

// Evaluated while compiling, so a header older than 0.1.0 stops the build and never gets as far as
// a failed check at run time.
static_assert(VOPTY_VERSION >= VOPTY_VERSION_CHECK(0, 1, 0), "the version header says 0.1 or later");

// The companion classes, as the installed headers declare them, are one
// private pointer (VoProcess: beside QProcess), whatever they gain later.
static_assert(sizeof(VoUser) == sizeof(void *), "VoUser is a private pointer");
static_assert(sizeof(VoLocalizedString) == sizeof(void *), "VoLocalizedString is a private pointer");
static_assert(sizeof(VoProcess) == sizeof(QProcess) + sizeof(void *), "VoProcess adds a private pointer");

namespace {

// Starts true and is written only by check(), which can clear it but not set it again. main()
// turns it into the exit status.
bool s_ok = true;

// Reports one result and carries on whether it is good or not, so a single run lists all the
// failures it reaches. Callers must therefore expect the code after a failed check to run too.
void check(bool good, const char *what)
{
    printf("vopty-consumer: %s: %s\n", good ? "ok" : "FAILED", what);
    s_ok = s_ok && good;
}

// The result of the wait is dropped on purpose: a child that fails to start or outlasts the 20
// seconds shows up as wrong output in the caller's comparison. Whatever the child wrote stays
// buffered in the process object and can be read after its end.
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
        // Each block makes its own process object, so a program or argument list set for one
        // overload cannot help the next one pass.
        Process process;
        process.setProgram(echo);
        process.setArguments({QStringLiteral("a")});
        process.start();
        // No channel is put on a terminal here, for VoPtyProcess either, so echo's line comes
        // through a pipe and ends in a bare "\n".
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
        // The mode is read after the child has ended, so it has to outlast the run as well as
        // reach the process.
        check(outputOf(process) == "c\n" && process.openMode() == QIODevice::ReadOnly,
              (what = className + QByteArray(": setProgram(QString, QStringList), start(OpenMode)")).constData());
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    {
        Process process;
        // startCommand() splits the string at its spaces, giving the program /bin/echo and the one
        // argument "d". QProcess has it from Qt 6 on, hence the version condition.
        process.startCommand(QStringLiteral("/bin/echo d"));
        check(outputOf(process) == "d\n", (what = className + QByteArray(": startCommand(QString)")).constData());
    }
#endif
    {
        Process process;
        // One object runs three programs in turn, so each setter has to replace what the one
        // before left behind.
        process.setShellCommand(QStringLiteral("exit 3"));
        const int exitCode = process.execute(20000);
        process.setProgram(QStringLiteral("/nonexistent/vopty-consumer"), {});
        const int notStarted = process.execute(20000);
        // $$ is the shell's own pid, so the shell itself dies of the signal and the run counts as
        // a crash (-1). Were only a child of the shell killed, the shell would exit normally with
        // 128 + 11 = 139.
        process.setShellCommand(QStringLiteral("kill -SEGV $$"));
        const int crashed = process.execute(20000);
        check(exitCode == 3 && notStarted == -2 && crashed == -1,
              (what = className + QByteArray(": execute(int) gives 3, -2, -1")).constData());
        // In C++ a member execute(int) declared in a derived class hides the static overloads of
        // its base, so this compiles only while the class keeps the static form visible.
        check(Process::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 4")}) == 4,
              (what = className + QByteArray(": static execute(QString, QStringList)")).constData());
    }
}

// The Qt-typed calls beside the C-typed ones, and the getters.
void qtTypedCalls()
{
    VoPty pair;
    check(pair.open(), "a pair opens for the Qt-typed calls");
    // QSize takes the width first: QSize(100, 30) is 100 columns by 30 rows. getWinSize() below
    // hands back rows before columns and height before width.
    check(pair.setWinSize(QSize(100, 30), QSize(800, 600)) && pair.winSize() == QSize(100, 30)
              && pair.pixelSize() == QSize(800, 600),
          "setWinSize(QSize, QSize), winSize() and pixelSize()");
    int rows = 0, columns = 0, height = 0, width = 0;
    check(pair.getWinSize(&rows, &columns, &height, &width) && rows == 30 && columns == 100
              && height == 600 && width == 800,
          "getWinSize() reads what the QSize calls set");
    check(pair.setPixelSize(QSize(1000, 700)) && pair.winSize() == QSize(100, 30)
              && pair.pixelSize() == QSize(1000, 700),
          "setPixelSize() keeps the cells");
    // The operands run left to right, so the pixel size is read before the refused call. A default
    // QSize() is -1 by -1, which is what makes it invalid.
    check(pair.setWinSize(QSize(80, 24)) && pair.pixelSize() == QSize(0, 0) && !pair.setWinSize(QSize()),
          "setWinSize(QSize) clears the pixels and refuses an invalid size");
    check(pair.slaveName() == QString::fromLocal8Bit(pair.ttyName()) && pair.slaveName().startsWith(QLatin1String("/dev/pts/")),
          "slaveName() is ttyName() as a QString");
    // Leaves echo off, which the tcSetAttr() check further down relies on.
    check(pair.isEchoEnabled() && pair.setEcho(false) && !pair.isEchoEnabled(), "isEchoEnabled() follows setEcho()");
    check(pair.isCTtyEnabled(), "a new pair makes the child's controlling terminal");
    pair.setCTtyEnabled(false);
    check(!pair.isCTtyEnabled(), "isCTtyEnabled() follows setCTtyEnabled()");
    struct termios modes;
    check(pair.tcGetAttr(&modes), "tcGetAttr()");
    // Echo is off at this point, so isEchoEnabled() can only turn true again if tcSetAttr() really
    // applies these modes.
    modes.c_lflag |= ECHO;
    // The const copy makes the call below go through a pointer to const.
    const struct termios saved = modes;
    check(pair.tcSetAttr(&saved) && pair.isEchoEnabled(), "tcSetAttr(const termios *)");

    // IUTF8 from the locale's codeset for a fresh pair, and left alone on an
    // adopted master.
    const QByteArray locale(setlocale(LC_CTYPE, nullptr));
    // Stays false when the C.UTF-8 locale cannot be set, so a system without it fails the check
    // instead of skipping it.
    bool utf8Follows = false;
    if (setlocale(LC_CTYPE, "C.UTF-8")) {
        VoPty utf8;
        const bool on = utf8.open() && utf8.isUtf8Mode();
        // Never started: its pair has to carry the mode already when pty() is first asked.
        VoPtyProcess shell;
        const bool processOn = shell.pty()->isUtf8Mode();
        setlocale(LC_CTYPE, "C");
        VoPty plain;
        const bool off = plain.open() && !plain.isUtf8Mode();
        VoPty adoptedOn;
        // Adopted while the locale is C, where a new pair would have the mode off. Finding it on
        // shows that open(fd) did not touch it. The next case is the reverse, and both need the
        // pairs they adopt from to be still open.
        const bool keptOn = adoptedOn.open(utf8.masterFd()) && adoptedOn.isUtf8Mode();
        setlocale(LC_CTYPE, "C.UTF-8");
        VoPty adoptedOff;
        const bool keptOff = adoptedOff.open(plain.masterFd()) && !adoptedOff.isUtf8Mode();
        utf8Follows = on && processOn && off && keptOn && keptOff;
    }
    // Restores the caller's codeset for the checks that follow. The name was copied beforehand
    // because a later setlocale() may overwrite the string an earlier one returned.
    setlocale(LC_CTYPE, locale.constData());
    check(utf8Follows, "IUTF8 on for a new pair (a VoPtyProcess's too) in C.UTF-8, off in C, an adopted master as it was");

    VoUser user(VoUser::UseRealUserID);
    VoUser copy = user;
    check(copy.userId() == getuid() && copy.loginName() == user.loginName(), "VoUser copies");
}

// The standard end of input, after readEof(), on both paths.
void readChannelFinished(bool inWait)
{
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    VoPtyDevice *pty = process.pty();
    // One letter per signal in order of arrival: r for data, e for readEof(), f for
    // readChannelFinished(). The only accepted result is "ref".
    QByteArray log;
    QObject::connect(pty, &QIODevice::readyRead, pty, [&] {
        pty->readAll();
        // The text may arrive in several pieces, so a run of readyRead() counts as one r. Data
        // after the end would still show, as in "rer".
        if (!log.endsWith('r'))
            log += 'r';
    });
    QObject::connect(pty, &VoPtyDevice::readEof, pty, [&] { log += 'e'; });
    QObject::connect(pty, &QIODevice::readChannelFinished, pty, [&] { log += 'f'; });
    process.start(QStringLiteral("/bin/echo"), {QStringLiteral("the end")});
    process.waitForStarted(20000);
    // The master sees no end of input while any slave descriptor is open, this process's own
    // included. It is closed only after the start, since the child gets its output channel from
    // it.
    pty->closeSlave();
    const QDeadlineTimer deadline(20000);
    while (!log.contains('f') && !deadline.hasExpired()) {
        // The deadline can pass between the loop's test and this call, leaving 0 ms; the lower
        // bound turns that into a last wait of 1 ms.
        if (inWait)
            pty->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        else
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    // The log is compared only after this wait, so a second f delivered during it would still
    // spoil the result.
    process.waitForFinished(20000);
    check(log == "ref", inWait ? "readChannelFinished() once after readEof(), in a wait"
                               : "readChannelFinished() once after readEof(), from the event loop");
}

} // namespace

int main(int argc, char **argv)
{
    // On Unix this constructor also adopts the locale from the environment, which --error-text
    // needs for its translation.
    QCoreApplication app(argc, argv);

    if (argc > 1 && strcmp(argv[1], "--error-text") == 0) {
        // Done before the failing open, so the catalogue can be found whenever the message is
        // looked up. The domain's name differs by Qt major version.
        if (argc > 2)
            bindtextdomain(QT_VERSION_MAJOR == 6 ? "vopty6" : "vopty5", argv[2]);
        VoPtyDevice device;
        // -1 is never a valid descriptor, so this open fails on any system and leaves an error
        // text to print.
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
    // The terminal's output processing turns echo's "\n" into "\r\n", which marks the complete
    // line however many reads it takes.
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
        // Sleeps longer than the waits below can last together (5 s to settle, 20 s to finish), so
        // its natural end cannot pass for a working hangUp().
        shell.setProgram(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
        shell.start();
        check(shell.waitForStarted(20000), "a child starts on the terminal");
        // started() can come while the kernel still lays out the new
        // program's arguments (the exec has dropped the parent's memory, not
        // yet written the command line): the snapshot settles at once.
        VoPtyProcess::ForegroundProcess fg = shell.foregroundProcess();
        for (QDeadlineTimer settle(5000); fg.arguments().isEmpty() && !settle.hasExpired(); fg = shell.foregroundProcess())
            QThread::msleep(1);
        // arguments() counts the program's own name, hence 2 for "sleep 30". The last comparison
        // holds because the child leads its own process group, whose id is its pid.
        check(fg.isValid() && fg.isChild() && fg.name() == QLatin1String("sleep") && fg.pid() == shell.processId()
                  && fg.arguments().size() == 2 && !fg.workingDirectory().isEmpty()
                  && shell.pty()->foregroundProcessGroup() == int(shell.processId()),
              "the foreground process is the child");
        shell.hangUp();
        check(shell.waitForFinished(20000) && shell.foregroundProcessName().isEmpty(),
              "hangUp() ends the child, and the foreground is empty afterwards");
    }

    qtTypedCalls();
    readChannelFinished(false);
    readChannelFinished(true);

    callsEveryOverload<VoProcess>("VoProcess");
    callsEveryOverload<VoPtyProcess>("VoPtyProcess");

    return s_ok ? 0 : 1;
}
