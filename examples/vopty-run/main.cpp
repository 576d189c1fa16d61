// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-run: runs a command on a fresh pseudo-terminal and relays it to the
// caller: standard input to the terminal, the terminal to standard output.
// It uses nothing but the library's public interface.
//
// A caller's terminal is put in raw mode for the run, so that every key goes
// to the command's terminal, and is given back as it was on every way out:
// the command's end, a failed start, and a signal to the tool (which is
// handled in the event loop, through a pipe, never in the handler). The tool
// ends once the command has ended and its output is delivered: the end of
// the terminal's input says so, or 2 seconds of waiting for it, since a
// grandchild may keep the terminal open for ever.

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char usageText[] =
    "usage: vopty-run [--log FILE] [--] COMMAND [ARG...]\n"
    "Runs COMMAND on a new pseudo-terminal and relays it to this terminal.\n"
    "  --log FILE  also write everything the command's terminal sent to FILE\n"
    "  -h, --help  show this text\n"
    "With input from a pipe or a file, its end reaches COMMAND as the terminal's\n"
    "end-of-file character. SIGINT, SIGTERM, SIGHUP and SIGQUIT are passed on to\n"
    "COMMAND, which is killed when it has not ended 2 seconds later.\n"
    "Exit status: that of COMMAND; 128+N when COMMAND was killed by signal N or\n"
    "the tool got signal N; 127 when COMMAND cannot be run; 2 on a usage error.\n";

// How long the tool waits, once the command has ended, for the rest of its
// output. Only a grandchild that keeps the terminal open makes it expire.
constexpr int DrainGraceMsecs = 2000;
// How long a command that was sent a signal gets to end before it is killed.
constexpr int StopGraceMsecs = 2000;
// Bytes queued for the terminal beyond which standard input is not read.
constexpr qint64 InputHighWater = 256 * 1024;

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int signo)
{
    // Only async-signal-safe work here; the event loop does the rest.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe means signals are already waiting to be handled.
    if (::write(signalPipe[1], &byte, 1) < 0) {
    }
    errno = savedErrno;
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

class Relay
{
public:
    Relay(const QString &program, const QStringList &arguments, int logFd);
    ~Relay();

    int run();

private:
    void restoreCaller();
    void finish(int code);
    void readInput();
    void sendEndOfInput();
    void readTerminal();
    void deliver(const char *data, qint64 size);
    void flushOutput();
    void outputBroken();
    void handleSignals();
    void stopCommand(int signo, int exitCode);
    void copyWindowSize();
    void checkDone();

    VoPtyProcess process;
    VoPtyDevice *const pty;
    const QString program;
    int logFd;

    QSocketNotifier *inputNotifier = nullptr;
    QSocketNotifier *outputNotifier = nullptr;
    QSocketNotifier *signalNotifier = nullptr;
    QTimer drainTimer;
    QTimer stopTimer;

    bool inputIsTerminal = false;
    bool callerModeSaved = false;
    struct termios callerMode;
    int inputFlags = -1;
    int outputFlags = -1;

    bool sentAny = false;
    char lastSent = '\n';

    QByteArray pending;
    int pendingOffset = 0;
    bool outputGone = false;

    bool commandDone = false;
    bool terminalDone = false;
    bool finishing = false;
    int exitCode = 0;
    int overrideExitCode = -1;

    char buffer[64 * 1024];
};

Relay::Relay(const QString &program, const QStringList &arguments, int logFd)
    : pty(process.pty())
    , program(program)
    , logFd(logFd)
{
    process.setPtyChannels(VoPtyProcess::AllChannels);
    // The command's channels all go to the terminal; pipes of its own would
    // only cost descriptors and reads of nothing.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(program, arguments);

    drainTimer.setSingleShot(true);
    stopTimer.setSingleShot(true);
}

Relay::~Relay()
{
    restoreCaller();
    if (logFd >= 0)
        ::close(logFd);
}

void Relay::restoreCaller()
{
    // The caller's terminal and descriptors are shared with the shell that
    // started us: leaving them raw or non-blocking would break it.
    if (callerModeSaved) {
        ::tcsetattr(0, TCSANOW, &callerMode);
        callerModeSaved = false;
    }
    if (inputFlags != -1) {
        ::fcntl(0, F_SETFL, inputFlags);
        inputFlags = -1;
    }
    if (outputFlags != -1) {
        ::fcntl(1, F_SETFL, outputFlags);
        outputFlags = -1;
    }
}

int Relay::run()
{
    if (!pty->isOpen()) {
        fprintf(stderr, "vopty-run: cannot open a pseudo-terminal: %s\n",
                qPrintable(pty->errorString()));
        return 1;
    }

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "vopty-run: cannot create a pipe: %s\n", strerror(errno));
        return 1;
    }
    signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &process);
    QObject::connect(signalNotifier, &QSocketNotifier::activated, [this] { handleSignals(); });
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH})
        ::sigaction(signo, &action, nullptr);

    inputIsTerminal = ::isatty(0);
    if (inputIsTerminal && ::tcgetattr(0, &callerMode) == 0) {
        // The command sees the caller's modes and size, as if it ran there.
        struct termios mode = callerMode;
        pty->tcSetAttr(&mode);
        copyWindowSize();
        cfmakeraw(&mode);
        if (::tcsetattr(0, TCSANOW, &mode) == 0)
            callerModeSaved = true;
    }

    // Non-blocking, so that a full pipe or a slow reader never stalls the
    // loop; the old flags come back in restoreCaller(). Both are read first:
    // on a terminal, 0 and 1 are usually one open file, and reading the
    // second after setting the first would "restore" O_NONBLOCK.
    const int flags0 = ::fcntl(0, F_GETFL);
    const int flags1 = ::fcntl(1, F_GETFL);
    const bool haveInput = flags0 != -1;
    if (haveInput && ::fcntl(0, F_SETFL, flags0 | O_NONBLOCK) == 0)
        inputFlags = flags0;
    if (flags1 != -1 && ::fcntl(1, F_SETFL, flags1 | O_NONBLOCK) == 0)
        outputFlags = flags1;
    if (flags1 == -1)
        outputGone = true;

    QObject::connect(&process, &QProcess::errorOccurred, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // Qt names the failed call ("execvp: No such file or directory");
        // the reason alone reads better after the command's name.
        QString reason = process.errorString();
        const int colon = reason.indexOf(QLatin1String(": "));
        if (colon > 0 && reason.startsWith(QLatin1String("exec")))
            reason = reason.mid(colon + 2);
        fprintf(stderr, "vopty-run: cannot run %s: %s\n", qPrintable(program), qPrintable(reason));
        finish(127);
    });
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [this](int code, QProcess::ExitStatus status) {
        commandDone = true;
        exitCode = status == QProcess::CrashExit ? 128 + code : code;
        stopTimer.stop();
        if (inputNotifier)
            inputNotifier->setEnabled(false);
        checkDone();
    });
    QObject::connect(pty, &QIODevice::readyRead, [this] { readTerminal(); });
    QObject::connect(pty, &VoPtyDevice::readEof, [this] {
        terminalDone = true;
        checkDone();
    });
    QObject::connect(pty, &QIODevice::bytesWritten, [this] {
        if (inputNotifier && !commandDone && pty->bytesToWrite() < InputHighWater)
            inputNotifier->setEnabled(true);
    });
    QObject::connect(&drainTimer, &QTimer::timeout, [this] {
        // Output we already hold is delivered first, however slow the reader.
        if (pendingOffset < pending.size()) {
            drainTimer.start(DrainGraceMsecs);
            return;
        }
        // Someone else still holds the terminal; its later output is not
        // the command's.
        terminalDone = true;
        pty->setSuspended(true);
        readTerminal();
        checkDone();
    });
    QObject::connect(&stopTimer, &QTimer::timeout, [this] { process.kill(); });

    process.start();
    // From here on only the command holds the slave, so its end (and that
    // of everything it started on the terminal) gives end of input.
    pty->closeSlave();

    if (haveInput) {
        inputNotifier = new QSocketNotifier(0, QSocketNotifier::Read, &process);
        QObject::connect(inputNotifier, &QSocketNotifier::activated, [this] { readInput(); });
    } else if (!inputIsTerminal) {
        sendEndOfInput();
    }

    const int code = QCoreApplication::exec();
    restoreCaller();
    return code;
}

void Relay::finish(int code)
{
    if (finishing)
        return;
    finishing = true;
    // Queued: this may run inside start(), before the loop is entered, where
    // a direct exit() would be forgotten.
    QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void Relay::checkDone()
{
    if (finishing || !commandDone)
        return;
    if (!terminalDone) {
        if (!drainTimer.isActive())
            drainTimer.start(DrainGraceMsecs);
        return;
    }
    if (pendingOffset < pending.size() && !outputGone)
        return;
    drainTimer.stop();
    finish(overrideExitCode >= 0 ? overrideExitCode : exitCode);
}

void Relay::readInput()
{
    ssize_t n;
    do
        n = ::read(0, buffer, sizeof(buffer));
    while (n < 0 && errno == EINTR);

    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n > 0) {
        pty->write(buffer, n);
        sentAny = true;
        lastSent = buffer[n - 1];
        if (pty->bytesToWrite() >= InputHighWater)
            inputNotifier->setEnabled(false);
        return;
    }

    // End of the caller's input (or an error, which ends it as well).
    inputNotifier->setEnabled(false);
    inputNotifier->deleteLater();
    inputNotifier = nullptr;
    // A terminal that hangs up takes the session with it; a pipe or a file
    // that ends is told to the command the way a user would type it.
    if (!inputIsTerminal)
        sendEndOfInput();
}

void Relay::sendEndOfInput()
{
    struct termios mode;
    char eof = 0x04;
    bool canonical = true;
    bool crIsNewline = true;
    if (pty->tcGetAttr(&mode)) {
        if (mode.c_cc[VEOF] != _POSIX_VDISABLE)
            eof = char(mode.c_cc[VEOF]);
        canonical = mode.c_lflag & ICANON;
        crIsNewline = mode.c_iflag & ICRNL;
    }
    // The end-of-file character ends input only at the start of a line;
    // after a partial line the first one hands that line over and the
    // second one is the end.
    const bool atLineStart = !sentAny || lastSent == '\n' || (lastSent == '\r' && crIsNewline);
    const char twice[2] = {eof, eof};
    pty->write(twice, canonical && !atLineStart ? 2 : 1);
}

void Relay::readTerminal()
{
    // Bytes stay in the device while standard output is backed up; it reads
    // no more from the terminal until they are gone.
    while (pendingOffset >= pending.size() || outputGone) {
        const qint64 n = pty->read(buffer, sizeof(buffer));
        if (n <= 0)
            break;
        deliver(buffer, n);
    }
}

void Relay::deliver(const char *data, qint64 size)
{
    if (logFd >= 0 && !writeAll(logFd, data, size)) {
        fprintf(stderr, "vopty-run: cannot write the log: %s\n", strerror(errno));
        ::close(logFd);
        logFd = -1;
    }
    if (outputGone)
        return;

    while (size > 0) {
        const ssize_t n = ::write(1, data, size_t(size));
        if (n > 0) {
            data += n;
            size -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            outputBroken();
            return;
        }
        break;
    }
    if (size == 0)
        return;

    if (pendingOffset >= pending.size()) {
        pending.clear();
        pendingOffset = 0;
    }
    pending.append(data, int(size));
    pty->setSuspended(true);
    if (!outputNotifier) {
        outputNotifier = new QSocketNotifier(1, QSocketNotifier::Write, &process);
        QObject::connect(outputNotifier, &QSocketNotifier::activated, [this] { flushOutput(); });
    }
    outputNotifier->setEnabled(true);
}

void Relay::flushOutput()
{
    while (pendingOffset < pending.size()) {
        const ssize_t n = ::write(1, pending.constData() + pendingOffset,
                                  size_t(pending.size() - pendingOffset));
        if (n > 0) {
            pendingOffset += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            outputBroken();
        return;
    }
    outputNotifier->setEnabled(false);
    pending.clear();
    pendingOffset = 0;

    // What the device took in while we were waiting goes out first.
    readTerminal();
    if (pendingOffset < pending.size())
        return;
    if (!terminalDone)
        pty->setSuspended(false);
    checkDone();
}

void Relay::outputBroken()
{
    // Nobody reads us any more: like a program in a pipeline whose reader
    // went away, stop, and let the terminal's copy of the output go.
    outputGone = true;
    pending.clear();
    pendingOffset = 0;
    if (outputNotifier)
        outputNotifier->setEnabled(false);
    if (!terminalDone)
        pty->setSuspended(false);
    stopCommand(SIGHUP, 128 + SIGPIPE);
}

void Relay::handleSignals()
{
    unsigned char received[64];
    ssize_t n;
    while ((n = ::read(signalPipe[0], received, sizeof(received))) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (received[i] == SIGWINCH)
                copyWindowSize();
            else
                stopCommand(received[i], 128 + received[i]);
        }
    }
}

void Relay::stopCommand(int signo, int code)
{
    if (overrideExitCode < 0)
        overrideExitCode = code;
    if (commandDone) {
        checkDone();
        return;
    }
    // The command decides how to end; one that ignores the signal is killed
    // after a grace period, so the tool itself always ends.
    if (process.processId() > 0)
        ::kill(pid_t(process.processId()), signo);
    if (!stopTimer.isActive())
        stopTimer.start(StopGraceMsecs);
}

void Relay::copyWindowSize()
{
    struct winsize size;
    if (inputIsTerminal && ::ioctl(0, TIOCGWINSZ, &size) == 0)
        pty->setWinSize(size.ws_row, size.ws_col, size.ws_ypixel, size.ws_xpixel);
}

} // namespace

int main(int argc, char **argv)
{
    QString logPath;
    int first = 1;
    for (; first < argc; ++first) {
        const char *arg = argv[first];
        if (strcmp(arg, "--") == 0) {
            ++first;
            break;
        }
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(usageText, stdout);
            return 0;
        }
        if (strcmp(arg, "--log") == 0) {
            if (first + 1 >= argc) {
                fputs("vopty-run: --log needs a file name\n", stderr);
                fputs(usageText, stderr);
                return 2;
            }
            logPath = QString::fromLocal8Bit(argv[++first]);
            continue;
        }
        if (strncmp(arg, "--log=", 6) == 0) {
            logPath = QString::fromLocal8Bit(arg + 6);
            if (logPath.isEmpty()) {
                fputs("vopty-run: --log needs a file name\n", stderr);
                fputs(usageText, stderr);
                return 2;
            }
            continue;
        }
        if (arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "vopty-run: unknown option %s\n", arg);
            fputs(usageText, stderr);
            return 2;
        }
        break;
    }
    if (first >= argc) {
        fputs("vopty-run: no command given\n", stderr);
        fputs(usageText, stderr);
        return 2;
    }

    const QString program = QString::fromLocal8Bit(argv[first]);
    QStringList arguments;
    for (int i = first + 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // A reader of our output that goes away must show as EPIPE, not end the
    // tool with the caller's terminal still raw.
    ::signal(SIGPIPE, SIG_IGN);

    int logFd = -1;
    if (!logPath.isEmpty()) {
        logFd = ::open(logPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (logFd < 0) {
            fprintf(stderr, "vopty-run: cannot open %s: %s\n", qPrintable(logPath), strerror(errno));
            return 1;
        }
    }

    // The command's own arguments are none of Qt's business.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    Relay relay(program, arguments, logFd);
    return relay.run();
}
