// SPDX-License-Identifier: LGPL-2.1-or-later

#include "vopty_p.h"
#include "vopty_debug.h"

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <vocompat.h>

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifndef VOPTY_UTEMPTER_PATH
#  define VOPTY_UTEMPTER_PATH "/usr/lib/utempter/utempter"
#endif

Q_LOGGING_CATEGORY(VOPTY_LOG, "vo.pty", QtWarningMsg)

namespace {

// Runs the utempter helper with the pty master on its descriptors 0, 1 and 3,
// which is how the helper finds the terminal whose record it writes.
class UtemptProcess : public QProcess
{
public:
    UtemptProcess() { voSetChildSetup(this, [this] { VO_SETUP_CHILD_PROCESS(); }); }
    ~UtemptProcess() override = default;

    int cmdFd = -1;

protected:
    void VO_SETUP_CHILD_PROCESS() VO_QPROCESS_SETUP_OVERRIDE
    {
        // Runs in the helper's process just before exec. The base class is
        // deliberately not called: descriptor 2 stays as forwarded. Clearing
        // close-on-exec afterwards matters only when cmdFd already is one of
        // the targets, where dup2() is a no-op that would keep the flag and
        // lose the master at exec. Only after a dup2() that worked: with no
        // master, the target may be some descriptor of the parent's that
        // must not reach the helper.
        for (int target : {0, 1, 3}) {
            if (::dup2(cmdFd, target) == target)
                ::fcntl(target, F_SETFD, 0);
        }
    }
};

void runUtempter(const QString &path, int fd, const QStringList &arguments)
{
    if (path.isEmpty())
        return;
    // A helper that cannot run is not started at all: the start would only
    // fail, and Qt 6.4's QProcess keeps a pipe open after every failed start,
    // two per child on a machine without utempter. A bare name is left to
    // QProcess's search of PATH.
    if (path.contains(QLatin1Char('/'))) {
        const QFileInfo helperFile(path);
        if (!helperFile.isFile() || !helperFile.isExecutable())
            return;
    }

    UtemptProcess helper;
    helper.cmdFd = fd;
    helper.setProgram(path);
    helper.setArguments(arguments);
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start();
    // The helper's verdict is not ours to report: a missing record must not
    // keep a terminal from working.
    if (!helper.waitForFinished(30000) && helper.state() != QProcess::NotRunning) {
        // Ended here rather than by the QProcess destructor, which would do
        // the same but warn about it.
        helper.kill();
        helper.waitForFinished(30000);
    }
}

} // namespace

VoPtyPrivate::VoPtyPrivate(VoPty *parent)
    : masterFd(-1)
    , slaveFd(-1)
    , ownMaster(true)
    , utempterPath(QStringLiteral(VOPTY_UTEMPTER_PATH))
    , withCTty(true)
    , peerByPath(false)
    , q_ptr(parent)
{
}

VoPtyPrivate::~VoPtyPrivate() = default;

/*!
    Creates a closed pair. Call open() or open(int) before anything else.
*/
VoPty::VoPty()
    : d_ptr(new VoPtyPrivate(this))
{
}

VoPty::VoPty(VoPtyPrivate *d)
    : d_ptr(d)
{
    d->q_ptr = this;
}

/*!
    Closes the slave, and the master when open() created it; an adopted
    master is left open for its owner.
*/
VoPty::~VoPty()
{
    close();
}

/*!
    Allocates a fresh pair with the system's default terminal modes. Returns
    true when a pair is open afterwards, also when one was open already; then
    nothing changes. Both descriptors carry close-on-exec.
*/
bool VoPty::open()
{
    Q_D(VoPty);

    if (d->masterFd >= 0)
        return true;

    d->ownMaster = true;
    char name[4096];
    if (::openpty(&d->masterFd, &d->slaveFd, name, nullptr, nullptr) != 0) {
        d->masterFd = -1;
        d->slaveFd = -1;
        qCWarning(VOPTY_LOG, "Can't open a pseudo teletype");
        return false;
    }
    d->ttyName = name;

    // A child reaches the slave only through the descriptors that the
    // process class duplicates in the child; nothing else may leak into it.
    ::fcntl(d->masterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(d->slaveFd, F_SETFD, FD_CLOEXEC);
    return true;
}

/*!
    Adopts \a fd, the master of an existing pair, and opens its slave. The
    master stays the caller's: close() never closes it, and no failure path
    does either. Returns false, with a warning, when a pair is open already
    or \a fd is not a master whose slave can be opened.
*/
bool VoPty::open(int fd)
{
    Q_D(VoPty);

    if (d->masterFd >= 0) {
        qCWarning(VOPTY_LOG, "Attempting to open an already open pty");
        return false;
    }

    d->ownMaster = false;

    // ptsname_r: the pair must not share a static buffer with other threads.
    char name[4096];
    if (fd < 0 || ::ptsname_r(fd, name, sizeof(name)) != 0) {
        qCWarning(VOPTY_LOG, "Failed to determine pty slave device for fd %d", fd);
        return false;
    }
    d->ttyName = name;
    d->masterFd = fd;

    if (!openSlave()) {
        d->masterFd = -1;
        return false;
    }
    return true;
}

/*!
    Closes the slave and, when open() created it, the master. Does nothing
    on a closed pair. The slave's path stays known.
*/
void VoPty::close()
{
    Q_D(VoPty);

    if (d->masterFd < 0)
        return;

    closeSlave();
    if (d->ownMaster)
        ::close(d->masterFd);
    d->masterFd = -1;
}

/*!
    Closes the parent's slave descriptor. A child keeps its own copies, so
    once they are all gone the master reports end of input.
*/
void VoPty::closeSlave()
{
    Q_D(VoPty);

    if (d->slaveFd < 0)
        return;
    ::close(d->slaveFd);
    d->slaveFd = -1;
}

/*!
    Opens the slave of an open pair again, with close-on-exec and never as
    the caller's controlling terminal. Returns true when the slave is open
    afterwards; false, with a warning, when the master is closed or the
    device cannot be opened.
*/
bool VoPty::openSlave()
{
    Q_D(VoPty);

    if (d->slaveFd >= 0)
        return true;

    if (d->masterFd < 0) {
        qCWarning(VOPTY_LOG, "Attempting to open pty slave while master is closed");
        return false;
    }

    // O_CLOEXEC as well as the F_SETFD below: in a threaded program another
    // thread may fork and exec between the two calls.
    d->slaveFd = ::open(d->ttyName.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d->slaveFd < 0) {
        d->slaveFd = -1;
        qCWarning(VOPTY_LOG, "Can't open slave pseudo teletype");
        return false;
    }
    ::fcntl(d->slaveFd, F_SETFD, FD_CLOEXEC);
    return true;
}

/*!
    Decides whether setCTty() acts. Call it in the parent before the child
    is created.
*/
void VoPty::setCTtyEnabled(bool enable)
{
    Q_D(VoPty);
    d->withCTty = enable;
}

/*!
    Makes the slave the controlling terminal of the calling process, in a
    new session, with the process's group in the foreground. Meant for a
    freshly forked child; results are not reported.
*/
void VoPty::setCTty()
{
    Q_D(VoPty);

    if (!d->withCTty)
        return;

    // A child whose terminal could not be set up still runs its program, so
    // none of these results is looked at.
    ::setsid();
    ::ioctl(d->slaveFd, TIOCSCTTY, 0);
    ::tcsetpgrp(d->slaveFd, ::getpid());
}

/*!
    Adds the login record of the pair's terminal through the utempter
    helper, naming \a remotehost as where the session comes from. \a user is
    not used: the helper records the user that runs it. Blocks until the
    helper ends, at most 30 seconds, and reports nothing.
*/
void VoPty::login(const char *user, const char *remotehost)
{
    Q_UNUSED(user);
    Q_D(VoPty);
    runUtempter(d->utempterPath, d->masterFd,
                {QStringLiteral("add"), QString::fromLocal8Bit(remotehost)});
}

/*!
    Removes the login record of the pair's terminal through the utempter
    helper. Blocks until the helper ends, at most 30 seconds, and reports
    nothing.
*/
void VoPty::logout()
{
    Q_D(VoPty);
    runUtempter(d->utempterPath, d->masterFd, {QStringLiteral("del")});
}

/*!
    Reads the terminal attributes into \a ttmode. Returns false when the
    pair is closed or the call fails.
*/
bool VoPty::tcGetAttr(struct termios *ttmode) const
{
    Q_D(const VoPty);
    return ::tcgetattr(d->masterFd, ttmode) == 0;
}

/*!
    Applies \a ttmode to the terminal at once. Returns false when the pair
    is closed or the call fails.
*/
bool VoPty::tcSetAttr(struct termios *ttmode)
{
    Q_D(VoPty);
    return ::tcsetattr(d->masterFd, TCSANOW, ttmode) == 0;
}

/*!
    Sets the window size to \a lines rows and \a columns columns, \a height
    by \a width pixels; each value keeps its low 16 bits. The terminal sends
    SIGWINCH to its foreground group. Returns false on failure.
*/
bool VoPty::setWinSize(int lines, int columns, int height, int width)
{
    Q_D(VoPty);

    struct winsize size;
    size.ws_row = static_cast<unsigned short>(lines);
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_ypixel = static_cast<unsigned short>(height);
    size.ws_xpixel = static_cast<unsigned short>(width);
    return ::ioctl(d->masterFd, TIOCSWINSZ, &size) == 0;
}

/*!
    Sets the window size to \a lines rows and \a columns columns, with no
    pixel size.
*/
bool VoPty::setWinSize(int lines, int columns)
{
    return setWinSize(lines, columns, 0, 0);
}

/*!
    Switches the terminal's echo on or off, leaving every other mode as it
    is. Returns false when the attributes cannot be read or written.
*/
bool VoPty::setEcho(bool echo)
{
    struct termios ttmode;
    if (!tcGetAttr(&ttmode))
        return false;
    if (echo)
        ttmode.c_lflag |= ECHO;
    else
        ttmode.c_lflag &= ~tcflag_t(ECHO);
    return tcSetAttr(&ttmode);
}

/*!
    Reads the terminal's current window size: \a lines rows and \a columns
    columns, \a height by \a width pixels. Any pointer may be null. Returns
    false, leaving the values untouched, when the pair is closed or the call
    fails.
*/
bool VoPty::getWinSize(int *lines, int *columns, int *height, int *width) const
{
    Q_D(const VoPty);

    struct winsize size;
    if (d->masterFd < 0 || ::ioctl(d->masterFd, TIOCGWINSZ, &size) != 0)
        return false;
    if (lines)
        *lines = size.ws_row;
    if (columns)
        *columns = size.ws_col;
    if (height)
        *height = size.ws_ypixel;
    if (width)
        *width = size.ws_xpixel;
    return true;
}

/*!
    Returns the process group that is in the terminal's foreground, or -1
    when the pair is closed or the terminal has none.
*/
int VoPty::foregroundProcessGroup() const
{
    Q_D(const VoPty);

    if (d->masterFd < 0)
        return -1;
    const pid_t group = ::tcgetpgrp(d->masterFd);
    return group > 0 ? int(group) : -1;
}

/*!
    Switches the terminal's IUTF8 input flag on or off. With it on, erasing a
    character in canonical mode erases a whole UTF-8 sequence. Returns false
    when the attributes cannot be read or written.
*/
bool VoPty::setUtf8Mode(bool on)
{
    struct termios ttmode;
    if (!tcGetAttr(&ttmode))
        return false;
    if (on)
        ttmode.c_iflag |= IUTF8;
    else
        ttmode.c_iflag &= ~tcflag_t(IUTF8);
    return tcSetAttr(&ttmode);
}

/*!
    Returns whether the terminal's IUTF8 input flag is on; false when the
    pair is closed.
*/
bool VoPty::isUtf8Mode() const
{
    struct termios ttmode;
    return tcGetAttr(&ttmode) && (ttmode.c_iflag & IUTF8);
}

/*!
    Returns the path of the slave device, or an empty string before one is
    known. It stays valid until the next successful open or the object dies.
*/
const char *VoPty::ttyName() const
{
    Q_D(const VoPty);
    return d->ttyName.constData();
}

/*!
    Returns the master descriptor, or -1 when the pair is closed.
*/
int VoPty::masterFd() const
{
    Q_D(const VoPty);
    return d->masterFd;
}

/*!
    Returns the slave descriptor, or -1 when the slave is closed.
*/
int VoPty::slaveFd() const
{
    Q_D(const VoPty);
    return d->slaveFd;
}
