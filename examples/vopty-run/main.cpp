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
//
// Standard input and output are open files shared with the caller's shell
// and whatever else runs on its terminal, so their status flags are never
// changed: input is read only as far as poll and FIONREAD say it is there,
// and output goes through a descriptor of the tool's own (a new open of the
// same pipe or terminal) that may be non-blocking.

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char toolName[] = VOPTY_RUN_NAME;

void printUsage()
{
    printf("\nUsage:\n %s [options] [--] COMMAND [ARG...]\n", toolName);
    fputs("\nRun COMMAND on a new pseudo-terminal and relay it to this one.\n"
          "\nOptions:\n"
          " -l, --log <file>  also write everything the command's terminal sent to <file>\n"
          " -h, --help        display this help\n"
          " -V, --version     display version\n"
          "\nThe end of standard input reaches COMMAND as the terminal's end-of-file\n"
          "character. SIGINT, SIGTERM, SIGHUP and SIGQUIT are passed on to COMMAND,\n"
          "which is killed when it has not ended 2 seconds later.\n"
          "\nExit status: that of COMMAND; 128+N when COMMAND was killed by signal N or\n"
          "the tool got signal N; 127 when COMMAND cannot be run; 2 on a usage error.\n",
          stdout);
    printf("\nFor more details see %s(1).\n", toolName);
}

// A usage error, the way util-linux tools report one.
int usageError(const char *format, const char *what)
{
    fprintf(stderr, "%s: ", toolName);
    fprintf(stderr, format, what);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", toolName);
    return 2;
}

// How long the tool waits, once the command has ended, for the rest of its
// output. Only a grandchild that keeps the terminal open makes it expire.
constexpr int DrainGraceMsecs = 2000;
// How long a command that was sent a signal gets to end before it is killed.
constexpr int StopGraceMsecs = 2000;
// Bytes queued for the terminal beyond which standard input is not read.
constexpr qint64 InputHighWater = 256 * 1024;
// How often the end of input is tried again while the command's terminal is
// not ready for it.
constexpr int EndOfInputRetryMsecs = 20;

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

// Standard output without blocking and without changing its open file's
// flags, which the caller shares.
class Output
{
public:
    ~Output()
    {
        if (kind == Own)
            ::close(fd);
    }
    void open();
    // As write(2); -1 with EAGAIN when the reader is not ready.
    ssize_t write(const char *data, size_t size);
    int pollFd() const { return fd; }

private:
    enum Kind { Own, Socket, Polled, Plain };
    Kind kind = Polled;
    int fd = 1;
};

void Output::open()
{
    struct stat status;
    if (::fstat(1, &status) != 0)
        return;
    if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(1))) {
        // A pipe or terminal opened anew is an open file of our own, whose
        // flags are ours to set.
        const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            kind = Own;
            fd = own;
        }
    } else if (S_ISSOCK(status.st_mode)) {
        kind = Socket;
    } else if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) || S_ISCHR(status.st_mode)) {
        // Files and devices like /dev/null take what they are given.
        kind = Plain;
    }
}

ssize_t Output::write(const char *data, size_t size)
{
    switch (kind) {
    case Own:
    case Plain:
        return ::write(fd, data, size);
    case Socket:
        return ::send(1, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Polled:
        break;
    }
    // A pipe or terminal that could not be opened anew: writable means room
    // for PIPE_BUF bytes, which a blocking write then takes at once.
    struct pollfd ready = {1, POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(1, data, qMin<size_t>(size, PIPE_BUF));
}

class Relay
{
public:
    Relay(const QString &program, const QStringList &arguments, int logFd, bool inputClosed);
    ~Relay();

    int run();

private:
    void restoreCaller();
    void finish(int code);
    void readInput();
    void inputEnded();
    void tryEndOfInput();
    bool commandHasUnreadInput() const;
    void stopEndOfInput();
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
    const bool inputClosed;
    Output output;

    QSocketNotifier *inputNotifier = nullptr;
    QSocketNotifier *outputNotifier = nullptr;
    QSocketNotifier *signalNotifier = nullptr;
    QTimer drainTimer;
    QTimer stopTimer;
    QTimer endOfInputTimer;

    bool inputIsTerminal = false;
    bool callerModeSaved = false;
    struct termios callerMode;

    bool sentAny = false;
    char lastSent = '\n';
    // A copy of the terminal's slave, to see whether the command has read
    // what it was sent; held only while the end of input waits.
    int slaveCopy = -1;
    int endOfInputSent = 0;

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

Relay::Relay(const QString &program, const QStringList &arguments, int logFd, bool inputClosed)
    : pty(process.pty())
    , program(program)
    , logFd(logFd)
    , inputClosed(inputClosed)
{
    process.setPtyChannels(VoPtyProcess::AllChannels);
    // The command's channels all go to the terminal; pipes of its own would
    // only cost descriptors and reads of nothing.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(program, arguments);

    drainTimer.setSingleShot(true);
    stopTimer.setSingleShot(true);
    endOfInputTimer.setInterval(EndOfInputRetryMsecs);
}

Relay::~Relay()
{
    restoreCaller();
    stopEndOfInput();
    if (logFd >= 0)
        ::close(logFd);
}

void Relay::restoreCaller()
{
    // The caller's terminal is shared with the shell that started us:
    // leaving it raw would break it.
    if (callerModeSaved) {
        ::tcsetattr(0, TCSANOW, &callerMode);
        callerModeSaved = false;
    }
}

int Relay::run()
{
    if (!pty->isOpen()) {
        fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", toolName,
                qPrintable(pty->errorString()));
        return 1;
    }

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "%s: cannot create a pipe: %s\n", toolName, strerror(errno));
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

    output.open();

    QObject::connect(&process, &QProcess::errorOccurred, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // Qt names the failed call ("execvp: No such file or directory");
        // the reason alone reads better after the command's name.
        QString reason = process.errorString();
        const int colon = reason.indexOf(QLatin1String(": "));
        if (colon > 0 && reason.startsWith(QLatin1String("exec")))
            reason = reason.mid(colon + 2);
        fprintf(stderr, "%s: cannot run %s: %s\n", toolName, qPrintable(program), qPrintable(reason));
        finish(127);
    });
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [this](int code, QProcess::ExitStatus status) {
        commandDone = true;
        exitCode = status == QProcess::CrashExit ? 128 + code : code;
        stopTimer.stop();
        if (inputNotifier)
            inputNotifier->setEnabled(false);
        // Our copy of the slave would keep the end of the terminal away.
        stopEndOfInput();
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
    QObject::connect(&endOfInputTimer, &QTimer::timeout, [this] { tryEndOfInput(); });

    process.start();
    // From here on only the command holds the slave, so its end (and that
    // of everything it started on the terminal) gives end of input.
    pty->closeSlave();

    if (inputClosed) {
        inputEnded();
    } else {
        inputNotifier = new QSocketNotifier(0, QSocketNotifier::Read, &process);
        QObject::connect(inputNotifier, &QSocketNotifier::activated, [this] { readInput(); });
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
    // Standard input stays blocking (its open file is the caller's): read
    // no more than is there. Where FIONREAD knows nothing (/dev/null and
    // other devices) a read does not block either.
    int available = 0;
    size_t size = sizeof(buffer);
    if (::ioctl(0, FIONREAD, &available) == 0 && available > 0 && size_t(available) < size)
        size = size_t(available);
    ssize_t n;
    do
        n = ::read(0, buffer, size);
    while (n < 0 && errno == EINTR);

    if (n > 0) {
        pty->write(buffer, n);
        sentAny = true;
        lastSent = buffer[n - 1];
        if (pty->bytesToWrite() >= InputHighWater)
            inputNotifier->setEnabled(false);
        return;
    }

    // End of the caller's input (or an error, or a terminal that hung up,
    // which end it as well).
    inputNotifier->setEnabled(false);
    inputNotifier->deleteLater();
    inputNotifier = nullptr;
    inputEnded();
}

void Relay::inputEnded()
{
    if (commandDone)
        return;
    // The command learns of the end the way a user would type it, once its
    // terminal is ready to take it: see tryEndOfInput().
    slaveCopy = ::open(pty->ttyName(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    endOfInputTimer.start();
    tryEndOfInput();
}

bool Relay::commandHasUnreadInput() const
{
    // FIONREAD counts the bytes a read would return, poll also sees a
    // pending end-of-file in canonical mode, which is no byte.
    int queued = 0;
    if (::ioctl(slaveCopy, FIONREAD, &queued) == 0 && queued > 0)
        return true;
    struct pollfd readable = {slaveCopy, POLLIN, 0};
    return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN);
}

void Relay::tryEndOfInput()
{
    // The end-of-file character is an end of input only for a reader that
    // meets it: in canonical mode the line discipline makes it one, in raw
    // mode a line editor does (at the start of a line). Sent while earlier
    // input is still unread, it may arrive after the reader left canonical
    // mode, as a plain NUL byte; so it waits until all that was sent has
    // been read, and is sent again (once) when the terminal left canonical
    // mode before it was read.
    if (commandDone) {
        stopEndOfInput();
        return;
    }
    if (pty->bytesToWrite() > 0)
        return;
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
    if (slaveCopy >= 0 && commandHasUnreadInput())
        return;
    if (endOfInputSent > 0 && canonical) {
        // Read in canonical mode: the reader had its end of input.
        stopEndOfInput();
        return;
    }

    // After a partial line the first end-of-file hands that line over and
    // the second one is the end.
    const bool atLineStart = !sentAny || lastSent == '\n' || (lastSent == '\r' && crIsNewline);
    const char twice[2] = {eof, eof};
    pty->write(twice, canonical && !atLineStart && endOfInputSent == 0 ? 2 : 1);
    ++endOfInputSent;
    // Without a copy of the slave nothing more can be seen; in raw mode the
    // byte is there for the reader whatever the modes do next.
    if (slaveCopy < 0 || !canonical || endOfInputSent >= 2)
        stopEndOfInput();
}

void Relay::stopEndOfInput()
{
    endOfInputTimer.stop();
    if (slaveCopy >= 0) {
        ::close(slaveCopy);
        slaveCopy = -1;
    }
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
        fprintf(stderr, "%s: cannot write the log: %s\n", toolName, strerror(errno));
        ::close(logFd);
        logFd = -1;
    }
    if (outputGone)
        return;

    while (size > 0) {
        const ssize_t n = output.write(data, size_t(size));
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
        outputNotifier = new QSocketNotifier(output.pollFd(), QSocketNotifier::Write, &process);
        QObject::connect(outputNotifier, &QSocketNotifier::activated, [this] { flushOutput(); });
    }
    outputNotifier->setEnabled(true);
}

void Relay::flushOutput()
{
    while (pendingOffset < pending.size()) {
        const ssize_t n = output.write(pending.constData() + pendingOffset,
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
    // Before anything else opens a descriptor: a closed 0, 1 or 2 would be
    // taken by the next one opened (the event loop's own, say), and read or
    // written as if it were the caller's. A closed input is an empty one.
    bool inputClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (::open("/dev/null", O_RDWR) != fd)
            return 1;
        if (fd == 0)
            inputClosed = true;
    }

    static const struct option options[] = {
        {"log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    QByteArray logPath;
    // '+': the first word that is no option is the command, and everything
    // after it is the command's. ':' first: a missing argument is told
    // apart from an unknown option. The messages are glibc's own words.
    opterr = 0;
    for (;;) {
        // The word being parsed; a long option always starts one.
        const int current = optind;
        const int option = getopt_long(argc, argv, "+:l:hV", options, nullptr);
        if (option == -1)
            break;
        const bool isLong = current < argc && strncmp(argv[current], "--", 2) == 0;
        const char shortName[2] = {char(optopt), 0};
        switch (option) {
        case 'l':
            if (!*optarg)
                return usageError("option '--%s' needs a file name", "log");
            logPath = optarg;
            break;
        case 'h':
            printUsage();
            return 0;
        case 'V':
            printf("%s (libvopty) %s\n", toolName, PROJECT_VERSION);
            return 0;
        case ':':
            if (isLong)
                return usageError("option '%s' requires an argument", argv[current]);
            return usageError("option requires an argument -- '%s'", shortName);
        default:
            if (!isLong)
                return usageError("invalid option -- '%s'", shortName);
            // A known option given an argument it does not take ("--help=x")
            // comes back with its own letter.
            for (const struct option *known = options; known->name && optopt; ++known) {
                if (known->val == optopt)
                    return usageError("option '--%s' doesn't allow an argument", known->name);
            }
            return usageError("unrecognized option '%s'", QByteArray(argv[current]).split('=').first().constData());
        }
    }
    if (optind >= argc)
        return usageError("%s", "no command given");

    const QString program = QString::fromLocal8Bit(argv[optind]);
    QStringList arguments;
    for (int i = optind + 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // A reader of our output that goes away must show as EPIPE, not end the
    // tool with the caller's terminal still raw.
    ::signal(SIGPIPE, SIG_IGN);

    int logFd = -1;
    if (!logPath.isEmpty()) {
        logFd = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (logFd < 0) {
            fprintf(stderr, "%s: cannot open %s: %s\n", toolName, logPath.constData(), strerror(errno));
            return 1;
        }
    }

    // The command's own arguments are none of Qt's business.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    Relay relay(program, arguments, logFd, inputClosed);
    return relay.run();
}
