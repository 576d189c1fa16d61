// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptyprocess.h"
#include "voptychild_p.h"
#include "voptychildhook_p.h"
#include "voptydevice.h"
#include "voptyforeground_p.h"
#include "voptysession_p.h"
#include "voptyutempter_p.h"
#include "vopty_p.h"
#include "voholdback_p.h"
#include "voptychannels_p.h"
#include "voptydevice_p.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtCore/QVector>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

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
    What the child needs is made ready in the parent, by the setters
    (setPtyChannels(), setInheritedDescriptors(), setUseUtmp()), so a host
    that blocks this object's signals still starts the child it asked for;
    every start() also reopens a slave that an earlier child's start closed,
    so that a restart runs on the terminal again (this one needs the
    object's stateChanged() to flow). Between the fork and the exec the
    child makes system calls only, so a lock held by another thread at the
    fork cannot hang it. There it resets every signal to its default action
    and empties its signal mask, so that a shell starts as it would under a
    terminal emulator or a login whatever the host ignores or blocks; marks
    every descriptor above 2 close-on-exec except those named with
    setInheritedDescriptors() that are still the files they were; makes the
    slave its controlling terminal; adds the login record when asked; and
    joins the chosen channels.

    \par Destruction
    Once the destructor has begun, nothing reaches the
    caller's slots on this object's signals (QObject::destroyed excepted,
    which comes as always). A child that still runs is hung up first, as a
    closing terminal would do (see hangUp()), given 1000 ms to end, then
    killed and reaped; a login record still due is removed once. That wait
    blocks the thread: to end a terminal without it, call hangUp() and
    delete the object on finished() or when a grace timer fires (see
    hangUp()). Waits are
    bounded also when the host mishandles SIGCHLD: a child already reaped
    by someone else is not waited for, and one QProcess will never hear of
    is reaped here.

    \par Deleting the object from a slot
    A slot may delete the object on any of its signals (closing a tab from a
    slot is ordinary), except stateChanged(Starting), where a plain QProcess
    cannot be deleted either. QProcess goes on using the object after it
    emits its signals, so QProcess's own work (the handlers behind its own
    notifiers: the pipes to the child, the start-up report, the watch on the
    child's end; and the waits of this class) runs with the object's signals
    held back, and what it did is emitted right after it, stopping once a
    slot has deleted the object. What a caller sees:
    - the signals, arguments and order of a plain QProcess running the
      same child, in the running Qt's order (Qt 5 and Qt 6 differ: Qt 5
      emits errorOccurred(Crashed) before stateChanged(NotRunning), Qt 6
      after), Qt 5's older error() and finished(int) included;
    - in those slots state() reads what it reads on a plain QProcess:
      Running until stateChanged(NotRunning), also where the child's end
      was already handled, so that a start() there is refused as QProcess
      refuses it; processId() there already reads 0;
    - error() is QProcess's own and already gives the error of the work
      in the slots QProcess runs before it sets it (stateChanged(NotRunning)
      before the errorOccurred() of a failed start, and of a crash on Qt 6);
    - every value a signal carries is read before the first emission: a
      finished() that comes after a slot has restarted the object carries
      the ended run's exit code and status (a plain QProcess gives the new
      run's 0 and NormalExit);
    - the caller's own objects, also those parented to the process, are
      never held back, nor anything the caller emits on the object
      (objectNameChanged(), ...); the signals QProcess emits inside start()
      and close() (aboutToClose(), twice when the object was open) come at
      once.

    QProcess's notifiers are told from the caller's by what QProcess's start
    does: they are the newest children at stateChanged(Starting), on pipes
    still blocking then (Qt 5 adds its watch on the child's end right after
    the fork). A notifier the caller parents to the object on a blocking
    pipe right before start() is taken for QProcess's: its slot then runs
    held back and what it emits on the object is lost. A host that blocks
    this object's signals gets no hold-back.

    \par Waits
    waitForStarted(), waitForFinished(), waitForReadyRead(),
    waitForBytesWritten(), close() and VoProcess::execute() wait on
    QProcess's descriptors and the terminal at once, moving the terminal's
    bytes into pty()'s queue as VoPtyDevice's own waits do: a child that
    writes more than the terminal holds still ends, and once
    waitForFinished() has returned true, what it wrote is queued on pty().
    With VoPtyDevice::setReadBufferSize() set, reading stops at the limit in
    a wait as on the event loop: the child then blocks in its writes, and
    the wait ends as its time-out says. waitForReadyRead() waits for the
    current read channel as QProcess does; where that channel's pipe has
    closed (a channel on the terminal) it waits for the end of the run or
    the time-out, where QProcess returns false at once. In a slot on the
    signals of a child's end, the waits return false at once.
    waitForReadyRead() and waitForBytesWritten() are virtual and reached
    through a QProcess pointer too; waitForStarted() and waitForFinished()
    hide QProcess's, which are not virtual: called through a QProcess (or
    VoProcess) pointer they are QProcess's own, which neither read the
    terminal (a child that fills it blocks until the time-out) nor hold the
    signals back (a slot there must use deleteLater()). VoProcess::execute()
    finds this class's by name. Without an event dispatcher (QProcess then
    makes no notifiers) the waits are QProcess's own, held back, and do not
    read the terminal.

    \par Restarts
    A start() after a run whose terminal input ended reads the terminal
    again: the new child's output and its readEof() come without
    VoPtyDevice::setSuspended(false). A suspension set by the caller stays.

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

class VoPtyProcessPrivate : public VoPtySessionEnd
{
public:
    Q_DECLARE_PUBLIC(VoPtyProcess)

    explicit VoPtyProcessPrivate(VoPtyProcess *q) : q_ptr(q) {}
    ~VoPtyProcessPrivate() override
    {
        delete pty;
        delete holdBack;
    }

    void prepareStart();
    void prepareHelper();
    void rememberSlaveDevice();
    long findForeground(VoPtyProcStat *stat) const;

    QProcess *process() const override { return q_ptr; }
    void forgetChild() override { q_ptr->setProcessState(QProcess::NotRunning); }

    VoPtyDevice *pty = nullptr;
    VoPtyProcess::PtyChannels ptyChannels = VoPtyProcess::NoChannels;
    bool addUtmp = false;
    QList<int> inheritedFds;
    QTimer *graceTimer = nullptr;
    qint64 hungUpPid = 0;

    // QProcess's own work, held back from the caller (voholdback.cpp).
    VoHoldBack *holdBack = nullptr;
    enum class Wait { Started, ReadyRead, BytesWritten, Finished };
    bool wait(Wait what, int msecs);
    bool qtWait(Wait what, int msecs);
    void drainTerminal();
    void resumeReading();

    // Read by the child as it is at the fork; the setters keep it current.
    VoPtyChildPlan child;
    QVector<VoPtyInheritedFd> inherited;
    // Made the first time login records are turned on, kept from then on.
    std::unique_ptr<VoUtempterChildRun> helperRun;
    // The terminal's device, for the foreground query.
    dev_t slaveDevice = 0;
    mutable VoPtyForegroundReader foreground;

    VoPtyProcess *q_ptr;
};


// Runs in the parent on stateChanged(Starting), which QProcess emits before
// it forks. What it does is not needed for a sound child: a host that blocks
// this object's signals gets the plan its setters made.
void VoPtyProcessPrivate::prepareStart()
{
    // A child before this one may have had the slave closed after its start;
    // this one runs on the terminal all the same.
    if (pty->masterFd() >= 0 && pty->slaveFd() < 0)
        pty->openSlave();
    rememberSlaveDevice();
    // The host may have been renamed (DISPLAY) or the helper installed since.
    prepareHelper();
}

void VoPtyProcessPrivate::prepareHelper()
{
    if (!addUtmp) {
        child.helper = nullptr;
        return;
    }
    if (!helperRun)
        helperRun.reset(new VoUtempterChildRun);
    const VoPtyPrivate *pair = VoPtyPrivate::get(pty);
    const QString path = voUtempterResolve(pair->utempterPath, pair->utempterCandidates);
    voUtempterPrepare(helperRun.get(), path, qgetenv("DISPLAY"));
    child.helper = helperRun.get();
}

void VoPtyProcessPrivate::rememberSlaveDevice()
{
    struct stat st;
    if (pty->slaveFd() >= 0 && ::fstat(pty->slaveFd(), &st) == 0)
        slaveDevice = st.st_rdev;
}

long VoPtyProcessPrivate::findForeground(VoPtyProcStat *stat) const
{
    Q_Q(const VoPtyProcess);
    if (q->state() == QProcess::NotRunning)
        return 0;
    return foreground.find(pty->foregroundProcessGroup(), voPtyTerminalNumber(slaveDevice), stat);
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
    // Before anything of QProcess's is made, so that it sees all of it.
    d->holdBack = new VoHoldBack(this, [](QProcess *process, QProcess::ProcessState state) {
        static_cast<VoPtyProcess *>(process)->setProcessState(state);
    });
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
            // QProcess has just made this run's notifiers; reading the
            // terminal resumes after an earlier run's end of input.
            d->holdBack->starting();
            d->resumeReading();
            d->prepareStart();
            VoPtyChannels::dropUnusedPipes(this, (d->ptyChannels & VoPtyProcess::StdinChannel) && d->pty->slaveFd() >= 0);
        } else if (state == QProcess::NotRunning && d->addUtmp) {
            d->pty->logout();
        }
    });
    d->rememberSlaveDevice();

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // In place of VoProcess's modifier: the same virtual dispatch, so that a
    // subclass's set-up runs, on a stack of its own where the build needs one.
    setChildProcessModifier([this] {
        voPtyRunChildHook([](void *process) { static_cast<VoPtyProcess *>(process)->VO_SETUP_CHILD_PROCESS(); },
                          this);
    });
#endif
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

    d->holdBack->detach();
    const bool wasBlocked = blockSignals(true);
    if (d->graceTimer)
        d->graceTimer->stop();
    if (state() != QProcess::NotRunning) {
        if (d->addUtmp)
            d->pty->logout();
        d->stop(d->pty->masterFd(), pid_t(processId()));
    }
    // The record is released next; nothing may reach it then (nor remove a
    // record a second time).
    disconnect(this, &QProcess::stateChanged, this, nullptr);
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
    d->child.channels = int(channels & AllChannels);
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
    d->prepareHelper();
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
    is closed in the child, whatever its close-on-exec flag. Each number
    stands for the file it is open on at this call (its device and inode):
    a number that is closed by the time a child starts, or open on another
    file by then, is not handed on, so that a descriptor the host closed
    and reused, or one of QProcess's own pipes, never reaches the child
    under it. Numbers 0 to 2 and numbers not open at this call are ignored.
    Call it again after reopening a named descriptor. Empty by default.
*/
void VoPtyProcess::setInheritedDescriptors(const QList<int> &fds)
{
    Q_D(VoPtyProcess);
    d->inheritedFds = fds;
    // The child may start any time from here, also under a host that blocks
    // this object's signals: the list it reads is made now.
    QVector<VoPtyInheritedFd> inherited;
    for (int fd : fds) {
        struct stat st;
        if (fd > 2 && ::fstat(fd, &st) == 0)
            inherited.append({fd, st.st_dev, st.st_ino});
    }
    d->child.inherited = nullptr;
    d->child.inheritedCount = 0;
    d->inherited = inherited;
    d->child.inherited = d->inherited.constData();
    d->child.inheritedCount = d->inherited.size();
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
    when its window closes: SIGHUP and then SIGCONT go to the terminal's
    foreground process group and to the child, the session's leader. The
    group is read once, before the first signal, so that a stopped job
    still gets its SIGCONT when the leader dies of the SIGHUP at once. A
    child still running 1000 ms later is killed; finished() comes as usual.
    Does not block, and does nothing when no child runs. The terminal itself
    stays open for a later start().

    This is the way to end a terminal without waiting (a closing tab): the
    destructor ends a child that still runs as well, but blocks the calling
    thread for up to the grace while it does, the whole grace for a program
    that ignores SIGHUP. Call hangUp(), then delete the object on
    finished(), or when a timer of your own a little longer than the grace
    fires:

    \code
    process->hangUp();
    QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     process, &QObject::deleteLater);
    QTimer::singleShot(2000, process, [process] { delete process; });  // a child that cannot be reaped
    \endcode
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
    voPtyHangUpSession(d->pty->masterFd(), pid);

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
    d->graceTimer->start(VoPtyHangUpGraceMsecs);
}

namespace {

// The device's record: the waits read the terminal as the device's own
// waits do, through its handlers.
struct DeviceRecord : VoPty
{
    static VoPtyDevicePrivate *of(VoPtyDevice *pty)
    {
        return static_cast<VoPtyDevicePrivate *>((pty->*(&DeviceRecord::d_ptr)).data());
    }
};

} // namespace

// A start after an earlier run's end of input reads again, so that the new
// child's output comes and its readEof() too; a suspension by the caller
// stays.
void VoPtyProcessPrivate::resumeReading()
{
    VoPtyDevicePrivate *device = DeviceRecord::of(pty);
    if (device->readNotifier && device->readStopped) {
        device->readStopped = false;
        device->updateReadNotifier();
    }
}

// QProcess's own wait, held back as its notifiers are.
bool VoPtyProcessPrivate::qtWait(Wait what, int msecs)
{
    Q_Q(VoPtyProcess);
    bool result = false;
    const VoHoldBack::Outcome outcome = holdBack->run([q, what, msecs] {
        switch (what) {
        case Wait::Started:
            return q->QProcess::waitForStarted(msecs);
        case Wait::ReadyRead:
            return q->QProcess::waitForReadyRead(msecs);
        case Wait::BytesWritten:
            return q->QProcess::waitForBytesWritten(msecs);
        case Wait::Finished:
            break;
        }
        return q->QProcess::waitForFinished(msecs);
    }, &result);
    return !outcome.gone && result;
}

// Takes what the terminal holds now into the device's queue, up to the read
// limit: the bytes a child wrote before it ended are there when the wait
// for its end returns. A slot on readyRead() may delete everything.
void VoPtyProcessPrivate::drainTerminal()
{
    VoPtyDevicePrivate *device = DeviceRecord::of(pty);
    // Bounded, for a grandchild that goes on writing.
    for (int pass = 0; pass < 256; ++pass) {
        if (!device->readNotifier || !device->readNotifier->isEnabled())
            return;
        if (device->handleRead() != VoPtyDevicePrivate::ReadResult::Data)
            return;
    }
}

// QProcess's waits, with the terminal read and written meanwhile: one poll
// on QProcess's own notifiers and the master; each of QProcess's handlers
// runs held back as on the event loop, the terminal's as in the device's
// own waits. Ends as QProcess's wait does; a time-out goes through
// QProcess's own wait, which reports it.
bool VoPtyProcessPrivate::wait(Wait what, int msecs)
{
    Q_Q(VoPtyProcess);

    // Being destroyed: nothing may reach the caller's slots, the terminal's
    // included.
    if (holdBack->isDetached())
        return qtWait(what, msecs);
    // Inside a replay of a run's end: the child is gone already.
    if (holdBack->isPresenting())
        return false;
    if (q->state() == QProcess::NotRunning)
        return false;
    if (what == Wait::Started && q->state() == QProcess::Running)
        return true;

    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                            : QDeadlineTimer(msecs, Qt::PreciseTimer));
    const QPointer<VoPtyProcess> alive(q);
    VoPtyDevicePrivate *device = DeviceRecord::of(pty);
    for (;;) {
        if (what == Wait::Started && q->state() != QProcess::Starting)
            return q->state() == QProcess::Running;
        if (what == Wait::BytesWritten && q->state() == QProcess::Running && q->bytesToWrite() == 0)
            return false;

        const QVector<QSocketNotifier *> notifiers = holdBack->activeNotifiers();
        if (notifiers.isEmpty()) {
            // No event dispatcher: QProcess made no notifiers and waits on
            // its descriptors itself, without the terminal.
            const bool result = qtWait(what, msecs < 0 ? -1 : int(std::max<qint64>(deadline.remainingTime(), 0)));
            if (result && what == Wait::Finished && alive)
                drainTerminal();
            return result;
        }

        QVector<struct pollfd> fds(notifiers.size() + 1);
        for (int i = 0; i < notifiers.size(); ++i) {
            fds[i].fd = int(notifiers.at(i)->socket());
            fds[i].events = notifiers.at(i)->type() == QSocketNotifier::Write ? POLLOUT : POLLIN;
            fds[i].revents = 0;
        }
        struct pollfd &master = fds[notifiers.size()];
        const bool wantRead = device->readNotifier && device->readNotifier->isEnabled();
        const bool wantWrite = device->writeNotifier && !device->writeBuffer.isEmpty()
            && (device->writeNotifier->isEnabled() || device->writeKick->isActive());
        // A hung-up master reports POLLHUP whatever is asked: one not wanted
        // stays out of the poll.
        master.fd = wantRead || wantWrite ? pty->masterFd() : -1;
        master.events = short((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
        master.revents = 0;

        const qint64 left = deadline.remainingTime();
        const int timeout = left < 0 ? -1 : int(std::min<qint64>(left, INT_MAX));
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ready == 0) {
            const bool result = qtWait(what, 0);
            if (result && what == Wait::Finished && alive)
                drainTerminal();
            return result;
        }

        // The terminal first: what the child wrote before its end is queued
        // when QProcess reports the end.
        const bool hangUp = master.revents & (POLLHUP | POLLERR);
        if (wantRead && ((master.revents & POLLIN) || hangUp)) {
            device->handleRead();
            if (!alive)
                return false;
        }
        if (wantWrite && device->writeNotifier && ((master.revents & POLLOUT) || hangUp)) {
            device->handleWrite();
            if (!alive)
                return false;
        }

        QVector<QPointer<QSocketNotifier>> due;
        for (int i = 0; i < notifiers.size(); ++i) {
            if (fds.at(i).revents)
                due.append(notifiers.at(i));
        }
        // The channels' pipes before the watch on the child's end (a pidfd):
        // QProcess's own waits read what came and return with it before
        // they look at the end, so a wait for bytes does not report the
        // end of a child whose last bytes and exit came together.
        std::stable_partition(due.begin(), due.end(), [](const QPointer<QSocketNotifier> &notifier) {
            struct stat st;
            return ::fstat(int(notifier->socket()), &st) == 0 && S_ISFIFO(st.st_mode);
        });
        for (const QPointer<QSocketNotifier> &notifier : qAsConst(due)) {
            // An earlier handler may have deleted or switched it off.
            if (!notifier || !notifier->isEnabled())
                continue;
            const VoHoldBack::Outcome outcome = holdBack->runNotifier(notifier);
            if (outcome.gone || !alive)
                return false;
            switch (what) {
            case Wait::Started:
                if (outcome.started || outcome.ended)
                    return outcome.started;
                break;
            case Wait::ReadyRead:
                if (outcome.readCurrent || outcome.ended)
                    return outcome.readCurrent;
                break;
            case Wait::BytesWritten:
                if (outcome.wrote || outcome.ended)
                    return outcome.wrote;
                if (q->error() == QProcess::WriteError)
                    return false;
                break;
            case Wait::Finished:
                if (outcome.ended) {
                    drainTerminal();
                    return !outcome.failedToStart;
                }
                break;
            }
        }
    }
}

/*!
    Waits up to \a msecs milliseconds (-1: no limit) for the child to have
    started, as QProcess::waitForStarted() does, reading and writing the
    terminal meanwhile. A slot on the signals it brings may delete the
    object. See "Waits" in the class description.
*/
bool VoPtyProcess::waitForStarted(int msecs)
{
    Q_D(VoPtyProcess);
    return d->wait(VoPtyProcessPrivate::Wait::Started, msecs);
}

/*!
    Waits up to \a msecs milliseconds (-1: no limit) for the child to end,
    as QProcess::waitForFinished() does, reading and writing the terminal
    meanwhile: a child that writes more than the terminal holds still ends,
    and what it wrote is queued on pty() when the wait returns, up to
    VoPtyDevice::readBufferSize(). A slot on the signals it brings may
    delete the object. See "Waits" in the class description.
*/
bool VoPtyProcess::waitForFinished(int msecs)
{
    Q_D(VoPtyProcess);
    return d->wait(VoPtyProcessPrivate::Wait::Finished, msecs);
}

/*!
    Waits up to \a msecs milliseconds (-1: no limit) for new bytes on the
    current read channel, as QProcess does, reading and writing the terminal
    meanwhile; returns false when the run ends first. A slot on the signals
    it brings may delete the object.
*/
bool VoPtyProcess::waitForReadyRead(int msecs)
{
    Q_D(VoPtyProcess);
    return d->wait(VoPtyProcessPrivate::Wait::ReadyRead, msecs);
}

/*!
    Waits up to \a msecs milliseconds (-1: no limit) until bytes written to
    the child's standard input pipe have gone out, as QProcess does, reading
    and writing the terminal meanwhile. A slot on the signals it brings may
    delete the object.
*/
bool VoPtyProcess::waitForBytesWritten(int msecs)
{
    Q_D(VoPtyProcess);
    return d->wait(VoPtyProcessPrivate::Wait::BytesWritten, msecs);
}

/*!
    Closes as QProcess::close() does: aboutToClose(), the queued input
    written, the child killed and waited for, then aboutToClose() again
    when the object was open, and the device closed. A slot on any of the
    signals it brings may delete the object.
*/
void VoPtyProcess::close()
{
    // QProcess's own steps, so that each emission reaches the caller where
    // QProcess makes it and nothing touches the object after one whose
    // slot deleted it.
    const QPointer<VoPtyProcess> alive(this);
    Q_EMIT aboutToClose();
    if (!alive)
        return;
    while (waitForBytesWritten(-1)) {
        if (!alive)
            return;
    }
    if (!alive)
        return;
    kill();
    waitForFinished(-1);
    if (!alive)
        return;
    if (isOpen()) {
        Q_EMIT aboutToClose();
        if (!alive)
            return;
    }
    // QIODevice's close() would emit aboutToClose() a second time.
    const bool wasBlocked = blockSignals(true);
    QIODevice::close();
    blockSignals(wasBlocked);
}

class VoPtyForegroundProcessData : public QSharedData
{
public:
    qint64 pid = 0;
    QString name;
    QStringList arguments;
    QString workingDirectory;
    bool isChild = false;
};

/*!
    \class VoPtyProcess::ForegroundProcess
    \brief What runs in the foreground of the terminal, as foregroundProcess()
    found it at the moment of the call.

    A value, read from Linux's /proc once; it does not follow the process.
    Copies share their data (implicit sharing, as Qt's value classes do).
    isValid() is false when nothing was found.

    Before the library's first release the class was a struct whose fields
    pid, name, arguments, workingDirectory and isChild were read directly;
    they are functions of the same names now (\c fg.pid becomes
    \c fg.pid()), so that the class can grow without breaking programs
    built against it. Copying, assigning, isValid() and default construction
    read as before.
*/

/*!
    Constructs an invalid value: pid() is 0 and the rest empty.
*/
VoPtyProcess::ForegroundProcess::ForegroundProcess() = default;

/*!
    Constructs a copy of \a other, sharing its data.
*/
VoPtyProcess::ForegroundProcess::ForegroundProcess(const ForegroundProcess &other) = default;

/*!
    Move-constructs a value from \a other, which is left invalid.
*/
VoPtyProcess::ForegroundProcess::ForegroundProcess(ForegroundProcess &&other) noexcept = default;

/*!
    Makes this value a copy of \a other.
*/
VoPtyProcess::ForegroundProcess &VoPtyProcess::ForegroundProcess::operator=(const ForegroundProcess &other) = default;

/*!
    Moves \a other into this value.
*/
VoPtyProcess::ForegroundProcess &VoPtyProcess::ForegroundProcess::operator=(ForegroundProcess &&other) noexcept = default;

/*!
    Destroys the value.
*/
VoPtyProcess::ForegroundProcess::~ForegroundProcess() = default;

/*!
    \fn void VoPtyProcess::ForegroundProcess::swap(ForegroundProcess &other)
    Swaps this value with \a other; never fails.
*/

/*!
    Returns true when a process was found.
*/
bool VoPtyProcess::ForegroundProcess::isValid() const
{
    return d && d->pid > 0;
}

/*!
    Returns the process's id; 0 when nothing was found.
*/
qint64 VoPtyProcess::ForegroundProcess::pid() const
{
    return d ? d->pid : 0;
}

/*!
    Returns the process's name, for example "vim" or "bash". The kernel keeps
    a process's command name ("comm") cut at 15 bytes; a shorter one is the
    name as it stands. One of exactly 15 bytes may have been cut: then the
    name is the last path component of the command line's first word when
    that begins with the kernel's name ("sleep-with-a-rather-long-name"
    in full), and the kernel's name otherwise (a process that renamed itself,
    a script whose interpreter comes first).
*/
QString VoPtyProcess::ForegroundProcess::name() const
{
    return d ? d->name : QString();
}

/*!
    Returns the process's command line, the program first; empty for a
    kernel thread or a process whose command line cannot be read, and for a
    program still being loaded: started() can come while the kernel has yet
    to write the new program's arguments, so a query right after it may
    show the name and no arguments.
*/
QStringList VoPtyProcess::ForegroundProcess::arguments() const
{
    return d ? d->arguments : QStringList();
}

/*!
    Returns the process's working directory; empty when it cannot be read
    (another user's process).
*/
QString VoPtyProcess::ForegroundProcess::workingDirectory() const
{
    return d ? d->workingDirectory : QString();
}

/*!
    Returns true when the foreground is the child itself (an idle shell),
    false for a job the child started.
*/
bool VoPtyProcess::ForegroundProcess::isChild() const
{
    return d && d->isChild;
}

/*!
    Returns what runs in the foreground of the terminal: the process's id,
    name, arguments (the program first) and working directory, and whether
    it is the child itself (an idle shell) or a job it started. When the
    foreground group's leader has ended, another live process of that group
    answers: the one found at the last such query while it lives, else the
    one with the lowest id, which takes a look at every process (a few
    milliseconds on a busy machine). Returns an invalid value (pid 0) when
    no child runs or nothing on this terminal can be found; never a process
    that has left the group or the terminal.
*/
VoPtyProcess::ForegroundProcess VoPtyProcess::foregroundProcess() const
{
    Q_D(const VoPtyProcess);

    ForegroundProcess result;
    if (state() == QProcess::NotRunning)
        return result;
    VoPtyForegroundReader::Found found;
    if (!d->foreground.read(d->pty->foregroundProcessGroup(), voPtyTerminalNumber(d->slaveDevice), &found))
        return result;
    result.d = new VoPtyForegroundProcessData;
    result.d->pid = found.pid;
    result.d->name = found.name;
    result.d->arguments = found.arguments;
    result.d->workingDirectory = found.workingDirectory;
    result.d->isChild = found.pid == processId();
    return result;
}

/*!
    Returns the id of the process in the terminal's foreground, or 0 when no
    child runs or none can be found. The group's leader answers while it
    lives (one small file is read); after it has ended, the member found at
    the last such query while it lives, else the live member of the group
    with the lowest id (all processes are looked at).
*/
qint64 VoPtyProcess::foregroundProcessId() const
{
    Q_D(const VoPtyProcess);
    VoPtyProcStat stat;
    return d->findForeground(&stat);
}

/*!
    Returns the name of the process in the terminal's foreground, by the
    rule ForegroundProcess::name() gives (one more small file is read for a
    name the kernel may have cut), or an empty string when there is none.
*/
QString VoPtyProcess::foregroundProcessName() const
{
    Q_D(const VoPtyProcess);
    VoPtyProcStat stat;
    const long pid = d->findForeground(&stat);
    if (pid <= 0)
        return QString();
    return d->foreground.name(pid, stat.comm);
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
    // The pair's descriptors as they are at the fork, from its record.
    const VoPtyPrivate *pair = VoPtyPrivate::get(d->pty);
    voPtySetUpChild(d->child, pair->masterFd, pair->slaveFd, pair->withCTty);
    VoProcess::VO_SETUP_CHILD_PROCESS();
}
