// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A caller's terminal is put in raw mode for the run, so that every key goes
// to the command's terminal, and is given back as it was on every way out:
// the command's end, a failed start, a signal to the tool, and a stop of the
// tool (SIGTSTP), after which it is made raw again once the tool is back in
// the foreground. The tool ends once the command has ended and its output is
// delivered: the end of the terminal's input says so, or 2 seconds of
// waiting for it, since a grandchild may keep the terminal open for ever.
//
// Standard input and output are open files shared with the caller's shell
// and whatever else runs on its terminal, so their status flags are never
// changed: input is read only as far as poll and FIONREAD say it is there,
// and output goes through a descriptor of the tool's own (a new open of the
// same pipe or terminal) that may be non-blocking.

#include "relay.h"
#include "messages.h"
#include "recorder.h"

#include <voptydevice.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
// What programs that find no size assume (ptyprocess, node-pty, xterm).
constexpr int DefaultCols = 80;
constexpr int DefaultRows = 24;

int environmentNumber(const char *name)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).toInt(&ok);
    return ok && value > 0 && value <= USHRT_MAX ? value : 0;
}

} // namespace

Output::~Output()
{
    if (kind == Own)
        ::close(fd);
}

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

Relay::Relay(const RelaySettings &settings, Recorder *recorder)
    : settings(settings)
    , recorder(recorder)
    , pty(process.pty())
{
    process.setPtyChannels(VoPtyProcess::AllChannels);
    // The command's channels all go to the terminal; pipes of its own would
    // only cost descriptors and reads of nothing.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(settings.program, settings.arguments);

    drainTimer.setSingleShot(true);
    stopTimer.setSingleShot(true);
    endOfInputTimer.setInterval(EndOfInputRetryMsecs);

    inputIsTerminal = ::isatty(0);
    // Where the size comes from, first found first: a size the user gave, a
    // terminal the caller has (followed from then on), what the environment
    // says, what everyone assumes.
    struct winsize size;
    if (settings.cols > 0 && settings.rows > 0) {
        sizeSource = FixedSize;
        cols = settings.cols;
        rows = settings.rows;
    } else if (inputIsTerminal && ::ioctl(0, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        sizeSource = CallerInput;
        sizeFd = 0;
    } else if (::isatty(1) && ::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        sizeSource = CallerOutput;
        sizeFd = 1;
    } else {
        const int envCols = environmentNumber("COLUMNS");
        const int envRows = environmentNumber("LINES");
        sizeSource = envCols || envRows ? EnvironmentSize : DefaultSize;
        cols = envCols ? envCols : DefaultCols;
        rows = envRows ? envRows : DefaultRows;
    }
    if (sizeFd >= 0) {
        cols = size.ws_col;
        rows = size.ws_row;
    }
}

Relay::~Relay()
{
    restoreCaller();
    stopEndOfInput();
}

void Relay::initialSize(int *cols, int *rows) const
{
    *cols = this->cols;
    *rows = this->rows;
}

bool Relay::inForeground() const
{
    return ::tcgetpgrp(0) == ::getpgrp();
}

void Relay::enterRawMode()
{
    struct termios mode = callerMode;
    cfmakeraw(&mode);
    if (::tcsetattr(0, TCSANOW, &mode) == 0)
        callerRaw = true;
}

void Relay::restoreCaller()
{
    // The caller's terminal is shared with the shell that started us:
    // leaving it raw would break it. From the background (a tool stopped
    // with SIGSTOP, then continued there) the change would stop the tool
    // with SIGTTOU; the modes it gives back are the ones the shell wants.
    if (!callerRaw)
        return;
    struct sigaction ignore;
    struct sigaction previous;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTTOU, &ignore, &previous);
    ::tcsetattr(0, TCSANOW, &callerMode);
    ::sigaction(SIGTTOU, &previous, nullptr);
    callerRaw = false;
}

void Relay::aboutToStop()
{
    // As less, vim and ssh do: the caller gets its modes back while the
    // tool is stopped.
    restoreCaller();
}

void Relay::continued()
{
    // A stop the tool could not see (SIGSTOP) left the terminal raw, and
    // whoever had it meanwhile may have changed it: raw mode is set anew.
    // In the background that would stop the tool with SIGTTOU; it waits
    // for the SIGCONT that brings it back.
    if (callerModeSaved && !finishing && inForeground())
        enterRawMode();
    if (inputWaitsForForeground && inputNotifier && inForeground()) {
        inputWaitsForForeground = false;
        inputNotifier->setEnabled(true);
    }
    copyWindowSize(true);
}

void Relay::windowChanged()
{
    copyWindowSize(true);
}

int Relay::run(int signalFd, const std::function<void(int)> &onSignal)
{
    if (!pty->isOpen()) {
        warn(_("cannot open a pseudo-terminal: %s"), qPrintable(pty->errorString()));
        return 1;
    }

    signalNotifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, this);
    connect(signalNotifier, &QSocketNotifier::activated, this, [signalFd, onSignal] {
        unsigned char received[64];
        ssize_t n;
        while ((n = ::read(signalFd, received, sizeof(received))) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                onSignal(received[i]);
        }
    });

    if (inputIsTerminal && ::tcgetattr(0, &callerMode) == 0) {
        // The command sees the caller's modes, as if it ran there.
        callerModeSaved = true;
        struct termios mode = callerMode;
        pty->tcSetAttr(&mode);
    }
    if (sizeFd >= 0)
        copyWindowSize(false);
    else
        pty->setWinSize(ushort(rows), ushort(cols), 0, 0);
    if (settings.echo != RelaySettings::EchoAuto) {
        struct termios mode;
        if (pty->tcGetAttr(&mode)) {
            if (settings.echo == RelaySettings::EchoAlways)
                mode.c_lflag |= ECHO;
            else
                mode.c_lflag &= ~tcflag_t(ECHO | ECHONL);
            pty->tcSetAttr(&mode);
        }
    }
    if (callerModeSaved && inForeground())
        enterRawMode();

    output.open();

    connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // Qt names the failed call ("execvp: No such file or directory");
        // the reason alone reads better after the command's name.
        QString reason = process.errorString();
        const int colon = reason.indexOf(QLatin1String(": "));
        if (colon > 0 && reason.startsWith(QLatin1String("exec")))
            reason = reason.mid(colon + 2);
        warn(_("cannot run %s: %s"), qPrintable(settings.program), qPrintable(reason));
        // The program was found before the start (see main): what stops it
        // now is that it cannot be executed, as a shell says with 126.
        finish(126);
    });
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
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
    connect(pty, &QIODevice::readyRead, this, [this] { readTerminal(); });
    connect(pty, &VoPtyDevice::readEof, this, [this] {
        terminalDone = true;
        checkDone();
    });
    connect(pty, &QIODevice::bytesWritten, this, [this] {
        if (inputNotifier && !commandDone && pty->bytesToWrite() < InputHighWater)
            inputNotifier->setEnabled(true);
    });
    connect(&drainTimer, &QTimer::timeout, this, [this] {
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
    connect(&stopTimer, &QTimer::timeout, this, [this] { process.kill(); });
    connect(&endOfInputTimer, &QTimer::timeout, this, [this] { tryEndOfInput(); });

    process.start();
    // From here on only the command holds the slave, so its end (and that
    // of everything it started on the terminal) gives end of input.
    pty->closeSlave();

    if (settings.inputClosed) {
        inputEnded();
    } else {
        inputNotifier = new QSocketNotifier(0, QSocketNotifier::Read, this);
        connect(inputNotifier, &QSocketNotifier::activated, this, [this] { readInput(); });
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
    if (recorder)
        recorder->finish(code);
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
        if (recorder)
            recorder->input(buffer, n);
        pty->write(buffer, n);
        sentAny = true;
        lastSent = buffer[n - 1];
        if (pty->bytesToWrite() >= InputHighWater)
            inputNotifier->setEnabled(false);
        return;
    }
    // A read from the background of the terminal: the tool was stopped by
    // SIGTTIN, or it is ignored; either way this is no end.
    if (n < 0 && errno == EIO && inputIsTerminal && !inForeground()) {
        inputNotifier->setEnabled(false);
        inputWaitsForForeground = true;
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
    if (recorder) {
        recorder->output(data, size);
        if (recorder->limitExceeded() && overrideExitCode < 0) {
            warn(_("the logs have reached the output limit; ending the command"));
            stopCommand(SIGHUP, 1);
        }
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
        outputNotifier = new QSocketNotifier(output.pollFd(), QSocketNotifier::Write, this);
        connect(outputNotifier, &QSocketNotifier::activated, this, [this] { flushOutput(); });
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

void Relay::copyWindowSize(bool announce)
{
    // Only a size that comes from the caller's terminal changes.
    struct winsize size;
    if (sizeFd < 0 || ::ioctl(sizeFd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return;
    pty->setWinSize(size.ws_row, size.ws_col, size.ws_ypixel, size.ws_xpixel);
    if (size.ws_col == cols && size.ws_row == rows)
        return;
    cols = size.ws_col;
    rows = size.ws_row;
    if (announce && recorder)
        recorder->resize(cols, rows);
}
