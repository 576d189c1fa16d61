// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptyprocess.h"
#include "voptydevice.h"

#include <vouser.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <unistd.h>

class VoPtyProcessPrivate
{
public:
    ~VoPtyProcessPrivate() { delete pty; }

    VoPtyDevice *pty = nullptr;
    VoPtyProcess::PtyChannels ptyChannels = VoPtyProcess::NoChannels;
    bool addUtmp = false;
};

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
