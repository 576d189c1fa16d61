// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voprocess.h"
#include "vouser.h"

#include <QtCore/QDeadlineTimer>
#include <QtTest/QTest>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// The companion classes keep their data behind one private pointer (VoProcess
// beside QProcess's), so a member added later goes into the record and
// leaves their size and layout, which callers and subclasses compile in, as
// they are.
static_assert(sizeof(VoUser) == sizeof(void *) && alignof(VoUser) == alignof(void *),
              "VoUser is its private pointer and nothing else");
static_assert(sizeof(VoProcess) == sizeof(QProcess) + sizeof(void *) && alignof(VoProcess) == alignof(QProcess),
              "VoProcess adds one private pointer to QProcess and nothing else");

namespace {

QtMessageHandler s_previousHandler = nullptr;
// Filled by recordingHandler(), emptied by init() and compared with an empty list in cleanup(), so
// a warning fails the very data row that caused it.
QStringList s_warnings;

// The companions must stay quiet: a warning here would surface in every
// program that uses the library.
void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Debug and info messages are let through without being recorded, so they don't fail a test.
    if (type == QtWarningMsg || type == QtCriticalMsg)
        s_warnings << message;
    // Passing every message on keeps it visible in the normal test output as well as in the list.
    if (s_previousHandler)
        s_previousHandler(type, context, message);
}

QString accountName(uid_t uid)
{
    // getpwuid() returns storage that a later lookup may overwrite, so the name is copied into a
    // QString at once. A uid without an account gives a null QString, which compares equal to an
    // empty one.
    const struct passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

bool noChildrenLeft()
{
    // With WNOHANG, waitpid() returns 0 while a child still runs and a pid when it has just
    // collected an ended one. Only -1 with ECHILD means that no child is left, neither running nor
    // waiting to be collected.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

// Qt Test calls init() and cleanup() around each data row, and a slot ending in _data supplies the
// rows for the slot of the same name. The checks in cleanup() therefore apply to every row below.
class tst_VoSupport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void shellCommand_data();
    void shellCommand();
    void execute_data();
    void execute();
    void loginName_data();
    void loginName();
    void userIsASharedValue();
};

void tst_VoSupport::initTestCase()
{
    s_previousHandler = qInstallMessageHandler(recordingHandler);
}

void tst_VoSupport::init()
{
    s_warnings.clear();
}

void tst_VoSupport::cleanup()
{
    QCOMPARE(s_warnings, QStringList());
    // Runs after the test function has returned, so its local process objects are already
    // destroyed and must have collected their children by then.
    QVERIFY(noChildrenLeft());
}

void tst_VoSupport::cleanupTestCase()
{
    qInstallMessageHandler(s_previousHandler);
}

void tst_VoSupport::shellCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("command list")   << "echo one; echo two" << QByteArray("one\ntwo\n");
    QTest::newRow("pipeline")       << "echo abc | tr a-z A-Z" << QByteArray("ABC\n");
    QTest::newRow("expansion")      << "x=6; echo $((x * 7))" << QByteArray("42\n");
    // Only standard output is compared, so the text sent to standard error must not show up in it.
    QTest::newRow("redirection")    << "echo hidden >&2; echo shown" << QByteArray("shown\n");
    // The shell must see the quotes unchanged: both spaces survive inside one argument, and printf
    // repeats its format for each argument, giving "a  b|" and then "c|".
    QTest::newRow("quotes kept")    << "printf '%s|' 'a  b' \"c\"" << QByteArray("a  b|c|");
}

void tst_VoSupport::shellCommand()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, output);

    VoProcess process;
    process.setShellCommand(command);
    QCOMPARE(process.execute(30000), 0);
    QCOMPARE(process.readAllStandardOutput(), output);
}

void tst_VoSupport::execute_data()
{
    QTest::addColumn<QString>("program");   // empty: the shell command below
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("msecs");
    QTest::addColumn<int>("result");        // what QProcess::execute() would say
    QTest::addColumn<QProcess::ProcessState>("state");
    QTest::addColumn<QByteArray>("output");

    const auto NotRunning = QProcess::NotRunning;
    QTest::newRow("exit 0")          << QString() << "exit 0" << 30000 << 0 << NotRunning << QByteArray();
    QTest::newRow("exit 7")          << QString() << "exit 7" << 30000 << 7 << NotRunning << QByteArray();
    // The highest exit code must come back as 255 and not turn into the -1 that stands for a
    // crash.
    QTest::newRow("exit 255")        << QString() << "exit 255" << 30000 << 255 << NotRunning << QByteArray();
    // Only a call that waited for the end can have the late line already.
    QTest::newRow("waits for the end") << QString() << "sleep 1; echo late; exit 3" << 30000 << 3 << NotRunning << QByteArray("late\n");
    QTest::newRow("no limit")        << QString() << "sleep 1; echo late" << -1 << 0 << NotRunning << QByteArray("late\n");
    QTest::newRow("missing program") << "/nonexistent/vopty-program" << QString() << 30000 << -2 << NotRunning << QByteArray();
    // $$ is the shell's own pid, so the process started by execute() dies from the signal itself.
    QTest::newRow("crash")           << QString() << "kill -SEGV $$" << 30000 << -1 << NotRunning << QByteArray();
    QTest::newRow("killed")          << QString() << "kill -KILL $$" << 30000 << -1 << NotRunning << QByteArray();
    // Started but not ended: no exit code to give, and the program runs on.
    QTest::newRow("time limit")      << QString() << "exec sleep 60" << 200 << -2 << QProcess::Running << QByteArray();
}

void tst_VoSupport::execute()
{
    QFETCH(QString, program);
    QFETCH(QString, command);
    QFETCH(int, msecs);
    QFETCH(int, result);
    QFETCH(QProcess::ProcessState, state);
    QFETCH(QByteArray, output);

    // Destroyed before cleanup() looks for children: a program still running
    // after the time limit is the destructor's to end, quietly.
    {
        VoProcess process;
        if (program.isEmpty())
            process.setShellCommand(command);
        else
            process.setProgram(program, QStringList());

        QCOMPARE(process.execute(msecs), result);
        QCOMPARE(process.state(), state);
        // -2 stands for two outcomes, and the state tells them apart: still running means the time
        // limit passed, not running means the program never started.
        if (result == -2)
            QCOMPARE(process.error(), state == QProcess::Running ? QProcess::Timedout : QProcess::FailedToStart);
        QCOMPARE(process.readAllStandardOutput(), output);
    }
}

void tst_VoSupport::loginName_data()
{
    QTest::addColumn<int>("realUid");        // -1: the ids the test runs with
    QTest::addColumn<int>("effectiveUid");

    QTest::newRow("as started")           << -1 << -1;
    QTest::newRow("real differs")         << 65534 << 0;
    QTest::newRow("effective differs")    << 0 << 65534;
    QTest::newRow("real has no account")  << 54321 << 0;
}

// Copies, moves and swaps as Qt's value classes do; a moved-from object
// answers as for a user with no account instead of crashing.
void tst_VoSupport::userIsASharedValue()
{
    const VoUser real(VoUser::UseRealUserID);
    const QString name = accountName(::getuid());

    VoUser copy(real);
    QCOMPARE(copy.userId(), ::getuid());
    QCOMPARE(copy.loginName(), name);
    VoUser assigned;
    assigned = copy;
    QCOMPARE(assigned.userId(), ::getuid());

    VoUser moved(std::move(copy));
    QCOMPARE(moved.userId(), ::getuid());
    QCOMPARE(copy.userId(), uid_t(-1));
    QCOMPARE(copy.loginName(), QString());
    // A moved-from object must accept a new value and then answer normally again.
    copy = real;
    QCOMPARE(copy.loginName(), name);

    VoUser other;
    other = std::move(moved);
    QCOMPARE(other.userId(), ::getuid());

    VoUser effective(VoUser::UseEffectiveUID);
    // Before the swap, effective holds the effective uid and other the real one, which reached it
    // through copy and moved. Afterwards each must answer with the other's id.
    swap(effective, other);
    QCOMPARE(effective.userId(), ::getuid());
    QCOMPARE(other.userId(), ::geteuid());
    QCOMPARE(real.userId(), ::getuid());
}

void tst_VoSupport::loginName()
{
    QFETCH(int, realUid);
    QFETCH(int, effectiveUid);

    // The -1 row needs no change of ids, so it is checked in this process, including that a
    // default-constructed VoUser uses the effective uid.
    if (realUid < 0) {
        QCOMPARE(VoUser(VoUser::UseRealUserID).loginName(), accountName(::getuid()));
        QCOMPARE(VoUser(VoUser::UseEffectiveUID).loginName(), accountName(::geteuid()));
        QCOMPARE(VoUser().loginName(), accountName(::geteuid()));
        return;
    }

    if (::geteuid() != 0)
        QSKIP("changing the real and effective user ids needs root");
    if (realUid == 54321 && ::getpwuid(54321))
        QSKIP("uid 54321 has an account here");

    // The ids change in a child, so the test process keeps its own.
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        ::close(fds[0]);
        // Real and effective ids are set in one call, so no second change depends on the
        // privileges left by a first.
        if (::setresuid(uid_t(realUid), uid_t(effectiveUid), 0) != 0)
            ::_exit(1);
        // Each name ends in a line feed even when it is empty, so the parent can always tell the
        // two apart.
        const QByteArray report = VoUser(VoUser::UseRealUserID).loginName().toLocal8Bit() + '\n'
            + VoUser(VoUser::UseEffectiveUID).loginName().toLocal8Bit() + '\n';
        ::write(fds[1], report.constData(), size_t(report.size()));
        ::_exit(0);
    }
    ::close(fds[1]);

    QByteArray report;
    const QDeadlineTimer deadline(10000);
    // Reads until end of file, which arrives only because the parent has closed its own copy of
    // the write end.
    for (;;) {
        struct pollfd pfd = {fds[0], POLLIN, 0};
        // The remaining time is worked out anew for each wait, so the 10 seconds limit the whole
        // loop and not each poll().
        if (::poll(&pfd, 1, int(qMax<qint64>(0, deadline.remainingTime()))) <= 0)
            break;
        char buffer[256];
        const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
        if (got <= 0)
            break;
        report.append(buffer, int(got));
    }
    ::close(fds[0]);
    // Without this, the waitpid() below could block forever on a child that hangs.
    if (deadline.hasExpired())
        ::kill(pid, SIGKILL);
    int status = 0;
    // Collecting the child here also keeps the check for leftover children in cleanup() true.
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child could not change its ids");

    const QByteArrayList names = report.split('\n');
    // Two line feeds split into three parts, the last one empty. For real uid 54321 the first part
    // is empty too, and the count is still 3.
    QCOMPARE(names.size(), 3);
    QCOMPARE(QString::fromLocal8Bit(names.at(0)), accountName(uid_t(realUid)));
    QCOMPARE(QString::fromLocal8Bit(names.at(1)), accountName(uid_t(effectiveUid)));
}

// Gives the tests a QCoreApplication without needing a display.
QTEST_GUILESS_MAIN(tst_VoSupport)

#include "tst_vosupport.moc"
