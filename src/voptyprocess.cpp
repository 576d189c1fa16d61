// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptyprocess.h"
#include "voptydevice.h"

#include <vouser.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <unistd.h>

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
    caller's. The destructor removes a login record still due, closes the
    terminal, and kills and reaps a child that still runs.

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
    ~VoPtyProcessPrivate() { delete pty; }

    VoPtyDevice *pty = nullptr;
    VoPtyProcess::PtyChannels ptyChannels = VoPtyProcess::NoChannels;
    bool addUtmp = false;
};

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
    , d_ptr(new VoPtyProcessPrivate)
{
    Q_D(VoPtyProcess);

    d->pty = new VoPtyDevice(this);
    // A failed open is reported through pty()'s error string, and the
    // pair's warning; the object is usable either way.
    if (ptyMasterFd == -1)
        d->pty->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    else
        d->pty->open(ptyMasterFd, QIODevice::ReadWrite | QIODevice::Unbuffered);

    connect(this, &QProcess::stateChanged, this, [this](QProcess::ProcessState state) {
        Q_D(VoPtyProcess);
        if (state == QProcess::NotRunning && d->addUtmp)
            d->pty->logout();
    });
}

/*!
    Destroys the object. A login record still due is removed; then the
    terminal is closed, and a child that still runs is killed and reaped.
    startDetached() children were never ours and are left alone.
*/
VoPtyProcess::~VoPtyProcess()
{
    Q_D(VoPtyProcess);

    if (state() != QProcess::NotRunning && d->addUtmp)
        d->pty->logout();
    // Always, not only with login records: the base classes stop the child
    // after the record is gone, and the hook must not reach it then (nor
    // remove a record a second time).
    disconnect(this, &QProcess::stateChanged, this, nullptr);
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
    Returns what runs in the foreground of the terminal: the process's id,
    name, arguments (the program first) and working directory, and whether
    it is the child itself. Returns an invalid value (pid 0) when no child
    runs or nothing can be found.
*/
VoPtyProcess::ForegroundProcess VoPtyProcess::foregroundProcess() const
{
    ForegroundProcess result;
    const qint64 pid = foregroundProcessId();
    if (pid <= 0)
        return result;
    const QString dir = QStringLiteral("/proc/%1/").arg(pid);
    QFile cmdline(dir + QStringLiteral("cmdline"));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = cmdline.readAll().split('\0');
        for (const QByteArray &part : parts)
            result.arguments.append(QString::fromLocal8Bit(part));
        if (!result.arguments.isEmpty() && result.arguments.constLast().isEmpty())
            result.arguments.removeLast();
    }
    result.name = foregroundProcessName();
    result.workingDirectory = QFileInfo(dir + QStringLiteral("cwd")).symLinkTarget();
    result.isChild = pid == processId();
    result.pid = pid;
    return result;
}

/*!
    Returns the id of the process in the terminal's foreground, or 0 when no
    child runs or none can be found.
*/
qint64 VoPtyProcess::foregroundProcessId() const
{
    if (state() == QProcess::NotRunning)
        return 0;
    const int group = pty()->foregroundProcessGroup();
    return group > 0 ? group : 0;
}

/*!
    Returns the name of the process in the terminal's foreground, or an
    empty string when there is none.
*/
QString VoPtyProcess::foregroundProcessName() const
{
    const qint64 pid = foregroundProcessId();
    if (pid <= 0)
        return QString();
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

/*!
    Runs in the child, after QProcess has set up its channels and before the
    program is loaded: makes the terminal the controlling terminal, adds the
    login record when asked, and joins the chosen channels to the slave.
*/
void VoPtyProcess::VO_SETUP_CHILD_PROCESS()
{
    Q_D(VoPtyProcess);

    // Every result is ignored: a child whose terminal could not be set up
    // still runs its program.
    d->pty->setCTty();

    if (d->addUtmp) {
        // getpwuid_r() is not async-signal-safe: it could hang here if another
        // thread of the parent held a libc lock at the fork. The library
        // itself starts no thread, and the record must name this user.
        const QByteArray display = qgetenv("DISPLAY");
        const QByteArray user = VoUser(VoUser::UseRealUserID).loginName().toLocal8Bit();
        d->pty->login(user.constData(), display.constData());
    }

    if (d->ptyChannels & StdinChannel)
        ::dup2(d->pty->slaveFd(), 0);
    if (d->ptyChannels & StdoutChannel)
        ::dup2(d->pty->slaveFd(), 1);
    if (d->ptyChannels & StderrChannel)
        ::dup2(d->pty->slaveFd(), 2);

    VoProcess::VO_SETUP_CHILD_PROCESS();
}
