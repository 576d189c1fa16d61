// SPDX-License-Identifier: LGPL-2.1-or-later

// What goes wrong around a terminal rather than inside it: signals that
// interrupt every system call, a far side that has gone, descriptors that are
// no masters, descriptors beyond select()'s reach and a child that does not
// read.

#include "ptytestutil.h"

#include "voptydevice_p.h"
#include "voptyprocess.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTemporaryFile>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>

namespace {

const char TimedOut[] = "PTY operation timed out";
const char WriteError[] = "Error writing to PTY";

// The records are protected; a member pointer named through a subclass
// reaches them on any VoPty, the device inside a VoPtyProcess included.
class PeekPty : public VoPty
{
public:
    static VoPtyDevicePrivate *record(VoPtyDevice *device)
    {
        VoPty *pty = device;
        return static_cast<VoPtyDevicePrivate *>((pty->*(&PeekPty::d_ptr)).data());
    }
    static QString &utempterPath(VoPtyDevice *device) { return record(device)->utempterPath; }
};

// So that a test can tell a fresh error string from an old one.
class ResettableDevice : public VoPtyDevice
{
public:
    using VoPtyDevice::setErrorString;
};

using PtyTest::SignalStorm;

double cpuSeconds()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bytes cross a raw terminal unchanged in both directions: no CR/LF
// rewriting, no echo, no special characters, no line buffering.
bool makeRaw(VoPty *pty)
{
    struct termios mode;
    if (!pty->tcGetAttr(&mode))
        return false;
    ::cfmakeraw(&mode);
    return pty->tcSetAttr(&mode);
}

// Reads with the waits until the terminal ends.
bool drainWithWaits(VoPtyDevice *device, const bool &ended, QByteArray *received, int msecs)
{
    const QDeadlineTimer deadline(msecs);
    while (!ended) {
        if (deadline.hasExpired())
            return false;
        if (!device->waitForReadyRead(30000) && !ended) {
            qWarning("wait ended without end of input: %s", qPrintable(device->errorString()));
            return false;
        }
        *received += device->readAll();
    }
    *received += device->readAll();
    return true;
}

// The size of this process's address space, in bytes.
qint64 addressSpaceSize()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// Runs \a body in a forked child whose address space may grow by \a headroom
// bytes more, and returns what it reports through a pipe, or how it ended
// when it did not end normally.
QByteArray reportUnderAddressLimit(qint64 headroom, const std::function<QByteArray()> &body)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0)
        return "no fork";
    if (pid == 0) {
        ::close(fds[0]);
        // A crash of the child is the parent's finding: not the test
        // framework's handlers, which would report it as this process's.
        for (const int signo : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
            ::signal(signo, SIG_DFL);
        struct rlimit limit;
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = rlim_t(addressSpaceSize() + headroom);
        QByteArray report = ::setrlimit(RLIMIT_AS, &limit) == 0 ? QByteArray() : QByteArray("no limit");
        // What would reach an event loop and end the host.
        try {
            if (report.isEmpty())
                report = body();
        } catch (const std::exception &e) {
            report = QByteArray("exception escaped: ") + e.what();
        }
        ssize_t ignored = ::write(fds[1], report.constData(), size_t(report.size()));
        Q_UNUSED(ignored);
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray report;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        report.append(buffer, int(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " [child ended with status " + QByteArray::number(status) + ']';
    return report;
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_fds.start(); m_children = PtyTest::childProcessCount(); }
    void cleanup()
    {
        m_fds.check();
        QCOMPARE(PtyTest::childProcessCount(), m_children);
    }

    void eintrStormLosesNoByte_data();
    void eintrStormLosesNoByte();
    void eintrStormWaitsEndAtTheirBound_data();
    void eintrStormWaitsEndAtTheirBound();
    void eintrStormWaitSeesLateOutput();
    void eintrStormStartsAndRecords();

    void farSideGone_data();
    void farSideGone();

    void badMasterIsRefused_data();
    void badMasterIsRefused();
    void closedObjectsRefuseEverything_data();
    void closedObjectsRefuseEverything();

    void masterAboveSelectLimit_data();
    void masterAboveSelectLimit();

    void childThatReadsLateGetsEveryByte();

    void allocationFailureIsReported_data();
    void allocationFailureIsReported();

private:
    PtyTest::FdLeakGuard m_fds;
    int m_children = 0;
};

void TestFaults::eintrStormLosesNoByte_data()
{
    QTest::addColumn<bool>("writing");
    QTest::addColumn<bool>("eventLoop");

    QTest::newRow("from the child, waits") << false << false;
    QTest::newRow("from the child, event loop") << false << true;
    QTest::newRow("into the child, waits") << true << false;
    QTest::newRow("into the child, event loop") << true << true;
}

void TestFaults::eintrStormLosesNoByte()
{
    QFETCH(bool, writing);
    QFETCH(bool, eventLoop);

    const int size = 4 << 20;
    const quint64 seed = writing ? 0x5eed0001 : 0x5eed0002;
    const QByteArray data = PtyTest::randomStream(seed, size);
    PtyTest::StreamHash expected;
    expected.add(data);

    VoPtyProcess proc;
    VoPtyDevice *pty = proc.pty();
    QVERIFY(makeRaw(pty));
    if (writing) {
        proc.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
        proc.setProgram(QStringLiteral(VOPTY_HELPER_HASHSINK), {QString::number(size)});
    } else {
        proc.setPtyChannels(VoPtyProcess::StdoutChannel);
        proc.setProgram(QStringLiteral(VOPTY_HELPER_RANDSOURCE),
                        {QString::number(seed), QString::number(size)});
    }

    bool ended = false;
    QByteArray received;
    connect(pty, &VoPtyDevice::readEof, this, [&] { ended = true; });
    if (eventLoop)
        connect(pty, &QIODevice::readyRead, this, [&] { received += pty->readAll(); });

    const int before = SignalStorm::count();
    {
        SignalStorm storm(300);
        QVERIFY(storm.isArmed());

        proc.start();
        QVERIFY(proc.waitForStarted(30000));
        pty->closeSlave();

        if (writing)
            QCOMPARE(pty->write(data), qint64(size));

        if (eventLoop) {
            QVERIFY(PtyTest::spinUntil([&] { return ended; }, 120000));
        } else {
            while (writing && pty->bytesToWrite() > 0)
                QVERIFY2(pty->waitForBytesWritten(30000), qPrintable(pty->errorString()));
            QVERIFY(drainWithWaits(pty, ended, &received, 120000));
        }
        QVERIFY(PtyTest::spinUntil([&] { return proc.state() == QProcess::NotRunning; }, 30000));
    }
    const int interruptions = SignalStorm::count() - before;
    qInfo("%d signals during the transfer", interruptions);
    QVERIFY(interruptions > 10);

    QCOMPARE(pty->bytesToWrite(), qint64(0));
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);
    if (writing) {
        // The helper's one line is all that came back.
        QCOMPARE(received, expected.line() + '\n');
    } else {
        PtyTest::StreamHash hash;
        hash.add(received);
        QCOMPARE(hash.line(), expected.line());
    }
}

void TestFaults::eintrStormWaitsEndAtTheirBound_data()
{
    QTest::addColumn<bool>("reading");
    QTest::addColumn<int>("msecs");

    QTest::newRow("read, quiet terminal, 0 ms") << true << 0;
    QTest::newRow("read, quiet terminal, 300 ms") << true << 300;
    QTest::newRow("write, full terminal, 0 ms") << false << 0;
    QTest::newRow("write, full terminal, 300 ms") << false << 300;
}

// Each EINTR starts a pass again; a wait that started its clock afresh
// would never end, and one that took EINTR for the end would end early.
void TestFaults::eintrStormWaitsEndAtTheirBound()
{
    QFETCH(bool, reading);
    QFETCH(int, msecs);

    // Nobody reads the slave, which stays open in this process: the master
    // never reports end of input, and in raw mode a full terminal refuses
    // more instead of dropping it.
    ResettableDevice device;
    QVERIFY(device.open(QIODevice::ReadWrite));
    QVERIFY(makeRaw(&device));
    if (!reading) {
        device.write(QByteArray(1 << 20, 'x'));
        int rounds = 0;
        while (device.waitForBytesWritten(200))
            QVERIFY(++rounds < 10000);
        QCOMPARE(device.errorString(), QString::fromLatin1(TimedOut));
        QVERIFY(device.bytesToWrite() > 0);
    }
    device.setErrorString(QString());

    const int before = SignalStorm::count();
    QElapsedTimer clock;
    bool result;
    {
        SignalStorm storm(250);
        QVERIFY(storm.isArmed());
        clock.start();
        result = reading ? device.waitForReadyRead(msecs) : device.waitForBytesWritten(msecs);
    }
    const qint64 elapsed = clock.elapsed();
    qInfo("waited %lld ms of %d, %d signals", elapsed, msecs, int(SignalStorm::count() - before));

    QVERIFY(!result);
    QCOMPARE(device.errorString(), QString::fromLatin1(TimedOut));
    QVERIFY2(elapsed >= msecs, "the wait ended before its time-out");
    QVERIFY2(elapsed < msecs + 20000, "the wait outlived its time-out");
    if (msecs > 0)
        QVERIFY(SignalStorm::count() - before > 0);
}

void TestFaults::eintrStormWaitSeesLateOutput()
{
    VoPtyProcess proc;
    VoPtyDevice *pty = proc.pty();
    proc.setPtyChannels(VoPtyProcess::StdoutChannel);
    proc.setProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 0.5; echo late")});

    bool ended = false;
    connect(pty, &VoPtyDevice::readEof, this, [&] { ended = true; });

    const int before = SignalStorm::count();
    QByteArray output;
    {
        SignalStorm storm(250);
        QVERIFY(storm.isArmed());
        proc.start();
        QVERIFY(proc.waitForStarted(30000));
        pty->closeSlave();
        QVERIFY2(pty->waitForReadyRead(20000), qPrintable(pty->errorString()));
        output = pty->readAll();
        while (!output.endsWith('\n') && pty->waitForReadyRead(20000))
            output += pty->readAll();
        while (!ended && pty->waitForReadyRead(20000))
            output += pty->readAll();
    }
    QVERIFY(SignalStorm::count() - before > 10);
    QCOMPARE(output, QByteArray("late\r\n"));
    QVERIFY(ended);
    QVERIFY(PtyTest::spinUntil([&] { return proc.state() == QProcess::NotRunning; }, 30000));
}

// Starting a child, waiting for it and running the login-record helper all
// block in system calls of their own, in QProcess and in the library.
void TestFaults::eintrStormStartsAndRecords()
{
#ifndef VOPTY_HELPER_FAKE_UTEMPTER
    QSKIP("needs the stand-in login-record helper");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("utempter.log"));
    qputenv("VOPTY_FAKE_UTEMPTER_LOG", QFile::encodeName(log));

    const int runs = 20;
    const int before = SignalStorm::count();
    {
        SignalStorm storm(250);
        QVERIFY(storm.isArmed());
        for (int i = 0; i < runs; ++i) {
            VoPtyProcess proc;
            VoPtyDevice *pty = proc.pty();
            PeekPty::utempterPath(pty) = QStringLiteral(VOPTY_HELPER_FAKE_UTEMPTER);
            proc.setUseUtmp(true);
            proc.setPtyChannels(VoPtyProcess::AllChannels);
            proc.setProgram(QStringLiteral("/bin/echo"), {QStringLiteral("run %1").arg(i)});
            bool ended = false;
            connect(pty, &VoPtyDevice::readEof, this, [&] { ended = true; });
            proc.start();
            QVERIFY2(proc.waitForStarted(30000), qPrintable(proc.errorString()));
            pty->closeSlave();
            QByteArray output;
            // The process's waits read the terminal too: bytes may be
            // queued before the device's own wait.
            output += pty->readAll();
            while (!ended && pty->waitForReadyRead(30000))
                output += pty->readAll();
            QVERIFY2(ended, qPrintable(pty->errorString()));
            output += pty->readAll();
            QCOMPARE(output, "run " + QByteArray::number(i) + "\r\n");
            QVERIFY(PtyTest::spinUntil([&] { return proc.state() == QProcess::NotRunning; }, 30000));
            QCOMPARE(proc.exitCode(), 0);
        }
    }
    qunsetenv("VOPTY_FAKE_UTEMPTER_LOG");
    QVERIFY(SignalStorm::count() - before > 10);

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray entries = file.readAll();
    QCOMPARE(entries.count("arg add\n"), runs);
    QCOMPARE(entries.count("arg del\n"), runs);
#endif
}

void TestFaults::farSideGone_data()
{
    QTest::addColumn<bool>("eventLoop");
    QTest::addColumn<bool>("midway");
    QTest::addColumn<bool>("suspended");

    QTest::newRow("gone before the write, waits") << false << false << false;
    QTest::newRow("gone before the write, event loop") << true << false << false;
    QTest::newRow("goes during the write, waits") << false << true << false;
    QTest::newRow("goes during the write, event loop") << true << true << false;
    // Nothing reads, so nothing sees the end of input.
    QTest::newRow("goes during the write, reading suspended") << true << true << true;
}

// Once the slave is closed everywhere, Linux takes a few kilobytes more and
// then answers EAGAIN while poll() reports the master ready (POLLHUP) for
// ever: read as "not now", that is an event loop that spins with the bytes
// never refused, and a wait that runs to its time-out, or for ever with -1.
void TestFaults::farSideGone()
{
    QFETCH(bool, eventLoop);
    QFETCH(bool, midway);
    QFETCH(bool, suspended);

    // Midway: the child takes the first 64 KiB, answers and exits with the
    // rest still queued.
    const int taken = 64 << 10;
    const QByteArray data = PtyTest::randomStream(0xfa2, 1 << 20);
    PtyTest::StreamHash firstPart;
    firstPart.add(data.constData(), taken);

    VoPtyProcess proc;
    VoPtyDevice *pty = proc.pty();
    QVERIFY(makeRaw(pty));
    proc.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
    if (midway)
        proc.setProgram(QStringLiteral(VOPTY_HELPER_HASHSINK), {QString::number(taken)});
    else
        proc.setProgram(QStringLiteral("/bin/true"), {});

    int eofs = 0;
    QByteArray reply;
    connect(pty, &VoPtyDevice::readEof, this, [&] { ++eofs; });
    if (eventLoop)
        connect(pty, &QIODevice::readyRead, this, [&] { reply += pty->readAll(); });
    QSignalSpy readyRead(pty, &QIODevice::readyRead);

    proc.start();
    QVERIFY(proc.waitForStarted(30000));
    pty->closeSlave();
    if (!midway)
        QVERIFY(PtyTest::spinUntil([&] { return eofs > 0 && proc.state() == QProcess::NotRunning; }, 30000));
    if (suspended)
        pty->setSuspended(true);

    QCOMPARE(pty->write(data), qint64(data.size()));
    if (eventLoop) {
        QVERIFY(PtyTest::spinUntil([&] { return pty->errorString() == QLatin1String(WriteError); }, 20000));
    } else {
        int rounds = 0;
        while (pty->waitForBytesWritten(20000))
            QVERIFY(++rounds < 100000);
        while (eofs == 0 && pty->waitForReadyRead(20000)) {
        }
        reply += pty->readAll();
    }
    QCOMPARE(pty->errorString(), QString::fromLatin1(WriteError));
    if (suspended) {
        QVERIFY(PtyTest::spinUntil([&] { return proc.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(eofs, 0);
        QVERIFY(reply.isEmpty());
        pty->setSuspended(false);
    }
    QVERIFY(PtyTest::spinUntil([&] { return eofs > 0 && proc.state() == QProcess::NotRunning; }, 30000));
    if (midway)
        QCOMPARE(reply, firstPart.line() + '\n');

    // The refused bytes stay queued, and nothing calls the handler again
    // until the caller writes.
    QVERIFY(pty->bytesToWrite() > 0);
    QVERIFY(pty->bytesToWrite() <= data.size() - (midway ? taken : 0));
    QVERIFY(!PeekPty::record(pty)->writeNotifier->isEnabled());
    const qint64 queued = pty->bytesToWrite();
    QTest::qWait(100);
    QCOMPARE(pty->bytesToWrite(), queued);

    // Writing again is refused again, whether or not the terminal has found
    // room for a few more bytes meanwhile.
    QCOMPARE(pty->write("more"), qint64(4));
    QVERIFY(PtyTest::spinUntil([&] { return !PeekPty::record(pty)->writeNotifier->isEnabled(); }, 20000));
    QVERIFY(pty->bytesToWrite() > 0);

    // Input ended once, and nothing more was read after it.
    QCOMPARE(eofs, 1);
    const int readyReads = readyRead.count();
    QVERIFY(!pty->waitForReadyRead(100));
    QCOMPARE(eofs, 1);
    QCOMPARE(readyRead.count(), readyReads);
}

void TestFaults::badMasterIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("target");

    const QStringList kinds = {QStringLiteral("-2"), QStringLiteral("closed"), QStringLiteral("pipe"),
                               QStringLiteral("file"), QStringLiteral("slave")};
    const QStringList targets = {QStringLiteral("pair"), QStringLiteral("device"), QStringLiteral("process")};
    for (const QString &target : targets) {
        for (const QString &kind : kinds)
            QTest::newRow(qPrintable(target + QLatin1String(", ") + kind)) << kind << target;
    }
}

void TestFaults::badMasterIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, target);

    // The descriptors this test owns; the library must leave each open.
    QVector<int> owned;
    VoPty realPair;
    QTemporaryFile file;
    int fd = -1;
    if (kind == QLatin1String("-2")) {
        fd = -2;
    } else if (kind == QLatin1String("closed")) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        ::close(fd);
    } else if (kind == QLatin1String("pipe")) {
        int ends[2];
        QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
        owned << ends[0] << ends[1];
        fd = ends[1];
    } else if (kind == QLatin1String("file")) {
        QVERIFY(file.open());
        QVERIFY(file.write("contents") == 8);
        QVERIFY(file.flush());
        fd = int(file.handle());
        owned << fd;
    } else {
        QVERIFY(realPair.open());
        fd = realPair.slaveFd();
        owned << realPair.masterFd() << fd;
    }

    QVector<int> flagsBefore;
    for (int o : qAsConst(owned))
        flagsBefore << ::fcntl(o, F_GETFL);

    const QByteArray warning = "Failed to determine pty slave device for fd " + QByteArray::number(fd);
    QTest::ignoreMessage(QtWarningMsg, warning.constData());
    if (target == QLatin1String("pair")) {
        VoPty pty;
        QVERIFY(!pty.open(fd));
        QCOMPARE(pty.masterFd(), -1);
        QCOMPARE(pty.slaveFd(), -1);
    } else if (target == QLatin1String("device")) {
        VoPtyDevice device;
        QVERIFY(!device.open(fd, QIODevice::ReadWrite));
        QCOMPARE(device.masterFd(), -1);
        QVERIFY(!device.isOpen());
        QCOMPARE(device.errorString(), QStringLiteral("Error opening PTY"));
    } else {
        // The object works on, with a child that has no terminal.
        VoPtyProcess proc(fd);
        QCOMPARE(proc.pty()->masterFd(), -1);
        QCOMPARE(proc.pty()->errorString(), QStringLiteral("Error opening PTY"));
        proc.setPtyChannels(VoPtyProcess::AllChannels);
        proc.setProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo ran")});
        proc.start();
        QVERIFY(proc.waitForFinished(30000));
        QCOMPARE(proc.readAllStandardOutput(), QByteArray("ran\n"));
    }

    // Still open, flags untouched (adoption would have set O_NONBLOCK).
    for (int i = 0; i < owned.size(); ++i)
        QCOMPARE(::fcntl(owned.at(i), F_GETFL), flagsBefore.at(i));
    if (kind == QLatin1String("closed"))
        QCOMPARE(::fcntl(fd, F_GETFD), -1);
    if (kind == QLatin1String("pipe")) {
        QCOMPARE(::write(owned.at(1), "p", 1), ssize_t(1));
        char c = 0;
        QCOMPARE(::read(owned.at(0), &c, 1), ssize_t(1));
        QCOMPARE(c, 'p');
        ::close(owned.at(0));
        ::close(owned.at(1));
    }
    if (kind == QLatin1String("file")) {
        QVERIFY(file.seek(0));
        QCOMPARE(file.readAll(), QByteArray("contents"));
    }
}

void TestFaults::closedObjectsRefuseEverything_data()
{
    QTest::addColumn<int>("history");

    QTest::newRow("never opened") << 0;
    QTest::newRow("opened and closed") << 1;
    QTest::newRow("failed to open") << 2;
}

void TestFaults::closedObjectsRefuseEverything()
{
    QFETCH(int, history);

    VoPty pair;
    VoPtyDevice device;
    if (history == 1) {
        QVERIFY(pair.open());
        pair.close();
        QVERIFY(device.open(QIODevice::ReadWrite));
        device.close();
    } else if (history == 2) {
        QTest::ignoreMessage(QtWarningMsg, "Failed to determine pty slave device for fd -5");
        QVERIFY(!pair.open(-5));
        QTest::ignoreMessage(QtWarningMsg, "Failed to determine pty slave device for fd -5");
        QVERIFY(!device.open(-5, QIODevice::ReadWrite));
    }

    VoPty *pairs[] = {&pair, &device};
    for (VoPty *p : pairs) {
        struct termios mode;
        memset(&mode, 0, sizeof(mode));
        QVERIFY(!p->tcGetAttr(&mode));
        QVERIFY(!p->tcSetAttr(&mode));
        QVERIFY(!p->setWinSize(24, 80));
        QVERIFY(!p->setWinSize(24, 80, 480, 640));
        QVERIFY(!p->setEcho(false));
        QVERIFY(!p->setEcho(true));
        QTest::ignoreMessage(QtWarningMsg, "Attempting to open pty slave while master is closed");
        QVERIFY(!p->openSlave());
        p->closeSlave();
        p->close();
        p->close();
        QCOMPARE(p->masterFd(), -1);
        QCOMPARE(p->slaveFd(), -1);
        QVERIFY(p->ttyName() != nullptr);
    }

    QVERIFY(!device.isOpen());
    QVERIFY(!device.waitForReadyRead(0));
    QVERIFY(!device.waitForReadyRead(100));
    QVERIFY(!device.waitForReadyRead(-1));
    QVERIFY(!device.waitForBytesWritten(100));
    QVERIFY(!device.waitForBytesWritten(-1));
    device.setSuspended(true);
    QVERIFY(!device.isSuspended());
    device.setSuspended(false);
    QCOMPARE(device.bytesAvailable(), qint64(0));
    QCOMPARE(device.bytesToWrite(), qint64(0));
    QVERIFY(!device.canReadLine());
    QVERIFY(device.atEnd());

    // QIODevice itself refuses I/O on a device that is not open.
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (VoPtyDevice): device not open");
    QCOMPARE(device.write("x"), qint64(-1));
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::read (VoPtyDevice): device not open");
    QCOMPARE(device.readAll(), QByteArray());
    QCOMPARE(device.bytesToWrite(), qint64(0));

    // And the objects still open afterwards.
    QVERIFY(pair.open());
    QVERIFY(device.open(QIODevice::ReadWrite));
    QVERIFY(pair.masterFd() >= 0);
    QVERIFY(device.masterFd() >= 0);
}

void TestFaults::masterAboveSelectLimit_data()
{
    QTest::addColumn<bool>("eventLoop");

    QTest::newRow("waits") << false;
    QTest::newRow("event loop") << true;
}

void TestFaults::masterAboveSelectLimit()
{
    QFETCH(bool, eventLoop);

    const int target = FD_SETSIZE + 476;
    struct rlimit limit;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_cur <= rlim_t(target)) {
        struct rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(target) + 64);
        if (raised.rlim_cur <= rlim_t(target) || ::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            QSKIP("this process may not hold a descriptor above FD_SETSIZE");
    }

    const int low = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(low >= 0);
    QVERIFY(::grantpt(low) == 0 && ::unlockpt(low) == 0);
    const int master = ::fcntl(low, F_DUPFD_CLOEXEC, target);
    ::close(low);
    QVERIFY(master >= target);

    // The device works on a duplicate of its own, at the lowest free number:
    // every number below the master's is taken while it is made.
    QVector<int> fillers;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        fillers << fd;
        if (fd > master)
            break;
    }
    {
        VoPtyProcess proc(master);
        for (int fd : qAsConst(fillers))
            ::close(fd);
        VoPtyDevice *pty = proc.pty();
        QVERIFY2(pty->masterFd() > master, QByteArray::number(pty->masterFd()).constData());
        QVERIFY(pty->setEcho(false));
        proc.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
        proc.setProgram(QStringLiteral("cat"), {});

        bool ended = false;
        connect(pty, &VoPtyDevice::readEof, this, [&] { ended = true; });
        QByteArray received;
        if (eventLoop)
            connect(pty, &QIODevice::readyRead, this, [&] { received += pty->readAll(); });

        proc.start();
        QVERIFY(proc.waitForStarted(30000));
        pty->closeSlave();

        QByteArray expected;
        for (int i = 0; i < 200; ++i) {
            const QByteArray line = "line " + QByteArray::number(i) + " above the select limit";
            pty->write(line + '\n');
            expected += line + "\r\n";
            if (eventLoop) {
                QVERIFY(PtyTest::spinUntil([&] { return received.size() == expected.size(); }, 20000));
            } else {
                while (pty->bytesToWrite() > 0)
                    QVERIFY(pty->waitForBytesWritten(20000));
                while (received.size() < expected.size()) {
                    QVERIFY2(pty->waitForReadyRead(20000), qPrintable(pty->errorString()));
                    received += pty->readAll();
                }
            }
        }
        QCOMPARE(received, expected);

        pty->write("\x04");
        if (eventLoop) {
            QVERIFY(PtyTest::spinUntil([&] { return ended; }, 20000));
        } else {
            QVERIFY(pty->waitForBytesWritten(20000));
            while (!ended)
                QVERIFY(pty->waitForReadyRead(20000) || ended);
        }
        QVERIFY(PtyTest::spinUntil([&] { return proc.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(proc.exitCode(), 0);
    }
    // Adopted, so still ours.
    QVERIFY(::fcntl(master, F_GETFD) >= 0);
    ::close(master);
}

// A child that sleeps before it reads fills the terminal: the write handler
// meets EAGAIN over and over, and only the event loop brings it back.
void TestFaults::childThatReadsLateGetsEveryByte()
{
    const int size = 1 << 20;
    const QByteArray data = PtyTest::randomStream(0x51ee9, size);
    PtyTest::StreamHash expected;
    expected.add(data);

    VoPtyProcess proc;
    VoPtyDevice *pty = proc.pty();
    QVERIFY(makeRaw(pty));
    proc.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
    proc.setProgram(QStringLiteral(VOPTY_HELPER_HASHSINK), {QString::number(size), QStringLiteral("2000")});

    bool ended = false;
    QByteArray reply;
    connect(pty, &VoPtyDevice::readEof, this, [&] { ended = true; });
    connect(pty, &QIODevice::readyRead, this, [&] { reply += pty->readAll(); });
    const QString errorBefore = pty->errorString();

    proc.start();
    QVERIFY(proc.waitForStarted(30000));
    pty->closeSlave();
    QCOMPARE(pty->write(data), qint64(size));

    // While the child sleeps the terminal is full and the rest waits queued,
    // with the event loop asleep too (the CPU figure is printed, not judged).
    qint64 queuedWhileAsleep = -1;
    double cpuAtStart = 0;
    double cpuWhileAsleep = -1;
    QTimer::singleShot(500, this, [&] { cpuAtStart = cpuSeconds(); });
    QTimer::singleShot(1500, this, [&] {
        queuedWhileAsleep = pty->bytesToWrite();
        cpuWhileAsleep = cpuSeconds() - cpuAtStart;
    });

    QVERIFY(PtyTest::spinUntil([&] { return ended; }, 60000));
    qInfo("%lld bytes were waiting while the child slept; this process used %.0f ms of CPU in that second",
          queuedWhileAsleep, cpuWhileAsleep * 1000);
    QVERIFY(queuedWhileAsleep > 0);
    QCOMPARE(reply, expected.line() + '\n');
    QCOMPARE(pty->bytesToWrite(), qint64(0));
    QCOMPARE(pty->errorString(), errorBefore);
    QVERIFY(PtyTest::spinUntil([&] { return proc.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(proc.exitCode(), 0);
}

void TestFaults::allocationFailureIsReported_data()
{
    QTest::addColumn<QString>("load");
    QTest::addColumn<QByteArray>("report");

    // An unread flood fills the address space through the read queue;
    // reading stops, with the error, until the caller has taken bytes and
    // resumes.
    QTest::newRow("unread flood")
        << "flood" << QByteArray("error=Error reading from PTY suspended=1 queued=1 resumed=1");
    // A copy that cannot be made: nothing queued, the next write works.
    QTest::newRow("huge write")
        << "write" << QByteArray("result=-1 error=Error writing to PTY queued=0 next=5 queued=5");
}

// Under an address-space limit the host survives: nothing throws out of the
// device, and each failure is a result plus an error string.
void TestFaults::allocationFailureIsReported()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer reserves more address space than any limit allows");
#endif
    QFETCH(QString, load);
    QFETCH(QByteArray, report);

    // The source of the huge write exists before the limit: pages that are
    // mapped but never written cost no memory.
    const size_t hugeSize = size_t(300) << 20;
    void *huge = ::mmap(nullptr, hugeSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    QVERIFY(huge != MAP_FAILED);
    auto unmap = qScopeGuard([&] { ::munmap(huge, hugeSize); });

    const QByteArray got = reportUnderAddressLimit(qint64(64) << 20, [&]() -> QByteArray {
        VoPtyDevice device;
        if (!device.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || !makeRaw(&device))
            return "no device";
        if (load == QLatin1String("write")) {
            const qint64 result = device.write(static_cast<const char *>(huge), qint64(hugeSize));
            const QString error = device.errorString();
            const qint64 queued = device.bytesToWrite();
            const qint64 next = device.write("small");
            return "result=" + QByteArray::number(result) + " error=" + error.toUtf8() + " queued="
                + QByteArray::number(queued) + " next=" + QByteArray::number(next) + " queued="
                + QByteArray::number(device.bytesToWrite());
        }

        const pid_t writer = ::fork();
        if (writer == 0) {
            // Gone with the child, should the child abort: it holds the
            // report pipe too.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            static const char block[65536] = {'x'};
            while (::write(device.slaveFd(), block, sizeof(block)) > 0 || errno == EINTR) {
            }
            ::_exit(0);
        }
        // Never kill(-1): as root that is every process on the machine.
        if (writer < 0)
            return "no writer: " + QByteArray(::strerror(errno));
        qint64 queuedAtMost = 0;
        while (device.waitForReadyRead(10000) && queuedAtMost < (qint64(1) << 30))
            queuedAtMost = device.bytesAvailable();
        const QString error = device.errorString();
        const bool suspended = device.isSuspended();
        const bool queued = device.bytesAvailable() > 0;
        char buffer[65536];
        while (device.read(buffer, sizeof(buffer)) > 0) {
        }
        device.setSuspended(false);
        const bool resumed = device.waitForReadyRead(10000);
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        return "error=" + error.toUtf8() + " suspended=" + QByteArray::number(suspended) + " queued="
            + QByteArray::number(queued) + " resumed=" + QByteArray::number(resumed);
    });
    QCOMPARE(got, report);
}

QTEST_GUILESS_MAIN(TestFaults)

#include "tst_faults.moc"
