// SPDX-License-Identifier: LGPL-2.1-or-later

#include "ptytestutil.h"

#include "vopty_p.h"
#include "voptydevice.h"
#include "voptyprocess.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QScopedPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStandardPaths>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <atomic>
#include <memory>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

Q_DECLARE_METATYPE(VoPtyProcess::PtyChannels)

Q_DECLARE_METATYPE(QProcess::ProcessState)

#ifndef VOPTY_HELPER_FAKE_UTEMPTER
#  define VOPTY_HELPER_FAKE_UTEMPTER ""
#endif

// The login-record tests run the stand-in helper in place of utempter.
#define REQUIRE_FAKE_UTEMPTER() \
    do { \
        if (!QFileInfo(QStringLiteral(VOPTY_HELPER_FAKE_UTEMPTER)).isExecutable()) \
            QSKIP("the stand-in login-record helper is not built"); \
    } while (false)

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Waits for the end of a child that may already have been noticed as ended:
// waitForFinished() on such a process would only report a failure.
bool finishProcess(QProcess &process, int msecs = 5000)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(msecs);
}

// Reads from the device until a whole line is queued, with at most `tries`
// waits, each of which has to bring bytes.
bool waitForLine(VoPtyDevice *pty, int tries = 5, int msecs = 5000)
{
    for (int i = 0; i < tries && !pty->canReadLine(); ++i) {
        if (!pty->waitForReadyRead(msecs))
            return false;
    }
    return pty->canReadLine();
}

// "fd target" for every descriptor of this process. Read with readlink()
// itself: pipes, sockets and event descriptors have targets that are no
// paths, and a leak of one of those counts as much as one of a file.
QStringList descriptors()
{
    QStringList result;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const QByteArray path = "/proc/self/fd/" + entry.toLatin1();
        char target[1024];
        const ssize_t n = ::readlink(path.constData(), target, sizeof(target));
        // The listing's own descriptor is closed by now.
        if (n <= 0)
            continue;
        result << entry + QLatin1Char(' ') + QString::fromLocal8Bit(target, int(n));
    }
    result.sort();
    return result;
}

QByteArray deviceAndInode(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return QByteArray();
    return QByteArray::number(qulonglong(st.st_dev)) + ' ' + QByteArray::number(qulonglong(st.st_ino));
}

} // namespace

// A subclass with a signal of its own, as a host's process class has.
class NotingProcess : public VoPtyProcess
{
    Q_OBJECT
public:
    using VoPtyProcess::VoPtyProcess;

Q_SIGNALS:
    void noted(const QString &what);
};

class tst_VoPtyProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void defaultsAndMetaCast();

    void controllingTerminalWithoutChannels();
    void allChannelsEchoOff();
    void endOfFileAtLineStartEndsChild();
    void signalOrderWithLineEchoingChild();
    void twoProcessesShareOneMaster();

    void childTerminal_data();
    void childTerminal();
    void childGetsOnlyHandedOnDescriptors_data();
    void childGetsOnlyHandedOnDescriptors();
    void childSeesWindowSize_data();
    void childSeesWindowSize();
    void childStartsWithDefaultSigpipe();
    void unusableMasterStillRunsChild();
    void destroyingRunningProcessLeavesNoZombie();

    void everySignalOfQProcessStillComes_data();
    void everySignalOfQProcessStillComes();
    void deletedFromItsOwnSignal_data();
    void deletedFromItsOwnSignal();
    void restartRunsOnTerminal();
    void restartReadsAgain();
    void startFromCallersNotifierRunsOnTerminal();
    void subclassSignalsComeWhileRunning();
    void waitsReadTheTerminal_data();
    void waitsReadTheTerminal();
    void waitStopsAtTheReadLimit();
    void destroyingRunningProcessReachesNoSlot();
    void hangUpReachesTheSession_data();
    void hangUpReachesTheSession();
    void hangUpSparesAnotherSessionOnTheMaster();
    void destructionBoundedUnderSigchldMisuse_data();
    void destructionBoundedUnderSigchldMisuse();
    void hostWithStandardDescriptorsClosed();
    void childStartsWithCleanSignals();
    void foregroundProcess_data();
    void foregroundProcess();

    void loginRecordsPairUp_data();
    void loginRecordsPairUp();
    void logoutAfterFailedStart();
    void logoutOnceWhenDestroyedWhileRunning();
    void logoutOnceWhenDeletedOnItsCrash();
    void noLoginRecordsWhenOff();
    void noLoginRecordsOnceSwitchedOffAgain();
    void loginRecordsWhileOtherThreadsHoldLocks();
    void loginHelperStartsWithCleanSignals();

    void hostBlockingSignalsGetsCurrentPlan_data();
    void hostBlockingSignalsGetsCurrentPlan();
    void inheritedNumberNoLongerThatFile_data();
    void inheritedNumberNoLongerThatFile();
    void stoppedJobEndsWithTheHangUp_data();
    void stoppedJobEndsWithTheHangUp();
    void hangUpThenDeleteLeavesLoopFree();
    void foregroundNameInFull();

private:
    QString reportPath(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QByteArray runHelper(VoPtyProcess &process, const char *helper, const QString &report);
    void useFakeUtempter(VoPtyProcess &process);
    QStringList utempterRuns() const;
    void logoutOnceAfterFailedStart(VoPtyProcess &process);
    void allowFailedStartPipes();

    QTemporaryDir m_dir;
    QString m_utempterLog;
    QByteArray m_masterId; // "st_dev st_ino" of the master the helper must be given
    QStringList m_fdsBefore;
};

void tst_VoPtyProcess::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_utempterLog = m_dir.filePath(QStringLiteral("utempter.log"));

    // The first process object makes Qt open descriptors it keeps for the
    // life of the program (the child-reaping machinery); open them before
    // the guard counts. The write makes the device ignore SIGPIPE, a
    // process-wide state that every later child is started under.
    VoPtyProcess warmUp;
    warmUp.setShellCommand(QStringLiteral("exit 0"));
    warmUp.pty()->write("\n");
    QVERIFY(warmUp.pty()->waitForBytesWritten(5000));
    warmUp.start();
    QVERIFY(warmUp.waitForFinished(5000));
}

void tst_VoPtyProcess::init()
{
    QFile::remove(m_utempterLog);
    m_fdsBefore = descriptors();
}

void tst_VoPtyProcess::cleanup()
{
    // Every test checks that it leaves no descriptor behind.
    QCOMPARE(descriptors().join(QLatin1String(", ")), m_fdsBefore.join(QLatin1String(", ")));
}

QByteArray tst_VoPtyProcess::runHelper(VoPtyProcess &process, const char *helper, const QString &report)
{
    QFile::remove(report);
    process.setProgram(QString::fromLocal8Bit(helper), {report});
    process.start();
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        qWarning("helper %s failed: %s", helper, qPrintable(process.errorString()));
        return QByteArray();
    }
    return readFile(report);
}

void tst_VoPtyProcess::useFakeUtempter(VoPtyProcess &process)
{
    VoPtyPrivate::get(process.pty())->utempterPath = QStringLiteral(VOPTY_HELPER_FAKE_UTEMPTER);
    qputenv("VOPTY_FAKE_UTEMPTER_LOG", QFile::encodeName(m_utempterLog));
}

// One entry per run of the stand-in helper ("add|host", "del") or line the
// child's program wrote ("program"). A run whose descriptor 0 was not the
// pair's master is marked, since the helper would not find the terminal.
QStringList tst_VoPtyProcess::utempterRuns() const
{
    QStringList runs;
    const QList<QByteArray> lines = readFile(m_utempterLog).split('\n');
    QStringList args;
    bool inRun = false;
    auto endRun = [&] {
        if (inRun)
            runs << args.join(QLatin1Char('|'));
        args.clear();
        inRun = false;
    };
    for (const QByteArray &line : lines) {
        if (line.startsWith("pid ")) {
            endRun();
            inRun = true;
        } else if (line.startsWith("arg ")) {
            args << QString::fromLocal8Bit(line.mid(4));
        } else if (line.startsWith("fd 0 ")) {
            if (!line.startsWith("fd 0 " + m_masterId + ' '))
                args << QStringLiteral("(not on the master)");
        } else if (line == "program") {
            endRun();
            runs << QStringLiteral("program");
        }
    }
    endRun();
    return runs;
}

void tst_VoPtyProcess::defaultsAndMetaCast()
{
    VoPtyProcess process;
    QCOMPARE(process.ptyChannels(), VoPtyProcess::PtyChannels(VoPtyProcess::NoChannels));
    QVERIFY(!process.isUseUtmp());
    QVERIFY(process.pty()->isOpen());
    QVERIFY(process.pty()->masterFd() >= 0);
    QCOMPARE(process.pty()->parent(), &process);

    // Bits beyond the three channels are kept; childTerminal shows they act
    // on nothing.
    const VoPtyProcess::PtyChannels odd(QFlag(VoPtyProcess::StdoutChannel | 0x100 | int(0x80000000u)));
    process.setPtyChannels(odd);
    QCOMPARE(process.ptyChannels(), odd);

    QCOMPARE(process.qt_metacast("VoPtyProcess"), static_cast<void *>(&process));
    QCOMPARE(process.qt_metacast(nullptr), static_cast<void *>(nullptr));
    QCOMPARE(process.qt_metacast("QProcess"), static_cast<void *>(static_cast<QProcess *>(&process)));
    QCOMPARE(process.qt_metacast("VoPty"), static_cast<void *>(nullptr));
    QCOMPARE(qobject_cast<VoPtyProcess *>(static_cast<QObject *>(&process)), &process);
}

void tst_VoPtyProcess::controllingTerminalWithoutChannels()
{
    VoPtyProcess process;
    process.setShellCommand(QStringLiteral("echo this is a test > /dev/tty"));
    QCOMPARE(process.execute(1000), 0);

    // The child is gone; what it wrote was read off the terminal by the
    // wait for its end.
    QCOMPARE(process.pty()->readAll(), QByteArray("this is a test\r\n"));
}

void tst_VoPtyProcess::allChannelsEchoOff()
{
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    QVERIFY(process.pty()->setEcho(false));
    process.setProgram(QStringLiteral("bash"),
                       {QStringLiteral("-c"), QStringLiteral("read -s VAL; echo \"1: $VAL\"; echo \"2: $VAL\" >&2")});
    process.start();

    QCOMPARE(process.pty()->write("test\n"), qint64(5));
    QVERIFY(process.pty()->waitForBytesWritten(1000));
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);

    while (process.pty()->bytesAvailable() < 18)
        QVERIFY2(process.pty()->waitForReadyRead(5000), qPrintable(process.pty()->errorString()));
    QCOMPARE(process.pty()->readAll(), QByteArray("1: test\r\n2: test\r\n"));
}

void tst_VoPtyProcess::endOfFileAtLineStartEndsChild()
{
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
    QCOMPARE(int(process.ptyChannels()), 3);
    QVERIFY(process.pty()->setEcho(false));
    process.setShellCommand(QStringLiteral("cat; sleep .1"));

    int finished = 0;
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, [&] { ++finished; });
    QSignalSpy eof(process.pty(), &VoPtyDevice::readEof);
    QSignalSpy readyRead(process.pty(), &QIODevice::readyRead);

    process.start();
    process.pty()->closeSlave();
    process.pty()->write("\x04");

    QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(eof.count(), 1, 5000);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(process.pty()->isSuspended());
    QCOMPARE(process.pty()->readAll(), QByteArray());
    QCOMPARE(readyRead.count(), 0);

    // A terminal that has ended stays ended: no second report, and a wait
    // does not pretend there is more.
    QTest::qWait(200);
    QCOMPARE(eof.count(), 1);
    QVERIFY(!process.pty()->waitForReadyRead(0));
}

void tst_VoPtyProcess::signalOrderWithLineEchoingChild()
{
    VoPtyProcess process;
    VoPtyDevice *pty = process.pty();
    process.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
    QVERIFY(pty->setEcho(false));
    process.setShellCommand(QStringLiteral("cat; sleep .1"));

    QByteArray log;
    int finished = 0;
    int eofs = 0;

    QTimer lineTimer;
    lineTimer.setSingleShot(true);
    lineTimer.setInterval(30);
    connect(&lineTimer, &QTimer::timeout, this, [&] {
        while (pty->canReadLine())
            log += '>' + pty->readLine() + "$\n";
        log += "!\n";
    });
    connect(pty, &QIODevice::bytesWritten, this, [&] { log += '<'; });
    connect(pty, &QIODevice::readyRead, this, [&] { lineTimer.start(); });
    connect(pty, &VoPtyDevice::readEof, this, [&] {
        ++eofs;
        log += '|' + pty->readAll() + "$\n";
    });
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, [&] { ++finished; });

    const QList<QByteArray> inputs{"bla\n", "foo\x04", "bar\n", "fooish\nbar\n", "\x04"};
    int next = 0;
    QTimer inputTimer;
    inputTimer.setInterval(200);
    connect(&inputTimer, &QTimer::timeout, this, [&] {
        pty->write(inputs.at(next));
        if (++next == inputs.size())
            inputTimer.stop();
    });

    process.start();
    pty->closeSlave();
    inputTimer.start();

    QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(eofs, 1, 5000);
    QTest::qWait(100);

    // One write may be reported by one or two bytesWritten.
    log.replace("<<", "<");
    QCOMPARE(log, QByteArray("<>bla\r\n$\n!\n<!\n<>foobar\r\n$\n!\n<>fooish\r\n$\n>bar\r\n$\n!\n<|$\n"));
    QCOMPARE(log.size(), 54);
    QCOMPARE(eofs, 1);
}

void tst_VoPtyProcess::twoProcessesShareOneMaster()
{
    VoPtyProcess a;
    a.setPtyChannels(VoPtyProcess::AllChannels);
    QVERIFY(a.pty()->setEcho(false));
    a.setProgram(QStringLiteral("cat"), {});
    a.start();
    QVERIFY(a.waitForStarted(5000));
    const int master = a.pty()->masterFd();

    QScopedPointer<VoPtyProcess> b(new VoPtyProcess(master));
    QVERIFY2(b->pty()->isOpen(), qPrintable(b->pty()->errorString()));
    QVERIFY(b->pty()->masterFd() >= 0 && b->pty()->masterFd() != master);   // a duplicate of its own
    b->setPtyChannels(VoPtyProcess::AllChannels);
    QVERIFY(b->pty()->setEcho(false));
    b->setProgram(QStringLiteral("echo"), {QStringLiteral("hello from me")});
    b->start();

    QVERIFY(waitForLine(a.pty()));
    QCOMPARE(a.pty()->readAll(), QByteArray("hello from me\r\n"));

    b->pty()->write("hello from process 2\n");
    QVERIFY(b->pty()->waitForBytesWritten(1000));
    QVERIFY(waitForLine(a.pty()));
    QCOMPARE(a.pty()->readAll(), QByteArray("hello from process 2\r\n"));

    a.pty()->write("hi from process 1\n");
    QVERIFY(a.pty()->waitForBytesWritten(1000));
    QVERIFY(waitForLine(b->pty()));
    QCOMPARE(b->pty()->readAll(), QByteArray("hi from process 1\r\n"));

    a.terminate();
    QVERIFY(finishProcess(a, 1000));
    if (b->state() != QProcess::NotRunning)
        b->terminate();
    QVERIFY(finishProcess(*b, 1000));

    // B only borrowed the master.
    b.reset();
    QVERIFY(::fcntl(master, F_GETFD) != -1);
    QCOMPARE(a.pty()->masterFd(), master);
    QVERIFY(a.pty()->isOpen());
}

void tst_VoPtyProcess::childTerminal_data()
{
    QTest::addColumn<VoPtyProcess::PtyChannels>("channels");
    QTest::addColumn<QByteArray>("terminals"); // which of fds 0-2 are the pair's terminal

    QTest::newRow("no channels") << VoPtyProcess::PtyChannels(VoPtyProcess::NoChannels) << QByteArray("---");
    QTest::newRow("stdin") << VoPtyProcess::PtyChannels(VoPtyProcess::StdinChannel) << QByteArray("T--");
    QTest::newRow("stdout") << VoPtyProcess::PtyChannels(VoPtyProcess::StdoutChannel) << QByteArray("-T-");
    QTest::newRow("stderr") << VoPtyProcess::PtyChannels(VoPtyProcess::StderrChannel) << QByteArray("--T");
    QTest::newRow("all output") << VoPtyProcess::PtyChannels(VoPtyProcess::AllOutputChannels) << QByteArray("-TT");
    QTest::newRow("all") << VoPtyProcess::PtyChannels(VoPtyProcess::AllChannels) << QByteArray("TTT");
    QTest::newRow("stdin and unknown bits") << VoPtyProcess::PtyChannels(QFlag(VoPtyProcess::StdinChannel | 0x108))
                                            << QByteArray("T--");
}

void tst_VoPtyProcess::childTerminal()
{
    QFETCH(VoPtyProcess::PtyChannels, channels);
    QFETCH(QByteArray, terminals);

    VoPtyProcess process;
    process.setPtyChannels(channels);
    const QByteArray tty = process.pty()->ttyName();
    QVERIFY(tty.startsWith("/dev/pts/"));

    QByteArray expected;
    for (int fd = 0; fd < 3; ++fd)
        expected += "fd" + QByteArray::number(fd) + ' ' + (terminals.at(fd) == 'T' ? tty : QByteArray("-")) + '\n';
    // Whatever the channels, the child leads a session of its own on the
    // terminal and runs in its foreground.
    expected += "leader yes\nctty " + tty + "\ndevtty yes\nforeground yes\n";

    QCOMPARE(runHelper(process, VOPTY_HELPER_TTYINFO, reportPath("ttyinfo")), expected);
}

void tst_VoPtyProcess::childGetsOnlyHandedOnDescriptors_data()
{
    QTest::addColumn<QList<int>>("hostIndexes"); // which of the host's 32 descriptors are handed on
    QTest::addColumn<QList<int>>("numbers");     // further numbers handed on, which change nothing

    QTest::newRow("none handed on") << QList<int>() << QList<int>();
    QTest::newRow("first and last handed on") << QList<int>({0, 31}) << QList<int>();
    QTest::newRow("standard and closed numbers") << QList<int>({5}) << QList<int>({-1, 0, 1, 2, 1000});
}

void tst_VoPtyProcess::childGetsOnlyHandedOnDescriptors()
{
    QFETCH(QList<int>, hostIndexes);
    QFETCH(QList<int>, numbers);

    // 32 inheritable descriptors of the host's (as any program holds files,
    // sockets and pipes), and another terminal's pair.
    QList<int> host;
    auto closeHost = qScopeGuard([&host] {
        for (int fd : qAsConst(host))
            ::close(fd);
    });
    for (int i = 0; i < 16; ++i) {
        int p[2];
        QVERIFY(::pipe(p) == 0);
        host << p[0] << p[1];
    }
    VoPtyProcess other;
    QVERIFY(other.pty()->isOpen());

    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    const QString tty = QString::fromLocal8Bit(process.pty()->ttyName());
    QStringList expected{QStringLiteral("0 ") + tty, QStringLiteral("1 ") + tty, QStringLiteral("2 ") + tty};
    QList<int> fds = numbers;
    for (int index : qAsConst(hostIndexes)) {
        const int fd = host.at(index);
        fds << fd;
        char target[256];
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
        const ssize_t n = ::readlink(link.constData(), target, sizeof(target));
        QVERIFY(n > 0);
        expected << QString::number(fd) + QLatin1Char(' ') + QString::fromLocal8Bit(target, int(n));
    }
    expected.sort();
    process.setInheritedDescriptors(fds);
    QCOMPARE(process.inheritedDescriptors(), fds);

    const QByteArray report = runHelper(process, VOPTY_HELPER_FDS, reportPath("fds"));
    QStringList seen = QString::fromLocal8Bit(report).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    seen.sort();
    QCOMPARE(seen.join(QLatin1String(", ")), expected.join(QLatin1String(", ")));
    // The host's own descriptors keep their flags.
    for (int fd : qAsConst(host))
        QVERIFY(!PtyTest::hasCloseOnExec(fd));
}

void tst_VoPtyProcess::childSeesWindowSize_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("report"); // rows cols xpixel ypixel

    QTest::newRow("classic") << 24 << 80 << 0 << 0 << QByteArray("24 80 0 0\n");
    QTest::newRow("with pixels") << 50 << 132 << 600 << 1056 << QByteArray("50 132 1056 600\n");
    QTest::newRow("low 16 bits") << 0x10000 + 25 << 0x10000 + 81 << 0x20000 + 7 << 0x30000 + 9
                                 << QByteArray("25 81 9 7\n");
}

void tst_VoPtyProcess::childSeesWindowSize()
{
    QFETCH(int, lines);
    QFETCH(int, columns);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(QByteArray, report);

    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::StdinChannel);
    QVERIFY(process.pty()->setWinSize(lines, columns, height, width));
    process.setProgram(QStringLiteral(VOPTY_HELPER_WINSIZE), {});
    process.start();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), report);
}

void tst_VoPtyProcess::childStartsWithDefaultSigpipe()
{
    // The device ignores SIGPIPE in this process (initTestCase wrote once);
    // a child inheriting that would never die of a closed pipe.
    VoPtyProcess process;
    process.setProgram(QStringLiteral("grep"), {QStringLiteral("^SigIgn:"), QStringLiteral("/proc/self/status")});
    process.start();
    QVERIFY(process.waitForFinished(10000));
    const QByteArray line = process.readAllStandardOutput().trimmed();
    QVERIFY2(line.startsWith("SigIgn:"), line.constData());
    bool ok = false;
    const qulonglong ignored = line.mid(7).trimmed().toULongLong(&ok, 16);
    QVERIFY(ok);
    QVERIFY2(!(ignored & (1ull << (SIGPIPE - 1))), line.constData());
}

void tst_VoPtyProcess::unusableMasterStillRunsChild()
{
    QTest::ignoreMessage(QtWarningMsg, "Failed to determine pty slave device for fd -2");
    VoPtyProcess process(-2);
    QVERIFY(!process.pty()->isOpen());
    QCOMPARE(process.pty()->masterFd(), -1);
    QCOMPARE(process.pty()->errorString(), QStringLiteral("Error opening PTY"));

    // No terminal to join: the channels stay the pipes QProcess made, and
    // the new session has no controlling terminal.
    process.setPtyChannels(VoPtyProcess::AllChannels);
    QCOMPARE(runHelper(process, VOPTY_HELPER_TTYINFO, reportPath("ttyinfo")),
             QByteArray("fd0 -\nfd1 -\nfd2 -\nleader yes\nctty -\ndevtty no\nforeground no\n"));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
}

void tst_VoPtyProcess::destroyingRunningProcessLeavesNoZombie()
{
    QScopedPointer<VoPtyProcess> process(new VoPtyProcess);
    process->setPtyChannels(VoPtyProcess::AllChannels);
    process->setProgram(QStringLiteral("sleep"), {QStringLiteral("30")});
    process->start();
    QVERIFY(process->waitForStarted(5000));
    const pid_t pid = pid_t(process->processId());
    QVERIFY(pid > 0);

    process.reset();

    // Reaped: the pid is no child of ours any more. A zombie would be
    // reaped here instead, and fail the test.
    int status = 0;
    errno = 0;
    QCOMPARE(::waitpid(pid, &status, WNOHANG), pid_t(-1));
    QCOMPARE(errno, ECHILD);
}

void tst_VoPtyProcess::everySignalOfQProcessStillComes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArrayList>("expected");

    // The signals named by their signatures, as an old-style connection
    // names them, also those Qt 5 still emits beside their successors.
    QByteArrayList finished = {"stateChanged(QProcess::ProcessState)", "finished(int,QProcess::ExitStatus)"};
    QByteArrayList failed = {"stateChanged(QProcess::ProcessState)", "errorOccurred(QProcess::ProcessError)"};
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    finished << "finished(int)";
    failed << "error(QProcess::ProcessError)";
#endif
    QTest::newRow("a child that ends") << QStringLiteral("/bin/true") << finished;
    QTest::newRow("a program that cannot start") << QStringLiteral("/nonexistent/vopty-program") << failed;
}

void tst_VoPtyProcess::everySignalOfQProcessStillComes()
{
    QFETCH(QString, program);
    QFETCH(QByteArrayList, expected);

    qRegisterMetaType<QProcess::ProcessState>();
    qRegisterMetaType<QProcess::ProcessError>();
    qRegisterMetaType<QProcess::ExitStatus>();
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    process.setProgram(program, {});
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const QByteArray &signature : qAsConst(expected))
        spies.emplace_back(new QSignalSpy(&process, QByteArray(QByteArray::number(QSIGNAL_CODE) + signature).constData()));
    process.start();
    process.waitForFinished(20000);
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20000);
    allowFailedStartPipes();
    // Each once, and never twice through a signature that is the same signal.
    for (size_t i = 0; i < spies.size(); ++i) {
        const QByteArray &signature = expected.at(int(i));
        if (signature.startsWith("stateChanged"))
            QVERIFY2(!spies[i]->isEmpty(), signature.constData());
        else
            QVERIFY2(spies[i]->count() == 1, signature.constData());
    }
}

void tst_VoPtyProcess::deletedFromItsOwnSignal_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("command");   // shell command line, or a program that does not exist

    // Closing a tab from a slot is a plain delete of the sender, from any
    // of the process's signals, on the event loop or inside a wait.
    const QString ends = QStringLiteral("exit 3");
    const QString crashes = QStringLiteral("kill -SEGV $$");
    const QString missing = QStringLiteral("/nonexistent/vopty-no-such-program");
    for (const char *path : {"event loop", "waitForFinished"}) {
        QTest::addRow("finished, %s", path) << QStringLiteral("finished") << QString::fromLatin1(path) << ends;
        QTest::addRow("finished after a crash, %s", path) << QStringLiteral("finished") << QString::fromLatin1(path) << crashes;
        QTest::addRow("stateChanged(NotRunning), %s", path) << QStringLiteral("stopped") << QString::fromLatin1(path) << ends;
        QTest::addRow("errorOccurred(Crashed), %s", path) << QStringLiteral("errorOccurred") << QString::fromLatin1(path) << crashes;
    }
    // close() kills the child and waits for it.
    QTest::newRow("stateChanged(NotRunning), close") << QStringLiteral("stopped") << QStringLiteral("close")
                                                     << QStringLiteral("sleep 30");
    QTest::newRow("errorOccurred(Crashed), close") << QStringLiteral("errorOccurred") << QStringLiteral("close")
                                                   << QStringLiteral("sleep 30");
    for (const char *path : {"event loop", "waitForStarted"}) {
        QTest::addRow("stateChanged(Running), %s", path) << QStringLiteral("running") << QString::fromLatin1(path) << ends;
        QTest::addRow("started, %s", path) << QStringLiteral("started") << QString::fromLatin1(path) << ends;
        QTest::addRow("errorOccurred(FailedToStart), %s", path) << QStringLiteral("errorOccurred") << QString::fromLatin1(path) << missing;
    }
}

void tst_VoPtyProcess::deletedFromItsOwnSignal()
{
    QFETCH(QString, signal);
    QFETCH(QString, path);
    QFETCH(QString, command);

    QPointer<VoPtyProcess> process = new VoPtyProcess;
    process->setPtyChannels(VoPtyProcess::AllChannels);
    if (command.startsWith(QLatin1Char('/')))
        process->setProgram(command, {});
    else
        process->setShellCommand(command);
    auto deleteIt = [&process] { delete process.data(); };
    if (signal == QLatin1String("finished")) {
        connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, deleteIt);
    } else if (signal == QLatin1String("errorOccurred")) {
        connect(process, &QProcess::errorOccurred, this, deleteIt);
    } else if (signal == QLatin1String("started")) {
        connect(process, &QProcess::started, this, deleteIt);
    } else {
        const QProcess::ProcessState wanted = signal == QLatin1String("running") ? QProcess::Running : QProcess::NotRunning;
        connect(process, &QProcess::stateChanged, this, [&process, wanted](QProcess::ProcessState state) {
            if (state == wanted)
                delete process.data();
        });
    }

    process->start();
    if (path == QLatin1String("waitForFinished"))
        process->waitForFinished(10000);
    else if (path == QLatin1String("waitForStarted"))
        process->waitForStarted(10000);
    else if (path == QLatin1String("close") && process->waitForStarted(10000))
        process->close();
    QTRY_VERIFY_WITH_TIMEOUT(process.isNull(), 10000);
    // Whatever was pending for the object (notifiers, timers) is gone with it.
    QTest::qWait(50);
    if (command.startsWith(QLatin1Char('/')))
        allowFailedStartPipes();
}

void tst_VoPtyProcess::restartRunsOnTerminal()
{
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    const QByteArray tty = process.pty()->ttyName();
    const QByteArray expected = "fd0 " + tty + "\nfd1 " + tty + "\nfd2 " + tty
        + "\nleader yes\nctty " + tty + "\ndevtty yes\nforeground yes\n";
    // Each start is followed by closeSlave(), as readEof asks; every start
    // after the first must find the terminal all the same.
    for (int round = 0; round < 3; ++round) {
        const QString report = reportPath("ttyinfo");
        QFile::remove(report);
        process.setProgram(QStringLiteral(VOPTY_HELPER_TTYINFO), {report});
        process.start();
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
        process.pty()->closeSlave();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(readFile(report), expected);
    }
}

void tst_VoPtyProcess::restartReadsAgain()
{
    // Each run's output and its end of input come, without the caller
    // lifting the first run's end with setSuspended(false).
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    VoPtyDevice *pty = process.pty();
    int eofs = 0;
    connect(pty, &VoPtyDevice::readEof, this, [&eofs] { ++eofs; });
    for (int round = 1; round <= 3; ++round) {
        process.setProgram(QStringLiteral("/bin/echo"), {QStringLiteral("run %1").arg(round)});
        process.start();
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
        pty->closeSlave();
        QTRY_COMPARE_WITH_TIMEOUT(eofs, round, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 10000);
        QCOMPARE(pty->readAll(), "run " + QByteArray::number(round) + "\r\n");
    }
}

void tst_VoPtyProcess::startFromCallersNotifierRunsOnTerminal()
{
    // A notifier of the caller's, parented to the process, is the caller's:
    // a start() from its slot is an ordinary start, on the terminal, with
    // its stateChanged(Starting).
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    const QByteArray tty = process.pty()->ttyName();
    const QString report = reportPath("ttyinfo");
    QFile::remove(report);
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto closeFds = qScopeGuard([&fds] {
        ::close(fds[0]);
        ::close(fds[1]);
    });
    int starting = 0;
    connect(&process, &QProcess::stateChanged, this, [&starting](QProcess::ProcessState state) {
        starting += state == QProcess::Starting;
    });
    auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, &process);
    connect(notifier, &QSocketNotifier::activated, notifier, [&] {
        notifier->setEnabled(false);
        process.setProgram(QStringLiteral(VOPTY_HELPER_TTYINFO), {report});
        process.start();
    });
    QCOMPARE(::write(fds[1], "x", 1), ssize_t(1));
    QTRY_COMPARE_WITH_TIMEOUT(starting, 1, 10000);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(readFile(report), "fd0 " + tty + "\nfd1 " + tty + "\nfd2 " + tty
             + "\nleader yes\nctty " + tty + "\ndevtty yes\nforeground yes\n");
}

void tst_VoPtyProcess::subclassSignalsComeWhileRunning()
{
    // A subclass's own signal, emitted from a caller's notifier parented to
    // the process while a child runs and from a slot on QProcess's own
    // readyRead, reaches its receivers at once: only QProcess's work is
    // held back.
    NotingProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProgram(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo out; sleep 2")});
    QStringList noted;
    connect(&process, &NotingProcess::noted, this, [&noted](const QString &what) { noted.append(what); });
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto closeFds = qScopeGuard([&fds] {
        ::close(fds[0]);
        ::close(fds[1]);
    });
    auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, &process);
    connect(notifier, &QSocketNotifier::activated, notifier, [&] {
        notifier->setEnabled(false);
        const int before = noted.size();
        emit process.noted(QStringLiteral("notifier"));
        noted.append(noted.size() > before ? QStringLiteral("at once") : QStringLiteral("late"));
    });
    connect(&process, &QIODevice::readyRead, this, [&process] { emit process.noted(QStringLiteral("readyRead")); });
    process.start();
    QVERIFY(process.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(noted.contains(QStringLiteral("readyRead")), 10000);
    QCOMPARE(::write(fds[1], "x", 1), ssize_t(1));
    QTRY_VERIFY_WITH_TIMEOUT(noted.contains(QStringLiteral("notifier")), 10000);
    QCOMPARE(noted.value(noted.indexOf(QStringLiteral("notifier")) + 1), QStringLiteral("at once"));
    QCOMPARE(process.state(), QProcess::Running);
    process.kill();
    QVERIFY(process.waitForFinished(10000));
}

void tst_VoPtyProcess::waitsReadTheTerminal_data()
{
    QTest::addColumn<QString>("how");
    // The first thing a harness author writes, and the same through
    // VoProcess, whose execute() does not know the terminal.
    QTest::newRow("start, waitForFinished, readAll") << QStringLiteral("waitForFinished");
    QTest::newRow("execute") << QStringLiteral("execute");
    QTest::newRow("VoProcess pointer, execute") << QStringLiteral("VoProcess execute");
}

void tst_VoPtyProcess::waitsReadTheTerminal()
{
    QFETCH(QString, how);

    // Far more than the terminal holds: the child blocks in write() unless
    // the wait reads the terminal meanwhile.
    const int size = 1 << 20;
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    process.setProgram(QStringLiteral("/bin/sh"),
                       {QStringLiteral("-c"), QStringLiteral("head -c %1 /dev/zero | tr '\\000' x").arg(size)});
    if (how == QLatin1String("waitForFinished")) {
        process.start();
        QVERIFY2(process.waitForFinished(20000), qPrintable(process.errorString()));
    } else if (how == QLatin1String("execute")) {
        QCOMPARE(process.execute(20000), 0);
    } else {
        VoProcess *base = &process;
        QCOMPARE(base->execute(20000), 0);
    }
    QCOMPARE(process.state(), QProcess::NotRunning);
    QCOMPARE(process.exitCode(), 0);
    const QByteArray bytes = process.pty()->readAll();
    QCOMPARE(bytes.size(), size);
    QCOMPARE(bytes.count('x'), size);
}

void tst_VoPtyProcess::waitStopsAtTheReadLimit()
{
    // With a read limit the wait reads up to it, as the event loop does; the
    // child then blocks, and the wait ends as its time-out says.
    const qint64 limit = 65536;
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    process.pty()->setReadBufferSize(limit);
    process.setProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("head -c 1048576 /dev/zero")});
    process.start();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!process.waitForFinished(500));
    QVERIFY(timer.elapsed() >= 450);
    QCOMPARE(process.error(), QProcess::Timedout);
    QCOMPARE(process.state(), QProcess::Running);
    QCOMPARE(process.pty()->bytesAvailable(), limit);
    // Taking the bytes lets it go on; it ends once all are taken.
    qint64 total = 0;
    QElapsedTimer deadline;
    deadline.start();
    while (process.state() != QProcess::NotRunning && deadline.elapsed() < 20000) {
        total += process.pty()->readAll().size();
        process.waitForFinished(50);
    }
    total += process.pty()->readAll().size();
    QCOMPARE(process.state(), QProcess::NotRunning);
    QCOMPARE(total, qint64(1048576));
}

void tst_VoPtyProcess::destroyingRunningProcessReachesNoSlot()
{
    // A tab closed while its shell runs: slots that use the object must not
    // run on a half-destroyed one. None runs once destruction has begun;
    // destroyed() still comes.
    auto *process = new VoPtyProcess;
    process->setPtyChannels(VoPtyProcess::AllChannels);
    process->setProgram(QStringLiteral("sleep"), {QStringLiteral("30")});
    process->start();
    QVERIFY(process->waitForStarted(5000));
    const pid_t pid = pid_t(process->processId());

    int touched = 0;
    int destroyed = 0;
    auto touch = [&] { touched += process->pty()->masterFd() >= 0 ? 1 : 1000; };
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, touch);
    connect(process, &QProcess::stateChanged, this, touch);
    connect(process, &QProcess::errorOccurred, this, touch);
    connect(process, &QObject::destroyed, this, [&] { ++destroyed; });

    delete process;
    QCOMPARE(touched, 0);
    QCOMPARE(destroyed, 1);
    int status = 0;
    errno = 0;
    QCOMPARE(::waitpid(pid, &status, WNOHANG), pid_t(-1));
    QCOMPARE(errno, ECHILD);
}

void tst_VoPtyProcess::hangUpReachesTheSession_data()
{
    QTest::addColumn<bool>("destroy");        // destroy the object, or call hangUp()
    QTest::addColumn<bool>("trapRuns");       // the shell saves its state on SIGHUP
    QTest::addColumn<QString>("trap");

    const QString saves = QStringLiteral("trap 'echo saved > \"$0\"; exit 0' HUP");
    const QString ignores = QStringLiteral("trap '' HUP");
    QTest::newRow("destroyed, trap saves") << true << true << saves;
    QTest::newRow("hangUp(), trap saves") << false << true << saves;
    QTest::newRow("destroyed, HUP ignored") << true << false << ignores;
    QTest::newRow("hangUp(), HUP ignored") << false << false << ignores;
}

void tst_VoPtyProcess::hangUpReachesTheSession()
{
    QFETCH(bool, destroy);
    QFETCH(bool, trapRuns);
    QFETCH(QString, trap);

    const QString saved = reportPath("saved");
    QFile::remove(saved);
    QScopedPointer<VoPtyProcess> process(new VoPtyProcess);
    process->setPtyChannels(VoPtyProcess::AllChannels);
    QFile::remove(reportPath("ready"));
    process->setProgram(QStringLiteral("bash"),
                        {QStringLiteral("-c"),
                         trap + QStringLiteral("; : > \"$1\"; while :; do sleep 0.05; done"),
                         saved, reportPath("ready")});
    process->start();
    QVERIFY(process->waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(reportPath("ready")), 10000);
    const pid_t pid = pid_t(process->processId());

    QElapsedTimer timer;
    timer.start();
    if (destroy) {
        process.reset();
    } else {
        // The kill after the grace comes from the event loop.
        process->hangUp();
        QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::NotRunning, 10000);
        QCOMPARE(process->exitStatus(), trapRuns ? QProcess::NormalExit : QProcess::CrashExit);
    }
    // The grace is a second; a generous bound shows it is kept.
    QVERIFY2(timer.elapsed() < 8000, QByteArray::number(timer.elapsed()).constData());
    QCOMPARE(readFile(saved), trapRuns ? QByteArray("saved\n") : QByteArray());
    if (destroy) {
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, WNOHANG), pid_t(-1));
    }
}

void tst_VoPtyProcess::hangUpSparesAnotherSessionOnTheMaster()
{
    // B borrows A's master; the terminal's session is A's child's.
    VoPtyProcess a;
    a.setPtyChannels(VoPtyProcess::AllChannels);
    a.setProgram(QStringLiteral("sleep"), {QStringLiteral("30")});
    a.start();
    QVERIFY(a.waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(a.foregroundProcessId(), a.processId(), 5000);

    QScopedPointer<VoPtyProcess> b(new VoPtyProcess(a.pty()->masterFd()));
    b->setPtyChannels(VoPtyProcess::AllChannels);
    b->setProgram(QStringLiteral("sleep"), {QStringLiteral("30")});
    b->start();
    QVERIFY(b->waitForStarted(5000));
    const pid_t other = pid_t(b->processId());
    b->hangUp();
    b.reset();
    QCOMPARE(::kill(other, 0), -1);

    QTest::qWait(300);
    QCOMPARE(a.state(), QProcess::Running);
    a.kill();
    QVERIFY(a.waitForFinished(5000));
}

void tst_VoPtyProcess::destructionBoundedUnderSigchldMisuse_data()
{
    QTest::addColumn<QString>("misuse");
    QTest::addColumn<QString>("child");

    for (const char *misuse : {"ignore", "handler", "block"}) {
        for (const char *child : {"ended", "running"}) {
            QTest::addRow("%s, %s", misuse, child) << QString::fromLatin1(misuse) << QString::fromLatin1(child);
        }
    }
}

void tst_VoPtyProcess::destructionBoundedUnderSigchldMisuse()
{
    QFETCH(QString, misuse);
    QFETCH(QString, child);

    // The host changes its own SIGCHLD handling, so it runs apart.
    QProcess host;
    host.start(QStringLiteral(VOPTY_HOST_SIGCHLD), {misuse, child});
    QVERIFY(host.waitForFinished(60000));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    const QList<QByteArray> fields = host.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(fields.size(), 4);
    // Bounded by the hang-up grace and the kill, far below the minute the
    // base classes' waits would take; and no zombie is left.
    QVERIFY2(fields.at(1).toInt() < 8000, fields.at(1).constData());
    QCOMPARE(fields.at(3), QByteArray("0"));
}

void tst_VoPtyProcess::hostWithStandardDescriptorsClosed()
{
    // The event loop's descriptors land on 0-2; the child must still get the
    // terminal on all three and nothing else.
    QProcess host;
    host.start(QStringLiteral(VOPTY_HOST_CLOSEDSTD),
               {QStringLiteral(VOPTY_HELPER_TTYINFO), QStringLiteral(VOPTY_HELPER_FDS), m_dir.path()});
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), 0);
    const QByteArray tty = readFile(reportPath("tty"));
    QVERIFY(tty.startsWith("/dev/pts/"));
    QCOMPARE(readFile(reportPath("ttyinfo")),
             "fd0 " + tty + "\nfd1 " + tty + "\nfd2 " + tty + "\nleader yes\nctty " + tty
                 + "\ndevtty yes\nforeground yes\n");
    QStringList seen = QString::fromLocal8Bit(readFile(reportPath("fds"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    seen.sort();
    const QString t = QString::fromLocal8Bit(tty);
    QCOMPARE(seen, QStringList({QStringLiteral("0 ") + t, QStringLiteral("1 ") + t, QStringLiteral("2 ") + t}));
}

void tst_VoPtyProcess::childStartsWithCleanSignals()
{
    // A host that ignores the terminal's signals and blocks others in the
    // thread that starts the child.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous[3];
    const int ignored[3] = {SIGINT, SIGQUIT, SIGHUP};
    for (int i = 0; i < 3; ++i)
        ::sigaction(ignored[i], &ignore, &previous[i]);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    auto restore = qScopeGuard([&] {
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        for (int i = 0; i < 3; ++i)
            ::sigaction(ignored[i], &previous[i], nullptr);
    });

    {
        VoPtyProcess process;
        process.setProgram(QStringLiteral("grep"), {QStringLiteral("-E"), QStringLiteral("^Sig(Ign|Blk):"),
                                                    QStringLiteral("/proc/self/status")});
        process.start();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.readAllStandardOutput(), QByteArray("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"));
    }

    // Ctrl-C reaches a job of an interactive shell.
    VoPtyProcess shell;
    shell.setPtyChannels(VoPtyProcess::AllChannels);
    shell.setProgram(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-i")});
    shell.start();
    QVERIFY(shell.waitForStarted(5000));
    shell.pty()->closeSlave();
    QByteArray output;
    auto readUntil = [&](const QByteArray &text) {
        QElapsedTimer timer;
        timer.start();
        while (!output.contains(text) && timer.elapsed() < 10000) {
            if (shell.pty()->waitForReadyRead(200))
                output += shell.pty()->readAll();
        }
        return output.contains(text);
    };
    shell.pty()->write("sleep 100\n");
    QTRY_VERIFY_WITH_TIMEOUT(shell.foregroundProcessName() == QLatin1String("sleep"), 10000);
    shell.pty()->write("\x03");
    QTRY_COMPARE_WITH_TIMEOUT(shell.foregroundProcessId(), shell.processId(), 10000);
    shell.pty()->write("echo \"rc=$?\"\n");
    QVERIFY2(readUntil("rc=130"), output.constData());
    shell.pty()->write("exit\n");
    QVERIFY(shell.pty()->waitForBytesWritten(5000));
    QVERIFY(shell.waitForFinished(10000));
}

void tst_VoPtyProcess::foregroundProcess_data()
{
    QTest::addColumn<QByteArray>("command");   // typed into an interactive shell
    QTest::addColumn<bool>("isChild");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("arguments"); // after the program's own name

    QTest::newRow("idle shell") << QByteArray() << true << QStringLiteral("bash")
                                << QStringList({QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-i")});
    QTest::newRow("a job") << QByteArray("sleep 30\n") << false << QStringLiteral("sleep")
                           << QStringList({QStringLiteral("30")});
    // The group's leader (the first sleep) ends first; the second still
    // holds the terminal.
    QTest::newRow("leader gone") << QByteArray("sleep 0.2 | sleep 31\n") << false << QStringLiteral("sleep")
                                 << QStringList({QStringLiteral("31")});
}

void tst_VoPtyProcess::foregroundProcess()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, isChild);
    QFETCH(QString, name);
    QFETCH(QStringList, arguments);

    VoPtyProcess shell;
    shell.setPtyChannels(VoPtyProcess::AllChannels);
    shell.setProgram(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-i")});
    shell.start();
    QVERIFY(shell.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(shell.foregroundProcessId() == shell.processId(), 10000);
    shell.pty()->write(command);

    VoPtyProcess::ForegroundProcess found;
    QTRY_VERIFY_WITH_TIMEOUT((found = shell.foregroundProcess(), found.arguments().mid(1) == arguments), 10000);
    if (command.contains('|')) {
        // Past the leader's end: the answer is the live member.
        QTest::qWait(400);
        found = shell.foregroundProcess();
        QCOMPARE(found.arguments().mid(1), arguments);
    }
    QVERIFY(found.isValid());
    QCOMPARE(found.isChild(), isChild);
    QCOMPARE(found.pid() == shell.processId(), isChild);
    QCOMPARE(found.name(), name);
    QCOMPARE(shell.foregroundProcessName(), name);
    QCOMPARE(shell.foregroundProcessId(), found.pid());
    QCOMPARE(found.workingDirectory(), QDir::currentPath());
    {
        // Still in the terminal's foreground group, on this terminal.
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(found.pid()));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        QCOMPARE(fields.at(2).toInt(), shell.pty()->foregroundProcessGroup());
    }

    // Once the shell is gone nothing stale is answered.
    shell.kill();
    QVERIFY(shell.waitForFinished(10000));
    QVERIFY(!shell.foregroundProcess().isValid());
    QCOMPARE(shell.foregroundProcessId(), qint64(0));
    QCOMPARE(shell.foregroundProcessName(), QString());
}

void tst_VoPtyProcess::loginRecordsPairUp_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QString>("host");

    QTest::newRow("DISPLAY set") << QByteArray(":7.0") << QStringLiteral(":7.0");
    QTest::newRow("DISPLAY unset") << QByteArray() << QString();
}

void tst_VoPtyProcess::loginRecordsPairUp()
{
    REQUIRE_FAKE_UTEMPTER();

    QFETCH(QByteArray, display);
    QFETCH(QString, host);

    const QByteArray savedDisplay = qgetenv("DISPLAY");
    const bool hadDisplay = qEnvironmentVariableIsSet("DISPLAY");
    if (display.isNull())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", display);

    VoPtyProcess process;
    useFakeUtempter(process);
    m_masterId = deviceAndInode(process.pty()->masterFd());
    process.setUseUtmp(true);
    QVERIFY(process.isUseUtmp());
    process.setShellCommand(QStringLiteral("echo program >> \"$VOPTY_FAKE_UTEMPTER_LOG\""));
    process.start();
    const bool finished = process.waitForFinished(10000);

    if (hadDisplay)
        qputenv("DISPLAY", savedDisplay);
    else
        qunsetenv("DISPLAY");

    QVERIFY(finished);
    QCOMPARE(process.exitCode(), 0);
    // Added in the child before its program, removed once when it ended.
    QCOMPARE(utempterRuns(), QStringList({QStringLiteral("add|") + host, QStringLiteral("program"),
                                          QStringLiteral("del")}));
}

void tst_VoPtyProcess::logoutAfterFailedStart()
{
    REQUIRE_FAKE_UTEMPTER();

    {
        VoPtyProcess process;
        logoutOnceAfterFailedStart(process);
    }

    allowFailedStartPipes();
}

void tst_VoPtyProcess::allowFailedStartPipes()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6.4's QProcess keeps one pipe open after every start that fails,
    // a plain QProcess as well; it is none of ours, and any other descriptor
    // left behind still fails the test.
    for (const QString &entry : descriptors()) {
        if (!m_fdsBefore.contains(entry) && entry.contains(QLatin1String(" pipe:[")))
            m_fdsBefore << entry;
    }
    m_fdsBefore.sort();
#endif
}

void tst_VoPtyProcess::logoutOnceAfterFailedStart(VoPtyProcess &process)
{
    useFakeUtempter(process);
    m_masterId = deviceAndInode(process.pty()->masterFd());
    process.setUseUtmp(true);
    process.setProgram(QStringLiteral("/nonexistent/vopty-no-such-program"), {});
    process.start();
    QVERIFY(!process.waitForStarted(5000));
    QCOMPARE(process.state(), QProcess::NotRunning);

    // Whether the child got as far as its login depends on where the start
    // failed; the removal comes once either way.
    const QStringList runs = utempterRuns();
    QCOMPARE(runs.count(QStringLiteral("del")), 1);
    QVERIFY2(runs.last() == QLatin1String("del"), qPrintable(runs.join(QLatin1Char(' '))));
}

void tst_VoPtyProcess::logoutOnceWhenDestroyedWhileRunning()
{
    REQUIRE_FAKE_UTEMPTER();

    QScopedPointer<VoPtyProcess> process(new VoPtyProcess);
    useFakeUtempter(*process);
    m_masterId = deviceAndInode(process->pty()->masterFd());
    process->setUseUtmp(true);
    process->setProgram(QStringLiteral("sleep"), {QStringLiteral("30")});
    process->start();
    QVERIFY(process->waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(utempterRuns(), QStringList{QStringLiteral("add|")}, 10000);

    process.reset();
    QCOMPARE(utempterRuns(), QStringList({QStringLiteral("add|"), QStringLiteral("del")}));
}

void tst_VoPtyProcess::logoutOnceWhenDeletedOnItsCrash()
{
    REQUIRE_FAKE_UTEMPTER();

    // Qt 5 reports a crash before stateChanged(NotRunning), which removes
    // the record: a slot that deletes the object there leaves the removal
    // to the destructor.
    QPointer<VoPtyProcess> process = new VoPtyProcess;
    useFakeUtempter(*process);
    m_masterId = deviceAndInode(process->pty()->masterFd());
    process->setUseUtmp(true);
    process->setShellCommand(QStringLiteral("sleep 0.2; kill -SEGV $$"));
    connect(process, &QProcess::errorOccurred, this, [&process] { delete process.data(); });
    process->start();
    QTRY_VERIFY_WITH_TIMEOUT(process.isNull(), 10000);
    QCOMPARE(utempterRuns(), QStringList({QStringLiteral("add|"), QStringLiteral("del")}));
}

void tst_VoPtyProcess::noLoginRecordsWhenOff()
{
    REQUIRE_FAKE_UTEMPTER();

    VoPtyProcess process;
    useFakeUtempter(process);
    m_masterId = deviceAndInode(process.pty()->masterFd());
    process.setUseUtmp(false);
    process.setProgram(QStringLiteral("true"), {});
    process.start();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(utempterRuns(), QStringList());

    // Switched on while a child runs: its start made no record, but its end
    // removes one, since the flag is read again then.
    process.setProgram(QStringLiteral("sleep"), {QStringLiteral("0.3")});
    process.start();
    QVERIFY(process.waitForStarted(5000));
    process.setUseUtmp(true);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(utempterRuns(), QStringList{QStringLiteral("del")});
}

void tst_VoPtyProcess::noLoginRecordsOnceSwitchedOffAgain()
{
    REQUIRE_FAKE_UTEMPTER();

    VoPtyProcess process;
    useFakeUtempter(process);
    m_masterId = deviceAndInode(process.pty()->masterFd());
    process.setProgram(QStringLiteral("true"), {});
    process.setUseUtmp(true);
    process.start();
    QVERIFY(process.waitForFinished(10000));
    process.setUseUtmp(false);
    process.start();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    // On a third time, the helper made ready for the first run runs again.
    process.setUseUtmp(true);
    process.start();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(utempterRuns(), QStringList({QStringLiteral("add|"), QStringLiteral("del"), QStringLiteral("add|"),
                                          QStringLiteral("del")}));
}

void tst_VoPtyProcess::loginRecordsWhileOtherThreadsHoldLocks()
{
    REQUIRE_FAKE_UTEMPTER();

    // Other threads take the environment's lock and the signal-slot locks
    // all the time; a child that took one of them after the fork would wait
    // for ever before its program.
    std::atomic<bool> stop{false};
    QThread *environmentReader = QThread::create([&stop] {
        while (!stop.load())
            (void)qgetenv("VOPTY_FAKE_UTEMPTER_LOG");
    });
    QThread *objectMaker = QThread::create([&stop] {
        int n = 0;
        while (!stop.load()) {
            QObject a;
            QObject b;
            a.setObjectName(QString::number(++n));
            QObject::connect(&a, &QObject::objectNameChanged, &b, &QObject::deleteLater);
        }
    });
    environmentReader->start();
    objectMaker->start();
    auto stopThreads = qScopeGuard([&] {
        stop = true;
        environmentReader->wait();
        objectMaker->wait();
        delete environmentReader;
        delete objectMaker;
    });

    VoPtyProcess process;
    useFakeUtempter(process);
    m_masterId = deviceAndInode(process.pty()->masterFd());
    process.setUseUtmp(true);
    process.setProgram(QStringLiteral("true"), {});
    const int starts = 200;
    for (int i = 0; i < starts; ++i) {
        process.start();
        // Generous: a child that hangs never ends at all.
        QVERIFY2(process.waitForFinished(10000), qPrintable(QStringLiteral("start %1 hung").arg(i)));
        QCOMPARE(process.exitCode(), 0);
    }
    stopThreads.dismiss();
    stop = true;
    environmentReader->wait();
    objectMaker->wait();
    delete environmentReader;
    delete objectMaker;

    const QStringList runs = utempterRuns();
    QCOMPARE(runs.count(QStringLiteral("add|") + QString::fromLocal8Bit(qgetenv("DISPLAY"))), starts);
    QCOMPARE(runs.count(QStringLiteral("del")), starts);
}


void tst_VoPtyProcess::loginHelperStartsWithCleanSignals()
{
    REQUIRE_FAKE_UTEMPTER();

    // The child set-up runs with every signal blocked; the helper it starts
    // must not inherit that, nor what the host ignores.
    struct sigaction ignore;
    struct sigaction saved;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    QCOMPARE(::sigaction(SIGUSR1, &ignore, &saved), 0);
    auto restore = qScopeGuard([&saved] { ::sigaction(SIGUSR1, &saved, nullptr); });

    VoPtyProcess process;
    useFakeUtempter(process);
    process.setUseUtmp(true);
    process.setShellCommand(QStringLiteral("exit 0"));
    process.start();
    QVERIFY(process.waitForFinished(10000));
    QStringList masks;
    const QList<QByteArray> lines = readFile(m_utempterLog).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("sigblk ") || line.startsWith("sigign "))
            masks << QString::fromLatin1(line);
    }
    // The run from the child ("add") starts clean. The one from the parent
    // ("del") is a plain QProcess child: nothing blocked, and what the host
    // ignores it ignores too, as any program the host starts.
    QCOMPARE(masks.size(), 4);
    QCOMPARE(masks.at(0), QStringLiteral("sigblk 0000000000000000"));
    QCOMPARE(masks.at(1), QStringLiteral("sigign 0000000000000000"));
    QCOMPARE(masks.at(2), QStringLiteral("sigblk 0000000000000000"));
}

void tst_VoPtyProcess::hostBlockingSignalsGetsCurrentPlan_data()
{
    QTest::addColumn<QString>("change");

    QTest::newRow("channels") << QStringLiteral("channels");
    QTest::newRow("inherited descriptor") << QStringLiteral("inherited");
    QTest::newRow("login records") << QStringLiteral("utmp");
}

void tst_VoPtyProcess::hostBlockingSignalsGetsCurrentPlan()
{
    QFETCH(QString, change);
    if (change == QLatin1String("utmp"))
        REQUIRE_FAKE_UTEMPTER();

    int p[2];
    QVERIFY(::pipe2(p, O_CLOEXEC) == 0);
    auto closePipe = qScopeGuard([p] {
        ::close(p[0]);
        ::close(p[1]);
    });

    // A host that keeps this object's signals to itself and changes the
    // settings afterwards: the child must still run with what was set last.
    VoPtyProcess process;
    process.blockSignals(true);
    if (change == QLatin1String("utmp"))
        useFakeUtempter(process);
    m_masterId = deviceAndInode(process.pty()->masterFd());
    process.setShellCommand(QStringLiteral("echo program >> \"$VOPTY_FAKE_UTEMPTER_LOG\"; "
                                           "test -t 1 && echo tty; test -e /proc/self/fd/%1 && echo fd; true")
                                .arg(p[1]));
    process.setProcessChannelMode(QProcess::MergedChannels);
    qputenv("VOPTY_FAKE_UTEMPTER_LOG", QFile::encodeName(m_utempterLog));
    if (change == QLatin1String("channels"))
        process.setPtyChannels(VoPtyProcess::StdoutChannel);
    else if (change == QLatin1String("inherited"))
        process.setInheritedDescriptors({p[1]});
    else
        process.setUseUtmp(true);
    process.start();
    QVERIFY(process.waitForStarted(5000));
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);

    if (change == QLatin1String("channels")) {
        // The wait for the end has queued what the child wrote.
        QVERIFY(process.pty()->bytesAvailable() > 0 || process.pty()->waitForReadyRead(5000));
        QCOMPARE(process.pty()->readAll(), QByteArray("tty\r\n"));
    } else if (change == QLatin1String("inherited")) {
        QCOMPARE(process.readAll(), QByteArray("fd\n"));
    } else {
        QCOMPARE(utempterRuns().value(0), QStringLiteral("add|") + QString::fromLocal8Bit(qgetenv("DISPLAY")));
        QCOMPARE(utempterRuns().value(1), QStringLiteral("program"));
    }
    process.blockSignals(false);
}

void tst_VoPtyProcess::inheritedNumberNoLongerThatFile_data()
{
    QTest::addColumn<bool>("reused");  // another file under the number by the start

    QTest::newRow("closed before the start") << false;
    QTest::newRow("reused by another file") << true;
}

void tst_VoPtyProcess::inheritedNumberNoLongerThatFile()
{
    QFETCH(bool, reused);

    int p[2];
    QVERIFY(::pipe2(p, O_CLOEXEC) == 0);
    const int named = p[0];
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    process.setInheritedDescriptors({named});
    ::close(p[0]);
    ::close(p[1]);
    int other = -1;
    if (reused) {
        other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(other >= 0);
        if (other != named) {
            QVERIFY(::dup3(other, named, O_CLOEXEC) == named);
            ::close(other);
        }
    }
    auto closeOther = qScopeGuard([reused, named] {
        if (reused)
            ::close(named);
    });

    const QString report = reportPath("fds");
    QFile::remove(report);
    process.setProgram(QString::fromLocal8Bit(VOPTY_HELPER_FDS), {report});
    process.start();
    // QProcess's start-up pipe under the number would keep started() back
    // until the program ends.
    QVERIFY(process.waitForStarted(5000));
    QVERIFY(process.waitForFinished(10000));
    const QString tty = QString::fromLocal8Bit(process.pty()->ttyName());
    QStringList seen = QString::fromLocal8Bit(readFile(report)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    seen.sort();
    QCOMPARE(seen.join(QLatin1String(", ")),
             QStringList({QStringLiteral("0 ") + tty, QStringLiteral("1 ") + tty, QStringLiteral("2 ") + tty})
                 .join(QLatin1String(", ")));
}

void tst_VoPtyProcess::stoppedJobEndsWithTheHangUp_data()
{
    QTest::addColumn<bool>("destroy");   // destroy the object, or call hangUp()

    QTest::newRow("destroyed") << true;
    QTest::newRow("hangUp()") << false;
}

void tst_VoPtyProcess::stoppedJobEndsWithTheHangUp()
{
    QFETCH(bool, destroy);

    // The leader dies of its SIGHUP at once; its stopped job must still get
    // the SIGCONT that lets its own SIGHUP act. A race, so many times.
    for (int run = 0; run < 50; ++run) {
        QScopedPointer<VoPtyProcess> process(new VoPtyProcess);
        process->setPtyChannels(VoPtyProcess::AllChannels);
        process->setProgram(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                   QStringLiteral("sleep 65 & echo \"job $!\"; kill -STOP $!; wait")});
        process->start();
        QVERIFY(process->waitForStarted(5000));
        QVERIFY(waitForLine(process->pty()));
        const QByteArray line = process->pty()->readLine().trimmed();
        QVERIFY2(line.startsWith("job "), line.constData());
        const pid_t job = pid_t(line.mid(4).toLong());
        QVERIFY(job > 1);
        const QString statPath = QStringLiteral("/proc/%1/stat").arg(job);
        auto jobState = [&statPath] {
            const QByteArray stat = readFile(statPath);
            return stat.isEmpty() ? 'X' : stat.at(stat.lastIndexOf(')') + 2);
        };
        // Only a job still stopped is ours to end.
        auto killJob = qScopeGuard([job, &jobState] {
            if (jobState() == 'T')
                ::kill(job, SIGKILL);
        });
        QTRY_COMPARE_WITH_TIMEOUT(jobState(), 'T', 5000);

        if (destroy) {
            process.reset();
        } else {
            process->hangUp();
            QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::NotRunning, 10000);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(jobState() == 'X' || jobState() == 'Z',
                                  qPrintable(QStringLiteral("run %1: job %2 left in state %3")
                                                 .arg(run).arg(job).arg(QLatin1Char(jobState()))),
                                  5000);
    }
}

void tst_VoPtyProcess::hangUpThenDeleteLeavesLoopFree()
{
    // The way a terminal window closes a tab without waiting: hangUp(), then
    // delete on finished() or when a grace timer fires, here for a program
    // that ignores SIGHUP and so ends only by the library's kill.
    QPointer<VoPtyProcess> process = new VoPtyProcess;
    process->setPtyChannels(VoPtyProcess::AllChannels);
    process->setProgram(QStringLiteral("sh"), {QStringLiteral("-c"),
                                               QStringLiteral("trap '' HUP; echo ready; while :; do sleep 0.05; done")});
    process->start();
    QVERIFY(process->waitForStarted(5000));
    QVERIFY(waitForLine(process->pty()));
    QSignalSpy finished(process.data(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    connect(process.data(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process.data(), &QObject::deleteLater);
    QTimer::singleShot(3000, process.data(), [process] { delete process.data(); });

    process->hangUp();
    // hangUp() returned with the child still running: nothing waited here.
    QCOMPARE(process->state(), QProcess::Running);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(process.isNull(), 10000);
    QCOMPARE(finished.count(), 1);
    // The loop went on serving the rest of the window while the grace ran.
    QVERIFY(ticks > 10);
}

// The value is one pointer, whatever it comes to hold.
static_assert(sizeof(VoPtyProcess::ForegroundProcess) == sizeof(void *), "ForegroundProcess is its d-pointer");

void tst_VoPtyProcess::foregroundNameInFull()
{
    // The kernel keeps "sleep-with-a-ra"; the program's name is longer.
    const QString program = m_dir.filePath(QStringLiteral("sleep-with-a-rather-long-name"));
    QFile::remove(program);
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), program));
    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    process.setProgram(program, {QStringLiteral("30")});
    process.start();
    QVERIFY(process.waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(process.foregroundProcessName(), QStringLiteral("sleep-with-a-rather-long-name"), 10000);
    const VoPtyProcess::ForegroundProcess found = process.foregroundProcess();
    QCOMPARE(found.name(), QStringLiteral("sleep-with-a-rather-long-name"));
    QVERIFY(found.isChild());
    // A copy shares the value and outlives the process's change.
    const VoPtyProcess::ForegroundProcess copy = found;
    process.kill();
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(copy.pid(), found.pid());
    QCOMPARE(copy.name(), found.name());
    QVERIFY(!process.foregroundProcess().isValid());
    QCOMPARE(VoPtyProcess::ForegroundProcess().pid(), qint64(0));
}

QTEST_GUILESS_MAIN(tst_VoPtyProcess)

#include "tst_voptyprocess.moc"
