// SPDX-License-Identifier: LGPL-2.1-or-later

#include "vopty_p.h"
#include "voptydevice.h"

#include "ptytestutil.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QLoggingCategory>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVector>
#include <QtTest/QTest>

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmpx.h>

#include <atomic>
#include <thread>

// utempterPath lives in the record, which only a subclass can reach.
class PeekPty : public VoPty
{
public:
    // Lends out the private record so a test can set utempterPath, utempterCandidates or
    // peerByPath before the call that consults them. The pointer is borrowed: it dies with the
    // PeekPty, so it must not be kept past pty.reset().
    VoPtyPrivate *record() { return d_ptr.data(); }
};

namespace {

// Null until initTestCase() installs recordingHandler(). While the tests run it holds the handler
// that was active before, which gets each message passed on and is put back by cleanupTestCase().
QtMessageHandler s_previousHandler = nullptr;
// Warnings and criticals seen since init(), in order of arrival, each as "category: text".
QStringList s_warnings;
// What the running row announced through expectWarning(), in the same "category: text" form.
// cleanup() compares the two lists as sequences, so announcements must be made in the order the
// warnings will come.
QStringList s_expectedWarnings;

// Qt 5 has no QTest::failOnWarning: every warning is recorded here, and
// cleanup() compares the record with what the test declared.
void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Debug and info messages are left out of the record. The helper-choice message on vo.pty's
    // debug stream therefore needs no expectWarning(), just QTest::ignoreMessage().
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        // The category pointer may be null, and QString::fromLatin1() of null would leave an entry
        // with no category at all. With the name in front, the same text logged on two categories
        // gives two different entries.
        const QString category = QString::fromLatin1(context.category ? context.category : "default");
        s_warnings << category + QLatin1String(": ") + message;
    }
    // Passing the message on keeps QtTest's own handler in the chain. It is the one that matches
    // QTest::ignoreMessage() and prints to the test log; without this call each ignored message
    // would count as not received.
    if (s_previousHandler)
        s_previousHandler(type, context, message);
}

// Declares one warning that the next operation has to emit; call it before that operation. The
// text goes to two places: QtTest fails the test if the message never comes, and cleanup() fails
// it if a warning comes that was not declared here.
void expectWarning(const QString &text)
{
    QTest::ignoreMessage(QtWarningMsg, qPrintable(text));
    // recordingHandler() stores the category with the text, so the declaration has to carry it
    // too. The prefix also means that the right text on any category but vo.pty fails the
    // comparison.
    s_expectedWarnings << QLatin1String("vo.pty: ") + text;
}

// F_GETFD fails with EBADF on a number that is not open and has no side effect on one that is. It
// says that the number is in use, not by which file, so tests that care about a reused number
// compare identityOf() as well.
bool isOpen(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// A master the test itself owns, as a caller of open(int) would hold one.
int newMaster(bool unlock = true, bool cloexec = true)
{
    // O_NOCTTY keeps the test process from gaining a controlling terminal by accident. The cloexec
    // choice exists for closeOnExec(), which checks that adoption leaves the caller's own flag as
    // it was, set or not.
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | (cloexec ? O_CLOEXEC : 0));
    // A new master's slave starts out locked. With unlock false it stays so, which gives a valid
    // master whose slave cannot be opened: the "locked master" case.
    if (fd >= 0 && unlock && (::grantpt(fd) != 0 || ::unlockpt(fd) != 0)) {
        ::close(fd);
        // Callers test for a result below zero. The descriptor is closed before this point, so a
        // failed set-up does not add a leak to cleanup()'s comparison.
        return -1;
    }
    return fd;
}

// Names the slave independently of the class under test, so that ttyName() can be checked against
// it. ptsname_r() fills the local buffer instead of the static one ptsname() uses; the result is
// empty when the descriptor is not a master.
QByteArray slavePath(int master)
{
    char name[256];
    return ::ptsname_r(master, name, sizeof(name)) == 0 ? QByteArray(name) : QByteArray();
}

// The ioctl takes the address of an int, non-zero to lock. A lock stops later opens of the slave
// and does nothing to descriptors already open, so stateTable() closes the slave first and locks
// afterwards.
bool setSlaveLocked(int master, bool locked)
{
    int lock = locked ? 1 : 0;
    return ::ioctl(master, TIOCSPTLCK, &lock) == 0;
}

// The number of the device a node stands for, not of the file system it lies on (that is st_dev).
// Two opens of one terminal share it, which is how a slave descriptor is matched with the path
// ttyName() gives.
dev_t rdevOf(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_rdev : dev_t(-1);
}

// The same number looked up by path, so that it can be compared directly with the descriptor form.
dev_t rdevOf(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 ? st.st_rdev : dev_t(-1);
}

// Reads fd until end of input (0, or EIO from a master whose slave is gone)
// or until the deadline; *ended tells which.
QByteArray readToEnd(int fd, int msecs, bool *ended = nullptr)
{
    // One deadline for the whole read. A timeout per poll() would let a peer that trickles bytes
    // keep the loop going without end.
    const QDeadlineTimer deadline(msecs);
    QByteArray result;
    if (ended)
        *ended = false;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // The time left shrinks on each round. The clamp at 0 matters because poll() takes a
        // negative timeout as "wait for ever".
        const int ready = ::poll(&pfd, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        // Time is up, or poll() failed for a reason other than a signal. What has been collected
        // is still returned, with *ended left false so the caller can tell it from a complete
        // stream.
        if (ready <= 0)
            return result;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero and a failed read both count as the end. After a hang-up poll() still reports the
        // descriptor as ready, through POLLHUP and without POLLIN, so it is this read and not
        // poll() that finds the end, once buffered data has been taken.
        if (got <= 0) {
            if (ended)
                *ended = true;
            return result;
        }
        result.append(buffer, int(got));
    }
}

// Runs body(reportFd) in a forked child and returns what the child wrote to
// reportFd. The body must stay with plain system calls: the fork copied
// whatever locks other threads of this process held.
template<typename Body>
QByteArray runInChild(Body body)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of any program started meanwhile. A stray copy of the
    // write end would hold back the end of input that the parent waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return QByteArray();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The child works on its own copies of whatever the body captured: closing a descriptor or
        // changing an object here leaves the parent's untouched. It leaves through _exit(), so no
        // destructor or exit handler of the test program runs a second time.
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now. Otherwise the parent would itself keep the pipe
    // open and could never see its end after the child exits.
    bool ended = false;
    // Read before waitpid(): a report larger than the pipe's buffer would otherwise leave the
    // child stuck in write() and the parent stuck waiting for it.
    const QByteArray report = readToEnd(fds[0], 10000, &ended);
    ::close(fds[0]);
    // When fork() failed there was no writer left, so the read above came back at once with
    // nothing. Checking here rather than earlier means both pipe ends are closed on this path too.
    if (pid < 0)
        return QByteArray();
    // No end of input within ten seconds means that the child hangs, and waitpid() below would
    // hang with it.
    if (!ended)
        ::kill(pid, SIGKILL);
    // Reaping is part of the job: noChildrenLeft() in the login tests would otherwise find the
    // leftovers of an earlier runInChild(). The status itself is not used; a child that died early
    // shows as a report that is too short.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return report;
}

// One run of helpers/vopty-fake-utempter.c as its log file tells it.
struct HelperRun
{
    // Lets a test look the process up after the call that started it has returned, as
    // hangingHelperIsEndedAfterWait() does.
    qint64 pid = -1;
    // One entry for each argument, in order, without the program's own name. An empty argument is
    // kept as an empty entry, so {"add", ""} and {"add"} stay different.
    QByteArrayList arguments;
    // Indexed by descriptor number, 0 to 3, with the fields already split: value(3) is the
    // terminal's path, and mid(0, 2) has the same shape as identityOf().
    QByteArrayList descriptors[4];   // "st_dev st_ino mode pts-path", or "closed"
};

// Rebuilds the runs from the log's lines: a "pid" line begins a run, and the "arg" and "fd" lines
// after it belong to that run. A log that does not exist gives an empty list, which the tests take
// as "the helper never ran".
QVector<HelperRun> readHelperLog(const QString &path)
{
    QVector<HelperRun> runs;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return runs;
    const QByteArrayList lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("pid ")) {
            runs.append(HelperRun());
            runs.last().pid = line.mid(4).toLongLong();
        } else if (runs.isEmpty()) {
            // Nothing can be attached before a "pid" line has begun a run, and last() must not be
            // called on an empty vector.
            continue;
        } else if (line.startsWith("arg ")) {
            // All that follows the four characters "arg " is the argument, spaces included: "arg a
            // b" gives "a b", and "arg " gives an empty entry.
            runs.last().arguments << line.mid(4);
        } else if (line.startsWith("fd ")) {
            // "fd 0 24 7 rw /dev/pts/3" splits into six fields: value(1) is the descriptor, 0, and
            // mid(2) keeps 24, 7, rw and the path. "fd 3 closed" leaves the single field "closed".
            const QByteArrayList fields = line.split(' ');
            const int fd = fields.value(1).toInt();
            // The number comes from a file and is about to index an array of four, so anything
            // outside 0 to 3 is dropped.
            if (fd >= 0 && fd <= 3)
                runs.last().descriptors[fd] = fields.mid(2);
        }
    }
    return runs;
}

// Device and inode name the open file itself, so a number that was closed and then reused by
// another file shows up as different. The fields are decimal text in the order the helper logs
// them, and a closed descriptor gives "closed" as it does there, so results and log entries
// compare directly.
QByteArrayList identityOf(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return {QByteArray("closed")};
    return {QByteArray::number(quint64(st.st_dev)), QByteArray::number(quint64(st.st_ino))};
}

// The descriptors this process holds, as "fd st_dev st_ino" lines. Unlike
// a list of link targets it does not change when the test runner renames a
// file it passed down (ctest does, with its log, while a test runs).
QStringList openDescriptorIdentities()
{
    QStringList result;
    // QDir::System is needed for the entries that lead to pipes, sockets and terminals;
    // QDir::Files alone would list regular files and miss the very descriptors the leak guard is
    // after.
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const int fd = entry.toInt();
        struct stat st;
        // The listing's own descriptor is gone by now.
        if (::fstat(fd, &st) != 0)
            continue;
        // The number stands in the line with the identity, so a descriptor replaced by another
        // file under the same number counts as a change, not just one more or one fewer.
        result << QStringLiteral("%1 %2 %3").arg(fd).arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
    }
    // A fixed order makes the list comparable. It is text order, in which "10" comes before "2";
    // that is good enough for an equality check.
    result.sort();
    return result;
}

// Waits for fd to become readable and reads what is there; empty when
// nothing comes within msecs.
QByteArray readSome(int fd, int msecs)
{
    // One poll and one read, so at most 512 bytes and no waiting for more. That suits a peer that
    // stays alive and keeps its end open, where readToEnd() would sit until its deadline. An empty
    // result may be a timeout, an error or the end of input.
    struct pollfd pfd = {fd, POLLIN, 0};
    if (::poll(&pfd, 1, msecs) != 1)
        return QByteArray();
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    return got > 0 ? QByteArray(buffer, int(got)) : QByteArray();
}

// Reads fd until a line feed has come, or until the deadline.
QByteArray readLineFrom(int fd, int msecs)
{
    // Collects pieces until one contains a line feed. The result may run on past that line feed if
    // the last read brought more, and it lacks one when time ran out.
    const QDeadlineTimer deadline(msecs);
    QByteArray result;
    while (!result.contains('\n') && !deadline.hasExpired()) {
        // At least one millisecond, so that a deadline passing between the loop's test and this
        // call still leaves a real, finite wait.
        const QByteArray more = readSome(fd, int(qMax<qint64>(1, deadline.remainingTime())));
        if (more.isEmpty())
            break;
        result += more;
    }
    return result;
}

// Starts program with fd as its standard input and output, through
// posix_spawn, which is safe in a threaded process.
pid_t spawnOn(const char *program, int fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy. The slave therefore reaches the program as 0 and 1,
    // while the original descriptor, which carries the flag, is closed as the program loads.
    // Standard error is inherited unchanged.
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    char *argv[] = {const_cast<char *>(program), nullptr};
    pid_t pid = -1;
    // posix_spawn() does not search PATH, so program has to be a path. It returns the error number
    // itself instead of setting errno, hence the comparison with 0 below.
    const int error = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Blocks until the child has ended, so the caller must first give it a reason to end. A signal
// that interrupts the wait just restarts it.
int reap(pid_t pid)
{
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// With a child still running waitpid() gives 0, and with a finished one its pid, so either
// leftover makes this false. In the second case the call also reaps it, so asking again may give
// another answer.
bool noChildrenLeft()
{
    // ECHILD: nothing is left to reap, running or dead.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

// QtTest calls the private slots in order and wraps each data row in init() and cleanup(). These
// two make every row also a test for leaked descriptors and undeclared warnings, so a row has to
// close whatever it opened itself. State that outlives a row is limited to the temporary
// directory, the log's path and the message handler.
class tst_VoPty : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void stateTable_data();
    void stateTable();
    void adoptFailureKeepsCallersDescriptor_data();
    void adoptFailureKeepsCallersDescriptor();
    void adoptedMasterSurvivesClose();
    void closeOnExec_data();
    void closeOnExec();
    void operationsOnClosedPairFail_data();
    void operationsOnClosedPairFail();
    void setWinSize_data();
    void setWinSize();
    void qtTypedWinSize_data();
    void qtTypedWinSize();
    void gettersFollowSetters_data();
    void gettersFollowSetters();
    void setEchoTouchesOnlyEcho();
    void controllingTerminalInChild_data();
    void controllingTerminalInChild();
    void openingNeverTakesTerminal_data();
    void openingNeverTakesTerminal();
    void lineDiscipline_data();
    void lineDiscipline();
    void echoOfChildInput_data();
    void echoOfChildInput();

    void noPtyReachesConcurrentChildren();
    void adoptsPeerFromOtherDevptsInstance_data();
    void adoptsPeerFromOtherDevptsInstance();
    void descriptorsStayAboveStandardOnes_data();
    void descriptorsStayAboveStandardOnes();
    void adoptedMasterOutlivesItsOwner();
    void getWinSize_data();
    void getWinSize();
    void foregroundProcessGroup_data();
    void foregroundProcessGroup();
    void utf8Mode_data();
    void utf8Mode();

    void loginCommandLine_data();
    void loginCommandLine();
    void loginOnClosedPairStillRunsHelper_data();
    void loginOnClosedPairStillRunsHelper();
    void unavailableHelperIsSilent_data();
    void unavailableHelperIsSilent();
    void unrunnableHelperFallsBackOverCandidates_data();
    void unrunnableHelperFallsBackOverCandidates();
    void hangingHelperIsEndedAfterWait();
    void systemHelperWritesUtmpRecord();

private:
    void useFakeHelper(PeekPty &pty);

    // Snapshot from init(). cleanup() wants exactly the same list back.
    QStringList m_descriptorsBefore;
    // Removed with its contents when the test object goes. Rows share it, so a file made by one
    // row is still there for the next.
    QTemporaryDir m_dir;
    // Handed to the fake helper through the environment and read back with readHelperLog(). init()
    // deletes the file before each row.
    QString m_helperLog;
};

void tst_VoPty::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_helperLog = m_dir.filePath(QStringLiteral("helper.log"));

    // QProcess opens descriptors of its own on first use; let it do so
    // before the leak guard takes its first count.
    QProcess warmUp;
    // Neither the start nor the exit status is checked: the run is wanted for its side effect on
    // this process's descriptors, and the helper's behaviour has tests of its own.
    warmUp.start(QStringLiteral(VOPTY_HELPER_FAKE_UTEMPTER), QStringList());
    warmUp.waitForFinished(10000);

    // Chained in front of the handler QtTest is using. Nothing logged before a row counts, since
    // init() empties both lists.
    s_previousHandler = qInstallMessageHandler(recordingHandler);
}

void tst_VoPty::init()
{
    s_warnings.clear();
    s_expectedWarnings.clear();
    // A log left by an earlier row would be read as a run in this one and break the counts, above
    // all where the helper must not run at all.
    QFile::remove(m_helperLog);
    // Taken last, just before the test body, so that nothing done in init() can show up as a
    // difference.
    m_descriptorsBefore = openDescriptorIdentities();
}

// Runs after the test function has returned and its local objects are gone, so a descriptor that
// is still open was really left behind. It also runs after a row that failed half-way.
void tst_VoPty::cleanup()
{
    // The environment belongs to the whole process. Left set, these would make the helper of a
    // later row write a log or hang unasked.
    qunsetenv("VOPTY_FAKE_UTEMPTER_LOG");
    qunsetenv("VOPTY_FAKE_UTEMPTER_HANG");
    QCOMPARE(openDescriptorIdentities(), m_descriptorsBefore);
    // Works in both directions: an undeclared warning fails the row, and so does a declared one
    // that is missing or out of order.
    QCOMPARE(s_warnings, s_expectedWarnings);
}

void tst_VoPty::cleanupTestCase()
{
    // Puts back what initTestCase() replaced, so that messages logged after the last test no
    // longer go through this file's lists.
    qInstallMessageHandler(s_previousHandler);
}

// Points the pair at the fake helper and tells that program where to log. It must come before
// login() or logout(). The path is set for this object alone, but the variable is process-wide
// until cleanup() clears it.
void tst_VoPty::useFakeHelper(PeekPty &pty)
{
    pty.record()->utempterPath = QStringLiteral(VOPTY_HELPER_FAKE_UTEMPTER);
    qputenv("VOPTY_FAKE_UTEMPTER_LOG", QFile::encodeName(m_helperLog));
}

void tst_VoPty::stateTable_data()
{
    // The starting states are read by prefix and suffix: "adopted, slave closed" begins with
    // "adopted" and ends with "slave closed", so stateTable() carries out both steps. A new name
    // has to fit that scheme or the set-up silently leaves the pair new.
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("result");        // 1 true, 0 false, -1 a void operation
    // "same": both descriptors as before; "owned pair": a fresh pair of the
    // object's own; "adopted": the descriptor given to open(int) and a
    // slave; "new slave": the same master and a newly opened slave; "slave
    // closed": the same master, no slave; "closed": neither.
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("warning");

    const QString alreadyOpen = QStringLiteral("Attempting to open an already open pty");
    const QString masterClosed = QStringLiteral("Attempting to open pty slave while master is closed");

    QTest::newRow("new, open()")              << "new" << "open()" << 1 << "owned pair" << QString();
    QTest::newRow("new, open(fd)")            << "new" << "open(fd)" << 1 << "adopted" << QString();
    QTest::newRow("new, openSlave()")         << "new" << "openSlave()" << 0 << "same" << masterClosed;
    QTest::newRow("new, closeSlave()")        << "new" << "closeSlave()" << -1 << "same" << QString();
    QTest::newRow("new, close()")             << "new" << "close()" << -1 << "same" << QString();
    QTest::newRow("new, open() fails")        << "new" << "open() without descriptors" << 0 << "closed"
                                              << QStringLiteral("Can't open a pseudo teletype");

    // A pair that was opened and closed must behave like a new one in each of these rows. What it
    // does keep is its terminal's name, which stateTable() checks apart from the descriptors.
    QTest::newRow("reclosed, open()")         << "closed again" << "open()" << 1 << "owned pair" << QString();
    QTest::newRow("reclosed, open(fd)")       << "closed again" << "open(fd)" << 1 << "adopted" << QString();
    QTest::newRow("reclosed, openSlave()")    << "closed again" << "openSlave()" << 0 << "same" << masterClosed;
    QTest::newRow("reclosed, close()")        << "closed again" << "close()" << -1 << "same" << QString();

    // The two forms differ on an open pair: open() succeeds quietly and changes nothing, while
    // open(fd) is refused with a warning, because the caller asked for a particular terminal and
    // would not get it.
    QTest::newRow("open, open()")             << "open" << "open()" << 1 << "same" << QString();
    QTest::newRow("open, open(fd)")           << "open" << "open(fd)" << 0 << "same" << alreadyOpen;
    QTest::newRow("open, openSlave()")        << "open" << "openSlave()" << 1 << "same" << QString();
    QTest::newRow("open, closeSlave()")       << "open" << "closeSlave()" << -1 << "slave closed" << QString();
    QTest::newRow("open, close()")            << "open" << "close()" << -1 << "closed" << QString();

    QTest::newRow("adopted, open()")          << "adopted" << "open()" << 1 << "same" << QString();
    QTest::newRow("adopted, open(fd)")        << "adopted" << "open(fd)" << 0 << "same" << alreadyOpen;
    QTest::newRow("adopted, closeSlave()")    << "adopted" << "closeSlave()" << -1 << "slave closed" << QString();
    QTest::newRow("adopted, close()")         << "adopted" << "close()" << -1 << "closed" << QString();

    // open() reports success with a master alone and does not bring the slave back: "same" here
    // means that slaveFd() is still -1. Only openSlave() changes that.
    QTest::newRow("slave closed, open()")     << "slave closed" << "open()" << 1 << "same" << QString();
    QTest::newRow("slave closed, open(fd)")   << "slave closed" << "open(fd)" << 0 << "same" << alreadyOpen;
    QTest::newRow("slave closed, openSlave()") << "slave closed" << "openSlave()" << 1 << "new slave" << QString();
    QTest::newRow("slave closed, closeSlave()") << "slave closed" << "closeSlave()" << -1 << "same" << QString();
    QTest::newRow("slave closed, close()")    << "slave closed" << "close()" << -1 << "closed" << QString();

    QTest::newRow("adopted slave closed, open()") << "adopted, slave closed" << "open()" << 1 << "same" << QString();
    QTest::newRow("adopted slave closed, openSlave()") << "adopted, slave closed" << "openSlave()" << 1 << "new slave" << QString();
    QTest::newRow("adopted slave closed, close()") << "adopted, slave closed" << "close()" << -1 << "closed" << QString();

    // The set-up locks the slave through the caller's descriptor. A failed openSlave() must leave
    // the master in place, and the row after it shows that such a pair can still be closed.
    QTest::newRow("slave locked, openSlave() fails") << "adopted, slave locked" << "openSlave()" << 0 << "same"
                                                     << QStringLiteral("Can't open slave pseudo teletype");
    QTest::newRow("slave locked, close()")    << "adopted, slave locked" << "close()" << -1 << "closed" << QString();
}

void tst_VoPty::stateTable()
{
    QFETCH(QString, from);
    QFETCH(QString, operation);
    QFETCH(int, result);
    QFETCH(QString, to);
    QFETCH(QString, warning);

    // On the heap so that the test can destroy the pair at a chosen moment and look at the
    // descriptors afterwards.
    QScopedPointer<PeekPty> pty(new PeekPty);
    // callerMaster: adopted by the set-up; spare: what open(fd) is given.
    // Both belong to the test, and the pair must never close them.
    int callerMaster = -1;
    // Made for every row, also those that never pass it on: the check at the end that it is still
    // open then holds for each operation.
    const int spare = newMaster();
    QVERIFY(spare >= 0);

    if (from == QLatin1String("closed again")) {
        QVERIFY(pty->open());
        pty->close();
    } else if (from == QLatin1String("open") || from == QLatin1String("slave closed")) {
        QVERIFY(pty->open());
    } else if (from.startsWith(QLatin1String("adopted"))) {
        callerMaster = newMaster();
        QVERIFY(callerMaster >= 0);
        QVERIFY(pty->open(callerMaster));
    }
    // Both endings need the slave closed first. A lock has no effect on a slave that is already
    // open, so openSlave() would have nothing to fail on.
    if (from.endsWith(QLatin1String("slave closed")) || from.endsWith(QLatin1String("slave locked")))
        pty->closeSlave();
    if (from.endsWith(QLatin1String("slave locked")))
        QVERIFY(setSlaveLocked(callerMaster, true));

    const int masterBefore = pty->masterFd();
    const int slaveBefore = pty->slaveFd();
    // An adopted pair holds a duplicate under a number of its own, so this is true for it as well.
    // The check further down then expects the duplicate to be closed, while the caller's
    // descriptor is checked separately at the end.
    const bool ownedBefore = masterBefore >= 0 && masterBefore != callerMaster;
    const QByteArray nameBefore = pty->ttyName();

    if (!warning.isEmpty())
        expectWarning(warning);

    // Stays -1 for the void operations, matching their -1 in the table; a bool result becomes 1 or
    // 0.
    int actual = -1;
    if (operation == QLatin1String("open()")) {
        actual = pty->open();
    } else if (operation == QLatin1String("open(fd)")) {
        actual = pty->open(spare);
    } else if (operation == QLatin1String("openSlave()")) {
        actual = pty->openSlave();
    } else if (operation == QLatin1String("closeSlave()")) {
        pty->closeSlave();
    } else if (operation == QLatin1String("close()")) {
        pty->close();
    } else if (operation == QLatin1String("open() without descriptors")) {
        // The lowest free number as the limit: the next descriptor the
        // process asks for is refused, so openpty() fails.
        int lowest = 0;
        // With 0 to 6 open the loop stops at 7. Gaps count too: the first free number is what the
        // system hands out next.
        while (isOpen(lowest))
            ++lowest;
        struct rlimit saved;
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit tight = saved;
        // A limit of 7 allows the numbers 0 to 6, all of them taken, so the next request fails.
        // Just the soft limit moves; the hard one stays as it was, so the old value can be
        // restored without privileges.
        tight.rlim_cur = rlim_t(lowest);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        actual = pty->open();
        // Restored straight after the call and before its result is looked at, because a failing
        // check returns from the function and would leave the whole process unable to open
        // anything.
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    } else {
        QFAIL(qPrintable(QLatin1String("unknown operation ") + operation));
    }
    QCOMPARE(actual, result);

    const int master = pty->masterFd();
    const int slave = pty->slaveFd();
    // Also covers a pair that was closed and stays closed, where -1 is compared with -1.
    if (to == QLatin1String("same")) {
        QCOMPARE(master, masterBefore);
        QCOMPARE(slave, slaveBefore);
    } else if (to == QLatin1String("owned pair")) {
        QVERIFY(master >= 0);
        QVERIFY(slave >= 0);
        QVERIFY(master != spare);
        QVERIFY(PtyTest::hasCloseOnExec(master));
        QVERIFY2(QByteArray(pty->ttyName()).startsWith("/dev/pts/"), pty->ttyName());
    } else if (to == QLatin1String("adopted")) {
        // The pair's own duplicate of the descriptor given.
        QVERIFY(master >= 3);
        // A new number for the same open file: the pair must not hold on to the caller's
        // descriptor, which the caller may close at any time.
        QVERIFY(master != spare);
        QCOMPARE(identityOf(master), identityOf(spare));
        QVERIFY(PtyTest::hasCloseOnExec(master));
        QVERIFY(slave >= 0);
        QCOMPARE(QByteArray(pty->ttyName()), slavePath(spare));
    } else if (to == QLatin1String("new slave")) {
        QCOMPARE(master, masterBefore);
        QVERIFY(slave >= 0);
    } else if (to == QLatin1String("slave closed")) {
        QCOMPARE(master, masterBefore);
        QCOMPARE(slave, -1);
    } else if (to == QLatin1String("closed")) {
        QCOMPARE(master, -1);
        QCOMPARE(slave, -1);
    } else {
        QFAIL(qPrintable(QLatin1String("unknown state ") + to));
    }

    // ttyName() has to be usable as a C string in each state, including that of a pair never
    // opened.
    QVERIFY(pty->ttyName() != nullptr);
    if (to != QLatin1String("owned pair") && to != QLatin1String("adopted"))
        QCOMPARE(QByteArray(pty->ttyName()), nameBefore);
    if (slave >= 0) {
        // The slave really is the terminal that ttyName() names.
        QVERIFY(PtyTest::hasCloseOnExec(slave));
        // A device number compared with what the path leads to now. A name left over from an
        // earlier terminal would fail here even though it looks right.
        QCOMPARE(rdevOf(slave), rdevOf(pty->ttyName()));
    }

    // What the pair let go of is closed, except a master that was adopted.
    if (slaveBefore >= 0 && slave != slaveBefore)
        QVERIFY2(!isOpen(slaveBefore), "the old slave is still open");
    if (ownedBefore && master != masterBefore)
        QVERIFY2(!isOpen(masterBefore), "the owned master is still open");

    // Destruction closes the slave and an owned master, never the caller's.
    const bool ownedAfter = master >= 0 && master != callerMaster && master != spare;
    // Runs the destructor on whatever state the operation left, so each row of the table doubles
    // as a test of destruction from that state.
    pty.reset();
    if (slave >= 0)
        QVERIFY2(!isOpen(slave), "destruction left the slave open");
    if (ownedAfter)
        QVERIFY2(!isOpen(master), "destruction left the owned master open");
    QVERIFY2(isOpen(spare), "the pair closed a descriptor it was given");
    if (callerMaster >= 0) {
        QVERIFY2(isOpen(callerMaster), "the pair closed the master it adopted");
        ::close(callerMaster);
    }
    ::close(spare);
}

void tst_VoPty::adoptFailureKeepsCallersDescriptor_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("warning");   // %1: the descriptor number

    // The descriptor's number is filled in by the test, since for most kinds it is not known until
    // the descriptor is open.
    const QString noSlave = QStringLiteral("Failed to determine pty slave device for fd %1");
    QTest::newRow("minus one")        << "-1" << noSlave;
    QTest::newRow("minus two")        << "-2" << noSlave;
    QTest::newRow("closed number")    << "closed" << noSlave;
    QTest::newRow("pipe")             << "pipe" << noSlave;
    QTest::newRow("regular file")     << "file" << noSlave;
    QTest::newRow("character device") << "/dev/null" << noSlave;
    // A slave is a terminal too, so being a terminal is not enough: what counts is that a slave
    // device can be determined from it.
    QTest::newRow("slave, not master") << "slave" << noSlave;
    // This one gets past the question of which slave it has and fails a step later, at opening it,
    // hence the other message.
    QTest::newRow("slave locked")     << "locked master" << QStringLiteral("Can't open slave pseudo teletype");
    QTest::newRow("pair already open") << "master, pair open" << QStringLiteral("Attempting to open an already open pty");
}

void tst_VoPty::adoptFailureKeepsCallersDescriptor()
{
    QFETCH(QString, kind);
    QFETCH(QString, warning);

    QScopedPointer<PeekPty> pty(new PeekPty);
    int fd = -1;
    int other = -1;   // a second descriptor the row needs, also the test's
    if (kind == QLatin1String("-1")) {
        fd = -1;
    } else if (kind == QLatin1String("-2")) {
        fd = -2;
    } else if (kind == QLatin1String("closed")) {
        // Opening and closing at once gives a number that is plausible and certain to be free, as
        // nothing else is opened before the call that uses it.
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(fd);
    } else if (kind == QLatin1String("pipe")) {
        int fds[2];
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
        // The write end is the one offered for adoption. The read end stays with the test, so that
        // a byte sent through afterwards can prove the pipe still works.
        fd = fds[1];
        other = fds[0];
    } else if (kind == QLatin1String("file")) {
        fd = ::open(QFile::encodeName(m_dir.filePath(QStringLiteral("regular"))).constData(),
                    O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else if (kind == QLatin1String("/dev/null")) {
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    } else if (kind == QLatin1String("slave")) {
        // The master has to stay open for as long as its slave is used, so it is kept in other and
        // closed at the end.
        other = newMaster();
        fd = ::open(slavePath(other).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else if (kind == QLatin1String("locked master")) {
        fd = newMaster(false);
    } else if (kind == QLatin1String("master, pair open")) {
        QVERIFY(pty->open());
        fd = newMaster();
    }
    // Kinds with a real descriptor behind the number. For the other three there is nothing to
    // check afterwards and nothing to close.
    const bool live = kind != QLatin1String("-1") && kind != QLatin1String("-2") && kind != QLatin1String("closed");
    if (live)
        QVERIFY(fd >= 0);
    const QByteArrayList identity = identityOf(fd);
    const int masterBefore = pty->masterFd();
    const int slaveBefore = pty->slaveFd();
    const QByteArray nameBefore = pty->ttyName();

    // QString::arg() on a text without a place marker logs a warning of its own, and
    // recordingHandler() would count that as undeclared. Hence the test for %1 first.
    expectWarning(warning.contains(QLatin1String("%1")) ? warning.arg(fd) : warning);
    QVERIFY(!pty->open(fd));

    // For most kinds these are -1 before and after. For "master, pair open" they are the live
    // pair, which a refused adoption must leave as it is.
    QCOMPARE(pty->masterFd(), masterBefore);
    QCOMPARE(pty->slaveFd(), slaveBefore);
    // No slave was opened, so none is named.
    QCOMPARE(QByteArray(pty->ttyName()), nameBefore);

    // Neither the failure nor the object's end may close the caller's
    // descriptor; it must still be the same open file.
    pty.reset();
    if (live) {
        QVERIFY2(isOpen(fd), "open(int) closed the caller's descriptor");
        QCOMPARE(identityOf(fd), identity);
    }
    if (kind == QLatin1String("pipe")) {
        // More than the number being open: a byte goes in at the end that was offered and comes
        // out at the other.
        QCOMPARE(::write(fd, "x", 1), ssize_t(1));
        char c = 0;
        QCOMPARE(::read(other, &c, 1), ssize_t(1));
        QCOMPARE(c, 'x');
    }
    if (kind == QLatin1String("locked master")) {
        // Still a master the caller can go on with.
        QCOMPARE(::unlockpt(fd), 0);
        // A second object adopts the same master once it is unlocked, so the first failure left no
        // trace on the terminal. It goes out of scope before the test closes fd.
        PeekPty again;
        QVERIFY(again.open(fd));
    }
    if (live)
        ::close(fd);
    if (other >= 0)
        ::close(other);
}

void tst_VoPty::adoptedMasterSurvivesClose()
{
    const int master = newMaster();
    QVERIFY(master >= 0);
    {
        // The inner scope ends the pair's life before the master is examined, so both close() and
        // the destructor have had their chance to close it.
        PeekPty pty;
        QVERIFY(pty.open(master));
        // Noted now because slaveFd() gives -1 once the pair is closed, and the number is needed
        // to see that the slave was really closed.
        const int slave = pty.slaveFd();
        pty.close();
        QCOMPARE(pty.masterFd(), -1);
        QCOMPARE(pty.slaveFd(), -1);
        QVERIFY(!isOpen(slave));
        QCOMPARE(QByteArray(pty.ttyName()), slavePath(master));

        // The same object can adopt it again, through a duplicate of its own.
        QVERIFY(pty.open(master));
        // A different number with the same identity: after a close() the object takes a new
        // duplicate instead of the caller's descriptor.
        QVERIFY(pty.masterFd() != master);
        QCOMPARE(identityOf(pty.masterFd()), identityOf(master));
    }
    QVERIFY(isOpen(master));

    // Usable: a line written into the master reaches a slave opened anew.
    const int slave = ::open(slavePath(master).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(slave >= 0);
    // The line feed matters. In canonical mode the slave becomes readable when a line is complete;
    // "ping" alone would leave the poll() below waiting until it times out.
    QCOMPARE(::write(master, "ping\n", 5), ssize_t(5));
    char buffer[16] = {};
    struct pollfd pfd = {slave, POLLIN, 0};
    QCOMPARE(::poll(&pfd, 1, 5000), 1);
    QCOMPARE(::read(slave, buffer, sizeof(buffer)), ssize_t(5));
    QCOMPARE(QByteArray(buffer), QByteArray("ping\n"));
    ::close(slave);
    ::close(master);
}

void tst_VoPty::closeOnExec_data()
{
    QTest::addColumn<QString>("how");
    // Has a meaning for the "adopt" rows alone; the others open a pair of their own and carry
    // false as a filler.
    QTest::addColumn<bool>("callerCloexec");   // the flag of the descriptor given to open(int)

    QTest::newRow("open()")                       << "open()" << false;
    QTest::newRow("open(), slave reopened")       << "reopen" << false;
    QTest::newRow("adopted master without flag")  << "adopt" << false;
    QTest::newRow("adopted master with flag")     << "adopt" << true;
    QTest::newRow("adopted, slave reopened")      << "adopt, reopen" << false;
}

void tst_VoPty::closeOnExec()
{
    QFETCH(QString, how);
    QFETCH(bool, callerCloexec);

    PeekPty pty;
    int caller = -1;
    // "adopt, reopen" matches this prefix and the suffix below, and so goes through both steps.
    if (how.startsWith(QLatin1String("adopt"))) {
        caller = newMaster(true, callerCloexec);
        QVERIFY(caller >= 0);
        QVERIFY(pty.open(caller));
    } else {
        QVERIFY(pty.open());
    }
    if (how.endsWith(QLatin1String("reopen"))) {
        pty.closeSlave();
        QVERIFY(pty.openSlave());
    }

    QVERIFY(PtyTest::hasCloseOnExec(pty.slaveFd()));
    QVERIFY(PtyTest::hasCloseOnExec(pty.masterFd()));
    if (caller >= 0) {
        // The pair holds a duplicate of its own; the caller's descriptor
        // keeps the caller's flag.
        QVERIFY(pty.masterFd() != caller);
        // Close-on-exec belongs to the descriptor and not to the open file, so setting it on the
        // duplicate must not show on the original.
        QCOMPARE(PtyTest::hasCloseOnExec(caller), callerCloexec);
        pty.close();
        ::close(caller);
    }
}

void tst_VoPty::operationsOnClosedPairFail_data()
{
    QTest::addColumn<bool>("usedBefore");
    QTest::addColumn<QString>("operation");

    // The names are row titles and selectors at once, so they must match the comparisons in the
    // test below letter for letter. The digits tell the overloads apart by their number of
    // arguments. Thirteen operations, each on a new and on a closed pair, make 26 rows.
    const char *operations[] = {"tcGetAttr", "tcSetAttr", "setWinSize(4)", "setWinSize(2)",
                                "setEcho(true)", "setEcho(false)", "tcSetAttr(const)",
                                "setWinSize(QSize)", "setWinSize(QSize, QSize)", "setPixelSize",
                                "isEchoEnabled", "winSize", "pixelSize"};
    for (const char *operation : operations) {
        QTest::addRow("new, %s", operation) << false << QString::fromLatin1(operation);
        QTest::addRow("closed, %s", operation) << true << QString::fromLatin1(operation);
    }
}

void tst_VoPty::operationsOnClosedPairFail()
{
    QFETCH(bool, usedBefore);
    QFETCH(QString, operation);

    // Valid attributes, so that only the closed pair can make tcSetAttr fail.
    struct termios modes;
    {
        PeekPty live;
        QVERIFY(live.open());
        QVERIFY(live.tcGetAttr(&modes));
    }

    PeekPty pty;
    // A pair that was open once could still hold stale descriptors or values, which a new one
    // cannot; both have to fail alike.
    if (usedBefore) {
        QVERIFY(pty.open());
        pty.close();
    }

    // Starts as true so that an operation name none of the branches knows leaves it true and fails
    // the row. For the getters failure means false, or an invalid QSize.
    bool ok = true;
    if (operation == QLatin1String("tcGetAttr"))
        ok = pty.tcGetAttr(&modes);
    else if (operation == QLatin1String("tcSetAttr"))
        ok = pty.tcSetAttr(&modes);
    else if (operation == QLatin1String("setWinSize(4)"))
        ok = pty.setWinSize(24, 80, 480, 640);
    else if (operation == QLatin1String("setWinSize(2)"))
        ok = pty.setWinSize(24, 80);
    else if (operation == QLatin1String("setEcho(true)"))
        ok = pty.setEcho(true);
    else if (operation == QLatin1String("setEcho(false)"))
        ok = pty.setEcho(false);
    else if (operation == QLatin1String("tcSetAttr(const)"))
        ok = pty.tcSetAttr(const_cast<const struct termios *>(&modes));
    else if (operation == QLatin1String("setWinSize(QSize)"))
        ok = pty.setWinSize(QSize(80, 24));
    else if (operation == QLatin1String("setWinSize(QSize, QSize)"))
        ok = pty.setWinSize(QSize(80, 24), QSize(640, 480));
    else if (operation == QLatin1String("setPixelSize"))
        ok = pty.setPixelSize(QSize(640, 480));
    else if (operation == QLatin1String("isEchoEnabled"))
        ok = pty.isEchoEnabled();
    else if (operation == QLatin1String("winSize"))
        ok = pty.winSize().isValid();
    else if (operation == QLatin1String("pixelSize"))
        ok = pty.pixelSize().isValid();
    QVERIFY(!ok);
    QCOMPARE(pty.masterFd(), -1);
    QCOMPARE(pty.slaveFd(), -1);
}

void tst_VoPty::setWinSize_data()
{
    QTest::addColumn<bool>("withPixels");
    // The arguments come as lines, columns, height, width, but struct winsize stores row, col,
    // xpixel, ypixel: the pixel pair is the other way round. The four expected columns follow the
    // struct.
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<uint>("row");
    QTest::addColumn<uint>("col");
    QTest::addColumn<uint>("xpixel");
    QTest::addColumn<uint>("ypixel");

    QTest::newRow("rows and columns")  << false << 24 << 80 << 0 << 0 << 24u << 80u << 0u << 0u;
    // Height and width differ on purpose: 480 must land in ws_ypixel and 640 in ws_xpixel. Equal
    // values would hide a swap.
    QTest::newRow("height is ypixel")  << true << 24 << 80 << 480 << 640 << 24u << 80u << 640u << 480u;
    QTest::newRow("tall window")       << true << 100 << 40 << 2000 << 800 << 100u << 40u << 800u << 2000u;
    QTest::newRow("largest values")    << true << 65535 << 65535 << 65535 << 65535 << 65535u << 65535u << 65535u << 65535u;
    // Each field is 16 bits wide, so 0x10018 keeps 0x18, which is 24, and 0x30050 keeps 0x50,
    // which is 80. The height 0x12345 gives 0x2345 in ypixel, and the width 0x1ffff gives 0xffff
    // in xpixel.
    QTest::newRow("low 16 bits")       << true << 0x10018 << 0x30050 << 0x12345 << 0x1ffff << 24u << 80u << 0xffffu << 0x2345u;
    QTest::newRow("low 16 bits, two values") << false << 65536 + 7 << 65536 * 2 + 9 << 0 << 0 << 7u << 9u << 0u << 0u;
    // The same rule for negative values: -1 becomes 65535 and -2 becomes 65534. The width -4 comes
    // before the height -3 in the expected columns, as 65532 and 65533.
    QTest::newRow("negative")          << true << -1 << -2 << -3 << -4 << 65535u << 65534u << 65532u << 65533u;
}

void tst_VoPty::setWinSize()
{
    QFETCH(bool, withPixels);
    QFETCH(int, lines);
    QFETCH(int, columns);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(uint, row);
    QFETCH(uint, col);
    QFETCH(uint, xpixel);
    QFETCH(uint, ypixel);

    PeekPty pty;
    QVERIFY(pty.open());
    // A size with pixels first, so that the two-value form has to clear them.
    QVERIFY(pty.setWinSize(1, 2, 3, 4));

    if (withPixels)
        QVERIFY(pty.setWinSize(lines, columns, height, width));
    else
        QVERIFY(pty.setWinSize(lines, columns));

    // The child's view: the size as the slave reports it.
    struct winsize ws;
    // Asked through the slave, although the size was set through the pair. The terminal has one
    // size, and this is the descriptor a child would use to read it.
    QCOMPARE(::ioctl(pty.slaveFd(), TIOCGWINSZ, &ws), 0);
    QCOMPARE(uint(ws.ws_row), row);
    QCOMPARE(uint(ws.ws_col), col);
    QCOMPARE(uint(ws.ws_xpixel), xpixel);
    QCOMPARE(uint(ws.ws_ypixel), ypixel);
}

void tst_VoPty::qtTypedWinSize_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("row");
    QTest::addColumn<uint>("col");
    QTest::addColumn<uint>("xpixel");
    QTest::addColumn<uint>("ypixel");

    // Before each call the size is 1 line, 2 columns, 4 by 3 pixels.
    const QSize none;
    // A QSize is width by height, so 80 columns and 24 lines are QSize(80, 24), while the expected
    // columns begin with the row count. Setting cells alone resets the pixels to 0, as the
    // two-value int form does.
    QTest::newRow("cells clear the pixels") << "size" << QSize(80, 24) << none << true << 24u << 80u << 0u << 0u;
    QTest::newRow("cells and pixels")       << "both" << QSize(80, 24) << QSize(640, 480) << true << 24u << 80u << 640u << 480u;
    QTest::newRow("tall window")            << "both" << QSize(40, 100) << QSize(800, 2000) << true << 100u << 40u << 800u << 2000u;
    // The opposite of setting cells: setPixelSize() leaves lines and columns at the 1 and 2 they
    // had before.
    QTest::newRow("pixels keep the cells")  << "pixels" << none << QSize(800, 600) << true << 1u << 2u << 800u << 600u;
    QTest::newRow("largest values")         << "both" << QSize(65535, 65535) << QSize(65535, 65535) << true << 65535u << 65535u << 65535u << 65535u;
    // Zero is a legal size, not an invalid one; an invalid QSize has a negative side.
    QTest::newRow("empty")                  << "both" << QSize(0, 0) << QSize(0, 0) << true << 0u << 0u << 0u << 0u;
    // Refused, changing nothing, where the int forms keep the low 16 bits.
    QTest::newRow("invalid QSize")          << "size" << none << none << false << 1u << 2u << 4u << 3u;
    // All or nothing: the cells would be fine by themselves, but the bad pixel size stops them
    // from being applied too.
    QTest::newRow("invalid pixel size")     << "both" << QSize(80, 24) << none << false << 1u << 2u << 4u << 3u;
    QTest::newRow("beyond 16 bits")         << "size" << QSize(65536, 24) << none << false << 1u << 2u << 4u << 3u;
    QTest::newRow("pixels beyond 16 bits")  << "pixels" << none << QSize(640, 65536) << false << 1u << 2u << 4u << 3u;
    QTest::newRow("negative pixels")        << "pixels" << none << QSize(-1, 480) << false << 1u << 2u << 4u << 3u;
}

void tst_VoPty::qtTypedWinSize()
{
    QFETCH(QString, call);
    QFETCH(QSize, size);
    QFETCH(QSize, pixels);
    QFETCH(bool, ok);
    QFETCH(uint, row);
    QFETCH(uint, col);
    QFETCH(uint, xpixel);
    QFETCH(uint, ypixel);

    PeekPty pty;
    QVERIFY(pty.open());
    QVERIFY(pty.setWinSize(1, 2, 3, 4));
    QCOMPARE(pty.winSize(), QSize(2, 1));
    QCOMPARE(pty.pixelSize(), QSize(4, 3));

    if (call == QLatin1String("size"))
        QCOMPARE(pty.setWinSize(size), ok);
    else if (call == QLatin1String("both"))
        QCOMPARE(pty.setWinSize(size, pixels), ok);
    else
        QCOMPARE(pty.setPixelSize(pixels), ok);

    // The child's view, the C-typed getter's and the QSize ones agree.
    struct winsize ws;
    QCOMPARE(::ioctl(pty.slaveFd(), TIOCGWINSZ, &ws), 0);
    QCOMPARE(uint(ws.ws_row), row);
    QCOMPARE(uint(ws.ws_col), col);
    QCOMPARE(uint(ws.ws_xpixel), xpixel);
    QCOMPARE(uint(ws.ws_ypixel), ypixel);
    // No size read from the terminal can be -1, so a value left unwritten would fail the
    // comparisons that follow.
    int lines = -1, columns = -1, height = -1, width = -1;
    QVERIFY(pty.getWinSize(&lines, &columns, &height, &width));
    QCOMPARE(pty.winSize(), QSize(columns, lines));
    QCOMPARE(pty.pixelSize(), QSize(width, height));
    QCOMPARE(pty.winSize(), QSize(int(col), int(row)));
    QCOMPARE(pty.pixelSize(), QSize(int(xpixel), int(ypixel)));
}

void tst_VoPty::gettersFollowSetters_data()
{
    QTest::addColumn<QString>("setup");

    QTest::newRow("never opened") << "none";
    QTest::newRow("new pair")     << "new";
    QTest::newRow("adopted")      << "adopted";
    QTest::newRow("closed")       << "closed";
}

void tst_VoPty::gettersFollowSetters()
{
    QFETCH(QString, setup);

    PeekPty pty;
    // The caller's descriptor is closed straight after the adoption, so all that follows in this
    // row works through the pair's own duplicate.
    if (setup == QLatin1String("adopted")) {
        const int caller = newMaster();
        QVERIFY(caller >= 0);
        QVERIFY(pty.open(caller));
        ::close(caller);
    } else if (setup != QLatin1String("none")) {
        QVERIFY(pty.open());
        if (setup == QLatin1String("closed"))
            pty.close();
    }
    const bool open = pty.masterFd() >= 0;

    // The slave's name, as the C string and as a QString.
    QCOMPARE(pty.slaveName(), QString::fromLocal8Bit(pty.ttyName()));
    // Empty just for the pair that was never opened. After close() the name is still that of the
    // last terminal.
    QCOMPARE(pty.slaveName().isEmpty(), setup == QLatin1String("none"));
    if (setup != QLatin1String("none"))
        QVERIFY2(pty.slaveName().startsWith(QLatin1String("/dev/pts/")), qPrintable(pty.slaveName()));

    // The controlling-terminal flag is the object's own, open or not.
    QVERIFY(pty.isCTtyEnabled());
    // Switched off and on again on each kind of pair, the closed ones included: the flag is stored
    // until setCTty() is called and needs no terminal.
    pty.setCTtyEnabled(false);
    QVERIFY(!pty.isCTtyEnabled());
    pty.setCTtyEnabled(true);
    QVERIFY(pty.isCTtyEnabled());

    // Echo as the terminal has it, whoever changed it.
    QCOMPARE(pty.isEchoEnabled(), open);
    // The rest changes terminal modes, which a pair without a terminal cannot do.
    if (!open)
        return;
    QVERIFY(pty.setEcho(false));
    QVERIFY(!pty.isEchoEnabled());
    // Echo is turned back on through the slave, behind the object's back. A getter that remembered
    // the last setEcho(false) would still say that it is off.
    struct termios child;
    QCOMPARE(::tcgetattr(pty.slaveFd(), &child), 0);
    child.c_lflag |= ECHO;
    QCOMPARE(::tcsetattr(pty.slaveFd(), TCSANOW, &child), 0);
    QVERIFY(pty.isEchoEnabled());

    // Attributes from a constant: applied as the non-constant form does.
    struct termios modes;
    QVERIFY(pty.tcGetAttr(&modes));
    modes.c_lflag &= ~tcflag_t(ECHO);
    modes.c_cc[VERASE] = 0x08;
    // The constant copy selects the overload that takes a pointer to const. The values in it
    // differ from what the terminal has now, echo on and another erase character, so the checks
    // below show that they were applied.
    const struct termios saved = modes;
    QVERIFY(pty.tcSetAttr(&saved));
    QVERIFY(!pty.isEchoEnabled());
    QCOMPARE(::tcgetattr(pty.slaveFd(), &child), 0);
    QCOMPARE(int(child.c_cc[VERASE]), 0x08);
}

void tst_VoPty::setEchoTouchesOnlyEcho()
{
    PeekPty pty;
    QVERIFY(pty.open());

    struct termios initial;
    QVERIFY(pty.tcGetAttr(&initial));
    QVERIFY2(initial.c_lflag & ECHO, "a new terminal echoes");

    // Modes away from the defaults in every field, so that a setEcho that
    // rebuilt the attributes instead of editing them would show.
    struct termios custom = initial;
    // One field after another is moved off its initial value: input, output and local flags, two
    // control characters and both speeds. Attributes filled in afresh by setEcho() would lose at
    // least one of these.
    custom.c_iflag &= ~tcflag_t(ICRNL);
    custom.c_oflag &= ~tcflag_t(ONLCR);
    custom.c_lflag &= ~tcflag_t(ECHOE);
    custom.c_cc[VERASE] = 0x08;
    custom.c_cc[VMIN] = 3;
    cfsetispeed(&custom, B9600);
    cfsetospeed(&custom, B9600);
    QVERIFY(pty.tcSetAttr(&custom));
    // Read back because the terminal may adjust what it is given. The baseline is what it reports,
    // so later differences can come from setEcho() alone.
    QVERIFY(pty.tcGetAttr(&custom));

    // Compares field by field rather than the whole struct, whose remaining bytes need not match.
    // c_lflag is left to the callers, since one bit of it is meant to change.
    const auto sameExceptLflag = [](const struct termios &a, const struct termios &b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
            && memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0
            && cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
    };

    // Twice each way: the bit is set or cleared, not flipped.
    QVERIFY(pty.setEcho(false));
    // A toggle would have echo on again after this second call.
    QVERIFY(pty.setEcho(false));
    struct termios off;
    // Read through the slave: the setting belongs to the terminal, not the fd.
    QCOMPARE(::tcgetattr(pty.slaveFd(), &off), 0);
    QCOMPARE(off.c_lflag, custom.c_lflag & ~tcflag_t(ECHO));
    QVERIFY(sameExceptLflag(off, custom));

    QVERIFY(pty.setEcho(true));
    QVERIFY(pty.setEcho(true));
    struct termios on;
    QCOMPARE(::tcgetattr(pty.slaveFd(), &on), 0);
    // Equal in full, ECHO included: custom was derived from the initial modes, which had it set.
    QCOMPARE(on.c_lflag, custom.c_lflag);
    QVERIFY(sameExceptLflag(on, custom));
}

void tst_VoPty::controllingTerminalInChild_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("slaveOpen");
    // Two separate outcomes, as the last row shows: with the slave closed the child still gets a
    // session of its own but no terminal to go with it.
    QTest::addColumn<bool>("newSession");
    QTest::addColumn<bool>("controlling");

    QTest::newRow("enabled")                << true << true << true << true;
    // With the flag off setCTty() changes nothing, whether there is a slave or not: the child
    // stays in the session it was forked into.
    QTest::newRow("disabled")               << false << true << false << false;
    QTest::newRow("disabled, slave closed") << false << false << false << false;
    QTest::newRow("enabled, slave closed")  << true << false << true << false;
}

void tst_VoPty::controllingTerminalInChild()
{
    QFETCH(bool, enabled);
    QFETCH(bool, slaveOpen);
    QFETCH(bool, newSession);
    QFETCH(bool, controlling);

    PeekPty pty;
    QVERIFY(pty.open());
    pty.setCTtyEnabled(enabled);
    // The test's own look at the terminal, which must not make it anyone's
    // controlling terminal by itself.
    const int probe = ::open(pty.ttyName(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(probe >= 0);
    // Closed after the probe was opened. The terminal stays reachable through the probe, so the
    // child can still ask about it in the rows without a slave.
    if (!slaveOpen)
        pty.closeSlave();

    // Plain numbers, written and read back as raw bytes. Both ends are the same program on either
    // side of a fork(), so the layout is bound to agree.
    struct Report
    {
        pid_t pid;
        pid_t sessionBefore;
        pid_t sessionAfter;
        pid_t terminalSession;
        pid_t foreground;
        int hasControllingTerminal;
    };
    const QByteArray bytes = runInChild([&](int out) {
        Report r;
        r.pid = ::getpid();
        r.sessionBefore = ::getsid(0);
        // Acts on the child's copy of the pair. A process that has just been forked leads no
        // group, so it is free to start a new session; the test process itself might not be.
        pty.setCTty();
        r.sessionAfter = ::getsid(0);
        // Both this and tcgetpgrp() fail with -1 when the terminal is not the caller's controlling
        // terminal, so -1 is itself the answer in three of the rows.
        r.terminalSession = ::tcgetsid(probe);
        r.foreground = ::tcgetpgrp(probe);
        // /dev/tty opens only for a process that has a controlling terminal.
        r.hasControllingTerminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) >= 0;
        ::write(out, &r, sizeof(r));
    });
    ::close(probe);
    // A child that died or hung before its write leaves a shorter report, and the copy below would
    // read past its end.
    QCOMPARE(bytes.size(), int(sizeof(Report)));
    Report r;
    memcpy(&r, bytes.constData(), sizeof(r));

    if (newSession) {
        // The leader of a session gives it its own pid as number, so equality shows that the child
        // started the session itself.
        QCOMPARE(r.sessionAfter, r.pid);
    } else {
        QCOMPARE(r.sessionAfter, r.sessionBefore);
        QCOMPARE(r.sessionAfter, ::getsid(0));
    }
    if (controlling) {
        // The slave is the terminal of the child's session, with the child
        // in the foreground.
        QVERIFY(r.hasControllingTerminal);
        // The terminal names the child's session as its own. This goes further than the /dev/tty
        // check, which would be satisfied by any terminal.
        QCOMPARE(r.terminalSession, r.pid);
        QCOMPARE(r.foreground, r.pid);
    } else {
        QCOMPARE(r.terminalSession, pid_t(-1));
        // A new session starts with no terminal at all; without one, the
        // child keeps whatever the test runner's session has.
        if (newSession)
            QVERIFY(!r.hasControllingTerminal);
    }
}

// The three ways a pair comes to hold descriptors.
static void addOpeningOperations()
{
    // Shared by two tests that tell the operations apart by these strings. Each compares against
    // the first two and treats anything else as openSlave().
    QTest::addColumn<QString>("operation");

    QTest::newRow("open()")      << "open()";
    QTest::newRow("open(fd)")    << "open(fd)";
    QTest::newRow("openSlave()") << "openSlave()";
}

void tst_VoPty::openingNeverTakesTerminal_data()
{
    addOpeningOperations();
}

void tst_VoPty::openingNeverTakesTerminal()
{
    QFETCH(QString, operation);

    // A session leader without a terminal takes the first one it opens
    // unless told not to: the case of a daemon or of a freshly forked child.
    PeekPty pty;
    const int caller = newMaster();
    QVERIFY(caller >= 0);
    // Done before the fork, so the child inherits an open master without a slave and openSlave()
    // is the first thing it opens.
    if (operation == QLatin1String("openSlave()")) {
        QVERIFY(pty.open());
        pty.closeSlave();
    }
    const QByteArray report = runInChild([&](int out) {
        // The dashes stay if setsid() fails. The report is then "--", which tells a failed set-up
        // from a failed open.
        char result[2] = {'-', '-'};
        if (::setsid() >= 0) {
            bool ok = false;
            if (operation == QLatin1String("open()"))
                ok = pty.open();
            else if (operation == QLatin1String("open(fd)"))
                ok = pty.open(caller);
            else
                ok = pty.openSlave();
            result[0] = ok ? 'y' : 'n';
            // Opening /dev/tty succeeds just for a process with a controlling terminal. After
            // setsid() the child has none, so success here would mean that the operation under
            // test picked one up.
            result[1] = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) >= 0 ? 'y' : 'n';
        }
        ::write(out, result, sizeof(result));
    });
    ::close(caller);
    QCOMPARE(report, QByteArray("yn"));   // opened, and still no terminal
}

void tst_VoPty::lineDiscipline_data()
{
    QTest::addColumn<bool>("childWrites");   // else the child reads once from the slave
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    // The terminal's output processing puts a carriage return before each line feed, so the master
    // reads one byte more than was written for each line.
    QTest::newRow("line feed becomes CR LF") << true << QByteArray("this is a test\n") << QByteArray("this is a test\r\n");
    QTest::newRow("two lines")               << true << QByteArray("1: test\n2: test\n") << QByteArray("1: test\r\n2: test\r\n");
    // 0x04 is the end-of-file character. After "foo" it hands over the partial line without being
    // part of it; at the start of a line, as in the next row, there is nothing to hand over and
    // the read returns 0.
    QTest::newRow("EOF ends a partial line") << false << QByteArray("foo\x04") << QByteArray("foo");
    QTest::newRow("EOF at line start")       << false << QByteArray("\x04") << QByteArray();
    // Both lines are waiting by then, but in canonical mode a read stops at the end of the first.
    QTest::newRow("one line per read")       << false << QByteArray("one\ntwo\n") << QByteArray("one\n");
    // 0x7f is the erase character: "abd" loses its d, and c and the line feed follow. The literal
    // is split in two because a c straight after \x7f would be taken as another hexadecimal digit.
    QTest::newRow("erase")                   << false << QByteArray("abd\x7f" "c\n") << QByteArray("abc\n");
}

void tst_VoPty::lineDiscipline()
{
    QFETCH(bool, childWrites);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);

    PeekPty pty;
    QVERIFY(pty.open());
    const int slave = pty.slaveFd();

    if (childWrites) {
        // Back from here the child has exited and been reaped, so its copies of the slave are
        // gone. It reports nothing; its output stays in the terminal until the master reads it.
        runInChild([&](int) {
            ::write(slave, input.constData(), size_t(input.size()));
        });
        // With the child gone and this copy closed, the master reads what
        // the child wrote and then reports the end.
        pty.closeSlave();
        bool ended = false;
        QCOMPARE(readToEnd(pty.masterFd(), 10000, &ended), expected);
        QVERIFY2(ended, "the master did not report the end");
        return;
    }

    // Typed before the child exists. The terminal holds the input until someone reads the slave,
    // so no timing is involved.
    QCOMPARE(::write(pty.masterFd(), input.constData(), size_t(input.size())), ssize_t(input.size()));
    const QByteArray report = runInChild([&](int out) {
        char buffer[256];
        const ssize_t got = ::read(slave, buffer, sizeof(buffer));
        // The count travels ahead of the data, so that an end of file (0) or a failed read (-1)
        // can be told from a child that never reported.
        const int count = int(got);
        ::write(out, &count, sizeof(count));
        if (got > 0)
            ::write(out, buffer, size_t(got));
    });
    QVERIFY(report.size() >= int(sizeof(int)));
    int count = -1;
    // Copied out because the bytes of a QByteArray come with no promise of the alignment an int
    // needs.
    memcpy(&count, report.constData(), sizeof(count));
    QCOMPARE(count, expected.size());   // 0: the child saw end of file
    QCOMPARE(report.mid(sizeof(int)), expected);
}

void tst_VoPty::echoOfChildInput_data()
{
    QTest::addColumn<bool>("echo");
    QTest::addColumn<QByteArray>("master");   // all the master reads

    // The first "test" is the terminal's echo of what was typed, and the carriage return is added
    // to it as well. With echo off just the child's two lines are left.
    QTest::newRow("echo on")  << true << QByteArray("test\r\n1: test\r\n2: test\r\n");
    QTest::newRow("echo off") << false << QByteArray("1: test\r\n2: test\r\n");
}

void tst_VoPty::echoOfChildInput()
{
    QFETCH(bool, echo);
    QFETCH(QByteArray, master);

    PeekPty pty;
    QVERIFY(pty.open());
    // Set before anything is typed: echo happens as the characters arrive at the terminal, not
    // when the child reads them.
    QVERIFY(pty.setEcho(echo));
    const int slave = pty.slaveFd();

    // Written before the child exists, so any echo comes first.
    QCOMPARE(::write(pty.masterFd(), "test\n", 5), ssize_t(5));
    runInChild([slave](int) {
        char line[64];
        const ssize_t got = ::read(slave, line, sizeof(line));
        // "test" and its line feed are five bytes. On anything else the child writes nothing, and
        // the comparison below fails.
        if (got != 5)
            return;
        // As a child prints to its standard output and then its standard
        // error, both the slave.
        ::write(slave, "1: ", 3);
        ::write(slave, line, size_t(got));
        ::write(slave, "2: ", 3);
        ::write(slave, line, size_t(got));
    });
    pty.closeSlave();
    bool ended = false;
    QCOMPARE(readToEnd(pty.masterFd(), 10000, &ended), master);
    QVERIFY(ended);
}

void tst_VoPty::noPtyReachesConcurrentChildren()
{
    // What this process already hands down to its children (from the test
    // runner) is not the pair's to answer for.
    QList<int> inherited;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const int fd = entry.toInt();
        // The listing includes the directory's own descriptor, which is closed by now, so isOpen()
        // comes first. This has to happen before the other thread starts opening pipes.
        if (isOpen(fd) && !PtyTest::hasCloseOnExec(fd))
            inherited << fd;
    }

    // Another thread of the program starts unrelated programs all the time;
    // each lists the descriptors it was started with.
    std::atomic<bool> stop(false);
    // Shared between the running threads, hence atomic. leaks and spawnFailures are plain because
    // the spawner alone touches them until join() has returned.
    std::atomic<int> started(0);
    QByteArrayList leaks;
    int spawnFailures = 0;
    std::thread spawner([&] {
        while (!stop.load()) {
            int out[2];
            if (::pipe2(out, O_CLOEXEC) != 0) {
                ++spawnFailures;
                return;
            }
            const pid_t pid = spawnOn(VOPTY_HELPER_FDS, out[1]);
            ::close(out[1]);
            // The parent's copy of the write end is already closed, so the end comes when the
            // program exits and its whole list has been read.
            const QByteArray report = readToEnd(out[0], 10000);
            ::close(out[0]);
            if (pid < 0) {
                ++spawnFailures;
                return;
            }
            // Reaped before the next round, so the thread never has more than one child at a time.
            reap(pid);
            ++started;
            for (const QByteArray &line : report.split('\n')) {
                const QByteArrayList fields = line.split(' ');
                const int fd = fields.value(0).toInt();
                const QByteArray target = fields.value(1);
                // 0 and 1 are the pipe this thread gave the child. The empty piece after the last
                // line feed goes the same way, since converting it gives 0.
                if (fd <= 1 || inherited.contains(fd))
                    continue;
                // A slave appears as /dev/pts/ and a number. A master appears as /dev/ptmx or as
                // the ptmx node of a devpts mount, so the ending covers both.
                if (target.startsWith("/dev/pts/") || target.endsWith("ptmx"))
                    leaks << line;
            }
        }
    });

    int openFailures = 0;
    const QDeadlineTimer deadline(60000);
    // A descriptor that got its close-on-exec flag in a second step would be exposed for a moment,
    // and a child started just then would inherit it. Many rounds make such a hit likely: at least
    // 2000, then on until 50 children have run or a minute has passed.
    for (int i = 0; i < 2000 || (started.load() < 50 && !deadline.hasExpired()); ++i) {
        // The plain class, made and destroyed in each round, so closing races with the spawner
        // too.
        VoPty pty;
        if (!pty.open())
            ++openFailures;
    }
    // The spawner finishes its current child before it looks at the flag. Its results may be read
    // once join() has returned.
    stop = true;
    spawner.join();

    QCOMPARE(openFailures, 0);
    QCOMPARE(spawnFailures, 0);
    QVERIFY(started.load() > 0);
    QVERIFY2(leaks.isEmpty(), qPrintable(QStringLiteral("%1 of %2 children got a pty: %3")
                                              .arg(leaks.size()).arg(started.load())
                                              .arg(QString::fromLocal8Bit(leaks.mid(0, 5).join(", ")))));
}

void tst_VoPty::adoptsPeerFromOtherDevptsInstance_data()
{
    QTest::addColumn<bool>("fromOther");   // the master from the second instance, else /dev/pts's
    QTest::addColumn<QByteArray>("ptmx");  // where /dev/pts's master is opened
    // Passed on to the record's peerByPath, so the route by path can be tested also where the
    // kernel offers the ioctl.
    QTest::addColumn<bool>("byPath");      // the slave by its path, as without TIOCGPTPEER
    QTest::addColumn<bool>("adopted");

    QTest::newRow("other instance")           << true << QByteArray("/dev/pts/ptmx") << false << true;
    // The difficult case: the master's number leads by path to /dev/pts/0, which exists but is the
    // other instance's terminal. Taking it would connect the child to a stranger, so the adoption
    // has to be refused.
    QTest::newRow("other instance, by path")  << true << QByteArray("/dev/pts/ptmx") << true << false;
    QTest::newRow("own instance, by path")    << false << QByteArray("/dev/pts/ptmx") << true << true;
    QTest::newRow("own instance through /dev/ptmx, by path") << false << QByteArray("/dev/ptmx") << true << true;
}

void tst_VoPty::adoptsPeerFromOtherDevptsInstance()
{
    // A container's terminal is a devpts instance of its own, where the
    // numbers of the host's terminals mean something else. The scenario runs
    // in a private mount namespace: this test binary again, under unshare.
    static const char inside[] = "VOPTY_TEST_PRIVATE_MOUNTS";
    // The variable marks the inner run. Without it the function starts itself again under unshare,
    // judges that run by its output and returns; with it the function goes on to the mounts below.
    if (!qEnvironmentVariableIsSet(inside)) {
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("no unshare program to make a private mount namespace with");
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(inside), QStringLiteral("1"));
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        // QtTest accepts "function:row" on its command line, for instance
        // "adoptsPeerFromOtherDevptsInstance:other instance", so the inner run repeats just the
        // current row.
        const QString test = QStringLiteral("%1:%2").arg(QLatin1String(QTest::currentTestFunction()),
                                                         QLatin1String(QTest::currentDataTag()));
        // Private propagation keeps the mounts made inside from spreading to the rest of the
        // system, where a replaced /dev/pts would cut off terminals in use.
        run.start(unshare, {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                            QStringLiteral("--"), QCoreApplication::applicationFilePath(), test});
        QVERIFY2(run.waitForFinished(60000), "the run in a private mount namespace did not end");
        const QByteArray output = run.readAll();
        // Output that begins with the tool's own name comes from unshare refusing, typically for
        // lack of privilege, and not from the test. That is a reason to skip, not a failure.
        if (run.exitCode() != 0 && output.startsWith("unshare:"))
            QSKIP(qPrintable(QLatin1String("no private mount namespace here: ") + QString::fromLocal8Bit(output.trimmed())));
        // A skipped inner run still exits with 0. Its SKIP line is cut out, up to the line's end,
        // and becomes the reason given here.
        const int skipped = output.indexOf("SKIP   :");
        if (skipped >= 0)
            QSKIP(output.mid(skipped, output.indexOf('\n', skipped) - skipped).constData());
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, output.constData());
        // Requires proof that the row really ran and passed. Replacing the colon turns
        // "function:row" into "function(row", and the closing bracket completes the form QtTest
        // prints.
        QVERIFY2(output.contains("PASS   : tst_VoPty::" + test.toUtf8().replace(':', '(') + ')'), output.constData());
        return;
    }

    QFETCH(bool, fromOther);
    QFETCH(QByteArray, ptmx);
    QFETCH(bool, byPath);
    QFETCH(bool, adopted);

    // Instance A at /dev/pts, where a master's number leads by its path;
    // instance B elsewhere. Each has its terminal number 0.
    const QByteArray other = QFile::encodeName(m_dir.filePath(QStringLiteral("devpts-b")));
    QVERIFY(QDir().mkpath(QFile::decodeName(other)));
    // newinstance gives each mount its own set of terminal numbers. ptmxmode is spelled out
    // because the ptmx node inside such a mount has no permissions by default.
    const char *options = "newinstance,ptmxmode=0666,mode=0620";
    if (::mount("devpts", "/dev/pts", "devpts", 0, options) != 0)
        QSKIP(qPrintable(QLatin1String("cannot mount a devpts instance: ") + QString::fromLocal8Bit(strerror(errno))));
    QCOMPARE(::mount("devpts", other.constData(), "devpts", 0, options), 0);
    // MNT_DETACH takes the mount out of the tree even while descriptors in it are open. The guards
    // run in reverse order of declaration, so slaves and masters are closed before this one.
    auto unmount = qScopeGuard([&other] { ::umount2(other.constData(), MNT_DETACH); });

    const int masterA = ::open(ptmx.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int masterB = ::open(other + "/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(masterA >= 0 && masterB >= 0);
    auto closeMasters = qScopeGuard([=] { ::close(masterA); ::close(masterB); });
    QCOMPARE(::unlockpt(masterA), 0);
    QCOMPARE(::unlockpt(masterB), 0);
    int numbers[2] = {-1, -1};
    QCOMPARE(::ioctl(masterA, TIOCGPTN, &numbers[0]), 0);
    QCOMPARE(::ioctl(masterB, TIOCGPTN, &numbers[1]), 0);
    // A precondition of the scenario: with different numbers a lookup by path might fail for want
    // of a file instead of finding the wrong terminal.
    QCOMPARE(numbers[0], numbers[1]);
    const QByteArray pathA = "/dev/pts/" + QByteArray::number(numbers[0]);
    const QByteArray pathB = other + '/' + QByteArray::number(numbers[1]);
    const int slaveA = ::open(pathA.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int slaveB = ::open(pathB.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(slaveA >= 0 && slaveB >= 0);
    auto closeSlaves = qScopeGuard([=] { ::close(slaveA); ::close(slaveB); });
    // Same number, different device and inode: two terminals, which the later identity checks can
    // tell apart.
    QVERIFY(identityOf(slaveA) != identityOf(slaveB));

    const int given = fromOther ? masterB : masterA;
    const int stranger = fromOther ? masterA : masterB;   // the other terminal's master
    const int peer = fromOther ? slaveB : slaveA;
    const QByteArray peerPath = fromOther ? pathB : pathA;

    QScopedPointer<PeekPty> pty(new PeekPty);
    // Must be set before open(), which is where the slave is looked for.
    pty->record()->peerByPath = byPath;
    if (!adopted)
        expectWarning(QStringLiteral("Can't open slave pseudo teletype"));
    QCOMPARE(pty->open(given), adopted);
    if (!adopted) {
        QCOMPARE(pty->masterFd(), -1);
        QCOMPARE(pty->slaveFd(), -1);
        return;
    }

    // Compared with a slave the test opened by its true path, so this says which terminal was
    // taken and not just that one was.
    QCOMPARE(identityOf(pty->slaveFd()), identityOf(peer));
    QCOMPARE(QByteArray(pty->ttyName()), peerPath);
    // What the child writes reaches the master given, and only that one;
    // what is typed into the master reaches the child.
    QCOMPARE(::write(pty->slaveFd(), "from the child", 14), ssize_t(14));
    // The text has no line feed, so output processing adds nothing and the 14 bytes arrive as
    // written.
    QCOMPARE(readSome(given, 5000), QByteArray("from the child"));
    // Silence can be shown only by waiting; 200 ms is added to each adopting row for it.
    QCOMPARE(readSome(stranger, 200), QByteArray());
    // Otherwise the terminal would also send the typed line back to the master as echo.
    QVERIFY(pty->setEcho(false));
    QCOMPARE(::write(pty->masterFd(), "typed\n", 6), ssize_t(6));
    QCOMPARE(readSome(pty->slaveFd(), 5000), QByteArray("typed\n"));
    pty.reset();
}

void tst_VoPty::descriptorsStayAboveStandardOnes_data()
{
    // open(fd) adopts a master at 0.
    addOpeningOperations();
}

void tst_VoPty::descriptorsStayAboveStandardOnes()
{
    QFETCH(QString, operation);

    // A daemon started with 0, 1 and 2 closed: whatever the pair holds must
    // stay out of the places where a child expects its standard channels.
    struct Report
    {
        int ok;
        int master;
        int slave;
        // The number the child's own master got, or -1 in the rows that have none.
        int caller;
        int lowOpen[3];
    };
    const QByteArray bytes = runInChild([&](int out) {
        ::close(0);
        ::close(1);
        ::close(2);
        // The child has no standard error to complain on, so each value starts out as a failure
        // and is overwritten as the steps succeed.
        Report r = {0, -1, -1, -1, {0, 0, 0}};
        PeekPty pty;
        if (operation == QLatin1String("open()")) {
            r.ok = pty.open();
        } else if (operation == QLatin1String("open(fd)")) {
            // With 0, 1 and 2 closed the lowest free number is 0, so that is what the caller's
            // master gets. The next line insists on it, since otherwise the row would not test
            // adoption from a standard place.
            r.caller = newMaster();
            r.ok = r.caller == 0 && pty.open(r.caller);
        } else {
            // The results of these two steps are not checked here: if open() failed there is no
            // master, and openSlave() then fails as well.
            pty.open();
            pty.closeSlave();
            r.ok = pty.openSlave();
        }
        r.master = pty.masterFd();
        r.slave = pty.slaveFd();
        // The caller's master at 0 is the test's own and is left out. With caller at -1 nothing is
        // left out, so all three numbers have to be free.
        for (int fd = 0; fd < 3; ++fd)
            r.lowOpen[fd] = fd != r.caller && isOpen(fd);
        ::write(out, &r, sizeof(r));
    });
    QCOMPARE(bytes.size(), int(sizeof(Report)));
    Report r;
    memcpy(&r, bytes.constData(), sizeof(r));
    QVERIFY(r.ok);
    // Numbers 0 to 2 would be overwritten as soon as a child's standard channels are put in place.
    QVERIFY2(r.master >= 3, QByteArray::number(r.master).constData());
    QVERIFY2(r.slave >= 3, QByteArray::number(r.slave).constData());
    for (int fd = 0; fd < 3; ++fd)
        QVERIFY2(!r.lowOpen[fd], qPrintable(QStringLiteral("descriptor %1 is open").arg(fd)));
}

void tst_VoPty::adoptedMasterOutlivesItsOwner()
{
    // Two views on one terminal; the one that created it goes first.
    QScopedPointer<VoPtyDevice> owner(new VoPtyDevice);
    QVERIFY2(owner->open(QIODevice::ReadWrite | QIODevice::Unbuffered), qPrintable(owner->errorString()));
    // This number is about to be freed and taken by an unrelated file. A survivor still using it
    // would then read from and write to that file.
    const int freed = owner->masterFd();
    VoPtyDevice survivor;
    QVERIFY2(survivor.open(freed, QIODevice::ReadWrite | QIODevice::Unbuffered), qPrintable(survivor.errorString()));
    const int slave = survivor.slaveFd();
    // Without echo the terminal sends nothing back for the typed line, so "output" is all the
    // survivor can read later.
    QVERIFY(survivor.setEcho(false));
    owner.reset();
    QVERIFY(!isOpen(freed));

    // The program's next open() takes the freed number.
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("unrelated")));
    int file = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(file >= 0);
    // The freed number is the next one given out only if no lower one is free. Where that fails,
    // dup3() puts the file there, so the rest runs against the same situation in either case.
    if (file != freed) {
        QCOMPARE(::dup3(file, freed, O_CLOEXEC), freed);
        ::close(file);
        file = freed;
    }
    auto closeFile = qScopeGuard([file] { ::close(file); });

    QCOMPARE(survivor.write("typed\n"), qint64(6));
    QVERIFY(survivor.waitForBytesWritten(10000));
    QCOMPARE(readSome(slave, 5000), QByteArray("typed\n"));
    QCOMPARE(::write(slave, "output", 6), ssize_t(6));
    QVERIFY(survivor.waitForReadyRead(10000));
    QCOMPARE(survivor.readAll(), QByteArray("output"));
    QVERIFY(survivor.setWinSize(30, 90));
    struct winsize ws;
    QCOMPARE(::ioctl(slave, TIOCGWINSZ, &ws), 0);
    QCOMPARE(int(ws.ws_row), 30);

    struct stat st;
    // The file is still empty: none of what the survivor wrote went to the number its former owner
    // had.
    QCOMPARE(::fstat(file, &st), 0);
    QCOMPARE(qint64(st.st_size), qint64(0));
    QVERIFY(survivor.masterFd() != freed);
}

void tst_VoPty::getWinSize_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("pointers");   // how many of the four are given
    QTest::addColumn<bool>("ok");
    // -7 can be no size from the terminal, so it shows which values getWinSize() left alone.
    QTest::addColumn<QVector<int>>("size");   // lines, columns, height, width; -7: untouched

    const QVector<int> untouched = {-7, -7, -7, -7};
    QTest::newRow("closed pair")        << "closed" << 4 << false << untouched;
    // A terminal nobody has sized reports zeros, and that counts as success.
    QTest::newRow("new pair")           << "new" << 4 << true << QVector<int>{0, 0, 0, 0};
    QTest::newRow("set, all four")      << "set 4" << 4 << true << QVector<int>{24, 80, 480, 640};
    QTest::newRow("set, rows and columns") << "set 2" << 4 << true << QVector<int>{25, 81, 0, 0};
    QTest::newRow("changed by the child") << "child" << 4 << true << QVector<int>{30, 100, 600, 800};
    QTest::newRow("two pointers")       << "child" << 2 << true << QVector<int>{30, 100, -7, -7};
    // Each pointer is optional. With none given the call still reports whether the size could be
    // read.
    QTest::newRow("null pointers")      << "set 4" << 0 << true << untouched;
    QTest::newRow("slave closed")       << "slave closed" << 4 << true << QVector<int>{24, 80, 480, 640};
    QTest::newRow("adopted, caller's descriptor closed") << "adopted" << 4 << true << QVector<int>{24, 80, 480, 640};
}

void tst_VoPty::getWinSize()
{
    QFETCH(QString, setup);
    QFETCH(int, pointers);
    QFETCH(bool, ok);
    QFETCH(QVector<int>, size);

    PeekPty pty;
    if (setup == QLatin1String("adopted")) {
        const int caller = newMaster();
        QVERIFY(caller >= 0);
        QVERIFY(pty.open(caller));
        ::close(caller);
    } else {
        QVERIFY(pty.open());
    }
    if (setup == QLatin1String("closed"))
        pty.close();
    if (setup == QLatin1String("set 4") || setup == QLatin1String("slave closed") || setup == QLatin1String("adopted"))
        QVERIFY(pty.setWinSize(24, 80, 480, 640));
    if (setup == QLatin1String("set 2")) {
        // Pixels first, so that the zeros expected afterwards come from the two-value call and not
        // from a new terminal.
        QVERIFY(pty.setWinSize(1, 2, 3, 4));
        QVERIFY(pty.setWinSize(25, 81));
    }
    if (setup == QLatin1String("child")) {
        // A full-screen program sets the size itself, on its terminal.
        const int slave = pty.slaveFd();
        // The size belongs to the terminal, so a change made in another process is visible here.
        // runInChild() returns after the child has exited, so it is in place before getWinSize()
        // asks.
        runInChild([slave](int) {
            struct winsize ws;
            ws.ws_row = 30;
            ws.ws_col = 100;
            ws.ws_xpixel = 800;
            ws.ws_ypixel = 600;
            ::ioctl(slave, TIOCSWINSZ, &ws);
        });
    }
    if (setup == QLatin1String("slave closed"))
        pty.closeSlave();

    QVector<int> got = {-7, -7, -7, -7};
    // The two-pointer call below relies on the default arguments for height and width, so those
    // two entries keep their -7.
    bool result = false;
    if (pointers == 4)
        result = pty.getWinSize(&got[0], &got[1], &got[2], &got[3]);
    else if (pointers == 2)
        result = pty.getWinSize(&got[0], &got[1]);
    else
        result = pty.getWinSize(nullptr, nullptr, nullptr, nullptr);
    QCOMPARE(result, ok);
    QCOMPARE(got, size);
}

void tst_VoPty::foregroundProcessGroup_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("expected");   // "none", or which process leads the group

    QTest::newRow("closed pair")            << "closed" << "none";
    QTest::newRow("no session")             << "new" << "none";
    // A session leader that has just taken the terminal is also its foreground group, so the
    // group's number is the child's pid. In the next row a job has been put in front and the
    // answer must change to it.
    QTest::newRow("session leader")         << "session" << "child";
    QTest::newRow("job in the foreground")  << "job" << "job";
    QTest::newRow("session ended")          << "ended" << "none";
    QTest::newRow("slave closed")           << "slave closed" << "child";
    QTest::newRow("through an adopted master") << "adopted" << "child";
}

void tst_VoPty::foregroundProcessGroup()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    PeekPty pty;
    QVERIFY(pty.open());
    if (setup == QLatin1String("closed"))
        pty.close();

    pid_t session = -1;
    pid_t leader = -1;   // of the group put in the foreground
    // Write end of the pipe the child waits on. Closing it is the signal to exit; nothing is ever
    // written to it.
    int release = -1;
    if (setup != QLatin1String("closed") && setup != QLatin1String("new")) {
        const bool job = setup == QLatin1String("job");
        const bool ended = setup == QLatin1String("ended");
        // The first pipe brings back the pid of the foreground group's leader once everything is
        // in place; the second holds the child until the parent has asked its question.
        int ready[2], wait[2];
        QCOMPARE(::pipe2(ready, O_CLOEXEC), 0);
        QCOMPARE(::pipe2(wait, O_CLOEXEC), 0);
        const int slave = pty.slaveFd();
        // A plain fork() instead of runInChild(), because here the child has to be alive while the
        // parent makes the call under test.
        session = ::fork();
        QVERIFY(session >= 0);
        if (session == 0) {
            // A session on the terminal, as a shell has it, optionally
            // with a job of its own in the foreground.
            ::close(ready[0]);
            ::close(wait[1]);
            // The child has closed its copy of the wait pipe's write end. Had it kept it, its own
            // read would never see the end and it could not be released.
            pty.setCTty();
            pid_t foreground = ::getpid();
            pid_t child = -1;
            if (job) {
                // The group is set from both sides, in the job and in its parent, because either
                // may run first and it has to exist before tcsetpgrp() names it.
                child = ::fork();
                if (child == 0) {
                    ::setpgid(0, 0);
                    char c;
                    ::read(wait[0], &c, 1);
                    ::_exit(0);
                }
                ::setpgid(child, child);
                ::tcsetpgrp(slave, child);
                foreground = child;
            }
            ::write(ready[1], &foreground, sizeof(foreground));
            // In the "ended" row the child leaves straight after its report, and the session ends
            // with it.
            if (!ended) {
                char c;
                ::read(wait[0], &c, 1);
            }
            if (child > 0)
                ::waitpid(child, nullptr, 0);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(wait[0]);
        release = wait[1];
        // The child keeps its end open while it waits: read just the pid.
        const QByteArray report = readSome(ready[0], 10000);
        ::close(ready[0]);
        // readSome() gives an empty result on a timeout, which must be caught before the bytes are
        // copied.
        QCOMPARE(report.size(), int(sizeof(pid_t)));
        memcpy(&leader, report.constData(), sizeof(leader));
        // Waiting for the exit makes sure that the session is over before the question is put. The
        // variable is reset so that the guard below does not wait for the same child again.
        if (ended) {
            reap(session);
            session = -1;
        }
    }
    // The order matters: closing the pipe lets the child and its job end, and only then can reap()
    // return. As a guard it also runs when a check fails, so no child is left for later tests to
    // trip over.
    auto finish = qScopeGuard([&] {
        if (release >= 0)
            ::close(release);
        if (session > 0)
            reap(session);
    });
    if (setup == QLatin1String("slave closed"))
        pty.closeSlave();

    // -1 is a valid answer here, so the starting value is another one.
    int group = -2;
    if (setup == QLatin1String("adopted")) {
        // Adopts the first pair's master and asks through its own duplicate; the answer comes from
        // the terminal and not from the object that set up the session.
        PeekPty second;
        QVERIFY(second.open(pty.masterFd()));
        group = second.foregroundProcessGroup();
    } else {
        group = pty.foregroundProcessGroup();
    }

    if (expected == QLatin1String("none")) {
        QCOMPARE(group, -1);
    } else {
        QCOMPARE(group, int(leader));
        // For "child" the group must be the session leader. For "job" it must not be, or the test
        // would pass without the job ever having come to the front.
        if (expected == QLatin1String("child"))
            QCOMPARE(group, int(session));
        else
            QVERIFY(group != int(session));
    }
}

void tst_VoPty::utf8Mode_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("locale");  // LC_CTYPE while the pair opens
    QTest::addColumn<QString>("switches");   // setUtf8Mode calls in order
    QTest::addColumn<bool>("ok");            // what each of them returns
    QTest::addColumn<bool>("utf8");          // isUtf8Mode() afterwards
    QTest::addColumn<QByteArray>("line");    // what cat reads; null: not run

    // What is left when erase removes one byte of the two: 0xc3 stays in front of the x. The
    // carriage return comes from output processing of what cat prints.
    const QByteArray broken("\xc3x\r\n");
    const QByteArray whole("x\r\n");
    const QByteArray c("C");
    const QByteArray utf8("C.UTF-8");
    QTest::newRow("closed pair, on")  << "closed" << c << "on" << false << false << QByteArray();
    QTest::newRow("closed pair, off") << "closed" << c << "off" << false << false << QByteArray();
    QTest::newRow("new pair")         << "new" << c << "" << true << false << broken;
    QTest::newRow("on")               << "new" << c << "on" << true << true << whole;
    // The same call twice shows that the flag is set and not flipped.
    QTest::newRow("on twice")         << "new" << c << "on on" << true << true << whole;
    QTest::newRow("on, then off")     << "new" << c << "on off" << true << false << broken;
    QTest::newRow("adopted, caller's descriptor closed") << "adopted" << c << "on" << true << true << whole;
    // A fresh pair follows the locale's codeset, as a terminal emulator
    // sets the flag; an adopted master is its owner's business.
    QTest::newRow("new pair, UTF-8 locale")       << "new" << utf8 << "" << true << true << whole;
    QTest::newRow("new pair, UTF-8 locale, off")  << "new" << utf8 << "off" << true << false << broken;
    QTest::newRow("adopted off, UTF-8 locale")    << "adopted" << utf8 << "" << true << false << broken;
    QTest::newRow("adopted on, C locale")         << "adopted on" << c << "" << true << true << whole;
}

void tst_VoPty::utf8Mode()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, locale);
    QFETCH(QString, switches);
    QFETCH(bool, ok);
    QFETCH(bool, utf8);
    QFETCH(QByteArray, line);

    // Copied into a QByteArray because a later setlocale() may overwrite the string it returned
    // earlier.
    const QByteArray savedLocale(::setlocale(LC_CTYPE, nullptr));
    auto restoreLocale = qScopeGuard([&] { ::setlocale(LC_CTYPE, savedLocale.constData()); });
    QVERIFY2(::setlocale(LC_CTYPE, locale.constData()), locale.constData());

    PeekPty pty;
    if (setup.startsWith(QLatin1String("adopted"))) {
        const int caller = newMaster();
        QVERIFY(caller >= 0);
        // The owner's choice, made before the pair adopts the master.
        struct termios owners;
        // The attributes are reached through the master; on Linux both ends work on the same
        // terminal settings. Writing the flag either way makes the rows independent of the
        // system's default.
        QCOMPARE(::tcgetattr(caller, &owners), 0);
        if (setup == QLatin1String("adopted on"))
            owners.c_iflag |= IUTF8;
        else
            owners.c_iflag &= ~tcflag_t(IUTF8);
        QCOMPARE(::tcsetattr(caller, TCSANOW, &owners), 0);
        QVERIFY(pty.open(caller));
        ::close(caller);
    } else {
        QVERIFY(pty.open());
    }
    // The locale matters just while the pair opens. The guard covers a failed check up to here;
    // from now on the original locale is back, so the later steps cannot depend on the row's.
    restoreLocale.dismiss();
    ::setlocale(LC_CTYPE, savedLocale.constData());
    if (setup == QLatin1String("closed"))
        pty.close();
    struct termios before;
    // False for the closed pair. before is then never filled in and is not read either, since the
    // test returns before using it.
    const bool open = pty.tcGetAttr(&before);

    // With empty parts skipped, an empty text gives no calls at all, not one call with an empty
    // word that would switch the flag off.
    const QStringList calls = switches.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &call : calls)
        QCOMPARE(pty.setUtf8Mode(call == QLatin1String("on")), ok);
    QCOMPARE(pty.isUtf8Mode(), utf8);
    if (!open)
        return;

    // Only the one flag moved, as the slave sees it.
    struct termios after;
    QCOMPARE(::tcgetattr(pty.slaveFd(), &after), 0);
    QCOMPARE(bool(after.c_iflag & IUTF8), utf8);
    // The flag is masked out on both sides, so any other input flag that moved would show. The
    // remaining fields are compared whole.
    QCOMPARE(after.c_iflag & ~tcflag_t(IUTF8), before.c_iflag & ~tcflag_t(IUTF8));
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_oflag, before.c_oflag);
    QVERIFY(memcmp(after.c_cc, before.c_cc, sizeof(after.c_cc)) == 0);

    // Line editing in canonical mode: an erase after "é" takes both of its
    // bytes only with the flag on.
    QVERIFY(pty.setEcho(false));
    const QString cat = QStandardPaths::findExecutable(QStringLiteral("cat"));
    QVERIFY(!cat.isEmpty());
    // cat reads whole lines from the terminal and prints them back, so the master sees the line as
    // editing left it. Echo is off by now, which keeps the typed bytes out of that answer.
    const pid_t pid = spawnOn(QFile::encodeName(cat).constData(), pty.slaveFd());
    QVERIFY(pid > 0);
    auto endCat = qScopeGuard([&] {
        // At the start of a line the end-of-file character makes cat's read return 0, and cat
        // exits. It must be sent before reap(), which would otherwise wait for ever.
        const char eof = char(after.c_cc[VEOF]);
        ::write(pty.masterFd(), &eof, 1);
        reap(pid);
    });
    // The bytes are 0xc3 0xa9, erase, x and a line feed. With the flag on, erase takes both bytes
    // and cat reads "x"; with it off it takes 0xa9 alone and cat reads 0xc3 and x.
    const QByteArray typed = QByteArray("\xc3\xa9") + char(after.c_cc[VERASE]) + "x\n";
    QCOMPARE(::write(pty.masterFd(), typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
    QCOMPARE(readLineFrom(pty.masterFd(), 10000), line);
}

void tst_VoPty::loginCommandLine_data()
{
    QTest::addColumn<bool>("login");
    QTest::addColumn<QByteArray>("user");   // null: a null pointer
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArrayList>("arguments");

    // Null and empty are told apart on purpose: the test passes a null pointer for the first and a
    // pointer to an empty string for the second.
    const QByteArray null;
    const QByteArray empty("");
    // The user appears in none of the expected command lines; the helper gets just the host.
    QTest::newRow("host")             << true << QByteArray("alice") << QByteArray("remote.example") << QByteArrayList{"add", "remote.example"};
    // A missing host is passed on as an empty argument and not left out, so "add" is followed by
    // one argument in each login row.
    QTest::newRow("null host")        << true << QByteArray("alice") << null << QByteArrayList{"add", ""};
    QTest::newRow("empty host")       << true << QByteArray("alice") << empty << QByteArrayList{"add", ""};
    QTest::newRow("null user")        << true << null << QByteArray("remote.example") << QByteArrayList{"add", "remote.example"};
    QTest::newRow("empty user")       << true << empty << QByteArray("remote.example") << QByteArrayList{"add", "remote.example"};
    QTest::newRow("null user and host") << true << null << null << QByteArrayList{"add", ""};
    // Stays a single argument, which shows that the command line is not put together as text and
    // split again.
    QTest::newRow("host with a space") << true << QByteArray("bob") << QByteArray("a b") << QByteArrayList{"add", "a b"};
    QTest::newRow("logout")           << false << null << null << QByteArrayList{"del"};
}

void tst_VoPty::loginCommandLine()
{
    QFETCH(bool, login);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, host);
    QFETCH(QByteArrayList, arguments);

    PeekPty pty;
    QVERIFY(pty.open());
    useFakeHelper(pty);

    if (login)
        pty.login(user.isNull() ? nullptr : user.constData(), host.isNull() ? nullptr : host.constData());
    else
        pty.logout();

    const QVector<HelperRun> runs = readHelperLog(m_helperLog);
    QCOMPARE(runs.size(), 1);
    const HelperRun &run = runs.first();
    QCOMPARE(run.arguments, arguments);

    // 0, 1 and 3 are the master itself, open for reading and writing (the
    // real helper refuses anything else); 2 is this process's stderr.
    const QByteArrayList master = identityOf(pty.masterFd()) + QByteArrayList{"rw", pty.ttyName()};
    // Four fields are compared: device, inode, access mode and the path of the slave. The path
    // ties the descriptor to this very terminal.
    QCOMPARE(run.descriptors[0], master);
    QCOMPARE(run.descriptors[1], master);
    QCOMPARE(run.descriptors[3], master);
    // Device and inode only, since the mode and path of standard error depend on how the test was
    // started.
    QCOMPARE(run.descriptors[2].mid(0, 2), identityOf(2));
    // login() and logout() have to wait for the helper themselves; a leftover would stay a zombie
    // for the life of the program.
    QVERIFY(noChildrenLeft());
}

void tst_VoPty::loginOnClosedPairStillRunsHelper_data()
{
    QTest::addColumn<bool>("login");
    QTest::addColumn<QByteArrayList>("arguments");

    QTest::newRow("login")  << true << QByteArrayList{"add", "remote.example"};
    QTest::newRow("logout") << false << QByteArrayList{"del"};
}

void tst_VoPty::loginOnClosedPairStillRunsHelper()
{
    QFETCH(bool, login);
    QFETCH(QByteArrayList, arguments);

    PeekPty pty;
    useFakeHelper(pty);
    // Descriptor 3 of this process is one with close-on-exec, as any
    // program may hold: it must not reach the helper in place of the
    // missing master. Whatever the test runner left there is put back after.
    const int saved = isOpen(3) ? ::fcntl(3, F_DUPFD_CLOEXEC, 10) : -1;
    // The saved copy is made with close-on-exec whatever the original had, so the original's flags
    // have to be kept separately.
    const int savedFlags = saved >= 0 ? ::fcntl(3, F_GETFD) : 0;
    const int marker = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(marker >= 0);
    // If open() happened to return 3 the marker is in place already, and dup3() refuses two equal
    // numbers.
    if (marker != 3) {
        QCOMPARE(::dup3(marker, 3, O_CLOEXEC), 3);
        ::close(marker);
    }

    if (login)
        pty.login("alice", "remote.example");
    else
        pty.logout();

    // Put back before the results are checked, since a failed check returns at once. dup2() clears
    // close-on-exec on its target, hence the flags are set again afterwards. If 3 was free before,
    // closing the marker is enough.
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::fcntl(3, F_SETFD, savedFlags);
        ::close(saved);
    } else {
        ::close(3);
    }

    const QVector<HelperRun> runs = readHelperLog(m_helperLog);
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs.first().arguments, arguments);
    // Only the absence of a terminal is required: the fourth field is then "-" where a master
    // would show its slave's path.
    for (int fd : {0, 1}) {
        const QByteArrayList seen = runs.first().descriptors[fd];
        QVERIFY2(seen.value(3) == "-", qPrintable(QStringLiteral("fd %1 is a pty master").arg(fd)));
    }
    QVERIFY2(runs.first().descriptors[3] == QByteArrayList{"closed"},
             runs.first().descriptors[3].join(' ').constData());
}

void tst_VoPty::unavailableHelperIsSilent_data()
{
    QTest::addColumn<QString>("path");

    // The paths are relative to the temporary directory. "." is the directory itself, which has
    // execute permission but is no program.
    QTest::newRow("no such program") << "missing/utempter";
    QTest::newRow("empty path")      << "";
    QTest::newRow("directory")       << ".";
    QTest::newRow("not executable")  << "plain-file";
}

void tst_VoPty::unavailableHelperIsSilent()
{
    QFETCH(QString, path);

    // A script that would run if it were allowed to, so the missing execute permission is the one
    // thing that stops it.
    QFile plain(m_dir.filePath(QStringLiteral("plain-file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\nexit 0\n");
    plain.close();
    QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

    PeekPty pty;
    QVERIFY(pty.open());
    qputenv("VOPTY_FAKE_UTEMPTER_LOG", QFile::encodeName(m_helperLog));
    pty.record()->utempterPath = path.isEmpty() ? QString() : m_dir.filePath(path);
    // Not the machine's own helper in its place either.
    pty.record()->utempterCandidates.clear();

    // Nothing to report: no warning and no descriptor left behind (cleanup()
    // checks; Qt 6.4's QProcess would keep one after a failed start), no
    // child left over.
    pty.login("alice", "remote.example");
    pty.logout();
    QVERIFY(noChildrenLeft());
    // The log's path was exported, so a fake helper started from anywhere would have left this
    // file.
    QVERIFY(!QFile::exists(m_helperLog));
    QVERIFY(pty.masterFd() >= 0);
}

void tst_VoPty::hangingHelperIsEndedAfterWait()
{
    PeekPty pty;
    QVERIFY(pty.open());
    useFakeHelper(pty);
    qputenv("VOPTY_FAKE_UTEMPTER_HANG", "1");

    QElapsedTimer timer;
    timer.start();
    pty.login(nullptr, "remote.example");
    const qint64 waited = timer.elapsed();

    const QVector<HelperRun> runs = readHelperLog(m_helperLog);
    QCOMPARE(runs.size(), 1);
    // The inner parentheses are needed: the macro would otherwise take the comma between the
    // braces as the start of another argument.
    QCOMPARE(runs.first().arguments, (QByteArrayList{"add", "remote.example"}));
    // Waited out, not given up on early; and once login() is back the helper
    // is gone, reaped and not left as a zombie.
    QVERIFY2(waited >= 29000, qPrintable(QStringLiteral("login returned after %1 ms").arg(waited)));
    // Signal 0 sends nothing and just asks whether the process exists. A zombie still does, so
    // ESRCH means that the helper was ended and reaped.
    QCOMPARE(::kill(pid_t(runs.first().pid), 0), -1);
    QCOMPARE(errno, ESRCH);
    QVERIFY(noChildrenLeft());
}

void tst_VoPty::systemHelperWritesUtmpRecord()
{
    const QString helper = QStringLiteral(VOPTY_UTEMPTER_PATH);
    // This test needs the real helper and the machine's login records, so each missing
    // precondition skips it with its own reason instead of failing.
    if (!QFileInfo(helper).isExecutable())
        QSKIP("no utempter helper at " VOPTY_UTEMPTER_PATH);
    const char *utmpPath = "/var/run/utmp";
    struct stat utmpStat;
    if (::stat(utmpPath, &utmpStat) != 0)
        QSKIP("no /var/run/utmp on this machine (as root: install -m 664 /dev/null /var/run/utmp)");
    struct stat helperStat;
    QCOMPARE(::stat(QFile::encodeName(helper).constData(), &helperStat), 0);
    // The helper writes with its own set-group-id, or with root's rights.
    const bool helperCanWrite = ::geteuid() == 0
        || ((helperStat.st_mode & S_ISGID) && helperStat.st_gid == utmpStat.st_gid && (utmpStat.st_mode & S_IWGRP));
    if (!helperCanWrite)
        QSKIP("the utempter helper cannot write /var/run/utmp here");

    PeekPty pty;
    QVERIFY(pty.open());
    // No path is set here, so this checks that a pair starts with the configured one.
    QCOMPARE(pty.record()->utempterPath, helper);

    const QByteArray device = pty.ttyName();
    QVERIFY(device.startsWith("/dev/"));
    // Login records name a terminal without the leading "/dev/": "/dev/pts/5" becomes "pts/5".
    const QByteArray line = device.mid(5);
    // Reads the records from the start each time, so it can be called again after logout(). Should
    // several entries name the line, the last one is kept.
    const auto findRecord = [&line](struct utmpx *found) {
        bool seen = false;
        ::setutxent();
        while (struct utmpx *entry = ::getutxent()) {
            // ut_line is a fixed-size field that need not end in a null character, so the
            // comparison is bounded by its size. The entry is copied out next because getutxent()
            // reuses its storage.
            if (qstrncmp(entry->ut_line, line.constData(), sizeof(entry->ut_line)) == 0) {
                *found = *entry;
                seen = true;
            }
        }
        ::endutxent();
        return seen;
    };

    // The helper refuses a host with unprintable characters, a descriptor 0
    // that is no master open for reading and writing, and a terminal that
    // belongs to another user.
    pty.login("ignored", "vopty.test");
    struct utmpx record;
    QVERIFY2(findRecord(&record), qPrintable(QLatin1String("no record for ") + QLatin1String(line)));
    QCOMPARE(int(record.ut_type), int(USER_PROCESS));
    QCOMPARE(record.ut_pid, ::getpid());
    // ut_host has no guaranteed terminator either, so its length is looked for within the field's
    // size.
    QCOMPARE(QByteArray(record.ut_host, int(qstrnlen(record.ut_host, sizeof(record.ut_host)))), QByteArray("vopty.test"));

    pty.logout();
    QVERIFY(findRecord(&record));
    // Logging out keeps the entry for the line and changes its type, which is why the record must
    // still be found.
    QCOMPARE(int(record.ut_type), int(DEAD_PROCESS));
}

void tst_VoPty::unrunnableHelperFallsBackOverCandidates_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<bool>("fakeIsCandidate");
    QTest::addColumn<bool>("helperRuns");
    // Compared in full, so these texts have to follow the wording of the library's message
    // exactly.
    QTest::addColumn<QString>("message");   // on the debug stream of vo.pty

    const QString fake = QStringLiteral(VOPTY_HELPER_FAKE_UTEMPTER);
    // With the configured helper usable the message names it alone. In the other two rows it also
    // names the configured path that failed.
    QTest::newRow("configured runs") << fake << false << true
                                     << QStringLiteral("login-record helper: ") + fake;
    QTest::newRow("configured missing, a candidate runs")
        << QStringLiteral("/nonexistent/utempter") << true << true
        << QStringLiteral("login-record helper: %1 (the configured /nonexistent/utempter cannot run)").arg(fake);
    QTest::newRow("configured missing, no candidate runs")
        << QStringLiteral("/nonexistent/utempter") << false << false
        << QStringLiteral("login-record helper: none (the configured /nonexistent/utempter cannot run)");
}

void tst_VoPty::unrunnableHelperFallsBackOverCandidates()
{
    QFETCH(QString, configured);
    QFETCH(bool, fakeIsCandidate);
    QFETCH(bool, helperRuns);
    QFETCH(QString, message);

    PeekPty pty;
    QVERIFY(pty.open());
    qputenv("VOPTY_FAKE_UTEMPTER_LOG", QFile::encodeName(m_helperLog));
    // A cached path from another machine, with the helper elsewhere here.
    pty.record()->utempterPath = configured;
    // The first candidate cannot run either, so in the second row the search has to go on past a
    // failure to reach the fake helper.
    pty.record()->utempterCandidates = QStringList{QStringLiteral("/nonexistent/other/utempter")};
    if (fakeIsCandidate)
        pty.record()->utempterCandidates << QStringLiteral(VOPTY_HELPER_FAKE_UTEMPTER);

    // Makes sure the debug message is emitted, whatever the default for the category is.
    // QTest::ignoreMessage() then demands it: the row fails if the text does not come.
    QLoggingCategory::setFilterRules(QStringLiteral("vo.pty.debug=true"));
    auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    pty.login(nullptr, "remote.example");

    const QVector<HelperRun> runs = readHelperLog(m_helperLog);
    // In the last row nothing may run: the configured path and the one candidate are both missing,
    // and the log must stay absent.
    QCOMPARE(runs.size(), helperRuns ? 1 : 0);
    if (helperRuns)
        QCOMPARE(runs.first().arguments, (QByteArrayList{"add", "remote.example"}));
}

QTEST_GUILESS_MAIN(tst_VoPty)

#include "tst_vopty.moc"
