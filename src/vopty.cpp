// SPDX-License-Identifier: LGPL-2.1-or-later

#include "vopty_p.h"
#include "vopty_debug.h"
#include "voptychild_p.h"
#include "voptyutempter_p.h"

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <vocompat.h>

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#ifndef TIOCGPTPEER
#  define TIOCGPTPEER _IO('T', 0x41)
#endif

/*!
    \class VoPty
    \brief One pseudo-terminal pair: the master for the program, the slave
    for the child.

    VoPty opens a fresh pair with open(), or adopts the master of an existing
    one with open(int), and sets the terminal up: its attributes (tcGetAttr(),
    tcSetAttr(), setEcho()), its window size (setWinSize()), whether a child
    makes it its controlling terminal (setCTtyEnabled(), setCTty()) and the
    login record of the session (login(), logout()). It moves no bytes
    itself: VoPtyDevice adds a non-blocking QIODevice on the master, and
    VoPtyProcess runs a child on the slave. Most programs use those two and
    reach this class through VoPtyProcess::pty().

    \code
    VoPty pair;
    if (!pair.open())
        return false;              // a warning on "vo.pty" says why
    pair.setWinSize(24, 80);
    pair.setEcho(false);
    // pair.masterFd() is the program's side, pair.slaveFd() the child's,
    // pair.ttyName() the slave's path, for example "/dev/pts/3".
    \endcode

    \par Ownership
    The descriptors the object opens are its own: close() and the destructor
    close them. An adopted master stays the caller's and is never closed by
    the object, nor used after open(int) returns: the object works on a
    duplicate of its own, which masterFd() returns. Every descriptor the
    object holds carries close-on-exec from the moment it exists and is
    numbered 3 or above, so a child reaches the terminal only through the
    channels it is given.

    \par Deleting
    The destructor is not virtual, so that the pair stays a plain class
    with nothing to dispatch: a VoPtyDevice (or any other subclass) is
    deleted through its own type, or as a QObject, never through a VoPty
    pointer, which is undefined behaviour (the VoPty part is not where the
    object was allocated). Hand VoPty pointers to code that uses the pair,
    not to code that owns it.

    \code
    VoPtyDevice *device = new VoPtyDevice;
    VoPty *pair = device;        // fine for using the pair
    delete device;               // or device->deleteLater(), or a parent
    // delete pair;              // wrong: undefined behaviour
    \endcode

    \par Threads
    The class starts no thread and takes no lock. Use each object from one
    thread at a time; setCTty() is the one function meant for a forked child.

    \par Errors and signals
    Failures are reported by the return value and a warning on the logging
    category "vo.pty"; nothing throws. VoPty has no signals: VoPtyDevice adds
    readyRead(), bytesWritten() and VoPtyDevice::readEof().

    \sa VoPtyDevice, VoPtyProcess
*/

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
        // deliberately not called: descriptor 2 stays as forwarded. The
        // same duplication as the child set-up's: it keeps the master also
        // where cmdFd already is a target, and with no master leaves the
        // target (some descriptor of the parent's) close-on-exec.
        for (int target : {0, 1, 3})
            voPtyDupOnto(cmdFd, target);
    }
};

void runUtempter(const VoPtyPrivate *d, bool add, const QByteArray &host = QByteArray())
{
    // A helper that cannot run is not started at all: the start would only
    // fail, and Qt 6.4's QProcess keeps a pipe open after every failed start,
    // two per child on a machine without utempter.
    const QString path = voUtempterResolve(d->utempterPath, d->utempterCandidates);
    const int fd = d->masterFd;
    if (path.isEmpty())
        return;

    QStringList arguments;
    const QByteArrayList parts = voUtempterArguments(add, host);
    for (const QByteArray &part : parts)
        arguments << QString::fromLocal8Bit(part);
    UtemptProcess helper;
    helper.cmdFd = fd;
    helper.setProgram(path);
    helper.setArguments(arguments);
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start();
    // The helper's verdict is not ours to report: a missing record must not
    // keep a terminal from working.
    if (!helper.waitForFinished(VoUtempterWaitMsecs) && helper.state() != QProcess::NotRunning) {
        // Ended here rather than by the QProcess destructor, which would do
        // the same but warn about it.
        helper.kill();
        helper.waitForFinished(VoUtempterWaitMsecs);
    }
}

// Moves a descriptor that landed on 0, 1 or 2 (a host started with them
// closed) to 3 or above: there a child's set-up would take it for one of its
// standard channels, or put one of them over it.
int keepAboveStdio(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// The path a descriptor was opened by, as this process's mount namespace
// names it; empty when /proc cannot tell (not mounted, or not a path).
QByteArray descriptorPath(int fd)
{
    char link[64];
    char target[4096];
    ::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof(target) - 1);
    if (length > 0 && target[0] == '/')
        return QByteArray(target, int(length));
    return QByteArray();
}

// The devpts instance that the master belongs to, as a device number. A
// master opened through an instance's own ptmx lives on it; one opened
// through a ptmx device node elsewhere belongs to the instance mounted at
// "pts" next to that node.
bool devptsInstanceOf(int master, dev_t *device)
{
    struct statfs fs;
    struct stat st;
    if (::fstatfs(master, &fs) == 0 && fs.f_type == DEVPTS_SUPER_MAGIC) {
        if (::fstat(master, &st) != 0)
            return false;
        *device = st.st_dev;
        return true;
    }
    QByteArray instance("/dev/pts");
    const QByteArray node = descriptorPath(master);
    if (!node.isEmpty())
        instance = node.left(node.lastIndexOf('/') + 1) + "pts";
    if (::stat(instance.constData(), &st) != 0)
        return false;
    *device = st.st_dev;
    return true;
}

// Opens the slave by the path that ptsname finds for the master. A number
// means something only inside one devpts instance, and the path leads to
// this namespace's /dev/pts: a master from another instance (a container's)
// would be wired to an unrelated terminal, so the node opened must be the
// master's own slave, in the master's instance.
int openPeerByPath(int master)
{
    unsigned int number = 0;
    char path[4096];
    if (::ioctl(master, TIOCGPTN, &number) != 0 || ::ptsname_r(master, path, sizeof(path)) != 0)
        return -1;
    const int slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return -1;
    dev_t instance = 0;
    struct stat st;
    // devpts numbers its slaves as minors of major 136 (UNIX98_PTY_SLAVE_MAJOR).
    if (::fstat(slave, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(136, number)
        && devptsInstanceOf(master, &instance) && st.st_dev == instance) {
        return slave;
    }
    ::close(slave);
    errno = ENXIO;
    return -1;
}

// Opens the master's own slave, with close-on-exec from the start and never
// as the caller's controlling terminal, at 3 or above. The kernel hands out
// the true peer where it can (Linux 4.13 on); elsewhere the path is checked.
int openPeer(int master, bool byPath)
{
    int slave = -1;
    if (!byPath) {
        slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0 && errno != ENOTTY && errno != EINVAL)
            return -1;
    }
    if (slave < 0)
        slave = openPeerByPath(master);
    return keepAboveStdio(slave);
}

// The path of the slave actually opened: the link in /proc names it in this
// process's mount namespace, also for a master from another devpts instance.
QByteArray slavePath(int slave, int master)
{
    const QByteArray path = descriptorPath(slave);
    if (!path.isEmpty())
        return path;
    char name[4096];
    if (::ptsname_r(master, name, sizeof(name)) == 0)
        return QByteArray(name);
    return QByteArray("");
}

// Whether the character type of the current C locale is UTF-8: what
// QCoreApplication's setlocale() made of the environment, or whatever the
// program set since. glibc names the codeset "UTF-8" for every spelling of
// the locale's name.
bool localeIsUtf8()
{
    const char *codeset = ::nl_langinfo(CODESET);
    return codeset && (qstricmp(codeset, "UTF-8") == 0 || qstricmp(codeset, "utf8") == 0);
}

// A side of a window size that the terminal stores as it is (16 bits).
bool fitsWinSize(const QSize &size)
{
    return size.width() >= 0 && size.height() >= 0 && size.width() <= 0xffff && size.height() <= 0xffff;
}

// One flag of the terminal's attributes on or off, every other left as it is.
bool switchMode(VoPty *pty, tcflag_t termios::*field, tcflag_t flag, bool on)
{
    struct termios ttmode;
    if (!pty->tcGetAttr(&ttmode))
        return false;
    if (on)
        ttmode.*field |= flag;
    else
        ttmode.*field &= ~flag;
    return pty->tcSetAttr(&ttmode);
}

} // namespace

VoPtyPrivate::VoPtyPrivate(VoPty *parent)
    : masterFd(-1)
    , slaveFd(-1)
    , ownMaster(true)
    , utempterPath(QStringLiteral(VOPTY_UTEMPTER_PATH))
    , utempterCandidates(voUtempterCandidates())
    , withCTty(true)
    , peerByPath(false)
    , q_ptr(parent)
{
}

VoPtyPrivate::~VoPtyPrivate() = default;

/*!
    \var VoPty::d_ptr
    The object's private record, which the library's own subclasses extend.
*/

/*!
    Creates a closed pair. Call open() or open(int) before anything else.
*/
VoPty::VoPty()
    : d_ptr(new VoPtyPrivate(this))
{
}

/*!
    Creates a closed pair around the record \a d of one of the library's own
    subclasses, which the object takes over. Not exported: the record type
    is private to the library.
*/
VoPty::VoPty(VoPtyPrivate *d)
    : d_ptr(d)
{
    d->q_ptr = this;
}

/*!
    Closes the slave and the master the pair holds; for an adopted master
    that is the pair's own duplicate, and the caller's descriptor is left
    open for its owner.

    Not virtual: an object of a subclass, a VoPtyDevice, is deleted through
    its own type (or QObject), never through a VoPty pointer.
*/
VoPty::~VoPty()
{
    close();
}

/*!
    Allocates a fresh pair with the system's default terminal modes, and
    with the IUTF8 input flag on when the character type of the current
    locale is UTF-8 (see setUtf8Mode()). Returns
    true when a pair is open afterwards, also when one was open already; then
    nothing changes. Both descriptors carry close-on-exec from the moment
    they exist, so a child that another thread starts meanwhile gets
    neither, and both are 3 or above, also in a program started with its
    standard descriptors closed.
*/
bool VoPty::open()
{
    Q_D(VoPty);

    if (d->masterFd >= 0)
        return true;

    d->ownMaster = true;
    const int master = keepAboveStdio(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    int slave = -1;
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
        slave = openPeer(master, d->peerByPath);
    if (slave < 0) {
        if (master >= 0)
            ::close(master);
        d->masterFd = -1;
        d->slaveFd = -1;
        qCWarning(VOPTY_LOG, "Can't open a pseudo teletype");
        return false;
    }
    d->masterFd = master;
    d->slaveFd = slave;
    d->ttyName = slavePath(slave, master);
    // As a terminal emulator sets it from the locale: the line editing of a
    // shell's canonical reads then takes back whole characters. A pair that
    // cannot take the flag still works, so the result is not looked at.
    if (localeIsUtf8())
        setUtf8Mode(true);
    return true;
}

/*!
    Adopts \a fd, the master of an existing pair, and opens its slave. The
    pair works on a duplicate of its own (with close-on-exec, at 3 or
    above), which masterFd() returns and close() closes; \a fd stays the
    caller's: it is never closed, and never used once this call has
    returned, so the caller may close it at any time. Note that the two
    share the open file: its status flags, such as the non-blocking mode a
    VoPtyDevice sets, are the same for both.

    The slave is the master's own peer as the kernel gives it, also for a
    master from another devpts instance (a container's); where the kernel
    cannot give it (before Linux 4.13), the device at the slave's path is
    opened only when it is that peer. ttyName() then names the slave opened.

    Returns false, with a warning, when a pair is open already, \a fd is
    not a master, or its slave cannot be opened.
*/
bool VoPty::open(int fd)
{
    Q_D(VoPty);

    if (d->masterFd >= 0) {
        qCWarning(VOPTY_LOG, "Attempting to open an already open pty");
        return false;
    }

    d->ownMaster = false;

    // The terminal's number alone tells a master; ptsname_r() would also
    // insist on a node of that number in this namespace's /dev/pts, which a
    // master from another devpts instance may lack.
    unsigned int number = 0;
    if (fd < 0 || ::ioctl(fd, TIOCGPTN, &number) != 0) {
        qCWarning(VOPTY_LOG, "Failed to determine pty slave device for fd %d", fd);
        return false;
    }

    // A descriptor of the pair's own: the caller may close theirs, and the
    // number may then be reused for some unrelated file, which must never
    // be written to.
    const int master = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (master < 0) {
        qCWarning(VOPTY_LOG, "Can't open a pseudo teletype");
        return false;
    }
    d->masterFd = master;

    if (!openSlave()) {
        ::close(master);
        d->masterFd = -1;
        return false;
    }
    return true;
}

/*!
    Closes the slave and the master the pair holds: the one open() created,
    or the pair's own duplicate of an adopted one, whose original stays
    open for its owner. Does nothing on a closed pair. The slave's path
    stays known.
*/
void VoPty::close()
{
    Q_D(VoPty);

    if (d->masterFd < 0)
        return;

    closeSlave();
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
    Opens the slave of an open pair again: the master's own peer, with
    close-on-exec, at 3 or above, and never as the caller's controlling
    terminal. Returns true when the slave is open afterwards; false, with a
    warning, when the master is closed or the slave cannot be opened.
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

    d->slaveFd = openPeer(d->masterFd, d->peerByPath);
    if (d->slaveFd < 0) {
        d->slaveFd = -1;
        qCWarning(VOPTY_LOG, "Can't open slave pseudo teletype");
        return false;
    }
    // Assigned only when it differs: a caller may still hold the pointer
    // that ttyName() gave for the same slave.
    const QByteArray name = slavePath(d->slaveFd, d->masterFd);
    if (name != d->ttyName)
        d->ttyName = name;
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
    Returns whether setCTty() acts, as setCTtyEnabled() last set it; true
    for a new object.
*/
bool VoPty::isCTtyEnabled() const
{
    Q_D(const VoPty);
    return d->withCTty;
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
    // none of the results is looked at.
    voPtyMakeControllingTerminal(d->slaveFd);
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
    runUtempter(d, true, QByteArray(remotehost));
}

/*!
    Removes the login record of the pair's terminal through the utempter
    helper. Blocks until the helper ends, at most 30 seconds, and reports
    nothing.
*/
void VoPty::logout()
{
    Q_D(VoPty);
    runUtempter(d, false);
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
    return tcSetAttr(const_cast<const struct termios *>(ttmode));
}

/*!
    \overload
    Applies \a ttmode to the terminal at once; the attributes are only read,
    so a constant set of them (a saved mode, a table) can be passed as it
    is. Returns false when the pair is closed or the call fails.
*/
bool VoPty::tcSetAttr(const struct termios *ttmode)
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
    \overload
    Sets the window size to \a size, in character cells: its width is the
    number of columns, its height the number of lines; there is no pixel
    size afterwards, as with setWinSize(int, int). Returns false, changing
    nothing, for a size with a negative side (such as an invalid QSize()) or
    one beyond 65535, or when the call fails.
*/
bool VoPty::setWinSize(const QSize &size)
{
    return setWinSize(size, QSize(0, 0));
}

/*!
    \overload
    Sets the window size to \a size in character cells (width: columns,
    height: lines) and \a pixelSize in pixels (width by height) in one call,
    so the foreground group gets one SIGWINCH for both. Returns false,
    changing nothing, when either has a negative side or one beyond 65535,
    or when the call fails.
*/
bool VoPty::setWinSize(const QSize &size, const QSize &pixelSize)
{
    if (!fitsWinSize(size) || !fitsWinSize(pixelSize))
        return false;
    return setWinSize(size.height(), size.width(), pixelSize.height(), pixelSize.width());
}

/*!
    Sets the window's size in pixels to \a pixelSize (width by height),
    keeping its size in character cells. Returns false, changing nothing,
    for a negative side or one beyond 65535, or when the pair is closed or
    the size cannot be read or written.
*/
bool VoPty::setPixelSize(const QSize &pixelSize)
{
    int lines = 0;
    int columns = 0;
    if (!fitsWinSize(pixelSize) || !getWinSize(&lines, &columns))
        return false;
    return setWinSize(lines, columns, pixelSize.height(), pixelSize.width());
}

/*!
    Switches the terminal's echo on or off, leaving every other mode as it
    is. Returns false when the attributes cannot be read or written.
*/
bool VoPty::setEcho(bool echo)
{
    return switchMode(this, &termios::c_lflag, ECHO, echo);
}

/*!
    Returns whether the terminal echoes its input (its ECHO flag, which a
    child may change as well); false when the pair is closed or its
    attributes cannot be read. A new terminal echoes.
*/
bool VoPty::isEchoEnabled() const
{
    struct termios ttmode;
    return tcGetAttr(&ttmode) && (ttmode.c_lflag & ECHO);
}

/*!
    Reads the terminal's current window size from the master: \a lines rows
    and \a columns columns, \a height by \a width pixels (the order of
    setWinSize()). The size is the terminal's, so this is also what a child
    set on its side (a program that resizes its own terminal). Any pointer
    may be null. Returns false, leaving the values untouched, when the pair
    is closed or the call fails.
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
    Returns the window size in character cells, read from the terminal as
    getWinSize() does: its width is the number of columns, its height the
    number of lines. Returns an invalid QSize() when the pair is closed or
    the call fails.
*/
QSize VoPty::winSize() const
{
    int lines = 0;
    int columns = 0;
    if (!getWinSize(&lines, &columns))
        return QSize();
    return QSize(columns, lines);
}

/*!
    Returns the window size in pixels, width by height, read from the
    terminal as getWinSize() does; QSize(0, 0) when nobody set one. Returns
    an invalid QSize() when the pair is closed or the call fails.
*/
QSize VoPty::pixelSize() const
{
    int height = 0;
    int width = 0;
    if (!getWinSize(nullptr, nullptr, &height, &width))
        return QSize();
    return QSize(width, height);
}

/*!
    Returns the process group that is in the terminal's foreground
    (tcgetpgrp() on the master), or -1 when the pair is closed or the
    terminal has none: before a child has made it its controlling terminal,
    and once that child's session has ended. With a shell on the terminal
    this is the shell itself while it waits for a command, and the job it
    runs otherwise. One system call; cheap enough for a timer.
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
    Switches the terminal's IUTF8 input flag on or off, leaving every other
    attribute as it is. With it on, the line editing of canonical mode knows
    UTF-8: the erase character takes back a whole multibyte character (the
    two bytes of "é"), where without it only the last byte goes and a broken
    sequence reaches the child. A pair that open() allocates starts with it
    on when the character type of the current locale is UTF-8 (the codeset
    that nl_langinfo(CODESET) names, after the setlocale() that
    QCoreApplication performs, or the program's own), and off otherwise; an
    adopted master keeps what its owner set. Returns false when the pair is
    closed or the attributes cannot be read or written.
*/
bool VoPty::setUtf8Mode(bool on)
{
    return switchMode(this, &termios::c_iflag, IUTF8, on);
}

/*!
    Returns whether the terminal's IUTF8 input flag is on; false when the
    pair is closed or its attributes cannot be read.
*/
bool VoPty::isUtf8Mode() const
{
    struct termios ttmode;
    return tcGetAttr(&ttmode) && (ttmode.c_iflag & IUTF8);
}

/*!
    Returns the path of the slave device last opened, as this process sees
    it, or an empty string before one is known. A failed open leaves it as it
    was. The pointer stays valid until the next successful open or the
    object dies.
*/
const char *VoPty::ttyName() const
{
    Q_D(const VoPty);
    return d->ttyName.constData();
}

/*!
    Returns the path of the slave device last opened, as ttyName() does,
    as a QString decoded from the local 8-bit encoding (QFile::decodeName()'s
    rule); an empty string before one is known.
*/
QString VoPty::slaveName() const
{
    Q_D(const VoPty);
    return QString::fromLocal8Bit(d->ttyName);
}

/*!
    Returns the master descriptor the pair holds and works on, or -1 when the
    pair is closed. For an adopted master this is the pair's own duplicate,
    not the descriptor given to open(int); it lives until close(). Another
    object may adopt it: it makes a duplicate of its own and does not depend
    on this one's lifetime afterwards.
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
