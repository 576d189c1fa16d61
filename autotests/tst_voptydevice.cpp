// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptydevice_p.h"
#include "voptyprocess.h"

#include "ptytestutil.h"

#include <QtCore/QDataStream>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaMethod>
#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTextStream>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

static const QIODevice::OpenMode ReadWriteUnbuffered = QIODevice::ReadWrite | QIODevice::Unbuffered;

static const char OpenError[] = "Error opening PTY";
static const char ReadError[] = "Error reading from PTY";
static const char WriteError[] = "Error writing to PTY";
static const char TimedOut[] = "PTY operation timed out";

static const char Alphabet[] = "abcdefghijklmnopqrstuvwxyz";

// The record is protected in the pair; the tests read the notifiers and
// queues through it.
class PeekDevice : public VoPtyDevice
{
public:
    VoPtyDevicePrivate *record() { return static_cast<VoPtyDevicePrivate *>(VoPty::d_ptr.data()); }
    // The same for a device this class did not create (a process's),
    // through a member pointer named by a class with only the pair as base.
    static VoPtyDevicePrivate *recordOf(VoPtyDevice *device);
};

class PeekPty : public VoPty
{
public:
    static VoPtyPrivate *record(VoPty *pty) { return (pty->*(&PeekPty::d_ptr)).data(); }
};

VoPtyDevicePrivate *PeekDevice::recordOf(VoPtyDevice *device)
{
    return static_cast<VoPtyDevicePrivate *>(PeekPty::record(device));
}

static bool waitFd(int fd, short events, int msecs)
{
    struct pollfd pfd = {fd, events, 0};
    int ret;
    do
        ret = ::poll(&pfd, 1, msecs);
    while (ret < 0 && errno == EINTR);
    return ret > 0;
}

static bool writeFd(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        if (!waitFd(fd, POLLOUT, 10000))
            return false;
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (n > 0)
            done += n;
    }
    return true;
}

// Writes to a non-blocking master until the terminal takes not a byte more
// (nobody reads its slave): a write to the device then stays queued.
static void fillTerminalInput(int master)
{
    // The kernel's worker moves written bytes on to the line discipline
    // later, which makes room again once (and, under load, possibly between
    // the fill and the write that should find none); and a terminal reading
    // lines whose line is full takes every byte more and drops it. So line
    // editing goes off, and full means that a byte is still refused a while
    // after the last refusal.
    termios modes{};
    if (::tcgetattr(master, &modes) == 0) {
        modes.c_lflag &= ~tcflag_t(ICANON);
        ::tcsetattr(master, TCSANOW, &modes);
    }
    static const char block[4096] = {'f'};
    for (int round = 0; round < 100; ++round) {
        for (size_t size : {sizeof(block), size_t(1)}) {
            for (int i = 0; i < 100000; ++i) {
                const ssize_t n = ::write(master, block, size);
                if (n < 0 && errno != EINTR)
                    break;
            }
        }
        ::usleep(50000);
        if (::write(master, block, 1) < 0 && errno == EAGAIN)
            return;
    }
}

// Reads from the slave side until \a count bytes came or nothing more comes
// for \a msecs.
static QByteArray readFd(int fd, int count, int msecs = 10000)
{
    QByteArray result;
    char buffer[4096];
    while (result.size() < count && waitFd(fd, POLLIN, msecs)) {
        const ssize_t n = ::read(fd, buffer, std::min<size_t>(sizeof(buffer), size_t(count - result.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.append(buffer, int(n));
    }
    return result;
}

// Raw: bytes cross the terminal unchanged in both directions, nothing is
// echoed, and input piles up instead of waiting for a line end.
static bool makeRaw(VoPty &pty)
{
    struct termios mode;
    if (!pty.tcGetAttr(&mode))
        return false;
    ::cfmakeraw(&mode);
    return pty.tcSetAttr(&mode);
}

// Reads from the device by its waits until \a count bytes are queued.
static QByteArray readByWaits(VoPtyDevice &device, int count)
{
    for (int i = 0; i < 1000 && device.bytesAvailable() < count; ++i) {
        if (!device.waitForReadyRead(10000))
            break;
    }
    return device.read(count);
}

static bool invokeHandler(VoPtyDevice &device, const char *name)
{
    bool result = false;
    const bool invoked = QMetaObject::invokeMethod(&device, name, Qt::DirectConnection, Q_RETURN_ARG(bool, result));
    if (!invoked)
        qWarning("could not invoke %s", name);
    return result;
}

// Puts a text in the error string that no wait or handler sets, so that a
// later check sees whether anything touched it.
static void markErrorString(VoPtyDevice &device)
{
    QTest::ignoreMessage(QtWarningMsg, "Attempting to open an already open pty");
    QVERIFY(!device.open(device.masterFd(), ReadWriteUnbuffered));
    QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));
}

// The adopted master's descriptor number is taken over by \a replacement,
// so that the device keeps working on a descriptor that fails in a chosen
// way. Returns false when that could not be arranged.
static bool replaceDescriptor(int fd, int replacement)
{
    const bool ok = ::dup3(replacement, fd, O_CLOEXEC) == fd;
    ::close(replacement);
    return ok;
}

// This process's resident set, for the figures the memory tests print.
static qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The descriptors every epoll set of this process holds, read from
// /proc/self/fdinfo: the kernel's view, whatever the library believes. The
// library's per-thread sets are the only ones in this process.
static QList<int> epollTargets()
{
    QList<int> targets;
    const QDir dir(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        char target[256];
        const ssize_t n = ::readlink(qPrintable(dir.filePath(entry)), target, sizeof(target) - 1);
        if (n < 0 || QByteArray(target, int(n)) != "anon_inode:[eventpoll]")
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + entry);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (line.startsWith("tfd:"))
                targets << line.mid(4).trimmed().split(' ').value(0).toInt();
        }
    }
    std::sort(targets.begin(), targets.end());
    return targets;
}

class tst_VoPtyDevice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void closedDevice();
    void openOnOpenDevice();
    void adoptedMasterStaysTheCallers();
    void failedOpen_data();
    void failedOpen();
    void openModes_data();
    void openModes();
    void metaObjectLayout();
    void castByClassName();

    void readyReadOncePerHandlerRun();
    void deliveryThroughEventLoop_data();
    void deliveryThroughEventLoop();
    void readChannelFinishedFollowsReadEof_data();
    void readChannelFinishedFollowsReadEof();
    void waitInsideReadyRead();
    void partialLinesStayQueued();
    void lineEchoSignalOrder();
    void suspendedDeviceReadsNothing();
    void outputAfterChildEndedByWaits();
    void readHandlerFailures_data();
    void readHandlerFailures();
    void readBufferLimit();
    void readBufferLimitHoldsFlood();
    void drainedQueuesGiveMemoryBack();

    void waitForBytesWritten();
    void waitInsideBytesWritten();
    void slotClosesDevice_data();
    void slotClosesDevice();
    void slotDeletesDevice_data();
    void slotDeletesDevice();
    void emptyFirstStretch_data();
    void emptyFirstStretch();
    void refusedWriteKeepsBytes();
    void writeWithOtherSideGone_data();
    void writeWithOtherSideGone();
    void queuedBytesWrittenAfterReopen();

    void waitServesBothDirections();
    void waitTimeout_data();
    void waitTimeout();
    void waitBoundHoldsInTotal();
    void waitThroughSignals();
    void masterAboveSelectLimit_data();
    void masterAboveSelectLimit();

    void streams_data();
    void streams();
    void twoDevicesOnOneMaster();
    void fullDuplexThroughCat_data();
    void fullDuplexThroughCat();

    void writeToIdleTerminalGoesAtOnce();
    void sharedSetHoldsWhatIsWatched_data();
    void sharedSetHoldsWhatIsWatched();
    void closedDeviceLeavesSharedSet();
    void sameDescriptorTwiceFallsBack();
    void movedDeviceFollowsToItsThread();

private:
    PtyTest::FdLeakGuard m_fdGuard;
};

void tst_VoPtyDevice::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>();

    // Qt opens some descriptors on first use (notifier plumbing, the child
    // process machinery); one round trip here keeps them out of the counts.
    VoPtyProcess warmUp;
    warmUp.setPtyChannels(VoPtyProcess::StdoutChannel);
    warmUp.setProgram(QStringLiteral(VOPTY_HELPER_CHUNKS), {QStringLiteral("x")});
    warmUp.start();
    QVERIFY(warmUp.waitForFinished(10000));

    // QProcess ignores SIGPIPE for the whole process on its first start, and
    // so may the runner; back to the default here, so that only the device's
    // own first write can make a broken pipe harmless again.
    ::signal(SIGPIPE, SIG_DFL);
}

void tst_VoPtyDevice::init()
{
    m_fdGuard.start();
}

void tst_VoPtyDevice::cleanup()
{
    m_fdGuard.check();
}

void tst_VoPtyDevice::closedDevice()
{
    PeekDevice device;

    for (int round = 0; round < 2; ++round) {
        // Round 0: never opened; round 1: opened and closed again.
        QVERIFY(!device.isOpen());
        QCOMPARE(device.masterFd(), -1);
        QCOMPARE(device.bytesToWrite(), qint64(0));
        QCOMPARE(device.bytesAvailable(), qint64(0));
        QVERIFY(device.isSequential());
        QVERIFY(device.record()->readBuffer.isEmpty());
        QVERIFY(!device.record()->readNotifier);
        QVERIFY(!device.record()->writeNotifier);

        const QString before = device.errorString();
        QVERIFY(!device.waitForReadyRead(10000));
        QVERIFY(!device.waitForBytesWritten(10000));
        QCOMPARE(device.errorString(), before);
        device.setSuspended(true);
        QVERIFY(!device.isSuspended());
        device.close();
        device.close();

        QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
        QVERIFY(device.record()->readNotifier);
        QVERIFY(device.record()->readNotifier->isEnabled());
        QVERIFY(device.record()->writeNotifier);
        QVERIFY(PtyTest::hasCloseOnExec(device.masterFd()));
        QCOMPARE(::fcntl(device.masterFd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
        device.close();
    }
}

void tst_VoPtyDevice::openOnOpenDevice()
{
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    const int master = device.masterFd();
    const QByteArray tty = device.ttyName();

    // The mode of a second open() is ignored along with the call.
    QVERIFY(device.open(QIODevice::ReadOnly));
    QCOMPARE(device.masterFd(), master);
    QCOMPARE(device.openMode(), ReadWriteUnbuffered);

    VoPty other;
    QVERIFY(other.open());
    QTest::ignoreMessage(QtWarningMsg, "Attempting to open an already open pty");
    QVERIFY(!device.open(other.masterFd(), ReadWriteUnbuffered));
    QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));
    QVERIFY(device.isOpen());
    QCOMPARE(device.masterFd(), master);
    QCOMPARE(QByteArray(device.ttyName()), tty);

    // Still the first pair, and still working.
    QVERIFY(writeFd(device.slaveFd(), "still here"));
    QCOMPARE(readByWaits(device, 10), QByteArray("still here"));
}

void tst_VoPtyDevice::adoptedMasterStaysTheCallers()
{
    VoPty pair;
    QVERIFY(pair.open());
    const int master = pair.masterFd();
    // A status flag the caller may have set, which the device must not keep.
    QCOMPARE(::fcntl(master, F_SETFL, O_APPEND), 0);

    {
        VoPtyDevice device;
        QVERIFY2(device.open(master, ReadWriteUnbuffered), qPrintable(device.errorString()));
        QVERIFY(device.masterFd() >= 0 && device.masterFd() != master);   // a duplicate of its own
        QCOMPARE(::fcntl(master, F_GETFL) & (O_APPEND | O_NONBLOCK), O_NONBLOCK);
        QVERIFY(device.slaveFd() >= 0);
        QVERIFY(PtyTest::hasCloseOnExec(device.slaveFd()));

        device.close();
        QVERIFY(::fcntl(master, F_GETFD) != -1);
        QVERIFY2(device.open(master, ReadWriteUnbuffered), qPrintable(device.errorString()));
    }
    // Destroyed while open: the master is still the caller's.
    QVERIFY(::fcntl(master, F_GETFD) != -1);
    QVERIFY(writeFd(pair.slaveFd(), "x"));
    QVERIFY(waitFd(master, POLLIN, 10000));
}

void tst_VoPtyDevice::failedOpen_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("warning");

    QTest::newRow("negative descriptor") << "negative" << QByteArray("Failed to determine pty slave device for fd -1");
    QTest::newRow("not a terminal") << "devnull" << QByteArray("Failed to determine pty slave device for fd %1");
    QTest::newRow("a slave, not a master") << "slave" << QByteArray("Failed to determine pty slave device for fd %1");
    QTest::newRow("no descriptor left for a fresh pair") << "fresh" << QByteArray("Can't open a pseudo teletype");
}

void tst_VoPtyDevice::failedOpen()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, warning);

    PeekDevice device;
    VoPty pair;
    bool opened = true;

    if (how == QLatin1String("fresh")) {
        // The lowest free number becomes the limit: the next descriptor the
        // process asks for cannot be had.
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(lowest >= 0);
        ::close(lowest);
        struct rlimit saved;
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit tight = saved;
        tight.rlim_cur = rlim_t(lowest);
        QTest::ignoreMessage(QtWarningMsg, warning.constData());
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        opened = device.open(ReadWriteUnbuffered);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    } else {
        int fd = -1;
        if (how == QLatin1String("devnull")) {
            fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        } else if (how == QLatin1String("slave")) {
            QVERIFY(pair.open());
            fd = pair.slaveFd();
        }
        QVERIFY(how == QLatin1String("negative") || fd >= 0);
        const QByteArray text = warning.replace("%1", QByteArray::number(fd));
        QTest::ignoreMessage(QtWarningMsg, text.constData());
        opened = device.open(fd, ReadWriteUnbuffered);
        if (how == QLatin1String("devnull"))
            ::close(fd);
    }

    QVERIFY(!opened);
    QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));
    QVERIFY(!device.isOpen());
    QCOMPARE(device.openMode(), QIODevice::NotOpen);
    QCOMPARE(device.masterFd(), -1);
    QVERIFY(!device.record()->readNotifier);
    QVERIFY(!device.record()->writeNotifier);

    // Nothing is left half open: the same device opens normally afterwards.
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
}

void tst_VoPtyDevice::openModes_data()
{
    QTest::addColumn<bool>("adopt");

    QTest::newRow("fresh pair") << false;
    QTest::newRow("adopted master") << true;
}

// NotOpen asks for nothing: refused, with no pair allocated, and the device
// that is not open opens normally afterwards. WriteOnly does not read: the
// child's output waits in the terminal, which holds the child.
void tst_VoPtyDevice::openModes()
{
    QFETCH(bool, adopt);

    VoPty pair;
    QVERIFY(pair.open());
    QVERIFY(makeRaw(pair));
    auto openDevice = [&](VoPtyDevice &device, QIODevice::OpenMode mode) {
        return adopt ? device.open(pair.masterFd(), mode) : device.open(mode);
    };

    {
        PeekDevice device;
        const QStringList before = PtyTest::openDescriptors();
        QVERIFY(!openDevice(device, QIODevice::NotOpen));
        QVERIFY(!openDevice(device, QIODevice::Unbuffered));
        QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));
        QVERIFY(!device.isOpen());
        QCOMPARE(device.masterFd(), -1);
        QVERIFY(!device.record()->readNotifier);
        QCOMPARE(PtyTest::openDescriptors(), before);
        QVERIFY2(openDevice(device, ReadWriteUnbuffered), qPrintable(device.errorString()));
        QVERIFY(device.isOpen());
        QCOMPARE(device.openMode(), ReadWriteUnbuffered);
    }

    PeekDevice device;
    QVERIFY2(openDevice(device, QIODevice::WriteOnly | QIODevice::Unbuffered), qPrintable(device.errorString()));
    QVERIFY(makeRaw(device));
    const int slave = adopt ? pair.slaveFd() : device.slaveFd();
    QVERIFY(device.isSuspended());
    QVERIFY(!device.record()->readNotifier->isEnabled());
    QSignalSpy readyRead(&device, &QIODevice::readyRead);

    // Far more than the terminal holds, written without blocking: the
    // terminal fills, and stays full, because nobody reads it.
    QCOMPARE(::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK), 0);
    const QByteArray flood(256 * 1024, 'f');
    const ssize_t taken = ::write(slave, flood.constData(), size_t(flood.size()));
    QVERIFY(taken > 0 && taken < flood.size());
    QTest::qWait(200);
    device.setSuspended(false);
    QVERIFY(!device.waitForReadyRead(0));
    QTest::qWait(100);
    QCOMPARE(readyRead.count(), 0);
    QCOMPARE(device.bytesAvailable(), qint64(0));
    QVERIFY(device.record()->readBuffer.isEmpty());
    QVERIFY(!device.record()->readNotifier->isEnabled());

    // Writing works as ever; the flood is still there for a reader.
    QCOMPARE(device.write("abc"), qint64(3));
    QVERIFY(device.waitForBytesWritten(10000));
    QCOMPARE(readFd(slave, 3), QByteArray("abc"));
    char first[16];
    QCOMPARE(::read(device.masterFd(), first, sizeof(first)), ssize_t(sizeof(first)));
    QCOMPARE(QByteArray(first, sizeof(first)), flood.left(sizeof(first)));
}

// The limit as the queue sees it: reads capped at the limit, a wait on a full
// queue that ends at once, reading again once the caller takes bytes, and a
// caller's suspension that outlasts the limit.
void tst_VoPtyDevice::readBufferLimit()
{
    PeekDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(makeRaw(device));
    QCOMPARE(device.readBufferSize(), qint64(0));
    device.setReadBufferSize(-5);
    QCOMPARE(device.readBufferSize(), qint64(0));
    device.setReadBufferSize(10);
    QCOMPARE(device.readBufferSize(), qint64(10));
    QSignalSpy readyRead(&device, &QIODevice::readyRead);
    QSignalSpy readEof(&device, &VoPtyDevice::readEof);

    const QByteArray sent = QByteArray(Alphabet).left(30);
    QVERIFY(writeFd(device.slaveFd(), sent));
    QVERIFY(device.waitForReadyRead(10000));
    QCOMPARE(device.bytesAvailable(), qint64(10));
    QVERIFY(!device.record()->readNotifier->isEnabled());
    QVERIFY(!device.isSuspended());
    markErrorString(device);
    QVERIFY(!device.waitForReadyRead(10000));
    QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));
    QCOMPARE(readyRead.count(), 1);

    QByteArray received = device.read(4);
    QVERIFY(device.record()->readNotifier->isEnabled());
    QVERIFY(device.waitForReadyRead(10000));
    QCOMPARE(device.bytesAvailable(), qint64(10));

    // Suspended by the caller: taking bytes does not resume.
    device.setSuspended(true);
    received += device.readAll();
    QVERIFY(!device.record()->readNotifier->isEnabled());
    QVERIFY(!device.waitForReadyRead(0));
    QCOMPARE(device.bytesAvailable(), qint64(0));
    device.setSuspended(false);
    QVERIFY(device.waitForReadyRead(10000));
    QCOMPARE(device.bytesAvailable(), qint64(10));

    // Suspension lifted while the queue is full: the limit still holds.
    device.setSuspended(true);
    device.setSuspended(false);
    QVERIFY(!device.record()->readNotifier->isEnabled());

    // No end of input while the limit holds the rest back, then the rest
    // and the end, in that order.
    device.closeSlave();
    QTest::qWait(50);
    QCOMPARE(readEof.count(), 0);
    device.setReadBufferSize(0);
    QVERIFY(device.record()->readNotifier->isEnabled());
    for (int i = 0; i < 10 && readEof.isEmpty(); ++i)
        device.waitForReadyRead(10000);
    received += device.readAll();
    QCOMPARE(received, sent);
    QCOMPARE(readEof.count(), 1);
}

// A child that writes as fast as it can to a caller that takes 4 KiB every
// few milliseconds: the queue never holds more than the limit, and every
// byte arrives, in order, with the end after the last.
void tst_VoPtyDevice::readBufferLimitHoldsFlood()
{
    const int size = 8 << 20;
    const qint64 limit = 64 * 1024;
    PtyTest::StreamHash expected;
    expected.add(PtyTest::randomStream(0xb0ff, size));

    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    QVERIFY(makeRaw(*pty));
    pty->setReadBufferSize(limit);
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    process.setProgram(QStringLiteral(VOPTY_HELPER_RANDSOURCE), {QStringLiteral("0xb0ff"), QString::number(size)});

    PtyTest::StreamHash received;
    qint64 peak = 0;
    qint64 atEof = -1;
    int eofs = 0;
    int lateReadyReads = 0;
    connect(pty, &QIODevice::readyRead, pty, [&] {
        peak = std::max(peak, pty->bytesAvailable());
        if (eofs > 0)
            ++lateReadyReads;
    });
    connect(pty, &VoPtyDevice::readEof, pty, [&] {
        if (++eofs == 1)
            atEof = received.count() + pty->bytesAvailable();
    });
    QTimer taker;
    connect(&taker, &QTimer::timeout, pty, [&] { received.add(pty->read(4096)); });
    taker.start(1);

    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    pty->closeSlave();
    QVERIFY(PtyTest::spinUntil([&] { return eofs > 0 && pty->bytesAvailable() == 0; }, 120000));
    qInfo("peak queue %lld bytes with a limit of %lld", peak, limit);
    QVERIFY(peak <= limit);
    // The caller was the slower side: the limit held the child back.
    QVERIFY(peak > limit / 2);
    QCOMPARE(atEof, qint64(size));
    QCOMPARE(eofs, 1);
    QCOMPARE(lateReadyReads, 0);
    QCOMPARE(received.line(), expected.line());
    QVERIFY(PtyTest::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(process.exitCode(), 0);
}

// A QByteArray cut shorter keeps its capacity: once drained, neither queue
// may keep the blocks a large write or a large backlog needed. RSS is
// printed, not judged (the allocator decides when memory goes back).
void tst_VoPtyDevice::drainedQueuesGiveMemoryBack()
{
    // Smaller under memcheck, whose every write and copy is slow; any block
    // larger than two chunks shows a kept capacity.
    const bool underValgrind = qgetenv("LD_PRELOAD").contains("vgpreload");
    const int size = underValgrind ? 4 << 20 : 64 << 20;
    const QByteArray data = PtyTest::randomStream(0xd7a1, size);
    PtyTest::StreamHash expected;
    expected.add(data);
    const qint64 fresh = VoRingBuffer().allocatedSize();

    {
        VoPtyProcess process;
        VoPtyDevice *pty = process.pty();
        QVERIFY(makeRaw(*pty));
        process.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
        process.setProgram(QStringLiteral(VOPTY_HELPER_HASHSINK), {QString::number(size)});
        QByteArray reply;
        connect(pty, &QIODevice::readyRead, pty, [&] { reply += pty->readAll(); });
        process.start();
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
        pty->closeSlave();
        const qint64 before = residentKiB();
        QCOMPARE(pty->write(data), qint64(size));
        const qint64 queued = residentKiB();
        QVERIFY(PtyTest::spinUntil([&] { return reply.endsWith('\n'); }, 120000));
        QCOMPARE(pty->bytesToWrite(), qint64(0));
        qInfo("write queue: RSS %lld KiB before, %lld KiB with %d MiB queued, %lld KiB drained",
              before, queued, size >> 20, residentKiB());
        QCOMPARE(reply, expected.line() + '\n');
        QVERIFY2(PeekDevice::recordOf(pty)->writeBuffer.allocatedSize() <= fresh,
                 QByteArray::number(PeekDevice::recordOf(pty)->writeBuffer.allocatedSize()).constData());
        QVERIFY(PtyTest::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30000));
    }

    {
        const int backlog = underValgrind ? 2 << 20 : 16 << 20;
        VoPtyProcess process;
        VoPtyDevice *pty = process.pty();
        QVERIFY(makeRaw(*pty));
        process.setPtyChannels(VoPtyProcess::StdoutChannel);
        process.setProgram(QStringLiteral(VOPTY_HELPER_RANDSOURCE), {QStringLiteral("0xd7a1"), QString::number(backlog)});
        process.start();
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
        pty->closeSlave();
        const qint64 before = residentKiB();
        for (int i = 0; i < 100000 && pty->bytesAvailable() < backlog; ++i) {
            if (!pty->waitForReadyRead(10000))
                break;
        }
        QCOMPARE(pty->bytesAvailable(), qint64(backlog));
        const qint64 queued = residentKiB();
        QVERIFY(pty->readAll() == data.left(backlog));
        qInfo("read queue: RSS %lld KiB before, %lld KiB with %d MiB queued, %lld KiB after readAll()",
              before, queued, backlog >> 20, residentKiB());
        QVERIFY2(PeekDevice::recordOf(pty)->readBuffer.allocatedSize() <= fresh,
                 QByteArray::number(PeekDevice::recordOf(pty)->readBuffer.allocatedSize()).constData());
        QVERIFY(PtyTest::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30000));
    }
}

void tst_VoPtyDevice::metaObjectLayout()
{
    const QMetaObject &mo = VoPtyDevice::staticMetaObject;
    QCOMPARE(mo.className(), "VoPtyDevice");
    QCOMPARE(mo.superClass(), &QIODevice::staticMetaObject);
    QCOMPARE(mo.methodCount() - mo.methodOffset(), 3);
    QCOMPARE(mo.propertyCount(), mo.propertyOffset());
    QCOMPARE(mo.enumeratorCount(), mo.enumeratorOffset());
    QCOMPARE(mo.classInfoCount(), mo.classInfoOffset());
    QCOMPARE(mo.constructorCount(), 0);

    struct Expected {
        const char *signature;
        QMetaMethod::MethodType type;
        QMetaMethod::Access access;
        int returnType;
    };
    const Expected expected[] = {
        {"readEof()", QMetaMethod::Signal, QMetaMethod::Public, QMetaType::Void},
        {"_vo_canRead()", QMetaMethod::Slot, QMetaMethod::Private, QMetaType::Bool},
        {"_vo_canWrite()", QMetaMethod::Slot, QMetaMethod::Private, QMetaType::Bool},
    };
    for (int i = 0; i < 3; ++i) {
        const QMetaMethod method = mo.method(mo.methodOffset() + i);
        QCOMPARE(method.methodSignature(), QByteArray(expected[i].signature));
        QCOMPARE(method.methodType(), expected[i].type);
        QCOMPARE(method.access(), expected[i].access);
        QCOMPARE(method.returnType(), expected[i].returnType);
    }

    // An invocation hands the handler's verdict back to the caller.
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(!invokeHandler(device, "_vo_canWrite"));
    QVERIFY(writeFd(device.slaveFd(), "x"));
    QVERIFY(waitFd(device.masterFd(), POLLIN, 10000));
    QVERIFY(invokeHandler(device, "_vo_canRead"));
    QCOMPARE(device.readAll(), QByteArray("x"));
}

void tst_VoPtyDevice::castByClassName()
{
    VoPtyDevice device;
    QCOMPARE(device.qt_metacast("VoPty"), static_cast<void *>(static_cast<VoPty *>(&device)));
    QVERIFY(device.qt_metacast("VoPty") != static_cast<void *>(&device));
    QCOMPARE(device.qt_metacast("VoPtyDevice"), static_cast<void *>(&device));
    QCOMPARE(device.qt_metacast("QIODevice"), static_cast<void *>(static_cast<QIODevice *>(&device)));
    QCOMPARE(device.qt_metacast("QObject"), static_cast<void *>(static_cast<QObject *>(&device)));
    QCOMPARE(device.qt_metacast(nullptr), static_cast<void *>(nullptr));
    QCOMPARE(device.qt_metacast("VoPtyProcess"), static_cast<void *>(nullptr));
}

void tst_VoPtyDevice::readyReadOncePerHandlerRun()
{
    PeekDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QSignalSpy readyRead(&device, &QIODevice::readyRead);
    QSignalSpy readEof(&device, &VoPtyDevice::readEof);

    const QList<QByteArray> pieces{"one", "two!", "three"};
    qint64 expected = 0;
    for (const QByteArray &piece : pieces) {
        QVERIFY(writeFd(device.slaveFd(), piece));
        QVERIFY(waitFd(device.masterFd(), POLLIN, 10000));
        QVERIFY(invokeHandler(device, "_vo_canRead"));
        expected += piece.size();
        QCOMPARE(device.bytesAvailable(), expected);
        QCOMPARE(readyRead.count(), pieces.indexOf(piece) + 1);
    }
    QCOMPARE(readEof.count(), 0);

    // With the only slave gone the master is at its end.
    device.closeSlave();
    QVERIFY(waitFd(device.masterFd(), POLLIN, 10000));
    QVERIFY(!invokeHandler(device, "_vo_canRead"));
    QCOMPARE(readEof.count(), 1);
    QCOMPARE(readyRead.count(), pieces.size());
    QVERIFY(device.isSuspended());
    QVERIFY(!device.record()->readNotifier->isEnabled());
    QCOMPARE(device.readAll(), QByteArray("onetwo!three"));

    markErrorString(device);
    QVERIFY(!device.waitForReadyRead(10000));
    QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));

    // Resuming re-arms the notifier, and a master still at its end says so
    // once more; no readyRead either way.
    device.setSuspended(false);
    QVERIFY(!device.isSuspended());
    QTRY_COMPARE_WITH_TIMEOUT(readEof.count(), 2, 10000);
    QVERIFY(device.isSuspended());
    QCOMPARE(readyRead.count(), pieces.size());
}

void tst_VoPtyDevice::deliveryThroughEventLoop_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("pieces with pauses")
        << QStringList{"-p", "100", "alpha ", "beta ", "gamma"} << QByteArray("alpha beta gamma");
    // More than the terminal holds: the child is still writing while the
    // device reads, and exits right after its last write.
    QTest::newRow("burst larger than the terminal holds")
        << QStringList{"-r", "8000", Alphabet} << QByteArray(Alphabet).repeated(8000);
}

void tst_VoPtyDevice::deliveryThroughEventLoop()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, output);

    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    process.setProgram(QStringLiteral(VOPTY_HELPER_CHUNKS), arguments);

    QByteArray received;
    QByteArrayList faults;
    int eofCount = 0;
    qint64 receivedAtEof = -1;
    connect(pty, &QIODevice::readyRead, pty, [&] {
        if (eofCount > 0)
            faults << "readyRead after readEof";
        const QByteArray bytes = pty->readAll();
        if (bytes.isEmpty())
            faults << "readyRead with nothing new";
        received += bytes;
    });
    connect(pty, &VoPtyDevice::readEof, pty, [&] {
        if (++eofCount == 1)
            receivedAtEof = received.size() + pty->bytesAvailable();
    });

    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    pty->closeSlave();

    QTRY_VERIFY_WITH_TIMEOUT(eofCount > 0 && process.state() == QProcess::NotRunning, 30000);
    QCOMPARE(process.exitCode(), 0);
    // A little longer in the event loop: nothing may follow the end.
    QTest::qWait(100);
    QCOMPARE(faults, QByteArrayList());
    QCOMPARE(eofCount, 1);
    QCOMPARE(receivedAtEof, qint64(output.size()));
    QCOMPARE(received.size(), output.size());
    QVERIFY(received == output);
}

void tst_VoPtyDevice::readChannelFinishedFollowsReadEof_data()
{
    QTest::addColumn<bool>("inWait");

    QTest::newRow("event loop") << false;
    QTest::newRow("wait") << true;
}

// Code written against QIODevice waits for readChannelFinished(): it comes
// once, right after readEof(), with every byte already announced.
void tst_VoPtyDevice::readChannelFinishedFollowsReadEof()
{
    QFETCH(bool, inWait);

    const QByteArray output = QByteArray(Alphabet).repeated(2000);
    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    process.setProgram(QStringLiteral(VOPTY_HELPER_CHUNKS), {QStringLiteral("-r"), QStringLiteral("2000"), Alphabet});

    QByteArray received;
    QByteArray log;   // r: readyRead, e: readEof, f: readChannelFinished
    qint64 atFinished = -1;
    connect(pty, &QIODevice::readyRead, pty, [&] {
        if (!log.endsWith('r'))
            log += 'r';
        received += pty->readAll();
    });
    connect(pty, &VoPtyDevice::readEof, pty, [&] { log += 'e'; });
    connect(pty, &QIODevice::readChannelFinished, pty, [&] {
        log += 'f';
        atFinished = received.size() + pty->bytesAvailable();
    });
    // The process's own signal of the same name is not the device's.
    QSignalSpy processFinished(&process, &QIODevice::readChannelFinished);

    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    pty->closeSlave();

    if (inWait) {
        const QDeadlineTimer deadline(30000);
        while (!log.contains('f') && !deadline.hasExpired())
            pty->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        QVERIFY(log.contains('f'));
        QVERIFY(!pty->waitForReadyRead(100));
        QVERIFY(process.waitForFinished(10000));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(log.contains('f') && process.state() == QProcess::NotRunning, 30000);
    }
    received += pty->readAll();
    // Nothing may follow the end.
    QTest::qWait(100);
    QCOMPARE(log, QByteArray("ref"));
    QCOMPARE(atFinished, qint64(output.size()));
    QVERIFY(received == output);
    QCOMPARE(processFinished.count(), 1);
}

void tst_VoPtyDevice::waitInsideReadyRead()
{
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));

    int emissions = 0;
    bool inSlot = false;
    bool nested = false;
    bool waited = false;
    qint64 availableBefore = -1;
    qint64 availableAfter = -1;
    connect(&device, &QIODevice::readyRead, &device, [&] {
        ++emissions;
        if (inSlot) {
            nested = true;
            return;
        }
        if (emissions > 1)
            return;
        inSlot = true;
        availableBefore = device.bytesAvailable();
        writeFd(device.slaveFd(), "second");
        waited = device.waitForReadyRead(10000);
        availableAfter = device.bytesAvailable();
        inSlot = false;
    });

    QVERIFY(writeFd(device.slaveFd(), "first"));
    QTRY_VERIFY_WITH_TIMEOUT(availableAfter >= 0, 10000);
    QVERIFY(waited);
    QVERIFY(!nested);
    QCOMPARE(availableBefore, qint64(5));
    QVERIFY(availableAfter > availableBefore);
    QTRY_COMPARE_WITH_TIMEOUT(device.bytesAvailable(), qint64(11), 10000);
    QCOMPARE(device.readAll(), QByteArray("firstsecond"));
}

void tst_VoPtyDevice::partialLinesStayQueued()
{
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));

    QVERIFY(writeFd(device.slaveFd(), "foo"));
    QVERIFY(device.waitForReadyRead(10000));
    QCOMPARE(device.bytesAvailable(), qint64(3));
    QVERIFY(!device.canReadLine());

    // The terminal turns each line feed into CR LF on its way out.
    QVERIFY(writeFd(device.slaveFd(), "bar\nbaz\n"));
    for (int i = 0; i < 100 && device.bytesAvailable() < 13; ++i)
        QVERIFY(device.waitForReadyRead(10000));
    QVERIFY(device.canReadLine());
    QCOMPARE(device.readLine(), QByteArray("foobar\r\n"));
    QVERIFY(device.canReadLine());
    QCOMPARE(device.readLine(), QByteArray("baz\r\n"));
    QVERIFY(!device.canReadLine());
    QVERIFY(device.atEnd());

    // A line longer than a queue chunk, arriving in several reads.
    const QByteArray longLine(6000, 'l');
    QVERIFY(writeFd(device.slaveFd(), longLine));
    for (int i = 0; i < 100 && device.bytesAvailable() < longLine.size(); ++i)
        QVERIFY(device.waitForReadyRead(10000));
    QVERIFY(!device.canReadLine());
    QVERIFY(writeFd(device.slaveFd(), "\n"));
    for (int i = 0; i < 100 && !device.canReadLine(); ++i)
        QVERIFY(device.waitForReadyRead(10000));
    QVERIFY(device.readLine() == longLine + "\r\n");
    QVERIFY(device.atEnd());

    // A request above what an int counts takes what is queued.
    QVERIFY(writeFd(device.slaveFd(), "xyz"));
    QVERIFY(device.waitForReadyRead(10000));
    char buffer[16];
    QCOMPARE(device.read(buffer, qint64(INT_MAX) + 100), qint64(3));
    QCOMPARE(QByteArray(buffer, 3), QByteArray("xyz"));
}

void tst_VoPtyDevice::lineEchoSignalOrder()
{
    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    process.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
    QVERIFY(pty->setEcho(false));
    process.setShellCommand(QStringLiteral("cat; sleep .1"));

    // The caller reads lines some time after readyRead, as a line-oriented
    // client does; the pauses are far apart from each other, so the log
    // does not depend on how the kernel cuts the output.
    QByteArray log;
    bool ended = false;
    QTimer lineTimer;
    lineTimer.setSingleShot(true);
    lineTimer.setInterval(100);
    connect(pty, &QIODevice::bytesWritten, pty, [&] { log += '<'; });
    connect(pty, &QIODevice::readyRead, &lineTimer, qOverload<>(&QTimer::start));
    connect(&lineTimer, &QTimer::timeout, pty, [&] {
        while (pty->canReadLine())
            log += '>' + pty->readLine() + "$\n";
        log += "!\n";
    });
    connect(pty, &VoPtyDevice::readEof, pty, [&] {
        log += '|' + pty->readAll() + "$\n";
        ended = true;
    });

    // 0x04 is the terminal's end-of-file character: after "foo" it hands
    // the partial line to cat, alone it ends cat's input.
    const QByteArrayList inputs{"bla\n", "foo\x04", "bar\n", "fooish\nbar\n", "\x04"};
    int next = 0;
    QTimer feeder;
    feeder.setInterval(400);
    connect(&feeder, &QTimer::timeout, pty, [&] {
        if (next < inputs.size())
            pty->write(inputs.at(next++));
        else
            feeder.stop();
    });

    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    pty->closeSlave();
    feeder.start();

    QTRY_VERIFY_WITH_TIMEOUT(ended && process.state() == QProcess::NotRunning, 30000);
    QTest::qWait(100);
    log.replace("<<", "<");
    QCOMPARE(log, QByteArray("<>bla\r\n$\n!\n<!\n<>foobar\r\n$\n!\n<>fooish\r\n$\n>bar\r\n$\n!\n<|$\n"));
}

void tst_VoPtyDevice::suspendedDeviceReadsNothing()
{
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QSignalSpy readyRead(&device, &QIODevice::readyRead);

    device.setSuspended(true);
    QVERIFY(device.isSuspended());
    QVERIFY(writeFd(device.slaveFd(), "waiting"));
    QVERIFY(waitFd(device.masterFd(), POLLIN, 10000));
    QTest::qWait(200);
    QCOMPARE(readyRead.count(), 0);
    QCOMPARE(device.bytesAvailable(), qint64(0));

    // Refused, not timed out: the error string would say so.
    markErrorString(device);
    QVERIFY(!device.waitForReadyRead(30000));
    QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));

    device.setSuspended(false);
    QVERIFY(!device.isSuspended());
    QVERIFY(device.waitForReadyRead(10000));
    QCOMPARE(device.readAll(), QByteArray("waiting"));
}

void tst_VoPtyDevice::outputAfterChildEndedByWaits()
{
    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    // Small enough for the terminal to hold all of it after the child is gone.
    process.setProgram(QStringLiteral(VOPTY_HELPER_CHUNKS), {QStringLiteral("-r"), QStringLiteral("100"), QString::fromLatin1(Alphabet)});
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    QSignalSpy readEof(pty, &VoPtyDevice::readEof);

    pty->setSuspended(true);
    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    pty->closeSlave();
    QVERIFY(finished.wait(10000));
    QCOMPARE(pty->bytesAvailable(), qint64(0));

    pty->setSuspended(false);
    int waits = 0;
    while (waits < 1000 && pty->waitForReadyRead(10000))
        ++waits;
    QVERIFY(waits > 0);
    QCOMPARE(readEof.count(), 1);
    QVERIFY(pty->isSuspended());
    QCOMPARE(pty->readAll(), QByteArray(Alphabet).repeated(100));
}

void tst_VoPtyDevice::readHandlerFailures_data()
{
    QTest::addColumn<QString>("replacement");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<QString>("error");

    // A pipe's write end refuses to be read: a read error. /dev/null read
    // gives 0 bytes, which a master never does: the device takes that as
    // the end.
    QTest::newRow("read refused") << "pipe" << false << QString::fromLatin1(ReadError);
    QTest::newRow("no byte count") << "devnull" << true << QString::fromLatin1(OpenError);
}

void tst_VoPtyDevice::readHandlerFailures()
{
    QFETCH(QString, replacement);
    QFETCH(bool, ends);
    QFETCH(QString, error);

    VoPty pair;
    QVERIFY(pair.open());
    PeekDevice device;
    QVERIFY2(device.open(pair.masterFd(), ReadWriteUnbuffered), qPrintable(device.errorString()));
    QSignalSpy readEof(&device, &VoPtyDevice::readEof);
    QSignalSpy readyRead(&device, &QIODevice::readyRead);

    QVERIFY(writeFd(device.slaveFd(), "kept"));
    QVERIFY(device.waitForReadyRead(10000));
    QCOMPARE(device.bytesAvailable(), qint64(4));
    const int readyBefore = readyRead.count();

    int fds[2] = {-1, -1};
    if (replacement == QLatin1String("pipe")) {
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    } else {
        fds[1] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fds[1] >= 0);
    }
    auto closeReadEnd = qScopeGuard([&] {
        if (fds[0] >= 0)
            ::close(fds[0]);
    });
    QVERIFY(replaceDescriptor(device.masterFd(), fds[1]));

    markErrorString(device);
    QVERIFY(!invokeHandler(device, "_vo_canRead"));
    QCOMPARE(device.errorString(), error);
    QCOMPARE(readEof.count(), ends ? 1 : 0);
    QCOMPARE(device.isSuspended(), ends);
    QCOMPARE(readyRead.count(), readyBefore);
    QCOMPARE(device.readAll(), QByteArray("kept"));
}

void tst_VoPtyDevice::waitForBytesWritten()
{
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(device.setEcho(false));
    QSignalSpy bytesWritten(&device, &QIODevice::bytesWritten);

    markErrorString(device);
    QVERIFY(!device.waitForBytesWritten(30000));
    QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));
    QCOMPARE(bytesWritten.count(), 0);

    QCOMPARE(device.write("line\n"), qint64(5));
    QCOMPARE(device.bytesToWrite(), qint64(5));
    QVERIFY(device.waitForBytesWritten(10000));
    QCOMPARE(bytesWritten.count(), 1);
    QCOMPARE(bytesWritten.at(0).at(0).toLongLong(), qint64(5));
    QCOMPARE(device.bytesToWrite(), qint64(0));
    QCOMPARE(readFd(device.slaveFd(), 5), QByteArray("line\n"));

    // Drained again: nothing to wait for.
    QVERIFY(!device.waitForBytesWritten(30000));
    QCOMPARE(device.errorString(), QString::fromLatin1(OpenError));
}

void tst_VoPtyDevice::waitInsideBytesWritten()
{
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(makeRaw(device));

    int emissions = 0;
    bool inSlot = false;
    bool nested = false;
    bool waited = false;
    qint64 queuedAfter = -1;
    connect(&device, &QIODevice::bytesWritten, &device, [&] {
        ++emissions;
        if (inSlot) {
            nested = true;
            return;
        }
        if (emissions > 1)
            return;
        inSlot = true;
        device.write("more");
        waited = device.waitForBytesWritten(10000);
        queuedAfter = device.bytesToWrite();
        inSlot = false;
    });

    QCOMPARE(device.write("first"), qint64(5));
    QTRY_VERIFY_WITH_TIMEOUT(queuedAfter >= 0, 10000);
    QVERIFY(waited);
    QVERIFY(!nested);
    QCOMPARE(queuedAfter, qint64(0));
    QCOMPARE(readFd(device.slaveFd(), 9), QByteArray("firstmore"));
}

void tst_VoPtyDevice::slotClosesDevice_data()
{
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<bool>("inWait");

    QTest::newRow("readyRead, event loop") << QByteArray("readyRead") << false;
    QTest::newRow("readyRead, wait") << QByteArray("readyRead") << true;
    QTest::newRow("bytesWritten, event loop") << QByteArray("bytesWritten") << false;
    QTest::newRow("bytesWritten, wait") << QByteArray("bytesWritten") << true;
    QTest::newRow("readEof, event loop") << QByteArray("readEof") << false;
    QTest::newRow("readEof, wait") << QByteArray("readEof") << true;
    QTest::newRow("readChannelFinished, event loop") << QByteArray("readChannelFinished") << false;
    QTest::newRow("readChannelFinished, wait") << QByteArray("readChannelFinished") << true;
}

// The handler that emitted must not touch what close() took away, and a
// wait must end instead of polling a descriptor that is gone.
void tst_VoPtyDevice::slotClosesDevice()
{
    QFETCH(QByteArray, signal);
    QFETCH(bool, inWait);

    VoPty pair;
    QVERIFY(pair.open());
    QVERIFY(makeRaw(pair));
    VoPtyDevice device;
    QVERIFY2(device.open(pair.masterFd(), ReadWriteUnbuffered), qPrintable(device.errorString()));

    int closes = 0;
    auto closeDevice = [&] {
        ++closes;
        device.close();
    };
    if (signal == "readyRead")
        connect(&device, &QIODevice::readyRead, &device, closeDevice);
    else if (signal == "bytesWritten")
        connect(&device, &QIODevice::bytesWritten, &device, closeDevice);
    else if (signal == "readChannelFinished")
        connect(&device, &QIODevice::readChannelFinished, &device, closeDevice);
    else
        connect(&device, &VoPtyDevice::readEof, &device, closeDevice);

    if (signal == "bytesWritten") {
        // Two stretches, so that bytes are still queued after the first run.
        QCOMPARE(device.write(QByteArray(5000, 'w')), qint64(5000));
    } else if (signal == "readyRead") {
        QVERIFY(writeFd(pair.slaveFd(), "bytes"));
    } else {
        device.closeSlave();
        pair.closeSlave();
    }

    if (inWait) {
        // Whatever the wait answers, it has to come back.
        if (signal == "bytesWritten")
            device.waitForBytesWritten(10000);
        else
            device.waitForReadyRead(10000);
        QCOMPARE(closes, 1);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(closes, 1, 10000);
    }
    QVERIFY(!device.isOpen());
    QCOMPARE(device.masterFd(), -1);
    // Let queued runs and deferred deletions happen.
    QTest::qWait(50);
    QCOMPARE(closes, 1);
}

void tst_VoPtyDevice::slotDeletesDevice_data()
{
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<bool>("inWait");
    QTest::addColumn<bool>("ownedByProcess");

    for (const char *signal : {"readyRead", "bytesWritten", "readEof", "readChannelFinished"}) {
        for (const bool inWait : {false, true}) {
            for (const bool ownedByProcess : {false, true}) {
                QTest::addRow("%s, %s, %s", signal, inWait ? "wait" : "event loop",
                              ownedByProcess ? "process" : "device")
                    << QByteArray(signal) << inWait << ownedByProcess;
            }
        }
    }
}

// Closing a tab from a slot: the slot deletes the device, or the process
// that owns it. Nothing may touch the freed object afterwards: not the
// handler that emitted, not the wait that ran it, not a timer or a queued
// call it left behind. The sanitizer build and memcheck see the faults.
void tst_VoPtyDevice::slotDeletesDevice()
{
    QFETCH(QByteArray, signal);
    QFETCH(bool, inWait);
    QFETCH(bool, ownedByProcess);

    QObject *owner = nullptr;
    VoPtyDevice *device = nullptr;
    if (ownedByProcess) {
        auto *process = new VoPtyProcess;
        owner = process;
        device = process->pty();
    } else {
        device = new VoPtyDevice;
        owner = device;
        QVERIFY2(device->open(ReadWriteUnbuffered), qPrintable(device->errorString()));
    }
    QVERIFY(device->isOpen());
    QVERIFY(makeRaw(*device));
    QPointer<QObject> watch(owner);

    int deletions = 0;
    auto deleteOwner = [&deletions, owner] {
        ++deletions;
        delete owner;
    };
    if (signal == "readyRead")
        connect(device, &QIODevice::readyRead, deleteOwner);
    else if (signal == "bytesWritten")
        connect(device, &QIODevice::bytesWritten, deleteOwner);
    else if (signal == "readChannelFinished")
        connect(device, &QIODevice::readChannelFinished, deleteOwner);
    else
        connect(device, &VoPtyDevice::readEof, deleteOwner);

    if (signal == "bytesWritten") {
        // Two stretches, so that bytes are still queued after the first run,
        // and a reading device at the same time.
        QCOMPARE(device->write(QByteArray(5000, 'w')), qint64(5000));
    } else if (signal == "readyRead") {
        QVERIFY(writeFd(device->slaveFd(), "bytes"));
    } else {
        device->closeSlave();
    }

    if (inWait) {
        const bool waited = signal == "bytesWritten" ? device->waitForBytesWritten(10000)
                                                     : device->waitForReadyRead(10000);
        QVERIFY(!waited);
        QCOMPARE(deletions, 1);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(deletions, 1, 10000);
    }
    QVERIFY(watch.isNull());
    // Timers and queued runs the handler may have left (the hang-up watch
    // ticks every 100 ms).
    QTest::qWait(250);
    QCOMPARE(deletions, 1);
}

void tst_VoPtyDevice::emptyFirstStretch_data()
{
    QTest::addColumn<bool>("byWait");

    QTest::newRow("write handler") << false;
    QTest::newRow("waitForBytesWritten") << true;
}

void tst_VoPtyDevice::emptyFirstStretch()
{
    QFETCH(bool, byWait);

    PeekDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(makeRaw(device));
    QSignalSpy bytesWritten(&device, &QIODevice::bytesWritten);

    // More than one chunk into an empty queue: the block takes the empty
    // chunk's place, so that the first write moves bytes (a write of 0
    // bytes would be a system call for nothing).
    const QByteArray block = QByteArray(Alphabet).repeated(200);
    QCOMPARE(device.write(block), qint64(block.size()));
    QCOMPARE(device.bytesToWrite(), qint64(block.size()));
    QCOMPARE(device.record()->writeBuffer.chunkCount(), 1);

    QVERIFY(byWait ? device.waitForBytesWritten(10000) : invokeHandler(device, "_vo_canWrite"));
    QCOMPARE(bytesWritten.count(), 1);
    const qint64 first = bytesWritten.at(0).at(0).toLongLong();
    QVERIFY(first > 0);
    QCOMPARE(device.bytesToWrite(), qint64(block.size()) - first);

    for (int i = 0; i < 100 && device.bytesToWrite() > 0; ++i)
        QVERIFY(device.waitForBytesWritten(10000));
    QVERIFY(readFd(device.slaveFd(), block.size()) == block);
    for (const QVariantList &emission : qAsConst(bytesWritten))
        QVERIFY(emission.at(0).toLongLong() > 0);
}

void tst_VoPtyDevice::refusedWriteKeepsBytes()
{
    // A master opened for reading only: every write to it fails with EBADF.
    const int master = ::posix_openpt(O_RDONLY | O_NOCTTY);
    if (master < 0)
        QSKIP("this system does not open a pty master for reading only");
    auto closeMaster = qScopeGuard([master] { ::close(master); });
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    QCOMPARE(::grantpt(master), 0);
    QCOMPARE(::unlockpt(master), 0);

    PeekDevice device;
    QVERIFY2(device.open(master, ReadWriteUnbuffered), qPrintable(device.errorString()));
    QSignalSpy bytesWritten(&device, &QIODevice::bytesWritten);

    QCOMPARE(device.write("abc"), qint64(3));
    QVERIFY(!device.waitForBytesWritten(10000));
    QCOMPARE(device.errorString(), QString::fromLatin1(WriteError));
    QCOMPARE(device.bytesToWrite(), qint64(3));
    QVERIFY(!device.record()->writeNotifier->isEnabled());
    QCOMPARE(bytesWritten.count(), 0);

    // The next write has the event loop try again, which meets the same
    // refusal.
    QCOMPARE(device.write("d"), qint64(1));
    QVERIFY(device.record()->writeKick->isActive() || device.record()->writeNotifier->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!device.record()->writeKick->isActive() && !device.record()->writeNotifier->isEnabled(), 10000);
    QCOMPARE(device.bytesToWrite(), qint64(4));
    QCOMPARE(bytesWritten.count(), 0);
    device.close();
}

void tst_VoPtyDevice::writeWithOtherSideGone_data()
{
    QTest::addColumn<bool>("brokenPipe");

    // Linux still takes bytes for a terminal whose slave is closed; the
    // pipe makes the write raise SIGPIPE for real.
    QTest::newRow("slave closed everywhere") << false;
    QTest::newRow("broken pipe under the master") << true;
}

void tst_VoPtyDevice::writeWithOtherSideGone()
{
    QFETCH(bool, brokenPipe);

    VoPty pair;
    QVERIFY(pair.open());
    PeekDevice device;
    QVERIFY2(device.open(pair.masterFd(), ReadWriteUnbuffered), qPrintable(device.errorString()));
    device.closeSlave();
    pair.closeSlave();

    if (brokenPipe) {
        int fds[2];
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        QVERIFY(replaceDescriptor(device.masterFd(), fds[1]));
        // Reading a pipe's write end would fail as well; only the write is
        // looked at here.
        device.setSuspended(true);
    }

    QCOMPARE(device.write("gone"), qint64(4));
    const bool written = device.waitForBytesWritten(10000);

    struct sigaction action;
    QCOMPARE(::sigaction(SIGPIPE, nullptr, &action), 0);
    QVERIFY(action.sa_handler == SIG_IGN);

    if (brokenPipe || !written) {
        QVERIFY(!written);
        QCOMPARE(device.errorString(), QString::fromLatin1(WriteError));
        QCOMPARE(device.bytesToWrite(), qint64(4));
    } else {
        QCOMPARE(device.bytesToWrite(), qint64(0));
    }
}

void tst_VoPtyDevice::queuedBytesWrittenAfterReopen()
{
    PeekDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(writeFd(device.slaveFd(), "old"));
    QVERIFY(device.waitForReadyRead(10000));

    // Bytes the terminal has not taken: nobody reads the slave, and the
    // terminal takes not a byte more.
    fillTerminalInput(device.masterFd());
    QCOMPARE(device.write("queued\n"), qint64(7));
    device.close();
    QCOMPARE(device.bytesToWrite(), qint64(7));

    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(device.setEcho(false));
    QCOMPARE(device.bytesAvailable(), qint64(0));
    QCOMPARE(device.bytesToWrite(), qint64(7));
    // The fresh write notifier starts enabled: the event loop alone writes
    // what was left.
    QVERIFY(device.record()->writeNotifier->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(device.bytesToWrite(), qint64(0), 10000);
    QCOMPARE(readFd(device.slaveFd(), 7), QByteArray("queued\n"));
}

void tst_VoPtyDevice::waitServesBothDirections()
{
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QSignalSpy bytesWritten(&device, &QIODevice::bytesWritten);

    // The terminal echoes what reaches it, so the bytes only come back if
    // the wait for reading wrote them first.
    QVERIFY(device.setEcho(true));
    QCOMPARE(device.write("echo"), qint64(4));
    QCOMPARE(readByWaits(device, 4), QByteArray("echo"));
    QCOMPARE(device.bytesToWrite(), qint64(0));
    QVERIFY(bytesWritten.count() > 0);

    // And a wait for writing reads what arrives meanwhile.
    QVERIFY(device.setEcho(false));
    QVERIFY(writeFd(device.slaveFd(), "in"));
    QVERIFY(waitFd(device.masterFd(), POLLIN, 10000));
    QSignalSpy readyRead(&device, &QIODevice::readyRead);
    // Queued: more than write() hands to an idle terminal itself.
    const QByteArray out(5000, 'o');
    QCOMPARE(device.write(out), qint64(out.size()));
    QVERIFY(device.waitForBytesWritten(10000));
    QCOMPARE(readyRead.count(), 1);
    QCOMPARE(device.readAll(), QByteArray("in"));
    QCOMPARE(device.bytesToWrite(), qint64(0));
}

void tst_VoPtyDevice::waitTimeout_data()
{
    QTest::addColumn<int>("msecs");
    QTest::addColumn<QByteArray>("queued");

    QTest::newRow("poll once") << 0 << QByteArray();
    QTest::newRow("300 ms") << 300 << QByteArray();
    QTest::newRow("queued bytes do not count") << 300 << QByteArray("queued");
}

void tst_VoPtyDevice::waitTimeout()
{
    QFETCH(int, msecs);
    QFETCH(QByteArray, queued);

    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    if (!queued.isEmpty()) {
        QVERIFY(writeFd(device.slaveFd(), queued));
        for (int i = 0; i < 100 && device.bytesAvailable() < queued.size(); ++i)
            QVERIFY(device.waitForReadyRead(10000));
    }
    markErrorString(device);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!device.waitForReadyRead(msecs));
    QVERIFY2(clock.elapsed() >= msecs / 2, QByteArray::number(clock.elapsed()).constData());
    QCOMPARE(device.errorString(), QString::fromLatin1(TimedOut));
    QCOMPARE(device.bytesAvailable(), qint64(queued.size()));
    QVERIFY(!device.isSuspended());
}

void tst_VoPtyDevice::waitBoundHoldsInTotal()
{
    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    QVERIFY(makeRaw(*pty));
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    // Trickles for some seconds, then ends, so that a wait without a total
    // bound fails by the clock instead of hanging.
    process.setShellCommand(QStringLiteral("i=0; while [ $i -lt 200 ]; do printf x; sleep 0.05; i=$((i+1)); done"));
    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));

    // Nobody reads the terminal's input, so it fills up and the master
    // stops being writable; the child's output keeps the wait busy.
    const int master = pty->masterFd();
    const QByteArray block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i) {
        if (!waitFd(master, POLLOUT, 0) && !waitFd(master, POLLOUT, 100)) {
            full = true;
            break;
        }
        // EAGAIN only means "nearly full"; the poll above decides.
        if (::write(master, block.constData(), i % 2 ? 1 : size_t(block.size())) < 0 && errno != EAGAIN)
            QFAIL(qPrintable(QString::fromLocal8Bit(::strerror(errno))));
    }
    QVERIFY(full);
    // Not a byte more, or "y" would go to the terminal at once.
    fillTerminalInput(master);

    pty->write("y");
    const qint64 availableBefore = pty->bytesAvailable();
    QElapsedTimer clock;
    clock.start();
    const int msecs = 600;
    QVERIFY(!pty->waitForBytesWritten(msecs));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(pty->errorString(), QString::fromLatin1(TimedOut));
    QVERIFY2(pty->bytesAvailable() > availableBefore, "the child's output was not read during the wait");
    QVERIFY2(elapsed < 3 * msecs, QByteArray::number(elapsed).constData());
}

// A wait interrupted by signals over and over goes on waiting for the rest
// of its time, and still returns bytes that come meanwhile.
void tst_VoPtyDevice::waitThroughSignals()
{
    // Aimed at this thread: a process-wide timer's signal may go to one of
    // Qt's threads, and under valgrind that ended the run with SIGALRM's
    // default action.
    PtyTest::SignalStorm storm(5000);
    QVERIFY(storm.isArmed());

    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    markErrorString(device);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!device.waitForReadyRead(300));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(device.errorString(), QString::fromLatin1(TimedOut));
    QVERIFY2(elapsed >= 150, QByteArray::number(elapsed).constData());
    QVERIFY2(elapsed < 900, QByteArray::number(elapsed).constData());

    // Bytes that come while the signals keep arriving.
    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    process.setProgram(QStringLiteral(VOPTY_HELPER_CHUNKS), {QStringLiteral("-p"), QStringLiteral("200"), QString(), QStringLiteral("late")});
    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    QCOMPARE(readByWaits(*pty, 4), QByteArray("late"));
}

void tst_VoPtyDevice::masterAboveSelectLimit_data()
{
    QTest::addColumn<bool>("adopt");

    QTest::newRow("fresh pair") << false;
    QTest::newRow("adopted master") << true;
}

void tst_VoPtyDevice::masterAboveSelectLimit()
{
    QFETCH(bool, adopt);
    const int floor = 1100;

    struct rlimit saved;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < rlim_t(floor + 100))
        QSKIP("the descriptor limit cannot be raised above 1100 here");
    struct rlimit raised = saved;
    raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, rlim_t(floor + 100));
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    auto restore = qScopeGuard([&saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });

    PeekDevice device;
    VoPty pair;
    int high = -1;
    auto closeHigh = qScopeGuard([&high] {
        if (high >= 0)
            ::close(high);
    });

    if (adopt) {
        QVERIFY(pair.open());
        high = ::fcntl(pair.masterFd(), F_DUPFD_CLOEXEC, floor);
        QVERIFY(high >= floor);
    }
    {
        // Every number below the floor taken, so that the pair (or, for an
        // adopted master, the device's own duplicate) lands above.
        QVector<int> fillers;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            if (fd >= floor) {
                ::close(fd);
                break;
            }
            fillers << fd;
        }
        const bool opened = adopt ? device.open(high, ReadWriteUnbuffered) : device.open(ReadWriteUnbuffered);
        for (int fd : qAsConst(fillers))
            ::close(fd);
        QVERIFY2(opened, qPrintable(device.errorString()));
    }
    QVERIFY2(device.masterFd() > 1023, QByteArray::number(device.masterFd()).constData());
    QVERIFY(makeRaw(device));

    // Both waits.
    QCOMPARE(device.write("ping"), qint64(4));
    QVERIFY(device.waitForBytesWritten(10000));
    QCOMPARE(readFd(device.slaveFd(), 4), QByteArray("ping"));
    QVERIFY(writeFd(device.slaveFd(), "pong"));
    QCOMPARE(readByWaits(device, 4), QByteArray("pong"));

    // And the notifiers.
    QCOMPARE(device.write("loop"), qint64(4));
    QTRY_COMPARE_WITH_TIMEOUT(device.bytesToWrite(), qint64(0), 10000);
    QCOMPARE(readFd(device.slaveFd(), 4), QByteArray("loop"));
    QVERIFY(writeFd(device.slaveFd(), "back"));
    QTRY_COMPARE_WITH_TIMEOUT(device.bytesAvailable(), qint64(4), 10000);
    QCOMPARE(device.readAll(), QByteArray("back"));

    device.close();
}

void tst_VoPtyDevice::streams_data()
{
    QTest::addColumn<bool>("buffered");

    QTest::newRow("unbuffered") << false;
    QTest::newRow("buffered") << true;
}

void tst_VoPtyDevice::streams()
{
    QFETCH(bool, buffered);

    VoPtyDevice device;
    QVERIFY2(device.open(buffered ? QIODevice::ReadWrite : ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(makeRaw(device));
    auto drain = [&device] {
        for (int i = 0; i < 100 && device.bytesToWrite() > 0; ++i) {
            if (!device.waitForBytesWritten(10000))
                return false;
        }
        return device.bytesToWrite() == 0;
    };

    {
        QTextStream out(&device);
        out << "answer " << 42 << '\n';
        out.flush();
        QVERIFY(drain());
        QCOMPARE(readFd(device.slaveFd(), 10), QByteArray("answer 42\n"));

        QVERIFY(writeFd(device.slaveFd(), "17 words\n"));
        for (int i = 0; i < 100 && !device.canReadLine(); ++i)
            QVERIFY(device.waitForReadyRead(10000));
        QTextStream in(&device);
        int number = 0;
        QString word;
        in >> number >> word;
        QCOMPARE(number, 17);
        QCOMPARE(word, QStringLiteral("words"));
        // The line feed is still queued, or in the stream's own buffer.
        device.readAll();
    }

    // Binary data with every byte a terminal would act on.
    QByteArray blob;
    {
        QDataStream writer(&blob, QIODevice::WriteOnly);
        writer << qint32(0x01020304) << QByteArray("\n\r\x03\x04\x11\x13\x7f\xff", 8) << QStringLiteral("\u00fc");
    }
    {
        QDataStream out(&device);
        out << qint32(0x01020304) << QByteArray("\n\r\x03\x04\x11\x13\x7f\xff", 8) << QStringLiteral("\u00fc");
        QCOMPARE(out.status(), QDataStream::Ok);
        QVERIFY(drain());
        QVERIFY(readFd(device.slaveFd(), blob.size()) == blob);
    }
    {
        QDataStream in(&device);
        qint32 number = 0;
        QByteArray bytes;
        QString text;

        // Half of it first: the transaction gives it back.
        QVERIFY(writeFd(device.slaveFd(), blob.left(7)));
        for (int i = 0; i < 100 && device.bytesAvailable() < 7; ++i)
            QVERIFY(device.waitForReadyRead(10000));
        in.startTransaction();
        in >> number >> bytes >> text;
        QVERIFY(!in.commitTransaction());
        QCOMPARE(device.bytesAvailable(), qint64(7));

        QVERIFY(writeFd(device.slaveFd(), blob.mid(7)));
        for (int i = 0; i < 100 && device.bytesAvailable() < blob.size(); ++i)
            QVERIFY(device.waitForReadyRead(10000));
        in.startTransaction();
        in >> number >> bytes >> text;
        QVERIFY(in.commitTransaction());
        QCOMPARE(number, qint32(0x01020304));
        QCOMPARE(bytes, QByteArray("\n\r\x03\x04\x11\x13\x7f\xff", 8));
        QCOMPARE(text, QStringLiteral("\u00fc"));
        QVERIFY(device.atEnd());
    }
}

void tst_VoPtyDevice::twoDevicesOnOneMaster()
{
    VoPtyDevice owner;
    QVERIFY2(owner.open(ReadWriteUnbuffered), qPrintable(owner.errorString()));
    VoPtyProcess process(owner.masterFd());
    VoPtyDevice *second = process.pty();
    QVERIFY2(second->isOpen(), qPrintable(second->errorString()));
    QVERIFY(second->masterFd() >= 0 && second->masterFd() != owner.masterFd());   // a duplicate of its own

    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    process.setProgram(QStringLiteral(VOPTY_HELPER_CHUNKS),
                       {QStringLiteral("-p"), QStringLiteral("150"), QStringLiteral("one "), QStringLiteral("two "),
                        QStringLiteral("three "), QStringLiteral("four")});

    // Both devices read into one log as the bytes come; at each device's
    // end the whole output must already be there.
    struct Seen {
        int eofs = 0;
        qint64 totalAtEof = -1;
        bool readyAfterEof = false;
        bool emptyReady = false;
    };
    QByteArray all;
    Seen seen[2];
    VoPtyDevice *devices[2] = {&owner, second};
    for (int i = 0; i < 2; ++i) {
        VoPtyDevice *device = devices[i];
        Seen *s = &seen[i];
        connect(device, &QIODevice::readyRead, device, [device, s, &all] {
            if (s->eofs > 0)
                s->readyAfterEof = true;
            const QByteArray bytes = device->readAll();
            if (bytes.isEmpty())
                s->emptyReady = true;
            all += bytes;
        });
        connect(device, &VoPtyDevice::readEof, device, [s, &all] {
            if (++s->eofs == 1)
                s->totalAtEof = all.size();
        });
    }

    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    owner.closeSlave();
    second->closeSlave();

    QTRY_VERIFY_WITH_TIMEOUT(seen[0].eofs > 0 && seen[1].eofs > 0 && process.state() == QProcess::NotRunning, 30000);
    QTest::qWait(100);
    QCOMPARE(all, QByteArray("one two three four"));
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(seen[i].eofs, 1);
        QCOMPARE(seen[i].totalAtEof, qint64(all.size()));
        QVERIFY(!seen[i].readyAfterEof);
        QVERIFY(!seen[i].emptyReady);
    }
    QCOMPARE(process.exitCode(), 0);
}

void tst_VoPtyDevice::fullDuplexThroughCat_data()
{
    QTest::addColumn<bool>("byWaits");

    QTest::newRow("event loop") << false;
    QTest::newRow("waits") << true;
}

// Far more than the terminal holds in either direction: the device must
// keep reading while its writes are held back, or both sides stall.
void tst_VoPtyDevice::fullDuplexThroughCat()
{
    QFETCH(bool, byWaits);

    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    QVERIFY(makeRaw(*pty));
    process.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
    process.setProgram(QStringLiteral("cat"), {});
    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));

    QByteArray data(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 7 + i / 256) & 0xff);
    QCOMPARE(pty->write(data), qint64(data.size()));

    QByteArray received;
    if (byWaits) {
        // A wait for writing reads meanwhile, so cat is never stuck on a full
        // terminal and the input side drains.
        for (int i = 0; i < 100000 && received.size() < data.size(); ++i) {
            const bool moved = pty->bytesToWrite() > 0 ? pty->waitForBytesWritten(10000) : pty->waitForReadyRead(10000);
            QVERIFY2(moved, qPrintable(pty->errorString()));
            received += pty->readAll();
        }
    } else {
        connect(pty, &QIODevice::readyRead, pty, [&] { received += pty->readAll(); });
        QTRY_VERIFY_WITH_TIMEOUT(received.size() >= data.size(), 30000);
    }
    QCOMPARE(pty->bytesToWrite(), qint64(0));
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
}

// A write into an empty queue reaches the terminal before the event loop
// runs again; bytesWritten() still comes from the loop, once, with the count,
// and bytesToWrite() counts the bytes until then.
void tst_VoPtyDevice::writeToIdleTerminalGoesAtOnce()
{
    VoPtyDevice device;
    QVERIFY2(device.open(ReadWriteUnbuffered), qPrintable(device.errorString()));
    QVERIFY(makeRaw(device));
    QSignalSpy bytesWritten(&device, &QIODevice::bytesWritten);

    QCOMPARE(device.write("key"), qint64(3));
    QCOMPARE(device.write("s"), qint64(1));
    QCOMPARE(readFd(device.slaveFd(), 4, 0), QByteArray("keys"));
    QCOMPARE(bytesWritten.count(), 0);
    QCOMPARE(device.bytesToWrite(), qint64(4));
    QTRY_COMPARE_WITH_TIMEOUT(bytesWritten.count(), 1, 10000);
    QCOMPARE(bytesWritten.at(0).at(0).toLongLong(), qint64(4));
    QCOMPARE(device.bytesToWrite(), qint64(0));
    QVERIFY(!device.waitForBytesWritten(0));
}

void tst_VoPtyDevice::sharedSetHoldsWhatIsWatched_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("inSet");

    QTest::newRow("reading") << "reading" << true;
    QTest::newRow("suspended") << "suspended" << false;
    QTest::newRow("at the read limit") << "limit" << false;
    QTest::newRow("suspended, slave gone") << "gone" << false;
    QTest::newRow("write-only, nothing queued") << "write-only" << false;
}

// A master is in its thread's epoll set only while something of it is
// watched: epoll reports a hung-up master whatever is asked, and a
// suspended master with bytes waiting is readable for ever, so either would
// keep the event loop busy. The other terminals go on meanwhile, and the
// master comes back when watched again.
void tst_VoPtyDevice::sharedSetHoldsWhatIsWatched()
{
    QFETCH(QString, state);
    QFETCH(bool, inSet);
    if (!VoPtyMasterWatch::sharingWanted())
        QSKIP("masters are on notifiers of their own (VOPTY_POLLER=notifiers)");

    constexpr int Others = 7;
    std::vector<std::unique_ptr<VoPtyDevice>> others;
    for (int i = 0; i < Others; ++i) {
        others.emplace_back(new VoPtyDevice);
        QVERIFY2(others.back()->open(ReadWriteUnbuffered), qPrintable(others.back()->errorString()));
        QVERIFY(makeRaw(*others.back()));
    }
    VoPtyDevice device;
    QVERIFY2(device.open(state == QLatin1String("write-only") ? QIODevice::WriteOnly | QIODevice::Unbuffered
                                                             : ReadWriteUnbuffered),
             qPrintable(device.errorString()));
    QVERIFY(makeRaw(device));
    QSignalSpy readyRead(&device, &QIODevice::readyRead);
    if (state == QLatin1String("suspended") || state == QLatin1String("gone"))
        device.setSuspended(true);
    if (state == QLatin1String("limit"))
        device.setReadBufferSize(4);
    QVERIFY(writeFd(device.slaveFd(), "waiting"));
    if (state == QLatin1String("limit"))
        QTRY_COMPARE_WITH_TIMEOUT(device.bytesAvailable(), qint64(4), 10000);
    if (state == QLatin1String("gone"))
        device.closeSlave();

    // Round trips through the others (the slave's end echoes nothing: raw)
    // while this master waits as it is.
    for (int round = 0; round < 3; ++round) {
        for (auto &other : others) {
            QVERIFY(writeFd(other->slaveFd(), "x"));
            QTRY_COMPARE_WITH_TIMEOUT(other->bytesAvailable(), qint64(1), 10000);
            QCOMPARE(other->readAll(), QByteArray("x"));
        }
    }
    QCOMPARE(epollTargets().contains(device.masterFd()), inSet);
    for (auto &other : others)
        QVERIFY(epollTargets().contains(other->masterFd()));
    if (state == QLatin1String("reading")) {
        QCOMPARE(device.readAll(), QByteArray("waiting"));
        return;
    }
    if (state == QLatin1String("write-only"))
        return;
    QCOMPARE(device.bytesAvailable(), qint64(state == QLatin1String("limit") ? 4 : 0));

    // Watched again: the bytes come, and for a slave gone, the end.
    QSignalSpy readEof(&device, &VoPtyDevice::readEof);
    device.setReadBufferSize(0);
    device.setSuspended(false);
    QTRY_COMPARE_WITH_TIMEOUT(device.bytesAvailable(), qint64(7), 10000);
    QCOMPARE(device.readAll(), QByteArray("waiting"));
    if (state == QLatin1String("gone")) {
        QTRY_COMPARE_WITH_TIMEOUT(readEof.count(), 1, 10000);
        QVERIFY(!epollTargets().contains(device.masterFd()));
    } else {
        QVERIFY(epollTargets().contains(device.masterFd()));
    }
}

// A master leaves the set before the device closes it: the registration
// would otherwise live on for as long as the open file description does
// (here the caller's descriptor, which stays open, with bytes waiting).
void tst_VoPtyDevice::closedDeviceLeavesSharedSet()
{
    if (!VoPtyMasterWatch::sharingWanted())
        QSKIP("masters are on notifiers of their own (VOPTY_POLLER=notifiers)");

    VoPtyDevice keeper;   // keeps the set alive
    QVERIFY2(keeper.open(ReadWriteUnbuffered), qPrintable(keeper.errorString()));
    VoPty pair;
    QVERIFY(pair.open());
    QVERIFY(makeRaw(pair));

    auto device = std::make_unique<VoPtyDevice>();
    QVERIFY2(device->open(pair.masterFd(), ReadWriteUnbuffered), qPrintable(device->errorString()));
    const int adopted = device->masterFd();
    QVERIFY(writeFd(pair.slaveFd(), "one"));
    QTRY_COMPARE_WITH_TIMEOUT(device->bytesAvailable(), qint64(3), 10000);
    QCOMPARE(device->readAll(), QByteArray("one"));
    QVERIFY(epollTargets().contains(adopted));

    QVERIFY(writeFd(pair.slaveFd(), "two"));
    QVERIFY(waitFd(pair.masterFd(), POLLIN, 10000));
    device.reset();
    QVERIFY(!epollTargets().contains(adopted));
    QVERIFY(epollTargets().contains(keeper.masterFd()));

    // The keeper still hears its terminal; the caller's master still holds
    // the bytes nobody took.
    QVERIFY(writeFd(keeper.slaveFd(), "k"));
    QTRY_VERIFY_WITH_TIMEOUT(keeper.bytesAvailable() > 0, 10000);
    QCOMPARE(readFd(pair.masterFd(), 3, 0), QByteArray("two"));
}

// The same descriptor number cannot be in one epoll set twice (EEXIST): the
// second watch of it is served by notifiers of its own, and both hear the
// master.
void tst_VoPtyDevice::sameDescriptorTwiceFallsBack()
{
    if (!VoPtyMasterWatch::sharingWanted())
        QSKIP("masters are on notifiers of their own (VOPTY_POLLER=notifiers)");

    VoPty pair;
    QVERIFY(pair.open());
    QVERIFY(makeRaw(pair));
    ::fcntl(pair.masterFd(), F_SETFL, O_NONBLOCK);
    int heard[2] = {0, 0};
    QObject owner;
    VoPtyMasterWatch *watches[2];
    for (int i = 0; i < 2; ++i) {
        watches[i] = new VoPtyMasterWatch(pair.masterFd(), [&heard, &watches, i] {
            ++heard[i];
            watches[i]->read.setEnabled(false);
        }, [] {}, &owner);
        watches[i]->read.setEnabled(true);
    }
    QVERIFY(watches[0]->isShared());
    QVERIFY(!watches[1]->isShared());
    QVERIFY(writeFd(pair.slaveFd(), "x"));
    QTRY_VERIFY_WITH_TIMEOUT(heard[0] == 1 && heard[1] == 1, 10000);
    delete watches[1];
    QVERIFY(!epollTargets().contains(pair.masterFd()));   // nothing watched
    watches[0]->read.setEnabled(true);
    QVERIFY(epollTargets().contains(pair.masterFd()));
    delete watches[0];
    QVERIFY(!epollTargets().contains(pair.masterFd()));
}

// moveToThread(): the master leaves the old thread's set and is served by
// the new thread's, with bytes that were waiting at the move; back again
// the same.
void tst_VoPtyDevice::movedDeviceFollowsToItsThread()
{
    auto device = std::make_unique<VoPtyDevice>();
    QVERIFY2(device->open(ReadWriteUnbuffered), qPrintable(device->errorString()));
    QVERIFY(makeRaw(*device));
    const int master = device->masterFd();
    const int slave = device->slaveFd();
    QVERIFY(writeFd(slave, "before"));
    QTRY_COMPARE_WITH_TIMEOUT(device->bytesAvailable(), qint64(6), 10000);

    QThread worker;
    worker.start();
    auto stop = qScopeGuard([&worker] {
        worker.quit();
        worker.wait();
    });
    // Read in the device's thread, whichever that is; bytes waiting at the
    // move come there.
    QMutex mutex;
    QByteArray got;
    QThread *readIn = nullptr;
    connect(device.get(), &QIODevice::readyRead, device.get(), [&] {
        QMutexLocker lock(&mutex);
        got += device->readAll();
        readIn = QThread::currentThread();
    });
    QVERIFY(writeFd(slave, "moved"));
    QVERIFY(waitFd(master, POLLIN, 10000));
    device->moveToThread(&worker);
    // Nothing of it is left in this thread's set.
    QVERIFY(VoPtyMasterWatch::sharedCountInThisThread() <= 0);
    auto gotNow = [&] {
        QMutexLocker lock(&mutex);
        return got;
    };
    QTRY_COMPARE_WITH_TIMEOUT(gotNow(), QByteArray("beforemoved"), 10000);
    {
        QMutexLocker lock(&mutex);
        QCOMPARE(readIn, &worker);
    }
    if (VoPtyMasterWatch::sharingWanted())
        QVERIFY(epollTargets().contains(master));
    QVERIFY(writeFd(slave, "there"));
    QTRY_COMPARE_WITH_TIMEOUT(gotNow(), QByteArray("beforemovedthere"), 10000);

    // Back, from the device's thread.
    VoPtyDevice *raw = device.get();
    QThread *home = thread();
    QMetaObject::invokeMethod(raw, [raw, home] { raw->moveToThread(home); }, Qt::BlockingQueuedConnection);
    QVERIFY(writeFd(slave, "home"));
    QTRY_COMPARE_WITH_TIMEOUT(gotNow(), QByteArray("beforemovedtherehome"), 10000);
    {
        QMutexLocker lock(&mutex);
        QCOMPARE(readIn, QThread::currentThread());
    }
    device.reset();
    QVERIFY(!epollTargets().contains(master));
}

QTEST_GUILESS_MAIN(tst_VoPtyDevice)

#include "tst_voptydevice.moc"
