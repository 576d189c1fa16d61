// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptyprocess.h"
#include "voptydevice.h"
#include "vopty_p.h"
#include "voptychannels_p.h"

#include <QtCore/QFile>
#include <QtCore/QEvent>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtCore/QVector>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#ifndef CLOSE_RANGE_CLOEXEC
#  define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

// How long a hung-up session has to end before its child is killed: enough
// for a shell to save its history or an editor its recovery file, short
// enough for a closing tab.
constexpr int HangUpGraceMsecs = 1000;
// How long a killed child may take to be reaped before it is given up.
constexpr int KillWaitMsecs = 5000;
// The login-record helper's bound.
constexpr int HelperWaitMsecs = 30000;

// d_ptr is protected in VoPty; a pointer to member formed through a derived
// class reaches it on the device without pretending it is that class.
struct PtyRecord : VoPty
{
    static const VoPtyPrivate *of(const VoPty *pty) { return (pty->*(&PtyRecord::d_ptr)).data(); }
};

qint64 monotonicMsecs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMicros(long usec)
{
    struct timespec pause;
    pause.tv_sec = usec / 1000000;
    pause.tv_nsec = (usec % 1000000) * 1000;
    ::nanosleep(&pause, nullptr);
}

// Everything below up to the end of the namespace runs in the child between
// the fork and the exec: system calls only, no allocation, no lock.

void setCloseOnExec(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
        return;
    ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

// Marks every descriptor from `first` on close-on-exec.
void closeOnExecFrom(int first)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, unsigned(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    // Kernels before 5.11: one call per possible descriptor.
    struct rlimit limit;
    rlim_t last = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = limit.rlim_cur;
    for (rlim_t fd = rlim_t(first); fd < last; ++fd)
        setCloseOnExec(int(fd), true);
}

// dup2() that leaves the target inheritable also when it already was the
// source, where dup2() does nothing and would keep close-on-exec.
bool dupOnto(int fd, int target)
{
    if (fd < 0 || ::dup2(fd, target) != target)
        return false;
    if (fd == target)
        setCloseOnExec(target, false);
    return true;
}

void resetSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP)
            ::sigaction(signo, &action, nullptr);   // fails harmlessly on the C library's own
    }
}

} // namespace

// What the child needs, made ready in the parent before the fork: the child
// only reads it.
struct VoPtyChildPlan
{
    int masterFd = -1;
    int slaveFd = -1;
    dev_t slaveDevice = 0;
    bool controllingTerminal = true;
    int channels = 0;
    QVector<int> inherited;

    bool runHelper = false;
    QByteArray helperPath;
    QByteArray host;
    QVector<QByteArray> environment;
    QVector<char *> helperArgv;
    QVector<char *> helperEnvp;
};

namespace {
struct ProcStat;
}

/*!
    \class VoPtyProcess
    \brief A QProcess whose chosen standard channels run through a terminal
    of its own.

    Every child it starts with start() or execute() gets the pair of pty() as
    its controlling terminal, in a session of its own, and has the channels
    chosen with setPtyChannels() joined to the slave; the other channels stay
    QProcess's own pipes, read with readAllStandardOutput() and the like. So
    a shell, a line-reading command or a program that opens "/dev/tty" runs
    as it would in a terminal window, and its output is read from pty().
    Optionally the child's session gets a login record (setUseUtmp()).

    \code
    VoPtyProcess proc;
    proc.setPtyChannels(VoPtyProcess::AllChannels);
    proc.pty()->setWinSize(24, 80);
    proc.setProgram(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("read V; echo \"got $V\"")});
    QObject::connect(proc.pty(), &QIODevice::readyRead, [&proc] {
        const QByteArray bytes = proc.pty()->readAll();    // the echo, then "got test\r\n"
    });
    proc.start();
    proc.pty()->closeSlave();    // so that readEof() comes once the child's copies are gone
    proc.pty()->write("test\n");
    \endcode

    Every QProcess function is available as it is, beside those VoProcess
    adds. startDetached() bypasses the child set-up: a detached child gets no
    terminal, no channels on it and no login record.

    \par Ownership
    pty() belongs to the object, lives as long as it, and is closed and
    deleted with it. A master passed to VoPtyProcess(int, QObject*) stays the
    caller's.

    \par The child
    Every start() prepares the child in the parent (the slave is reopened
    when an earlier child's start closed it, so that a restart runs on the
    terminal again); between the fork and the exec the child makes system
    calls only, so a lock held by another thread at the fork cannot hang it.
    There it resets every signal to its default action and empties its
    signal mask, so that a shell starts as it would under a terminal
    emulator or a login whatever the host ignores or blocks; marks every
    descriptor above 2 close-on-exec except those named with
    setInheritedDescriptors(); makes the slave its controlling terminal;
    adds the login record when asked; and joins the chosen channels.

    \par Destruction
    Once the destructor has begun, nothing reaches the
    caller's slots on this object's signals (QObject::destroyed excepted,
    which comes as always). A child that still runs is hung up first, as a
    closing terminal would do (see hangUp()), given 1000 ms to end, then
    killed and reaped; a login record still due is removed once. Waits are
    bounded also when the host mishandles SIGCHLD: a child already reaped
    by someone else is not waited for, and one QProcess will never hear of
    is reaped here.

    \par Deleting the object from a slot
    A slot may delete the object on any of its signals (closing a tab from a
    slot is ordinary): QProcess goes on using the object after it emits
    stateChanged() or errorOccurred(), so while its own work runs (its
    notifiers on the event loop, and waitForStarted(), waitForFinished(),
    waitForReadyRead(), waitForBytesWritten() and close() called on this
    class) the object's signals are held back, and what happened is emitted
    afterwards in QProcess's order, stopping once the object is gone. Waits
    reached through a QProcess pointer, and VoProcess::execute(), bypass
    this: there a slot on those two signals uses deleteLater().

    \par Threads
    As for QProcess: use the object from the thread that owns it. The child
    set-up runs in the forked child before the exec; on Qt 6.4 that child
    shares the parent's memory until the exec, so with login records on,
    start() returns only after the utempter helper has run.

    \par Signals
    QProcess's signals come as usual: started(), then finished() when the
    child has ended, or errorOccurred() when it could not start. The
    terminal's output comes as readyRead() of pty(), and
    VoPtyDevice::readEof() when every copy of the slave is closed, which
    needs pty()->closeSlave() after start(); a grandchild that keeps the
    terminal open delays it. finished() and the last bytes arrive in either
    order. finished() depends on SIGCHLD: the program must neither ignore it
    nor reap children with wait().

    \sa VoPtyDevice, VoProcess
*/

class VoPtyProcessPrivate
{
public:
    Q_DECLARE_PUBLIC(VoPtyProcess)

    explicit VoPtyProcessPrivate(VoPtyProcess *q) : q_ptr(q) {}
    ~VoPtyProcessPrivate()
    {
        closeSpareDescriptors();
        delete pty;
        delete signalGuard;
    }

    void prepareChild();
    void closeSpareDescriptors();
    void runHelperInChild() const;
    void signalSession(pid_t pid, int signo) const;
    bool waitForEnd(pid_t pid, int msecs);
    void stopForDestruction();
    unsigned long terminalNumber() const;
    long findForeground(ProcStat *stat) const;

    VoPtyDevice *pty = nullptr;
    VoPtyProcess::PtyChannels ptyChannels = VoPtyProcess::NoChannels;
    bool addUtmp = false;
    QList<int> inheritedFds;
    QTimer *graceTimer = nullptr;
    qint64 hungUpPid = 0;

    // QProcess goes on using the object after it emits stateChanged() and
    // errorOccurred(); a slot that deletes the object there would leave it
    // writing freed memory. While QProcess works (its notifiers, the waits)
    // the object's signals are held back, and what happened is emitted
    // afterwards, where nothing touches the object after an emission.
    struct Snapshot
    {
        QProcess::ProcessState state;
        QProcess::ProcessError error;
        qint64 stdoutBytes;
        qint64 stderrBytes;
        qint64 toWrite;
    };
    Snapshot snapshot() const;
    template <typename Work>
    bool guarded(Work work);
    void replay(const Snapshot &before, const Snapshot &after);
    QObject *signalGuard = nullptr;
    int guardDepth = 0;

    VoPtyChildPlan child;
    // Copies at 3 or above of a master or slave that sits on 0-2, where the
    // child's standard channels would cover it; closed after the fork.
    int spareMaster = -1;
    int spareSlave = -1;

    VoPtyProcess *q_ptr;
};

namespace {

// "pid (comm) state ppid pgrp session tty_nr ..." of one process.
struct ProcStat
{
    char state = 0;
    long pgrp = 0;
    unsigned long ttyNr = 0;
    char comm[64] = {};
};

bool readProcStat(long pid, ProcStat *stat)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1024];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof(buffer) - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    // The command name may hold spaces and parentheses: it ends at the last ')'.
    char *open = strchr(buffer, '(');
    char *close = strrchr(buffer, ')');
    if (!open || !close || close < open)
        return false;
    const size_t length = std::min(size_t(close - open - 1), sizeof(stat->comm) - 1);
    memcpy(stat->comm, open + 1, length);
    stat->comm[length] = '\0';
    long ppid = 0;
    long session = 0;
    return sscanf(close + 1, " %c %ld %ld %ld %lu", &stat->state, &ppid, &stat->pgrp, &session, &stat->ttyNr) == 5;
}

// A live process of `group` whose controlling terminal is `ttyNr`.
bool isLiveMember(long pid, long group, unsigned long ttyNr, ProcStat *stat)
{
    return readProcStat(pid, stat) && stat->pgrp == group && stat->ttyNr == ttyNr
        && stat->state != 'Z' && stat->state != 'X';
}

QByteArray readSmallFile(const QByteArray &path)
{
    QByteArray result;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.append(buffer, int(n));
    }
    ::close(fd);
    return result;
}

} // namespace

namespace {

// Watches QProcess's own notifiers (children of the process made at each
// start) and runs their work with the process's signals held back.
class SignalGuard : public QObject
{
public:
    explicit SignalGuard(VoPtyProcessPrivate *d) : d(d) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == d->q_ptr) {
            if (event->type() == QEvent::ChildAdded)
                static_cast<QChildEvent *>(event)->child()->installEventFilter(this);
            return false;
        }
        if (event->type() != QEvent::SockAct || d->guardDepth > 0)
            return false;
        d->guarded([watched, event] { return watched->event(event); });
        return true;
    }

private:
    VoPtyProcessPrivate *d;
};

} // namespace

VoPtyProcessPrivate::Snapshot VoPtyProcessPrivate::snapshot() const
{
    VoPtyProcess *q = q_ptr;
    Snapshot snap;
    snap.state = q->state();
    snap.error = q->error();
    snap.toWrite = q->bytesToWrite();
    const QProcess::ProcessChannel channel = q->readChannel();
    q->setReadChannel(QProcess::StandardOutput);
    snap.stdoutBytes = q->bytesAvailable();
    q->setReadChannel(QProcess::StandardError);
    snap.stderrBytes = q->bytesAvailable();
    q->setReadChannel(channel);
    return snap;
}

template <typename Work>
bool VoPtyProcessPrivate::guarded(Work work)
{
    VoPtyProcess *q = q_ptr;
    if (guardDepth > 0 || q->signalsBlocked())
        return work();
    const Snapshot before = snapshot();
    ++guardDepth;
    q->blockSignals(true);
    const bool result = work();
    q->blockSignals(false);
    --guardDepth;
    replay(before, snapshot());
    return result;
}

namespace {

QMetaMethod signalBySignature(const char *signature)
{
    const QMetaObject &meta = QProcess::staticMetaObject;
    const int index = meta.indexOfSignal(signature);
    // A signature that only a default argument makes (Qt 6's finished(int))
    // is the newer signal itself, already emitted.
    if (index < 0 || (meta.method(index).attributes() & QMetaMethod::Cloned))
        return QMetaMethod();
    return meta.method(index);
}

} // namespace

// Emits what QProcess would have emitted between the two snapshots, in its
// order, and stops as soon as a slot has deleted the object.
void VoPtyProcessPrivate::replay(const Snapshot &before, const Snapshot &after)
{
    QPointer<VoPtyProcess> q(q_ptr);
    auto emitSignal = [&q](const QMetaMethod &method, QGenericArgument a = QGenericArgument(),
                           QGenericArgument b = QGenericArgument()) {
        if (q)
            method.invoke(q.data(), Qt::DirectConnection, a, b);
        return !q.isNull();
    };
    static const QMetaMethod stateChanged = QMetaMethod::fromSignal(&QProcess::stateChanged);
    static const QMetaMethod started = QMetaMethod::fromSignal(&QProcess::started);
    static const QMetaMethod errorOccurred = QMetaMethod::fromSignal(&QProcess::errorOccurred);
    static const QMetaMethod finished = QMetaMethod::fromSignal(
        QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    static const QMetaMethod readyReadStdout = QMetaMethod::fromSignal(&QProcess::readyReadStandardOutput);
    static const QMetaMethod readyReadStderr = QMetaMethod::fromSignal(&QProcess::readyReadStandardError);
    static const QMetaMethod channelReadyRead = QMetaMethod::fromSignal(&QIODevice::channelReadyRead);
    static const QMetaMethod readyRead = QMetaMethod::fromSignal(&QIODevice::readyRead);
    static const QMetaMethod bytesWritten = QMetaMethod::fromSignal(&QIODevice::bytesWritten);
    static const QMetaMethod channelBytesWritten = QMetaMethod::fromSignal(&QIODevice::channelBytesWritten);
    static const QMetaMethod readChannelFinished = QMetaMethod::fromSignal(&QIODevice::readChannelFinished);
    // Qt 5 still emits the signals these replaced, right after them (before,
    // for finished()); an old-style connection may name them. Invalid, and
    // then never emitted, on Qt 6.
    static const QMetaMethod oldError = signalBySignature("error(QProcess::ProcessError)");
    static const QMetaMethod oldFinished = signalBySignature("finished(int)");
    auto emitError = [&](QProcess::ProcessError error) {
        return emitSignal(errorOccurred, Q_ARG(QProcess::ProcessError, error))
            && (!oldError.isValid() || emitSignal(oldError, Q_ARG(QProcess::ProcessError, error)));
    };

    const bool failedToStart = after.error == QProcess::FailedToStart && before.error != QProcess::FailedToStart;
    const bool crashed = after.error == QProcess::Crashed && before.error != QProcess::Crashed;
    const bool otherError = after.error != before.error && !failedToStart && !crashed
        && (after.error == QProcess::ReadError || after.error == QProcess::WriteError);

    if (before.state == QProcess::Starting && after.state != QProcess::Starting && !failedToStart) {
        if (!emitSignal(stateChanged, Q_ARG(QProcess::ProcessState, QProcess::Running)) || !emitSignal(started))
            return;
    }
    const QProcess::ProcessChannel channel = q->readChannel();
    if (after.stdoutBytes > before.stdoutBytes) {
        if (!emitSignal(channelReadyRead, Q_ARG(int, 0)) || !emitSignal(readyReadStdout))
            return;
        if (channel == QProcess::StandardOutput && !emitSignal(readyRead))
            return;
    }
    if (after.stderrBytes > before.stderrBytes) {
        if (!emitSignal(channelReadyRead, Q_ARG(int, 1)) || !emitSignal(readyReadStderr))
            return;
        if (channel == QProcess::StandardError && !emitSignal(readyRead))
            return;
    }
    if (after.toWrite < before.toWrite) {
        const qint64 written = before.toWrite - after.toWrite;
        if (!emitSignal(channelBytesWritten, Q_ARG(int, 0), Q_ARG(qint64, written))
            || !emitSignal(bytesWritten, Q_ARG(qint64, written)))
            return;
    }
    if (otherError && !emitError(after.error))
        return;
    if (after.state != QProcess::NotRunning || before.state == QProcess::NotRunning)
        return;
    if (failedToStart) {
        if (!emitSignal(stateChanged, Q_ARG(QProcess::ProcessState, QProcess::NotRunning)))
            return;
        emitError(QProcess::FailedToStart);
        return;
    }
    if (crashed && !emitError(QProcess::Crashed))
        return;
    const int code = q->exitCode();
    const QProcess::ExitStatus status = q->exitStatus();
    if (!emitSignal(stateChanged, Q_ARG(QProcess::ProcessState, QProcess::NotRunning))
        || !emitSignal(readChannelFinished))
        return;
    if (oldFinished.isValid() && !emitSignal(oldFinished, Q_ARG(int, code)))
        return;
    emitSignal(finished, Q_ARG(int, code), Q_ARG(QProcess::ExitStatus, status));
}

void VoPtyProcessPrivate::closeSpareDescriptors()
{
    if (spareMaster >= 0)
        ::close(spareMaster);
    if (spareSlave >= 0)
        ::close(spareSlave);
    spareMaster = spareSlave = -1;
}

// Runs in the parent on stateChanged(Starting), which QProcess emits before
// it forks.
void VoPtyProcessPrivate::prepareChild()
{
    closeSpareDescriptors();

    // A child before this one may have had the slave closed after its start;
    // this one runs on the terminal all the same.
    if (pty->masterFd() >= 0 && pty->slaveFd() < 0)
        pty->openSlave();

    child.masterFd = pty->masterFd();
    child.slaveFd = pty->slaveFd();
    if (child.masterFd >= 0 && child.masterFd <= 2)
        child.masterFd = spareMaster = ::fcntl(child.masterFd, F_DUPFD_CLOEXEC, 3);
    if (child.slaveFd >= 0 && child.slaveFd <= 2)
        child.slaveFd = spareSlave = ::fcntl(child.slaveFd, F_DUPFD_CLOEXEC, 3);

    struct stat st;
    child.slaveDevice = 0;
    if (child.slaveFd >= 0 && ::fstat(child.slaveFd, &st) == 0)
        child.slaveDevice = st.st_rdev;

    child.controllingTerminal = PtyRecord::of(pty)->withCTty;
    child.channels = int(ptyChannels);
    child.inherited.clear();
    for (int fd : qAsConst(inheritedFds)) {
        if (fd > 2)
            child.inherited.append(fd);
    }

    child.runHelper = false;
    child.helperArgv.clear();
    child.helperEnvp.clear();
    child.environment.clear();
    if (!addUtmp || child.masterFd < 0)
        return;
    QString path = PtyRecord::of(pty)->utempterPath;
    if (path.isEmpty())
        return;
    if (!path.contains(QLatin1Char('/')))
        path = QStandardPaths::findExecutable(path);
    const QFileInfo helperFile(path);
    if (path.isEmpty() || !helperFile.isFile() || !helperFile.isExecutable())
        return;

    child.helperPath = QFile::encodeName(path);
    // The helper's second argument names where the session comes from; an
    // unset DISPLAY gives an empty argument.
    child.host = qgetenv("DISPLAY");
    if (child.host.isNull())
        child.host = QByteArray("");
    const QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
    child.environment.reserve(env.size());
    for (const QString &entry : env)
        child.environment.append(entry.toLocal8Bit());
    child.helperArgv = {child.helperPath.data(), const_cast<char *>("add"), child.host.data(), nullptr};
    for (QByteArray &entry : child.environment)
        child.helperEnvp.append(entry.data());
    child.helperEnvp.append(nullptr);
    child.runHelper = true;
}

// Runs in the child: starts the helper with the master on its descriptors 0,
// 1 and 3 and the child's standard error on 2, and waits for it within the
// helper's bound.
void VoPtyProcessPrivate::runHelperInChild() const
{
    const pid_t helper = ::_Fork();
    if (helper == 0) {
        for (int target : {0, 1, 3})
            dupOnto(child.masterFd, target);
        closeOnExecFrom(4);
        ::execve(child.helperArgv[0], child.helperArgv.data(), const_cast<char **>(child.helperEnvp.data()));
        ::_exit(127);
    }
    if (helper < 0)
        return;

    const qint64 deadline = monotonicMsecs() + HelperWaitMsecs;
    long pause = 100;
    for (;;) {
        int status;
        const pid_t done = ::waitpid(helper, &status, WNOHANG);
        if (done == helper || (done < 0 && errno != EINTR))
            return;
        if (monotonicMsecs() >= deadline)
            break;
        sleepMicros(pause);
        pause = std::min(pause * 2, 10000L);
    }
    ::kill(helper, SIGKILL);
    int status;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
}

// What the kernel does when a terminal hangs up: the signal to the
// terminal's foreground group and to the session's leader.
void VoPtyProcessPrivate::signalSession(pid_t pid, int signo) const
{
    // Only a group of the child's own session: a second process on the same
    // master must not hang up another's session.
    const int group = pty->foregroundProcessGroup();
    pid_t session = 0;
    if (group > 0 && ::ioctl(pty->masterFd(), TIOCGSID, &session) == 0 && session == pid)
        ::kill(-pid_t(group), signo);
    ::kill(pid, signo);
}

// Waits up to msecs for the child to end and be reaped, also when the host's
// SIGCHLD handling keeps QProcess from ever hearing of it. Returns true once
// QProcess no longer counts the child as running.
bool VoPtyProcessPrivate::waitForEnd(pid_t pid, int msecs)
{
    Q_Q(VoPtyProcess);
    const qint64 deadline = monotonicMsecs() + msecs;
    for (;;) {
        if (q->state() == QProcess::NotRunning)
            return true;
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        const int looked = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (looked < 0 && errno == ECHILD) {
            // Reaped by someone else (SIGCHLD ignored, a handler that waits
            // for any child): there is nothing left to wait for.
            q->setProcessState(QProcess::NotRunning);
            return true;
        }
        if (looked == 0 && info.si_pid == pid) {
            // Ended and waiting to be reaped. QProcess hears of it at once
            // unless the host took SIGCHLD from it; then it is reaped here.
            if (q->waitForFinished(100) || q->state() == QProcess::NotRunning)
                return true;
            int status;
            ::waitpid(pid, &status, WNOHANG);
            q->setProcessState(QProcess::NotRunning);
            return true;
        }
        const qint64 left = deadline - monotonicMsecs();
        if (left <= 0)
            return false;
        if (q->waitForFinished(int(std::min<qint64>(left, 20))))
            return true;
    }
}

void VoPtyProcessPrivate::stopForDestruction()
{
    Q_Q(VoPtyProcess);
    const pid_t pid = pid_t(q->processId());
    if (pid <= 0 || waitForEnd(pid, 0))
        return;
    signalSession(pid, SIGHUP);
    signalSession(pid, SIGCONT);
    if (waitForEnd(pid, HangUpGraceMsecs))
        return;
    q->kill();
    if (waitForEnd(pid, KillWaitMsecs))
        return;
    // Unkillable in time: forgotten rather than waited for without end.
    q->setProcessState(QProcess::NotRunning);
}

// The terminal's device number as /proc/PID/stat writes it (tty_nr).
unsigned long VoPtyProcessPrivate::terminalNumber() const
{
    // The terminal the running child was started on, as the start found it.
    const dev_t device = child.slaveDevice;
    if (device == 0)
        return 0;
    const unsigned long maj = major(device);
    const unsigned long min = minor(device);
    return (min & 0xff) | (maj << 8) | ((min & ~0xffUL) << 12);
}

// The foreground group's leader while it lives (one small file read), else
// the live member of the group with the lowest id (every process looked at).
long VoPtyProcessPrivate::findForeground(ProcStat *stat) const
{
    Q_Q(const VoPtyProcess);
    if (q->state() == QProcess::NotRunning)
        return 0;
    const int group = pty->foregroundProcessGroup();
    const unsigned long ttyNr = terminalNumber();
    if (group <= 0 || ttyNr == 0)
        return 0;
    if (isLiveMember(group, group, ttyNr, stat))
        return group;

    long found = 0;
    ProcStat candidate;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 0;
    while (const struct dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || (found && pid >= found))
            continue;
        if (isLiveMember(pid, group, ttyNr, &candidate)) {
            found = pid;
            *stat = candidate;
        }
    }
    ::closedir(proc);
    return found;
}


/*!
    \enum VoPtyProcess::PtyChannelFlag
    The standard channels of a child that can be joined to the terminal.

    \var VoPtyProcess::NoChannels
    No channel: the child still has the terminal as its controlling
    terminal, reachable as "/dev/tty".
    \var VoPtyProcess::StdinChannel
    Standard input reads from the terminal.
    \var VoPtyProcess::StdoutChannel
    Standard output writes to the terminal.
    \var VoPtyProcess::StderrChannel
    Standard error writes to the terminal.
    \var VoPtyProcess::AllOutputChannels
    Standard output and standard error.
    \var VoPtyProcess::AllChannels
    All three standard channels, as in a terminal window.
*/

/*!
    \typedef VoPtyProcess::PtyChannels
    A combination of PtyChannelFlag values (QFlags).
*/

/*!
    Creates a process object on a fresh pseudo-terminal pair.

    Only children started with start() (or execute()) run on the terminal.
    The inherited QProcess::startDetached() never calls setupChildProcess():
    a detached child gets no controlling terminal, no channels on the pty
    and no login record.
*/
VoPtyProcess::VoPtyProcess(QObject *parent)
    : VoPtyProcess(-1, parent)
{
}

/*!
    Creates a process object on the pair whose master is \a ptyMasterFd, or
    on a fresh pair when it is -1. An adopted master stays the caller's. When
    the pair cannot be opened the object still works, pty() is a closed
    device whose error string says why, and children run without a terminal.
*/
VoPtyProcess::VoPtyProcess(int ptyMasterFd, QObject *parent)
    : VoProcess(parent)
    , d_ptr(new VoPtyProcessPrivate(this))
{
    Q_D(VoPtyProcess);

    d->pty = new VoPtyDevice(this);
    // A failed open is reported through pty()'s error string, and the
    // pair's warning; the object is usable either way.
    if (ptyMasterFd == -1)
        d->pty->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    else
        d->pty->open(ptyMasterFd, QIODevice::ReadWrite | QIODevice::Unbuffered);

    // Connected first, so it runs before any slot of the caller's.
    connect(this, &QProcess::stateChanged, this, [this](QProcess::ProcessState state) {
        Q_D(VoPtyProcess);
        if (state == QProcess::Starting) {
            d->prepareChild();
            VoPtyChannels::dropUnusedPipes(this, d->child.slaveFd >= 0 ? int(d->ptyChannels) : 0);
            return;
        }
        d->closeSpareDescriptors();
        if (state == QProcess::NotRunning && d->addUtmp)
            d->pty->logout();
    });
    // Also made ready here, for a host that blocks this object's signals.
    d->prepareChild();

    d->signalGuard = new SignalGuard(d);
    installEventFilter(d->signalGuard);
}

/*!
    Destroys the object. From here on no slot of the caller's runs on this
    object's signals, except those of QObject::destroyed. A login record
    still due is removed; a child that still runs is hung up, given 1000 ms,
    then killed and reaped; then the terminal is closed. startDetached()
    children were never ours and are left alone.
*/
VoPtyProcess::~VoPtyProcess()
{
    Q_D(VoPtyProcess);

    removeEventFilter(d->signalGuard);
    const bool wasBlocked = blockSignals(true);
    if (d->graceTimer)
        d->graceTimer->stop();
    if (state() != QProcess::NotRunning) {
        if (d->addUtmp)
            d->pty->logout();
        d->stopForDestruction();
    }
    // The record is released next; nothing may reach it then (nor remove a
    // record a second time).
    disconnect(this, &QProcess::stateChanged, this, nullptr);
    d->closeSpareDescriptors();
    // destroyed() must still reach its connections.
    blockSignals(wasBlocked);
}

/*!
    Chooses the standard channels of the next child that are joined to the
    terminal. The value is kept as given; only the three channel bits act.
*/
void VoPtyProcess::setPtyChannels(PtyChannels channels)
{
    Q_D(VoPtyProcess);
    d->ptyChannels = channels;
}

/*!
    Returns the channels set with setPtyChannels(), NoChannels by default.
*/
VoPtyProcess::PtyChannels VoPtyProcess::ptyChannels() const
{
    Q_D(const VoPtyProcess);
    return d->ptyChannels;
}

/*!
    Decides whether the next child adds a login record for the terminal,
    removed again when the child stops.
*/
void VoPtyProcess::setUseUtmp(bool value)
{
    Q_D(VoPtyProcess);
    d->addUtmp = value;
}

/*!
    Returns whether login records are on; false by default.
*/
bool VoPtyProcess::isUseUtmp() const
{
    Q_D(const VoPtyProcess);
    return d->addUtmp;
}

/*!
    Returns the terminal device, the same for the life of the object and
    owned by it. All data to and from the child goes through it.
*/
VoPtyDevice *VoPtyProcess::pty() const
{
    Q_D(const VoPtyProcess);
    return d->pty;
}

/*!
    Names descriptors of this process, \a fds, that the next children keep
    across their exec under the same numbers. Every other descriptor above 2
    is closed in the child, whatever its close-on-exec flag; numbers 0 to 2
    and descriptors that are not open when the child starts are ignored.
    Empty by default.
*/
void VoPtyProcess::setInheritedDescriptors(const QList<int> &fds)
{
    Q_D(VoPtyProcess);
    d->inheritedFds = fds;
}

/*!
    Returns the descriptors set with setInheritedDescriptors().
*/
QList<int> VoPtyProcess::inheritedDescriptors() const
{
    Q_D(const VoPtyProcess);
    return d->inheritedFds;
}

/*!
    Hangs the terminal up for the running child, as a terminal emulator does
    when its window closes: SIGHUP and SIGCONT go to the terminal's
    foreground process group and to the child, the session's leader. A child
    still running 1000 ms later is killed; finished() comes as usual. Does
    not block, and does nothing when no child runs. The terminal itself
    stays open for a later start().
*/
void VoPtyProcess::hangUp()
{
    Q_D(VoPtyProcess);

    const pid_t pid = pid_t(processId());
    if (state() == QProcess::NotRunning || pid <= 0)
        return;
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    // A child reaped behind QProcess's back may have had its pid reused.
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        return;
    d->signalSession(pid, SIGHUP);
    d->signalSession(pid, SIGCONT);

    d->hungUpPid = pid;
    if (!d->graceTimer) {
        d->graceTimer = new QTimer(this);
        d->graceTimer->setSingleShot(true);
        connect(d->graceTimer, &QTimer::timeout, this, [this] {
            Q_D(VoPtyProcess);
            if (state() != QProcess::NotRunning && processId() == d->hungUpPid)
                kill();
        });
    }
    d->graceTimer->start(HangUpGraceMsecs);
}

/*!
    Waits as QProcess::waitForStarted() does. A slot on the signals it
    brings may delete the object.
*/
bool VoPtyProcess::waitForStarted(int msecs)
{
    Q_D(VoPtyProcess);
    return d->guarded([this, msecs] { return VoProcess::waitForStarted(msecs); });
}

/*!
    Waits as QProcess::waitForFinished() does. A slot on the signals it
    brings may delete the object.
*/
bool VoPtyProcess::waitForFinished(int msecs)
{
    Q_D(VoPtyProcess);
    return d->guarded([this, msecs] { return VoProcess::waitForFinished(msecs); });
}

/*!
    Waits as QProcess does. A slot on the signals it brings may delete the
    object.
*/
bool VoPtyProcess::waitForReadyRead(int msecs)
{
    Q_D(VoPtyProcess);
    return d->guarded([this, msecs] { return VoProcess::waitForReadyRead(msecs); });
}

/*!
    Waits as QProcess does. A slot on the signals it brings may delete the
    object.
*/
bool VoPtyProcess::waitForBytesWritten(int msecs)
{
    Q_D(VoPtyProcess);
    return d->guarded([this, msecs] { return VoProcess::waitForBytesWritten(msecs); });
}

/*!
    Closes as QProcess::close() does (the child is killed and waited for). A
    slot on the signals it brings may delete the object.
*/
void VoPtyProcess::close()
{
    Q_D(VoPtyProcess);
    d->guarded([this] {
        VoProcess::close();
        return true;
    });
}

/*!
    \struct VoPtyProcess::ForegroundProcess
    \brief What runs in the foreground of the terminal, as foregroundProcess()
    found it at the moment of the call.

    A value, read from Linux's /proc once; it does not follow the process.
    isValid() is false when nothing was found.
*/

/*!
    \var qint64 VoPtyProcess::ForegroundProcess::pid
    The process's id; 0 when nothing was found.
*/

/*!
    \var QString VoPtyProcess::ForegroundProcess::name
    The process's name as the kernel knows it ("comm", at most 15 bytes),
    for example "vim" or "bash".
*/

/*!
    \var QStringList VoPtyProcess::ForegroundProcess::arguments
    The process's command line, the program first; empty for a kernel
    thread or a process whose command line cannot be read.
*/

/*!
    \var QString VoPtyProcess::ForegroundProcess::workingDirectory
    The process's working directory; empty when it cannot be read (another
    user's process).
*/

/*!
    \var bool VoPtyProcess::ForegroundProcess::isChild
    True when the foreground is the child itself (an idle shell), false for
    a job the child started.
*/

/*!
    \fn bool VoPtyProcess::ForegroundProcess::isValid() const
    Returns true when a process was found.
*/

/*!
    Returns what runs in the foreground of the terminal: the process's id,
    name, arguments (the program first) and working directory, and whether
    it is the child itself (an idle shell) or a job it started. When the
    foreground group's leader has ended, another live process of that group
    answers. Returns an invalid value (pid 0) when no child runs or nothing
    on this terminal can be found; never a process that has left the group
    or the terminal.
*/
VoPtyProcess::ForegroundProcess VoPtyProcess::foregroundProcess() const
{
    Q_D(const VoPtyProcess);

    ForegroundProcess result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ProcStat stat;
        const long pid = d->findForeground(&stat);
        if (pid <= 0)
            return result;
        const QByteArray dir = "/proc/" + QByteArray::number(qint64(pid)) + '/';

        QStringList arguments;
        const QList<QByteArray> parts = readSmallFile(dir + "cmdline").split('\0');
        for (const QByteArray &part : parts)
            arguments.append(QString::fromLocal8Bit(part));
        if (!arguments.isEmpty() && arguments.constLast().isEmpty())
            arguments.removeLast();
        char cwd[4096];
        const ssize_t n = ::readlink((dir + "cwd").constData(), cwd, sizeof(cwd));

        // Read again: the process may have ended and its pid been reused
        // while its files were read.
        ProcStat again;
        if (!isLiveMember(pid, stat.pgrp, d->terminalNumber(), &again))
            continue;
        result.pid = pid;
        result.name = QString::fromLocal8Bit(stat.comm);
        result.arguments = arguments;
        result.workingDirectory = n > 0 ? QFile::decodeName(QByteArray(cwd, int(n))) : QString();
        result.isChild = pid == processId();
        return result;
    }
    return result;
}

/*!
    Returns the id of the process in the terminal's foreground, or 0 when no
    child runs or none can be found. The group's leader answers while it
    lives (one small file is read); after it has ended, the live member of
    the group with the lowest id (all processes are looked at).
*/
qint64 VoPtyProcess::foregroundProcessId() const
{
    Q_D(const VoPtyProcess);
    ProcStat stat;
    return d->findForeground(&stat);
}

/*!
    Returns the name of the process in the terminal's foreground (its
    command name, as the kernel keeps it), or an empty string when there is
    none.
*/
QString VoPtyProcess::foregroundProcessName() const
{
    Q_D(const VoPtyProcess);
    ProcStat stat;
    if (d->findForeground(&stat) <= 0)
        return QString();
    return QString::fromLocal8Bit(stat.comm);
}

/*!
    Runs in the child, after QProcess has set up its channels and before the
    program is loaded. Makes system calls only: everything it uses was made
    ready in the parent before the fork. Resets the signals, marks every
    descriptor above 2 but the inherited ones close-on-exec, makes the
    terminal the controlling terminal, adds the login record when asked, and
    joins the chosen channels to the slave.
*/
void VoPtyProcess::VO_SETUP_CHILD_PROCESS()
{
    Q_D(VoPtyProcess);
    const VoPtyChildPlan &plan = d->child;
    // A plan left from an earlier start (a host that blocks this object's
    // signals never lets it be renewed) may name a slave closed since: its
    // number must not bring some other file onto the channels.
    struct stat st;
    const int slave = plan.slaveFd >= 0 && ::fstat(plan.slaveFd, &st) == 0 && st.st_rdev == plan.slaveDevice
        ? plan.slaveFd : -1;

    // Nothing of the host's handlers may run here, and the program starts
    // with every signal at its default and none blocked.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    resetSignals();

    closeOnExecFrom(3);

    // Every result is ignored: a child whose terminal could not be set up
    // still runs its program.
    if (plan.controllingTerminal) {
        ::setsid();
        if (slave >= 0) {
            ::ioctl(slave, TIOCSCTTY, 0);
            ::tcsetpgrp(slave, ::getpid());
        }
    }

    if (plan.runHelper)
        d->runHelperInChild();

    // The slave sits at 3 or above (prepareChild), so no duplication covers
    // it or another target.
    if (plan.channels & StdinChannel)
        dupOnto(slave, 0);
    if (plan.channels & StdoutChannel)
        dupOnto(slave, 1);
    if (plan.channels & StderrChannel)
        dupOnto(slave, 2);

    for (int fd : plan.inherited)
        setCloseOnExec(fd, false);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    VoProcess::VO_SETUP_CHILD_PROCESS();
}
