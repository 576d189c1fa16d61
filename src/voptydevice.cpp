// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptydevice_p.h"

#include <volocalizedstring.h>

#include <QtCore/QAtomicInt>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>

/*!
    \class VoPtyDevice
    \brief A VoPty whose master is also a sequential, non-blocking QIODevice.

    The device reads the master whenever the event loop reports it readable
    and queues what it read, so that
    readAll(), read() and readLine() never block; write() hands its bytes to
    an idle terminal at once and queues what the terminal does not take, and
    returns at once; queued bytes leave when the terminal takes them. Without
    an event loop, waitForReadyRead() and waitForBytesWritten() move the
    bytes, each bounded in total by its time-out. The terminal's line
    discipline applies as to any terminal: a child's "\n" arrives as "\r\n",
    and echo is on until VoPty::setEcho(false).

    \code
    VoPtyDevice device;
    if (!device.open(QIODevice::ReadWrite)) {
        qWarning() << device.errorString();
        return;
    }
    QObject::connect(&device, &QIODevice::readyRead, [&device] {
        const QByteArray bytes = device.readAll();
        // ...
    });
    QObject::connect(&device, &VoPtyDevice::readEof, [] {
        // Every copy of the slave is closed; all its output was delivered.
    });
    device.write("hello\n");    // reaches whatever reads the slave
    \endcode

    The read queue is unbounded (below 2 GiB) unless setReadBufferSize() sets
    a limit; setSuspended() stops reading at the caller's wish. Either way
    the child's output then waits in the terminal, whose flow control blocks
    the child once it is full. A device opened QIODevice::WriteOnly never
    reads the terminal, so the same holds for it: nothing grows, and the
    child blocks in its writes when nobody else reads the terminal. No
    failure throws, an allocation that fails included: each is a result plus
    errorString().

    A slot may delete the device (or its owner) from any of its signals, on
    the event-loop path and inside the waits.

    \par Deleting
    VoPty's destructor is not virtual: delete a device through a
    VoPtyDevice or QObject pointer (deleteLater(), a parent), never through
    a VoPty pointer, which is undefined behaviour.

    \par Ownership
    A pair that open(OpenMode) allocated belongs to the device and is closed
    with it; a master adopted with open(int, OpenMode) stays the caller's (the
    device works on a duplicate of its own) and is made non-blocking.
    Bytes still queued for writing survive close() and go out after the next
    open.

    \par The event loop
    The masters of all devices of one thread are watched through one epoll
    set, which the thread's event loop sees as a single socket notifier:
    Qt's event dispatchers poll every notifier's descriptor on each wake, so
    a thousand terminals cost the loop one descriptor instead of a thousand.
    The set takes one descriptor per thread while the thread has open
    devices. A master is in it only while something is watched (reading
    not suspended, bytes queued for writing). A device moved to another
    thread is watched by that thread's set. With \c VOPTY_POLLER=notifiers
    in the environment (read once per process), each device has socket
    notifiers of its own instead, as has a master that the set refuses.

    \par Threads
    The device lives in the thread that owns it and needs that thread's event
    loop for its signals; the wait functions work without one. It starts no
    thread and takes no lock.

    \par Signals
    readyRead() comes when new bytes have been queued, never from within a
    slot connected to it. bytesWritten() comes after the terminal has taken
    bytes from the write queue. readEof() comes once, when every copy of the
    slave is closed, after the readyRead() of the last bytes; with reading
    suspended it waits for setSuspended(false). QIODevice's own
    readChannelFinished() follows readEof() at once, also inside the waits,
    so code written against any QIODevice sees the end of input too; it is
    not emitted when a slot connected to readEof() deleted the device. Errors set errorString(),
    translated through the library's message catalogue; a write to a terminal
    whose far side is gone fails with an error string, never with SIGPIPE
    (the library ignores SIGPIPE for the process from the first write on).

    \sa VoPty, VoPtyProcess
*/

// The texts are written out at each call so that xgettext finds them.
#define VOPTY_TR(text) voi18nd(VOPTY_TEXT_DOMAIN, text).toString()

VoRingBuffer::VoRingBuffer()
{
    clear();
}

// An empty queue holds no chunk memory, only an empty chunk that the first
// reservation replaces: a host with a thousand terminals keeps two queues per
// terminal, and on Qt 5, which forks a QProcess subclass with plain fork(),
// every start copies the page tables of whatever the host has touched.
void VoRingBuffer::clear()
{
    buffers.clear();
    buffers.append(QByteArray());
    head = 0;
    tail = 0;
    totalSize = 0;
}

int VoRingBuffer::readSize() const
{
    return queuedEnd(0) - head;
}

void VoRingBuffer::free(int bytes)
{
    // A caller that asks for more than is queued, or for a negative count,
    // breaks the contract; clamping keeps the chunk arithmetic in range.
    Q_ASSERT(bytes >= 0 && bytes <= totalSize);
    bytes = qBound(0, bytes, totalSize);

    totalSize -= bytes;
    // Consumed chunks are counted first and dropped in one erase: removing
    // them one by one moves the rest of the list each time, which makes
    // draining a long backlog quadratic.
    const int last = buffers.size() - 1;
    int drop = 0;
    bool drained = false;
    for (;;) {
        const int nbs = queuedEnd(drop) - head;
        if (bytes < nbs) {
            head += bytes;
            break;
        }
        bytes -= nbs;
        if (drop == last) {
            // Drained: back to the empty chunk of a new queue, so that an
            // idle terminal keeps no buffer memory, and a queue that once
            // held a large block does not keep it.
            head = 0;
            tail = 0;
            drained = true;
            break;
        }
        ++drop;
        head = 0;
    }
    if (drop > 0)
        buffers.erase(buffers.begin(), buffers.begin() + drop);
    if (drained)
        giveBackMemory();
}

// A drained queue goes back to one empty chunk and lets its blocks go: a
// QByteArray cut shorter keeps its capacity, and so does the chunk list, so
// both are replaced. Letting go never allocates; the next reservation
// allocates a chunk again, as it already did for every read into a queue
// whose last chunk had too little room.
void VoRingBuffer::giveBackMemory()
{
    buffers.first() = QByteArray();
    if (buffers.capacity() > 64) {
        try {
            buffers.squeeze();
        } catch (const std::bad_alloc &) {
        }
    }
}

qint64 VoRingBuffer::allocatedSize() const
{
    qint64 total = qint64(buffers.capacity()) * qint64(sizeof(QByteArray));
    for (const QByteArray &chunk : buffers)
        total += chunk.capacity();
    return total;
}

char *VoRingBuffer::reserve(int bytes)
{
    Q_ASSERT(bytes >= 0 && bytes <= INT_MAX - totalSize);
    bytes = qBound(0, bytes, INT_MAX - totalSize);

    QByteArray &last = buffers.last();
    // Written as a subtraction: tail + bytes may not fit in an int.
    if (bytes <= last.size() - tail) {
        // data() would allocate for the empty chunk of an empty queue.
        char *result = bytes == 0 ? const_cast<char *>(last.constData()) + tail : last.data() + tail;
        tail += bytes;
        totalSize += bytes;
        return result;
    }

    // Allocated before anything changes: should it fail, the queue is as it
    // was. An empty last chunk is replaced rather than left in front, where
    // it would be a stretch of nothing (and a write of 0 bytes).
    QByteArray chunk(std::max<int>(ChunkSize, bytes), Qt::Uninitialized);
    if (tail == 0) {
        last = std::move(chunk);
    } else {
        buffers.append(std::move(chunk));
        // Cut only once the append has succeeded; cutting never allocates.
        buffers[buffers.size() - 2].resize(tail);
    }
    tail = bytes;
    totalSize += bytes;
    return buffers.last().data();
}

void VoRingBuffer::unreserve(int bytes)
{
    // Only what the last chunk holds can be withdrawn without moving the
    // chunk list, which unreserve() never does.
    Q_ASSERT(bytes >= 0 && bytes <= tail - (buffers.size() == 1 ? head : 0));
    bytes = qBound(0, bytes, tail - (buffers.size() == 1 ? head : 0));

    tail -= bytes;
    totalSize -= bytes;
}

void VoRingBuffer::write(const char *data, int len)
{
    char *room = reserve(len);
    if (len > 0)
        ::memcpy(room, data, size_t(len));
}

int VoRingBuffer::indexAfter(char c, int maxLength) const
{
    Q_ASSERT(maxLength >= 0);
    int index = 0;
    int start = head;
    const int count = buffers.size();
    for (int i = 0;; ++i) {
        if (maxLength <= 0)
            return index;
        if (index == totalSize || i == count)
            return -1;

        const QByteArray &chunk = buffers.at(i);
        const int run = std::min(queuedEnd(i) - start, maxLength);
        if (run > 0) {
            const char *begin = chunk.constData() + start;
            if (const void *hit = ::memchr(begin, c, size_t(run)))
                return index + int(static_cast<const char *>(hit) - begin) + 1;
        }
        index += run;
        maxLength -= run;
        start = 0;
    }
}

int VoRingBuffer::read(char *data, int maxLength)
{
    const int bytesToRead = std::min(totalSize, maxLength);
    if (bytesToRead <= 0)
        return 0;

    // Copied run by run and freed once: the same queue afterwards as freeing
    // each run in turn, with the chunk list rewritten once.
    int readSoFar = 0;
    int start = head;
    for (int i = 0; readSoFar < bytesToRead; ++i) {
        const int bs = std::min(bytesToRead - readSoFar, queuedEnd(i) - start);
        if (bs > 0)
            ::memcpy(data + readSoFar, buffers.at(i).constData() + start, size_t(bs));
        readSoFar += bs;
        start = 0;
    }
    free(readSoFar);
    return readSoFar;
}

int VoRingBuffer::readLine(char *data, int maxLength)
{
    return read(data, lineSize(std::min(maxLength, totalSize)));
}

namespace {

void qt_ignore_sigpipe()
{
    // Ignored once for the whole process: a write to a master whose slave
    // is gone must fail with EPIPE or EIO, not end the program.
    static QBasicAtomicInt atom = Q_BASIC_ATOMIC_INITIALIZER(0);
    if (atom.testAndSetRelaxed(0, 1)) {
        struct sigaction noaction;
        memset(&noaction, 0, sizeof(noaction));
        noaction.sa_handler = SIG_IGN;
        ::sigemptyset(&noaction.sa_mask);
        ::sigaction(SIGPIPE, &noaction, nullptr);
    }
}

// The room a read gets: the rest of the queue's last chunk when at least
// MinReadRoom is left there, else a fresh chunk of ReadChunk. No FIONREAD
// first: the read itself says how much there was, and the shortfall goes
// back to the queue.
constexpr int MinReadRoom = 4096;
constexpr int ReadChunk = 16384;

// One read per activation, never a second one. The child's bytes reach the
// master in two steps: the slave's write puts them in the pair's flip buffer
// and queues a kernel worker, which moves them on into the master's line
// discipline (n_tty, at most 4095 bytes). A read that empties the line
// discipline queues the worker again for the rest, and a read that finds it
// empty first waits for that worker (n_tty_read -> tty_buffer_flush_work),
// O_NONBLOCK or not. So a second read after a full one mostly sleeps for a
// kernel worker's scheduling delay (measured on Linux 6.18 with a flooding
// child: 27 us on average, 1.2 ms at worst on a quiet machine, far more on a
// busy one) while the event loop and every other terminal in it wait: with
// 16 terminals flooding, a 1 ms timer in the same loop ran 90 times a second
// against a plain notifier loop's 950, its longest gap 47 ms. A read that
// already got bytes never waits: it takes what the line discipline holds
// and what the worker moves while it copies (up to the whole room on Linux
// 6.x). A second read only when FIONREAD, which does not wait for the
// worker, says bytes are there avoids the sleep but not the cost: each
// terminal's turn gets longer, and the timer ran 0.6x as often as in the
// plain loop. One read per activation leaves the rest to the event loop's
// next pass, after every other ready descriptor, and costs as little as the
// plain loop, with one terminal (the next poll() is due anyway) and with
// many.

// True when no slave descriptor is open anywhere: the master reports POLLHUP
// until someone opens the slave again.
bool masterHungUp(int fd)
{
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = 0;
    pfd.revents = 0;
    int ret;
    do
        ret = ::poll(&pfd, 1, 0);
    while (ret < 0 && errno == EINTR);
    return ret > 0 && (pfd.revents & POLLHUP);
}

// A run of the write handler from the event loop that does not wait for
// the notifier. It acts only while the notifier is still on, so a refusal
// met in the meantime stays final until the caller writes again.
void queueWriteRun(VoPtyDevicePrivate *d)
{
    QMetaObject::invokeMethod(d->q_func(), [d] {
        if (d->writeNotifier && d->writeNotifier->isEnabled())
            d->handleWrite();
    }, Qt::QueuedConnection);
}

} // namespace

VoPtyDevicePrivate::VoPtyDevicePrivate(VoPty *parent)
    : VoPtyPrivate(parent)
    , emittedReadyRead(false)
    , emittedBytesWritten(false)
    , watch(nullptr)
    , readNotifier(nullptr)
    , writeNotifier(nullptr)
    , writeKick(nullptr)
    , writtenUnannounced(0)
    , hangUpWatch(false)
    , readBufferMaxSize(0)
    , readable(false)
    , callerSuspended(false)
    , readStopped(false)
{
}

VoPtyDevicePrivate::~VoPtyDevicePrivate() = default;

void VoPtyDevicePrivate::finishOpen(QIODevice::OpenMode mode)
{
    Q_Q(VoPtyDevice);

    q->QIODevice::open(mode);

    // O_NONBLOCK alone, not added to the current flags: the master must not
    // keep O_APPEND or O_ASYNC that an adopting caller may have set.
    ::fcntl(masterFd, F_SETFL, O_NONBLOCK);

    readBuffer.clear();

    // A second device on the same master is heard all the same, by the
    // thread's epoll set as by Qt's own Unix event dispatcher (which takes
    // one notifier per descriptor and type): the pair holds a descriptor of
    // its own also for an adopted master. The watch is born with both
    // directions off; bytes queued before a close still go out.
    watch = new VoPtyMasterWatch(masterFd, [this] { handleRead(); }, [this] { handleWrite(); }, q);
    readNotifier = &watch->read;
    writeNotifier = &watch->write;
    writeNotifier->setEnabled(!writeBuffer.isEmpty());
    writeKick = new QTimer(q);
    writeKick->setSingleShot(true);
    writeKick->setInterval(0);
    QObject::connect(writeKick, &QTimer::timeout, q, [this] { handleWrite(); });
    readable = mode & QIODevice::ReadOnly;
    callerSuspended = false;
    readStopped = false;
    updateReadNotifier();
}

bool VoPtyDevicePrivate::readLimitReached() const
{
    return readBufferMaxSize > 0 && readBuffer.size() >= readBufferMaxSize;
}

// Qt's notifiers ignore a change to the state they are in, so this costs
// nothing when nothing changes (with glib, a real change writes its wake-up
// descriptor).
void VoPtyDevicePrivate::updateReadNotifier()
{
    if (readNotifier)
        readNotifier->setEnabled(readable && !callerSuspended && !readStopped && !readLimitReached());
}

// The caller has taken bytes: below the limit, reading goes on.
void VoPtyDevicePrivate::readTaken()
{
    if (readBufferMaxSize > 0)
        updateReadNotifier();
}

VoPtyDevicePrivate::ReadResult VoPtyDevicePrivate::handleRead()
{
    Q_Q(VoPtyDevice);

    qint64 got = 0;
    bool ended = false;
    bool failed = false;
    int room = readBuffer.roomInLastChunk();
    if (room < MinReadRoom)
        room = ReadChunk;
    room = std::min(room, INT_MAX - readBuffer.size());
    if (readBufferMaxSize > 0)
        room = int(std::min<qint64>(room, readBufferMaxSize - readBuffer.size()));
    char *buffer = nullptr;
    if (room <= 0) {
        // At the limit, the child's output waits in the terminal, which
        // blocks the child, until the caller has taken some (readTaken()).
        // Otherwise the queue counts in ints and is full: a read of 0 bytes
        // would pass for end of input. Reading stops instead, as if
        // suspended, until the caller has taken some and resumes with
        // setSuspended(false).
        failed = !readLimitReached();
    } else {
        try {
            buffer = readBuffer.reserve(room);
        } catch (const std::bad_alloc &) {
            // No memory for the bytes: they stay in the terminal, as with a
            // full queue.
            failed = true;
        }
    }
    if (buffer) {
        qint64 readBytes;
        do
            readBytes = ::read(masterFd, buffer, size_t(room));
        while (readBytes < 0 && errno == EINTR);

        if (readBytes > 0) {
            readBuffer.unreserve(room - int(readBytes));
            got = readBytes;
        } else {
            const int error = errno;
            readBuffer.unreserve(room);
            // A readable master with nothing waiting is not always an ended
            // terminal: another device on the same master may have taken the
            // bytes first (EAGAIN: alive). Linux answers EIO once the slave is
            // closed everywhere: that is the end of the terminal, not a failure.
            if (readBytes == 0 || error == EIO) {
                ended = true;
            } else if (error != EAGAIN && error != EWOULDBLOCK) {
                q->setErrorString(VOPTY_TR("Error reading from PTY"));
                return ReadResult::Failed;
            }
        }
    }

    if (failed) {
        readStopped = true;
        updateReadNotifier();
        q->setErrorString(VOPTY_TR("Error reading from PTY"));
        if (got == 0)
            return ReadResult::Failed;
    }
    if (readLimitReached())
        updateReadNotifier();

    if (got > 0) {
        // What writeData() handed to the terminal itself is announced first:
        // these bytes may be its echo, or the reply to them.
        if (writtenUnannounced > 0 && writeBuffer.isEmpty() && !announceWritten(0))
            return ReadResult::Gone;
        // An end met after bytes is left to the next run, which meets it
        // again (the master stays readable), so that readEof comes after a
        // readyRead whose slot may have waited or closed the device.
        if (!emittedReadyRead) {
            const QPointer<VoPtyDevice> alive(q);
            emittedReadyRead = true;
            Q_EMIT q->readyRead();
            if (!alive)
                return ReadResult::Gone;
            emittedReadyRead = false;
            // A reply the slot wrote straight to the terminal is announced
            // now, after the slot, rather than by a pass of the event loop
            // of its own: a request and reply loop then costs one wake per
            // round trip.
            if (writtenUnannounced > 0 && writeBuffer.isEmpty() && writeKick) {
                writeKick->stop();
                if (!announceWritten(0))
                    return ReadResult::Gone;
            }
        }
        return ReadResult::Data;
    }
    if (!ended)
        return ReadResult::NothingNow;

    readStopped = true;
    updateReadNotifier();
    // The slave is gone: bytes still queued for it wait for a POLLOUT that
    // never comes (poll() reports POLLHUP, which the event loop does not hand
    // to a write notifier), so the write handler must run once more to write
    // or refuse them.
    if (!writeBuffer.isEmpty() && writeNotifier->isEnabled())
        queueWriteRun(this);
    const QPointer<VoPtyDevice> alive(q);
    Q_EMIT q->readEof();
    if (!alive)
        return ReadResult::Gone;
    // QIODevice's own end of input, for code written against any device; a
    // slot on readEof may have deleted the device, or closed or reopened it.
    Q_EMIT q->readChannelFinished();
    if (!alive)
        return ReadResult::Gone;
    return ReadResult::End;
}

bool VoPtyDevicePrivate::_vo_canRead()
{
    return handleRead() == ReadResult::Data;
}

VoPtyDevicePrivate::WriteResult VoPtyDevicePrivate::handleWrite()
{
    Q_Q(VoPtyDevice);

    // The notifier is switched off after the write, not before it: nothing
    // can look at it in between, and with glib's event dispatcher every
    // change of a notifier costs a system call, which would otherwise delay
    // the bytes on their way to the child.
    if (writeBuffer.isEmpty()) {
        // A write notifier left on over an empty queue fires on every pass
        // of the event loop.
        writeNotifier->setEnabled(false);
        if (writtenUnannounced > 0)
            return announceWritten(0) ? WriteResult::Written : WriteResult::Gone;
        return WriteResult::Idle;
    }

    qt_ignore_sigpipe();

    int wroteBytes;
    do
        wroteBytes = int(::write(masterFd, writeBuffer.readPointer(), size_t(writeBuffer.readSize())));
    while (wroteBytes < 0 && errno == EINTR);

    if (wroteBytes < 0) {
        const int error = errno;
        // Once the slave is closed everywhere Linux answers EAGAIN for good
        // while poll() keeps reporting the master ready (POLLHUP): "not now"
        // from a hung-up master would keep the event loop spinning and a
        // wait running until its time-out, with the bytes never refused.
        if ((error == EAGAIN || error == EWOULDBLOCK) && !masterHungUp(masterFd)) {
            // "Not now" from a full terminal: the event loop must come back
            // when there is room, or the queued bytes would be stranded until
            // the caller happens to write again.
            writeNotifier->setEnabled(true);
            watchHangUp();
            return WriteResult::NothingNow;
        }
        writeNotifier->setEnabled(false);
        // The refusal stays final until the caller writes again, also for
        // a run a write before it had asked for.
        writeKick->stop();
        q->setErrorString(VOPTY_TR("Error writing to PTY"));
        return WriteResult::Failed;
    }

    writeBuffer.free(wroteBytes);
    // Left on while bytes wait: switching it off and on again around the
    // emission would cost glib two wake-ups per write.
    if (writeBuffer.isEmpty())
        writeNotifier->setEnabled(false);

    if (!announceWritten(wroteBytes))
        return WriteResult::Gone;

    // A slot on bytesWritten may have closed the device.
    if (!writeBuffer.isEmpty() && writeNotifier) {
        writeNotifier->setEnabled(true);
        // A hung-up master whose buffer is full reports POLLHUP but never
        // POLLOUT, so the notifier alone may not come back. While reading,
        // end of input sees to that; otherwise the watch does.
        watchHangUp();
    }
    return WriteResult::Written;
}

// Emits bytesWritten() for what the terminal took since the last one: the
// bytes writeData() wrote itself and \a more. Not from within a slot
// connected to it, as QIODevice's own devices do. False when a slot deleted
// the device.
bool VoPtyDevicePrivate::announceWritten(qint64 more)
{
    Q_Q(VoPtyDevice);

    const qint64 count = writtenUnannounced + more;
    writtenUnannounced = 0;
    if (count <= 0 || emittedBytesWritten)
        return true;
    const QPointer<VoPtyDevice> alive(q);
    emittedBytesWritten = true;
    Q_EMIT q->bytesWritten(count);
    if (!alive)
        return false;
    emittedBytesWritten = false;
    return true;
}

// A write that waits for room hears of a slave gone everywhere only through
// the read notifier: glib's event loop hands POLLHUP to read notifiers alone,
// and polls the hung-up master without rest meanwhile. With reading
// suspended (or ended) the master is looked at now and every 100 ms after,
// for as long as the write waits. While reading, this costs nothing: the
// busy path makes no extra system call.
void VoPtyDevicePrivate::watchHangUp()
{
    Q_Q(VoPtyDevice);

    if (!readNotifier || readNotifier->isEnabled() || !writeNotifier
        || !writeNotifier->isEnabled() || writeBuffer.isEmpty()) {
        return;
    }
    if (masterHungUp(masterFd)) {
        queueWriteRun(this);
        return;
    }
    if (hangUpWatch)
        return;
    hangUpWatch = true;
    QTimer::singleShot(100, q, [this] {
        hangUpWatch = false;
        watchHangUp();
    });
}

bool VoPtyDevicePrivate::_vo_canWrite()
{
    return handleWrite() == WriteResult::Written;
}

bool VoPtyDevicePrivate::doWait(int msecs, bool reading)
{
    Q_Q(VoPtyDevice);

    // The bound is for the whole wait, across passes and EINTR repeats.
    QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                      : QDeadlineTimer(msecs, Qt::PreciseTimer));
    bool firstPass = true;

    for (;;) {
        // A slot run by a handler may have closed the device.
        if (!readNotifier)
            return false;
        // Bytes writeData() wrote itself are announced in the wait, as the
        // event loop would; for a wait for writing that is what it waited
        // for, and it returns at once. It reads nothing first: the reply to
        // those bytes may be there already, and a caller that waits for its
        // bytes to be written and then for the reply must see that reply
        // come in the wait for reading.
        if (writtenUnannounced > 0 && writeBuffer.isEmpty()) {
            if (!announceWritten(0))
                return false;
            if (!reading)
                return true;
            continue;
        }
        if (reading ? !readNotifier->isEnabled() : writeBuffer.isEmpty())
            return false;

        if (!firstPass && deadline.hasExpired()) {
            q->setErrorString(VOPTY_TR("PTY operation timed out"));
            return false;
        }
        firstPass = false;

        // poll, not select: a master above FD_SETSIZE must work as well.
        struct pollfd pfd;
        pfd.fd = masterFd;
        pfd.events = 0;
        pfd.revents = 0;
        const bool wantRead = readNotifier->isEnabled();
        const bool wantWrite = !writeBuffer.isEmpty();
        if (wantRead)
            pfd.events |= POLLIN;
        if (wantWrite)
            pfd.events |= POLLOUT;

        const qint64 left = deadline.remainingTime();
        const int timeout = left < 0 ? -1 : int(std::min<qint64>(left, INT_MAX));
        const int ret = ::poll(&pfd, 1, timeout);
        if (ret < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ret == 0) {
            q->setErrorString(VOPTY_TR("PTY operation timed out"));
            return false;
        }
        if (pfd.revents & POLLNVAL)
            return false;

        // A master whose slave is closed everywhere reports POLLHUP, often
        // without POLLIN: it must reach the handlers, or the wait would spin.
        const bool hangup = pfd.revents & (POLLHUP | POLLERR);
        if (wantRead && ((pfd.revents & POLLIN) || hangup)) {
            const ReadResult result = handleRead();
            if (result == ReadResult::Gone)
                return false;
            if (reading && result == ReadResult::Data)
                return true;
        }
        if (wantWrite && writeNotifier && ((pfd.revents & POLLOUT) || hangup)) {
            const WriteResult result = handleWrite();
            if (result == WriteResult::Gone)
                return false;
            if (!reading && result != WriteResult::NothingNow)
                return result == WriteResult::Written;
        }
        if (hangup && !wantRead && !(pfd.revents & POLLOUT)) {
            // Nothing left that could end this wait but the clock.
            return false;
        }
    }
}

/*!
    \fn void VoPtyDevice::readEof()
    Comes once when the terminal's input has ended: every copy of the slave
    is closed, in the child, its descendants and this process (see
    VoPty::closeSlave()), and every byte read before was announced by
    readyRead(). Reading stops then; the bytes still queued stay readable.
    setSuspended(false) resumes reading, for a slave opened again.
    QIODevice::readChannelFinished() follows right after it, unless a slot
    connected to this signal deleted the device.
*/

/*!
    Creates a closed device. open() allocates a fresh pair, open(int,
    OpenMode) adopts an existing master.
*/
VoPtyDevice::VoPtyDevice(QObject *parent)
    : QIODevice(parent)
    , VoPty(new VoPtyDevicePrivate(this))
{
}

/*!
    Closes the device: its notifiers first, then the I/O device, then the
    pair.
*/
VoPtyDevice::~VoPtyDevice()
{
    close();
}

/*!
    Allocates a fresh pair and opens the device on its master with \a mode.
    Returns true when the device is open afterwards, also when it was open
    already (the mode is then ignored). A \a mode that asks for neither
    reading nor writing (QIODevice::NotOpen) is refused before any pair is
    allocated. On failure the error string says why and the device stays
    closed. A pair opened through the VoPty interface alone is used as it
    is.
*/
bool VoPtyDevice::open(OpenMode mode)
{
    Q_D(VoPtyDevice);

    if (isOpen())
        return true;
    if (!(mode & ReadWrite)) {
        setErrorString(VOPTY_TR("Error opening PTY"));
        return false;
    }
    if (masterFd() >= 0) {
        d->finishOpen(mode);
        return true;
    }

    if (!VoPty::open()) {
        setErrorString(VOPTY_TR("Error opening PTY"));
        return false;
    }
    d->finishOpen(mode);
    return true;
}

/*!
    Opens the device on \a fd, the master of an existing pair, with \a mode.
    The descriptor stays the caller's: closing the device leaves it open.
    It is made non-blocking, with its other status flags cleared. Returns
    false, with the error string set, when the device is open already,
    \a mode asks for neither reading nor writing, or \a fd is not a usable
    master.
*/
bool VoPtyDevice::open(int fd, OpenMode mode)
{
    Q_D(VoPtyDevice);

    if (!isOpen() && !(mode & ReadWrite)) {
        setErrorString(VOPTY_TR("Error opening PTY"));
        return false;
    }
    if (!VoPty::open(fd)) {
        setErrorString(VOPTY_TR("Error opening PTY"));
        return false;
    }
    d->finishOpen(mode);
    return true;
}

/*!
    Closes the device and its pair. Neither queue is emptied: bytes still
    queued for writing are written after the next open.
*/
void VoPtyDevice::close()
{
    Q_D(VoPtyDevice);

    if (masterFd() < 0)
        return;

    // Out of the thread's epoll set before the master closes (see
    // voptypoller.cpp).
    delete d->watch;
    d->watch = nullptr;
    d->readNotifier = nullptr;
    d->writeNotifier = nullptr;
    delete d->writeKick;
    d->writeKick = nullptr;
    // In the terminal already; there is no event loop pass left to tell.
    d->writtenUnannounced = 0;

    QIODevice::close();
    VoPty::close();
}

/*!
    Returns true: the device is a stream.
*/
bool VoPtyDevice::isSequential() const
{
    return true;
}

/*!
    Returns true when nothing is left to read right now.
*/
bool VoPtyDevice::atEnd() const
{
    Q_D(const VoPtyDevice);
    return QIODevice::atEnd() && d->readBuffer.isEmpty();
}

/*!
    Returns the number of bytes read from the terminal and not yet taken.
*/
qint64 VoPtyDevice::bytesAvailable() const
{
    Q_D(const VoPtyDevice);
    return QIODevice::bytesAvailable() + d->readBuffer.size();
}

/*!
    Returns the number of bytes written to the device that the terminal has
    not yet accepted.
*/
qint64 VoPtyDevice::bytesToWrite() const
{
    Q_D(const VoPtyDevice);
    return d->writeBuffer.size() + d->writtenUnannounced;
}

/*!
    Returns true when a whole line can be read.
*/
bool VoPtyDevice::canReadLine() const
{
    Q_D(const VoPtyDevice);
    return QIODevice::canReadLine() || d->readBuffer.canReadLine();
}

/*!
    Waits up to \a msecs milliseconds in total (-1: no limit, 0: poll once)
    for new bytes from the terminal, writing queued bytes meanwhile. Bytes
    already queued do not count. Returns false at once, with the error
    string untouched, when the device is closed, not open for reading,
    suspended, at end of input or holding readBufferSize() bytes; on a
    time-out the error string says so. A slot that deletes the device
    during the wait makes it return false without touching the device
    again.
*/
bool VoPtyDevice::waitForReadyRead(int msecs)
{
    Q_D(VoPtyDevice);
    return d->doWait(msecs, true);
}

/*!
    Waits up to \a msecs milliseconds in total (-1: no limit, 0: poll once)
    until the terminal accepts some of the queued bytes, reading meanwhile.
    Returns false at once when nothing is queued or the device is closed.
*/
bool VoPtyDevice::waitForBytesWritten(int msecs)
{
    Q_D(VoPtyDevice);
    return d->doWait(msecs, false);
}

/*!
    Stops reading from the terminal when \a suspended is true (the child's
    output waits in the terminal) and resumes it when false, also after end
    of input. Does nothing on a closed device.
*/
void VoPtyDevice::setSuspended(bool suspended)
{
    Q_D(VoPtyDevice);
    if (!d->readNotifier)
        return;
    d->callerSuspended = suspended;
    if (!suspended)
        d->readStopped = false;
    d->updateReadNotifier();
    if (suspended)
        d->watchHangUp();
}

/*!
    Returns true while reading is suspended, has stopped (end of input, a
    full queue, no memory for more) or was never asked for (a device opened
    WriteOnly); false on a closed device. A pause for the read-buffer limit
    does not count: it ends by itself once the caller takes bytes.
*/
bool VoPtyDevice::isSuspended() const
{
    Q_D(const VoPtyDevice);
    return d->readNotifier && (d->callerSuspended || d->readStopped || !d->readable);
}

/*!
    Limits the bytes kept waiting for the caller to \a size, as
    QAbstractSocket::setReadBufferSize() does; 0, the default, means no
    limit, and a negative \a size counts as 0. Once that many bytes wait,
    the device stops reading the terminal, so that the child blocks in its
    own writes (the terminal's flow control), and reads again as soon as the
    caller has taken bytes below the limit, or the limit is raised. No read
    takes the queue past the limit. Nothing is lost and no end of input is
    reported while the device waits; readEof still follows the last byte.
    The limit and setSuspended() are independent: a suspension by the
    caller holds until the caller lifts it, whatever the queue holds.
    In buffered mode, QIODevice's own buffer may hold up to 16 KiB more.
*/
void VoPtyDevice::setReadBufferSize(qint64 size)
{
    Q_D(VoPtyDevice);
    d->readBufferMaxSize = std::max<qint64>(size, 0);
    d->updateReadNotifier();
}

/*!
    Returns the limit set with setReadBufferSize(), 0 (no limit) by default.
*/
qint64 VoPtyDevice::readBufferSize() const
{
    Q_D(const VoPtyDevice);
    return d->readBufferMaxSize;
}

/*!
    Moves up to \a maxlen queued bytes to \a data and returns their count,
    0 when none is queued; never waits for the terminal.
*/
qint64 VoPtyDevice::readData(char *data, qint64 maxlen)
{
    Q_D(VoPtyDevice);
    const qint64 result = d->readBuffer.read(data, int(std::min<qint64>(maxlen, INT_MAX)));
    d->readTaken();
    return result;
}

/*!
    Moves queued bytes to \a data up to and including the next "\n", at
    most \a maxlen of them, and returns their count; never waits for the
    terminal.
*/
qint64 VoPtyDevice::readLineData(char *data, qint64 maxlen)
{
    Q_D(VoPtyDevice);
    const qint64 result = d->readBuffer.readLine(data, int(std::min<qint64>(maxlen, INT_MAX)));
    d->readTaken();
    return result;
}

/*!
    Hands the \a len bytes at \a data to the terminal, or queues them for
    it, and returns how many were taken, at once. A write of up to 4096
    bytes while nothing is queued goes to the terminal at once; queued bytes
    are written when the master is writable. Either way bytesWritten()
    comes from the event loop (or a wait), never from within write(), and
    bytesToWrite() counts the bytes until then.
    Returns -1, with the error string set, when nothing could be queued.
*/
// The queue counts in ints. A write that would take it past INT_MAX queues
// what still fits and returns that count, as a non-blocking socket does; one
// that finds no room at all fails. Nothing is truncated without the count
// saying so. Pieces are at most MaxPiece bytes, which QByteArray can always
// address. A piece whose copy cannot be allocated ends the write there:
// what was queued before it is counted, and a write that queued nothing
// fails with the queue as it was.
qint64 VoPtyDevice::writeData(const char *data, qint64 len)
{
    Q_D(VoPtyDevice);

    constexpr qint64 MaxPiece = qint64(1) << 30;

    // Nothing queued: the terminal mostly has room, so the bytes go to it at
    // once, with no pass of the event loop in between, as a hand-written
    // loop would write them. bytesWritten() still comes from the event
    // loop (the kick below), never from within write(), and bytesToWrite()
    // counts the bytes until then. What the terminal does not take now is
    // queued as ever; a refusal is the write handler's to report.
    // Up to a chunk: keys, lines, a paste; a bulk write goes through the
    // queue as ever, where a pass of the event loop more is nothing.
    qint64 direct = 0;
    if (d->watch && d->writeBuffer.isEmpty() && !d->writeNotifier->isEnabled() && len > 0
        && len <= VoRingBuffer::ChunkSize) {
        qt_ignore_sigpipe();
        ssize_t wrote;
        do
            wrote = ::write(d->masterFd, data, size_t(len));
        while (wrote < 0 && errno == EINTR);
        if (wrote > 0) {
            direct = wrote;
            d->writtenUnannounced += wrote;
            data += wrote;
            len -= wrote;
            if (len == 0) {
                if (!d->writeKick->isActive())
                    d->writeKick->start();
                return direct;
            }
        }
    }

    const qint64 room = qint64(INT_MAX) - d->writeBuffer.size();
    qint64 todo = std::min(len, room);
    if (len > 0 && todo <= 0) {
        setErrorString(VOPTY_TR("Error writing to PTY"));
        return -1;
    }

    qint64 queued = 0;
    while (todo > 0) {
        const int piece = int(std::min(todo, MaxPiece));
        try {
            d->writeBuffer.write(data, piece);
        } catch (const std::bad_alloc &) {
            break;
        }
        data += piece;
        todo -= piece;
        queued += piece;
    }
    if (len > 0 && queued == 0 && direct == 0) {
        setErrorString(VOPTY_TR("Error writing to PTY"));
        return -1;
    }
    if (d->writeNotifier) {
        // A terminal mostly has room: the write handler runs on the event
        // loop's next pass, by a zero timer (which costs no system call),
        // rather than by switching the write notifier on and, once the queue
        // has drained, off again: with glib each switch writes its wake-up
        // descriptor. The handler switches the notifier on when the terminal
        // is full. A wait that runs first writes the bytes itself.
        if (!d->writeNotifier->isEnabled() && !d->writeKick->isActive())
            d->writeKick->start();
        // After end of input, or with reading suspended, a full master whose
        // slave has gone would leave the notifier waiting for ever.
        d->watchHangUp();
    }
    return direct + queued;
}

#include "moc_voptydevice.cpp"
