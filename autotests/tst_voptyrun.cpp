// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-run as its users meet it: from a shell, with pipes, and on a real
// terminal (a tmux pane).

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <vopty.h>
#include <voptydevice.h>
#include <voptyprocess.h>
#include <voasciicast_p.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

// Starts the tool at VOPTY_RUN_PATH as a separate process and checks its exit status, its output
// and the files it writes. Runs on pipes go through runTool, runToolWith or runShell, which hand
// the process to finish; cases that need a real terminal use a tmux pane through runInTmux, or a
// pty held by the test itself. A slot with a _data twin runs once per table row and fetches its
// columns by name. Test files go under the shared m_dir, where rows reuse the same paths, so a
// test has to remove or truncate what an earlier row left.
const QString tool = QStringLiteral(VOPTY_RUN_PATH);
// vopty-run, or vopty-run6 for the Qt 6 build: the name its messages use.
const QByteArray toolName = QFileInfo(tool).fileName().toLocal8Bit();

// The default exit code -1 stands for a run without a usable status: not started, killed after the
// timeout, or ended by a signal. The tool reports a signal as an ordinary exit with 128 + number,
// so 143 and -1 are different outcomes to the tests.
struct Result
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Ends the input of a started process and collects what it gave; a process
// that does not end is killed and reported with exit code -1.
Result finish(QProcess &process)
{
    Result result;
    // QProcess closes the channel once the bytes already written have gone out, so input queued
    // just before still arrives in full. Without this a command such as cat would wait for more
    // input until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        // The second wait reaps the killed process before the caller's QProcess goes out of scope.
        // Whatever it had printed is dropped: the result keeps exit code -1 and empty streams.
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    // exitCode() means nothing after a death by signal, hence the check. A test that expects 128 +
    // SIGTERM thereby also proves that the tool exited by itself instead of dying of the signal.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Runs the tool with `input` on a pipe that is closed after it.
Result runTool(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForStarted(10000))
        return Result();
    // This only queues the bytes; they are sent while finish() waits. With empty input the tool
    // sees a pipe that ends at once.
    process.write(input);
    return finish(process);
}

// Runs the tool with extra environment variables (NAME=VALUE; an empty
// value removes the variable).
Result runToolWith(const QStringList &environment, const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    // Starts from the test's own environment, so PATH and the rest stay usable, and changes just
    // the listed names.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : environment) {
        const QString name = entry.section(QLatin1Char('='), 0, 0);
        // The split is at the first '=', and the value is everything after it, further '='
        // included. "COLUMNS=90" sets the variable and "COLUMNS=" removes it, so an entry cannot
        // express a variable that is set but empty.
        const QString value = entry.section(QLatin1Char('='), 1);
        if (value.isEmpty())
            env.remove(name);
        else
            env.insert(name, value);
    }
    // Has to come before start(); a process already started keeps the environment it got.
    process.setProcessEnvironment(env);
    process.start(tool, arguments);
    if (!process.waitForStarted(10000))
        return Result();
    process.write(input);
    return finish(process);
}

// Runs a shell script with the tool's path as $1.
Result runShell(const QString &script)
{
    QProcess process;
    // The word after a -c script becomes $0, so a filler "sh" stands there and the tool's path
    // lands in $1. The scripts write "$1" in quotes. The exit code returned is the script's, which
    // for a pipeline is that of its last command and not the tool's.
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), tool});
    return finish(process);
}

// A missing file and an empty one both give an empty array. Tests that compare two files therefore
// first check that one of them has content, or two failures would pass as equal.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool waitForFile(const QString &path, int msecs)
{
    QDeadlineTimer deadline(msecs);
    // Existence alone is not enough: a shell creates the file when it sets up the redirection,
    // before the command has written anything. A script that signals through this function must
    // write at least one byte. The size comes from a fresh QFileInfo each time round, so no cached
    // value is used.
    while (!QFile::exists(path) || QFileInfo(path).size() == 0) {
        if (deadline.hasExpired())
            return false;
        // qWait runs the event loop while it waits, so Qt objects of the running test are still
        // served.
        QTest::qWait(20);
    }
    return true;
}

// Builds what seq prints: a count of 3 with "\r\n" gives "1\r\n2\r\n3\r\n". The line end is a
// parameter because a terminal turns each newline of the command into carriage return and newline.
QByteArray seqOutput(int count, const char *lineEnd)
{
    QByteArray bytes;
    for (int i = 1; i <= count; ++i)
        bytes += QByteArray::number(i) + lineEnd;
    return bytes;
}

} // namespace

// QtTest finds the tests through the private slots: initTestCase runs first, and a _data slot runs
// before its test to fill the table. A new test therefore has to be declared here as a slot, with
// the exact _data suffix for its table.
class tst_VoPtyRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void exitCode_data();
    void exitCode();
    void usageErrors_data();
    void usageErrors();
    void informationOptions_data();
    void informationOptions();
    void logOptionForms_data();
    void logOptionForms();
    void argumentsAfterCommandAreItsOwn();
    void logHoldsWhatWasReceived();
    void pipedInputEnds_data();
    void pipedInputEnds();
    void inputEndsForEveryKind_data();
    void inputEndsForEveryKind();
    void callerPipesKeepTheirFlags();
    void terminalHangUpEndsInput();
    void slowReaderLosesNothing_data();
    void slowReaderLosesNothing();
    void readerGoneStopsTool();
    void signalToTool_data();
    void signalToTool();
    void childGetsNoDescriptorOfTheTool();
    void grandchildHoldingTerminalDoesNotHang();
    void logKinds_data();
    void logKinds();
    void timingReplays_data();
    void timingReplays();
    void recordingHoldsTheRun_data();
    void recordingHoldsTheRun();
    void replayPlaysRecording_data();
    void replayPlaysRecording();
    void sizeRules_data();
    void sizeRules();
    void echoModes_data();
    void echoModes();
    void commandOption();
    void outputLimitEndsCommand();
    void germanMessages_data();
    void germanMessages();
    void stopAndContinue();

    void terminalModesRestored();
    void windowSizeFollowsCaller();
    void typedKeysReachCommand();

private:
    // Runs `script` in a detached 80x24 tmux pane and waits until `doneFile` has content.
    // `whileRunning`, if given, is called once the session exists and may drive the pane; when it
    // returns false the wait is skipped and the whole call fails.
    bool runInTmux(const QString &script, const QString &doneFile, const std::function<bool()> &whileRunning = {});

    // Deleted with its contents when the test object goes. The path is pasted between single
    // quotes into shell scripts, so it must not contain a single quote itself.
    QTemporaryDir m_dir;
};

void tst_VoPtyRun::initTestCase()
{
    // A failure in initTestCase makes QtTest skip the remaining tests, so a missing tool shows as
    // one clear message instead of a failure in every row.
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    QVERIFY2(QFileInfo(tool).isExecutable(), qPrintable(tool));
}

void tst_VoPtyRun::exitCode_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");

    QTest::newRow("success") << QStringList{QStringLiteral("true")} << 0 << QByteArray();
    QTest::newRow("exit 3") << QStringList{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("exit 3")}
                            << 3 << QByteArray();
    // The shell kills itself through $$, so the command really dies of the signal. The tool then
    // has to exit with 128 + number: 128 + 15 = 143 here, 128 + 9 = 137 for SIGKILL.
    QTest::newRow("killed by SIGTERM")
        << QStringList{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("kill -TERM $$")} << 128 + SIGTERM
        << QByteArray();
    QTest::newRow("killed by SIGKILL")
        << QStringList{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("kill -KILL $$")} << 128 + SIGKILL
        << QByteArray();
    QTest::newRow("not found") << QStringList{QStringLiteral("vopty-no-such-command"), QStringLiteral("arg")} << 127
                               << toolName + ": cannot run vopty-no-such-command: No such file or directory\n";
    // As a shell says it: 126 for a command found but not runnable, 127 for
    // one not found.
    QTest::newRow("not executable") << QStringList{QStringLiteral("/etc/passwd")} << 126
                                    << toolName + ": cannot run /etc/passwd: Permission denied\n";
    QTest::newRow("a directory") << QStringList{QStringLiteral("/tmp")} << 126
                                 << toolName + ": cannot run /tmp: Is a directory\n";
    QTest::newRow("not found by its path") << QStringList{QStringLiteral("/nonexistent/vopty-command")} << 127
                                           << toolName + ": cannot run /nonexistent/vopty-command: No such file or directory\n";
    // Found and executable, but exec fails: the interpreter is missing.
    const QString script = m_dir.filePath(QStringLiteral("no-interpreter"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/nonexistent/interpreter\n");
    // Closing flushes the line and drops the write descriptor. Linux can refuse to execute a file
    // that is still open for writing, which would give another error than the one this row is
    // about.
    file.close();
    // The execute permission is what sets this row apart: without it the exec would fail with
    // "Permission denied", as in the /etc/passwd row.
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // The kernel reports the missing interpreter with the same error as a missing script, ENOENT.
    // The text is therefore the "not found" one while the status must be 126, because the script
    // itself is there.
    QTest::newRow("no interpreter") << QStringList{script} << 126
                                    << toolName + ": cannot run " + script.toLocal8Bit() + ": No such file or directory\n";
}

void tst_VoPtyRun::exitCode()
{
    QFETCH(QStringList, command);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);

    // The "--" keeps the tool from reading any command word as an option, whatever a row contains.
    const Result result = runTool(QStringList{QStringLiteral("--")} + command);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.err, err);
    // The commands print nothing, so any byte here would come from the tool. Its own messages
    // belong on standard error, where they do not mix with relayed output.
    QCOMPARE(result.out, QByteArray());
}

// Each row holds only the middle of the message; usageErrors() adds the tool's name before it and
// the "Try ... --help" line after it.
void tst_VoPtyRun::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("nothing") << QStringList() << QByteArray("no command given");
    QTest::newRow("only --") << QStringList{QStringLiteral("--")} << QByteArray("no command given");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--frobnicate"), QStringLiteral("true")}
                                    << QByteArray("unrecognized option '--frobnicate'");
    QTest::newRow("unknown short option") << QStringList{QStringLiteral("-x"), QStringLiteral("true")}
                                          << QByteArray("invalid option -- 'x'");
    QTest::newRow("argument to --help") << QStringList{QStringLiteral("--help=yes")}
                                        << QByteArray("option '--help' doesn't allow an argument");
    QTest::newRow("--log without file") << QStringList{QStringLiteral("--log")}
                                        << QByteArray("option '--log' requires an argument");
    QTest::newRow("-l without file") << QStringList{QStringLiteral("-l")}
                                     << QByteArray("option requires an argument -- 'l'");
    QTest::newRow("--log= without file") << QStringList{QStringLiteral("--log="), QStringLiteral("true")}
                                         << QByteArray("option '--log' needs a file name");
    QTest::newRow("timing without a log") << QStringList{QStringLiteral("-T"), QStringLiteral("t"), QStringLiteral("true")}
                                          << QByteArray("a timing file needs a log to go with it (-O, -I or -B)");
    QTest::newRow("classic timing with an input log")
        << QStringList{QStringLiteral("-m"), QStringLiteral("classic"), QStringLiteral("-I"), QStringLiteral("i"),
                       QStringLiteral("-T"), QStringLiteral("t"), QStringLiteral("true")}
        << QByteArray("the classic timing format has room for the output log only");
    QTest::newRow("unknown logging format") << QStringList{QStringLiteral("-m"), QStringLiteral("fancy"), QStringLiteral("true")}
                                            << QByteArray("unsupported logging format: 'fancy' (classic or advanced)");
    QTest::newRow("unknown echo mode") << QStringList{QStringLiteral("--echo=sometimes"), QStringLiteral("true")}
                                       << QByteArray("unsupported echo mode: 'sometimes' (auto, always or never)");
    QTest::newRow("size without rows") << QStringList{QStringLiteral("--size"), QStringLiteral("100"), QStringLiteral("true")}
                                       << QByteArray("invalid size: '100' (COLSxROWS, for example 100x30)");
    // The size is read as 0 columns by 30 rows, the x being the separator and not part of a
    // hexadecimal number. A zero on either side is no size.
    QTest::newRow("size of zero") << QStringList{QStringLiteral("--size=0x30"), QStringLiteral("true")}
                                  << QByteArray("invalid size: '0x30' (COLSxROWS, for example 100x30)");
    QTest::newRow("output limit") << QStringList{QStringLiteral("-o"), QStringLiteral("lots"), QStringLiteral("true")}
                                  << QByteArray("invalid output limit: 'lots'");
    QTest::newRow("--record= without file") << QStringList{QStringLiteral("--record="), QStringLiteral("true")}
                                            << QByteArray("option '--record' needs a file name");
    QTest::newRow("replay with a command") << QStringList{QStringLiteral("--replay"), QStringLiteral("f"), QStringLiteral("true")}
                                           << QByteArray("--replay takes no command");
    // getopt_long takes the next word as the argument of an option that requires one, even if it
    // starts with '-'. "-1" thus arrives as the value of --speed and is refused for its value, not
    // as an unknown option.
    QTest::newRow("bad speed") << QStringList{QStringLiteral("--replay=f"), QStringLiteral("--speed"), QStringLiteral("-1")}
                               << QByteArray("invalid speed: '-1'");
    QTest::newRow("-c and a command") << QStringList{QStringLiteral("-c"), QStringLiteral("true"), QStringLiteral("false")}
                                      << QByteArray("a command is given both with -c and after the options");
    // "--lo" is the start of six option names. The message lists them in a fixed order, so adding
    // an option that starts with "--lo", or moving one, changes this row.
    QTest::newRow("ambiguous abbreviation") << QStringList{QStringLiteral("--lo"), QStringLiteral("f"), QStringLiteral("true")}
        << QByteArray("option '--lo' is ambiguous; possibilities: '--log' '--log-out' '--log-in' '--log-io' "
                      "'--log-timing' '--logging-format'");
    // "/dev/null" is taken as the argument of --log, which leaves no word for the command.
    QTest::newRow("--log file, no command") << QStringList{QStringLiteral("--log"), QStringLiteral("/dev/null")}
                                            << QByteArray("no command given");
}

void tst_VoPtyRun::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    // As util-linux tools say it: what is wrong, and where to read more.
    const Result result = runTool(arguments);
    // Status 2 is kept for wrong usage. It differs from 1, which the replay and output limit tests
    // expect, and from 126 and 127 for a command that could not be run.
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.err, toolName + ": " + message + "\nTry '" + toolName + " --help' for more information.\n");
    QCOMPARE(result.out, QByteArray());
}

void tst_VoPtyRun::informationOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("start");

    // PROJECT_VERSION must be a string literal macro, since it is joined to its neighbours by the
    // compiler. The line ends with a newline, so the version has to match to its end although the
    // test compares only the start.
    const QByteArray version = toolName + " (libvopty) " PROJECT_VERSION "\n";
    const QByteArray usage = "\nUsage:\n " + toolName + " [options] [--] COMMAND [ARG...]\n";
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << version;
    QTest::newRow("-V") << QStringList{QStringLiteral("-V")} << version;
    // getopt_long takes any unambiguous abbreviation.
    QTest::newRow("--vers") << QStringList{QStringLiteral("--vers")} << version;
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << usage;
    // Exit code 0 shows that the command was not run: false would have given 1.
    QTest::newRow("-h, command ignored") << QStringList{QStringLiteral("-h"), QStringLiteral("false")} << usage;
}

void tst_VoPtyRun::informationOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, start);

    const Result result = runTool(arguments);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.startsWith(start), result.out.constData());
    QCOMPARE(result.err, QByteArray());
    // Each option is looked for with a newline before it and a blank after it, so it has to open a
    // line of the help and have its argument spelled exactly so. A mention in the middle of a
    // description does not count. A new option needs an entry in this list to be checked.
    if (start.startsWith("\nUsage:")) {
        // Every option the tool takes.
        for (const char *option : {" -l, --log <file> ", " -O, --log-out <file> ", " -I, --log-in <file> ",
                                   " -B, --log-io <file> ", " -T, --log-timing <file> ", " -t[<file>], --timing[=<file>] ",
                                   " -m, --logging-format <name> ", " -a, --append ", " -f, --flush ", " -q, --quiet ",
                                   " -E, --echo <when> ", " -c, --command <command> ", " -e, --return ", "     --force ",
                                   " -o, --output-limit <size> ", "     --size <cols>x<rows> ", "     --record <file> ",
                                   "     --record-input ", "     --replay <file> ", "     --speed <factor> ",
                                   "     --max-idle <seconds> ", " -h, --help ", " -V, --version "})
            QVERIFY2(result.out.contains(QByteArray("\n") + option), option);
    }
}

void tst_VoPtyRun::logOptionForms_data()
{
    QTest::addColumn<QStringList>("before"); // the log file's name goes at %1

    // An exact name wins over longer names that begin with it, so --log is not ambiguous although
    // --log-out and others start the same way.
    QTest::newRow("--log FILE") << QStringList{QStringLiteral("--log"), QStringLiteral("%1")};
    QTest::newRow("--log=FILE") << QStringList{QStringLiteral("--log=%1")};
    QTest::newRow("-l FILE") << QStringList{QStringLiteral("-l"), QStringLiteral("%1")};
    QTest::newRow("-lFILE") << QStringList{QStringLiteral("-l%1")};
    QTest::newRow("-O FILE") << QStringList{QStringLiteral("-O"), QStringLiteral("%1")};
    QTest::newRow("--log-out=FILE") << QStringList{QStringLiteral("--log-out=%1")};
    // "--log-o" fits --log-out alone and so works as an abbreviation, unlike "--lo" in the usage
    // errors.
    QTest::newRow("--log-o FILE, then --") << QStringList{QStringLiteral("--log-o"), QStringLiteral("%1"), QStringLiteral("--")};
}

void tst_VoPtyRun::logOptionForms()
{
    QFETCH(QStringList, before);

    const QString log = m_dir.filePath(QStringLiteral("forms.log"));
    // All rows expect the same text in the same file, so a file left by the previous row would
    // hide a form that writes no log.
    QFile::remove(log);
    QStringList arguments;
    for (const QString &argument : before)
        arguments << QString(argument).replace(QLatin1String("%1"), log);
    const Result result = runTool(arguments + QStringList{QStringLiteral("echo"), QStringLiteral("logged")});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    // The output and the log both have "\r\n": the log takes the bytes as they come from the
    // terminal, after its newline conversion.
    QCOMPARE(result.out, QByteArray("logged\r\n"));
    QCOMPARE(readFile(log), QByteArray("logged\r\n"));
}

void tst_VoPtyRun::argumentsAfterCommandAreItsOwn()
{
    // Option parsing stops at the command; what follows is the command's,
    // options included. After "--" even a name starting with '-' is the
    // command.
    const Result result = runTool({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo \"$@\""),
                                   QStringLiteral("sh"), QStringLiteral("--log"), QStringLiteral("-h")});
    QCOMPARE(result.exitCode, 0);
    // The second "sh" fills $0 of the inner shell, so "$@" holds just the two words after it. Had
    // the tool taken either of them, it would be missing here or the help would show.
    QCOMPARE(result.out, QByteArray("--log -h\r\n"));

    const Result dashed = runTool({QStringLiteral("--"), QStringLiteral("-h")});
    QCOMPARE(dashed.exitCode, 127);
    QCOMPARE(dashed.err, toolName + ": cannot run -h: No such file or directory\n");
}

void tst_VoPtyRun::logHoldsWhatWasReceived()
{
    // Enough output to need many reads, each logged as it came.
    const QString log = m_dir.filePath(QStringLiteral("seq.log"));
    const Result result = runTool({QStringLiteral("--log"), log, QStringLiteral("--"), QStringLiteral("seq"),
                                   QStringLiteral("1"), QStringLiteral("30000")});
    QCOMPARE(result.exitCode, 0);
    // The numbers 1 to 30000 have 138894 digits; with two bytes of line end each that makes 198894
    // bytes, far more than one read returns.
    const QByteArray expected = seqOutput(30000, "\r\n");
    QCOMPARE(result.out.size(), expected.size());
    // A plain comparison in QVERIFY, because QCOMPARE would try to print both large arrays. The
    // size was compared first, so lost or added bytes still show up as two numbers.
    QVERIFY(result.out == expected);
    QVERIFY(readFile(log) == expected);

    // An existing log is replaced, not appended to.
    const Result again = runTool({QStringLiteral("--log=") + log, QStringLiteral("printf"), QStringLiteral("a\\tb\\n")});
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.out, QByteArray("a\tb\r\n"));
    // The new content is 5 bytes long. If the tool opened the log without truncating it, the rest
    // of the long number list would follow.
    QCOMPARE(readFile(log), QByteArray("a\tb\r\n"));
}

void tst_VoPtyRun::pipedInputEnds_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output"); // the terminal's echo, then what cat wrote

    // The terminal echoes the line as "x\r\n", and cat's copy gets the same line end on its way
    // out, which makes two equal lines.
    QTest::newRow("line") << QByteArray("x\n") << QByteArray("x\r\nx\r\n");
    // With an unfinished line pending, the terminal's end-of-file character only hands over that
    // text. cat needs another one, on an empty line, to read zero bytes and end. The output is the
    // echoed x and cat's x, with no line end and no trace of the end-of-file character.
    QTest::newRow("partial line") << QByteArray("x") << QByteArray("xx");
    QTest::newRow("no input") << QByteArray() << QByteArray();
}

void tst_VoPtyRun::pipedInputEnds()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);

    // The end of the pipe reaches cat as the terminal's end-of-file, so the
    // tool ends by itself.
    const Result result = runTool({QStringLiteral("--"), QStringLiteral("cat")}, input);
    // A tool that failed to end by itself would be killed by finish() and show up here as -1.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, output);
    QCOMPARE(result.err, QByteArray());
}

void tst_VoPtyRun::inputEndsForEveryKind_data()
{
    QTest::addColumn<QString>("command"); // a shell command line; $1 is the tool
    QTest::addColumn<QByteArray>("expected"); // in the output
    QTest::addColumn<QByteArray>("unexpected"); // never in the output

    // Used by the "cat, file" row, whose command line has the path pasted in. It is closed before
    // the rows run, so its text is on disk by then.
    const QString lineFile = m_dir.filePath(QStringLiteral("line.txt"));
    QFile file(lineFile);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("from a file\n");
    file.close();

    // Interactive line editors read in raw mode: the end of input must reach
    // them only once what was sent before has been read, and not while the
    // terminal is about to leave canonical mode.
    QTest::newRow("interactive bash, /dev/null")
        << QStringLiteral("\"$1\" -- bash --norc --noprofile -i </dev/null") << QByteArray("exit") << QByteArray();
    // The result 42 does not occur in the typed text, so finding it proves that Python evaluated
    // the line and that the match is not the terminal's echo. Prompts and echo may surround it,
    // which is why the test looks for a part and not for the whole output.
    QTest::newRow("python REPL, pipe")
        << QStringLiteral("printf 'print(6*7)\\n' | \"$1\" -- python3 -q") << QByteArray("42\r\n") << QByteArray();
    QTest::newRow("python REPL, two lines")
        << QStringLiteral("printf 'x = 6\\nprint(x*7)\\n' | \"$1\" -- python3 -q") << QByteArray("42\r\n")
        << QByteArray();
    // The text appears twice, once as the terminal's echo and once from cat.
    QTest::newRow("cat, file") << QStringLiteral("\"$1\" -- cat <'%1'").arg(lineFile)
                               << QByteArray("from a file\r\nfrom a file\r\n") << QByteArray();
    QTest::newRow("cat, /dev/null") << QStringLiteral("\"$1\" -- cat </dev/null") << QByteArray() << QByteArray("\x01");
    // A closed standard input is an empty one; no descriptor of the tool's
    // own may take its place and be relayed as typed.
    QTest::newRow("od, closed input") << QStringLiteral("\"$1\" -- od -An -c <&-") << QByteArray() << QByteArray("001");
    // Here standard error is closed as well. The echo after cat proves that cat saw an end of
    // input and that the shell went on to its next command.
    QTest::newRow("cat, all closed but the output")
        << QStringLiteral("\"$1\" -- sh -c 'cat; echo done' <&- 2>&-") << QByteArray("done\r\n") << QByteArray("\x01");
}

void tst_VoPtyRun::inputEndsForEveryKind()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, unexpected);

    // Only rows that name python3 are skipped; the others still run on a machine without it.
    if (command.contains(QLatin1String("python3")) && QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed (scripts/install-deps installs it)");
    const Result result = runShell(command);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains(expected), result.out.constData());
    // On a failure the output is shown as hex, because an unexpected byte such as 0x01 would not
    // be visible as text.
    if (!unexpected.isEmpty())
        QVERIFY2(!result.out.contains(unexpected), result.out.toHex(' ').constData());
    // Every array contains the empty one, so the check above says nothing when `expected` is
    // empty. Such a row means that there must be no output at all.
    if (expected.isEmpty())
        QCOMPARE(result.out, QByteArray());
}

void tst_VoPtyRun::callerPipesKeepTheirFlags()
{
    // Standard input and output are open files shared with whoever started
    // the tool: their status flags (O_NONBLOCK above all) stay as they were
    // while it runs, and after it was killed with no chance to restore them.
    const QString ready = m_dir.filePath(QStringLiteral("pipes.ready"));
    // $$ stays the script's own shell inside $(flags), so /proc/$$/fdinfo shows the shell's pipes
    // and not the substitution's. A background job of a non-interactive shell gets /dev/null as
    // input, so the original input is saved as descriptor 3 and handed over with <&3. The command
    // creates the ready file empty, hence the -e test, and its existence proves that the tool is
    // already running the command. The last line's comparison becomes the script's status.
    const Result result = runShell(QStringLiteral(
        "flags() { grep -h ^flags: /proc/$$/fdinfo/0 /proc/$$/fdinfo/1 | tr '\\n' ' '; }\n"
        "before=$(flags)\n"
        "exec 3<&0\n"
        "\"$1\" -- sh -c ': > \"$0\"; sleep 30' '%1' <&3 &\n"
        "pid=$!\n"
        "while [ ! -e '%1' ]; do sleep 0.05; done\n"
        "during=$(flags)\n"
        "kill -KILL $pid; wait $pid\n"
        "after=$(flags)\n"
        "echo \"before $before\" >&2; echo \"during $during\" >&2; echo \"after $after\" >&2\n"
        "[ \"$before\" = \"$during\" ] && [ \"$before\" = \"$after\" ]\n").arg(ready));
    // The three flag lines went to standard error so that a failure shows which of the moments
    // differs.
    QVERIFY2(result.exitCode == 0, result.err.constData());
}

void tst_VoPtyRun::terminalHangUpEndsInput()
{
    // Standard input on a terminal that is not the tool's controlling one, so
    // that its hang-up sends no SIGHUP: the end of that input must reach the
    // command like any other.
    VoPty caller;
    // The test holds the master side and so plays the part of a terminal window; the tool gets the
    // slave by its name as standard input.
    QVERIFY(caller.open());
    QProcess process;
    process.setStandardInputFile(QString::fromLocal8Bit(caller.ttyName()));
    process.start(tool, {QStringLiteral("--"), QStringLiteral("cat")});
    QVERIFY(process.waitForStarted(10000));
    // Done after the start, when the tool has its own descriptor of the slave. Until then this one
    // keeps the slave side in use.
    caller.closeSlave();

    // A typed line goes through first: cat's terminal echoes it, cat repeats it.
    QCOMPARE(::write(caller.masterFd(), "typed\r", 6), ssize_t(6));
    QByteArray out;
    // Output may arrive in pieces, so it is gathered until both copies are there. Each new piece
    // gets ten seconds of its own.
    while (out.count("typed\r\n") < 2) {
        QVERIFY2(process.waitForReadyRead(10000), out.constData());
        out += process.readAllStandardOutput();
    }
    // Closing the master is the hang-up: reads on the slave end from now on. It comes after both
    // copies were seen, so the typed line cannot be lost with it.
    caller.close();
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // Status 0 is cat's own. Had the tool been ended by SIGHUP, the signal test's rule would make
    // it 128 + 1 = 129.
    QCOMPARE(process.exitCode(), 0);
}

void tst_VoPtyRun::slowReaderLosesNothing_data()
{
    // A Linux pipe holds 65536 bytes by default. Of 80000 bytes some 14000 therefore stay behind
    // in the tool while the reader sleeps, and of 3000000 the command cannot even write all before
    // the reader starts.
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("delay");

    // The reader starts only after the pipe between them has long been full.
    QTest::newRow("command blocked on the terminal") << 3000000 << QStringLiteral("1");
    // The command has ended and the tool holds its output for longer than it
    // waits for the end of a terminal that someone else keeps open.
    QTest::newRow("reader later than the grace period") << 80000 << QStringLiteral("3");
}

void tst_VoPtyRun::slowReaderLosesNothing()
{
    QFETCH(int, bytes);
    QFETCH(QString, delay);

    // Zero bytes pass the terminal's output processing unchanged, so the count must come out
    // exactly. Text with newlines would grow by one byte for each.
    const Result result = runShell(QStringLiteral("\"$1\" -- head -c %1 /dev/zero | { sleep %2; wc -c; }")
                                       .arg(bytes).arg(delay));
    // This is the status of the reading side; the tool's work is judged by the byte count below.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out.trimmed(), QByteArray::number(bytes));
}

void tst_VoPtyRun::readerGoneStopsTool()
{
    // Like any program in a pipeline whose reader went away: it ends, with
    // the status of SIGPIPE, and takes its command with it.
    const Result result = runShell(QStringLiteral("{ \"$1\" -- yes; echo \"tool $?\" >&2; } | head -n 2"));
    // Status 0 comes from head. The braces keep the echo on the tool's side of the pipe, where $?
    // is the tool's status, and it goes to standard error since the other way out is closed. 128 +
    // 13 for SIGPIPE makes 141.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray("y\r\ny\r\n"));
    QCOMPARE(result.err, QByteArray("tool 141\n"));
}

void tst_VoPtyRun::signalToTool_data()
{
    QTest::addColumn<int>("signo");
    QTest::addColumn<QString>("command");

    // The signal is passed on to the command, which ends of it.
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("echo ready; sleep 30");
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringLiteral("echo ready; sleep 30");
    // A command that ignores it is killed after a grace period.
    QTest::newRow("SIGTERM, ignored") << int(SIGTERM) << QStringLiteral("trap '' TERM; echo ready; sleep 30");
    QTest::newRow("SIGINT, ignored") << int(SIGINT) << QStringLiteral("trap '' INT; echo ready; sleep 30");
}

void tst_VoPtyRun::signalToTool()
{
    QFETCH(int, signo);
    QFETCH(QString, command);

    // runTool() cannot be used here, as the signal has to be sent while the command runs.
    QProcess process;
    process.start(tool, {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), command});
    QVERIFY(process.waitForStarted(10000));
    QByteArray out;
    // "ready" is printed after the trap is set. A signal sent earlier could end a command that is
    // meant to ignore it, and the row would pass without testing the grace period.
    while (!out.contains("ready")) {
        QVERIFY(process.waitForReadyRead(10000));
        out += process.readAllStandardOutput();
    }
    // A process that has ended has the id 0, and kill(0) would reach this
    // test's whole process group, and whatever shell shares it.
    const pid_t pid = pid_t(process.processId());
    QVERIFY2(pid > 0, "the tool ended before its signal");
    ::kill(pid, signo);
    QVERIFY(process.waitForFinished(30000));
    // Either way the tool reports the signal it got.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // 143 for SIGTERM, 129 for SIGHUP and 130 for SIGINT. In the ignoring rows the command dies of
    // the later kill, yet the tool still names the signal it was sent.
    QCOMPARE(process.exitCode(), 128 + signo);
}

void tst_VoPtyRun::childGetsNoDescriptorOfTheTool()
{
    // Neither the tool's descriptors nor what this test process hands on
    // to the tool reach the command: only its terminal.
    QStringList expected;

    const QString log = m_dir.filePath(QStringLiteral("fds.log"));
    // The log gives the tool a file of its own that is open while the command starts, so a
    // descriptor handed on by mistake would show in the helper's list.
    const Result result = runTool({QStringLiteral("--log"), log, QStringLiteral("--"), QStringLiteral(VOPTY_HELPER_FDS)});
    QCOMPARE(result.exitCode, 0);
    QStringList seen = QString::fromLocal8Bit(result.out).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // Guards first() below, which must not be called on an empty list, and shows the raw output if
    // the helper printed something else.
    QVERIFY2(seen.size() >= 3, result.out.constData());
    // Each line is a descriptor number, a blank and what it refers to. The terminal's name is not
    // known beforehand, so it is taken from the first line and then demanded of all three.
    const QString tty = seen.first().section(QLatin1Char(' '), 1);
    QVERIFY2(tty.startsWith(QLatin1String("/dev/pts/")), qPrintable(tty));
    expected << QStringLiteral("0 ") + tty << QStringLiteral("1 ") + tty << QStringLiteral("2 ") + tty;
    // The order of the lines does not matter, so both lists are sorted. Joining them lets a
    // failure show the whole lists, and one extra descriptor is enough to make them differ.
    expected.sort();
    seen.sort();
    QCOMPARE(seen.join(QLatin1String(", ")), expected.join(QLatin1String(", ")));
}

void tst_VoPtyRun::grandchildHoldingTerminalDoesNotHang()
{
    // A grandchild in a session of its own keeps the terminal open after the
    // command has ended; the tool must still end.
    const QString pidFile = m_dir.filePath(QStringLiteral("grandchild.pid"));
    // The pid file's path is $0 of both shells. exec keeps the process id, so the number written
    // through $$ is still right when the grandchild has become sleep. The outer shell waits for
    // that file, so the grandchild is sure to be in its own session, holding the terminal, when
    // the command ends.
    const Result result = runTool({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                   QStringLiteral("setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\" & "
                                                  "while [ ! -s \"$0\" ]; do sleep 0.05; done; echo started"),
                                   pidFile});
    // Cleaned up before the comparisons, since a failing QCOMPARE leaves the function at once and
    // the sleep would live on. A missing file gives 0, and kill(0, ...) would hit the test's own
    // process group, hence the check for a positive number.
    const pid_t grandchild = pid_t(readFile(pidFile).trimmed().toInt());
    if (grandchild > 0)
        ::kill(grandchild, SIGKILL);

    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray("started\r\n"));
    QVERIFY(grandchild > 0);
}

bool tst_VoPtyRun::runInTmux(const QString &script, const QString &doneFile,
                             const std::function<bool()> &whileRunning)
{
    // The script and the configuration have fixed names and are truncated on each call, so the
    // calls must not overlap.
    const QString scriptFile = m_dir.filePath(QStringLiteral("pane.sh"));
    QFile file(scriptFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(script.toLocal8Bit());
    file.close();

    // No status line: the pane is then exactly the window's size.
    const QString config = m_dir.filePath(QStringLiteral("tmux.conf"));
    QFile configFile(config);
    if (!configFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    configFile.write("set -g status off\n");
    configFile.close();

    // A socket name of its own keeps this server apart from one the user may be running. Tests
    // that send commands to the pane build the same name, so a change here must be made there too.
    const QString socket = QStringLiteral("vopty-test-%1").arg(::getpid());
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    server.setProcessEnvironment(env);
    // -d makes the client return as soon as the session exists, while the script goes on running.
    // With no client attached the size comes from -x and -y alone, and windowSizeFollowsCaller()
    // relies on these 80 columns and 24 rows.
    server.start(tmux, {QStringLiteral("-L"), socket, QStringLiteral("-f"), config,
                        QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"), QStringLiteral("80"),
                        QStringLiteral("-y"), QStringLiteral("24"), QStringLiteral("sh ") + scriptFile});
    bool ok = server.waitForFinished(10000) && server.exitCode() == 0;
    if (!ok)
        qWarning("tmux new-session failed: %s", server.readAllStandardError().constData());
    // The session exists now, but the script may not have got far. The callback has to wait for a
    // file the script writes before it acts on the pane.
    if (ok && whileRunning)
        ok = whileRunning();
    // The script should write this file last: once it has content the server is killed, and a
    // script still at work would be killed with it.
    if (ok)
        ok = waitForFile(doneFile, 30000);

    // Usually gone already: the session ends with the script.
    QProcess killer;
    // The server may be gone by now, in which case kill-server complains; its standard error is
    // discarded for that reason and its result is not looked at. It also runs after a failure, so
    // that no session is left behind.
    killer.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    killer.setStandardErrorFile(QProcess::nullDevice());
    killer.start(tmux, {QStringLiteral("-L"), socket, QStringLiteral("kill-server")});
    killer.waitForFinished(10000);
    return ok;
}

void tst_VoPtyRun::terminalModesRestored()
{
    if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
        QSKIP("tmux is not installed (scripts/install-deps installs it)");

    // A directory of its own, because the script changes into it and uses short relative names
    // that other tests might use as well.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("modes")));
    const QDir dir(m_dir.filePath(QStringLiteral("modes")));
    // Once after a normal end, once after SIGTERM to the tool while the
    // command runs. The command's own terminal starts with the caller's
    // modes; the caller's is raw only while the tool runs. The status flags
    // of the terminal's open file are shared with the shell (O_NONBLOCK on it
    // would break the shell's next read): the tool never changes them, so
    // they are as they were even after a SIGKILL, which leaves the modes raw.
    const QString script = QStringLiteral(
        "cd '%1' || exit 1\n"
        "exec 3<&0\n"
        "stty -g > before; grep ^flags: /proc/self/fdinfo/0 > flags-before\n"
        "'%2' -- true\n"
        "echo $? > status-normal\n"
        "stty -g > after-normal; grep ^flags: /proc/self/fdinfo/0 > flags-after-normal\n"
        "'%2' -- sh -c 'stty -g > inner; sleep 30' <&3 &\n"
        "pid=$!\n"
        "while [ ! -s inner ]; do sleep 0.05; done\n"
        "stty -g > during; grep ^flags: /proc/self/fdinfo/0 > flags-during\n"
        "kill -TERM $pid\n"
        "wait $pid\n"
        "echo $? > status-term\n"
        "stty -g > after-term; grep ^flags: /proc/self/fdinfo/0 > flags-after-term\n"
        "'%2' -- sh -c ': > killable; sleep 30' <&3 &\n"
        "pid=$!\n"
        "while [ ! -e killable ]; do sleep 0.05; done\n"
        "kill -KILL $pid\n"
        "wait $pid\n"
        "grep ^flags: /proc/self/fdinfo/0 > flags-after-kill\n"
        "stty \"$(cat before)\"\n"
        "echo done > finished\n").arg(dir.path(), tool);
    // The background runs get the terminal through descriptor 3, since the pane's non-interactive
    // shell would give them /dev/null. "inner" is waited for with -s, as it must hold the stty
    // output, while "killable" is created empty and needs -e. After the SIGKILL the script
    // restores the modes itself and only then writes "finished".
    QVERIFY(runInTmux(script, dir.filePath(QStringLiteral("finished"))));

    const QByteArray before = readFile(dir.filePath(QStringLiteral("before")));
    // If stty had failed, each of the files would be empty and the comparisons below would hold
    // without meaning anything.
    QVERIFY(!before.isEmpty());
    QCOMPARE(readFile(dir.filePath(QStringLiteral("status-normal"))), QByteArray("0\n"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("after-normal"))), before);
    // The command's terminal printed the same stty string as the caller's, so it was set up from
    // the caller's modes as they were before the tool made them raw.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("inner"))), before);
    // Raw mode while the tool runs; if this were equal, the restoring checks would prove nothing.
    QVERIFY(readFile(dir.filePath(QStringLiteral("during"))) != before);
    // "143\n", the tool's exit for SIGTERM as the shell saw it. The tool restored the modes before
    // it ended, which the next comparison shows.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("status-term"))), QByteArray::number(128 + SIGTERM) + '\n');
    QCOMPARE(readFile(dir.filePath(QStringLiteral("after-term"))), before);

    const QByteArray flags = readFile(dir.filePath(QStringLiteral("flags-before")));
    // The same guard as for the modes: a grep without a match would leave all the flag files empty
    // and equal.
    QVERIFY(flags.startsWith("flags:"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("flags-during"))), flags);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("flags-after-normal"))), flags);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("flags-after-term"))), flags);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("flags-after-kill"))), flags);
}

void tst_VoPtyRun::windowSizeFollowsCaller()
{
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    if (tmux.isEmpty())
        QSKIP("tmux is not installed (scripts/install-deps installs it)");

    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("winsize")));
    const QDir dir(m_dir.filePath(QStringLiteral("winsize")));
    // With standard input a pipe, the terminal on standard output gives
    // the size (before COLUMNS and LINES). A recording has the change as a
    // resize event.
    const QString script = QStringLiteral(
        "cd '%1' || exit 1\n"
        ": | COLUMNS=7 LINES=5 '%2' -- sh -c 'stty size > piped'\n"
        "'%2' --record cast -- sh -c 'trap \"stty size > resized; exit 0\" WINCH; stty size > started; "
        "while :; do sleep 0.05; done'\n"
        "echo $? > finished\n").arg(dir.path(), tool);
    // Must be the name that runInTmux() builds, or resize-window would talk to another server.
    const QString socket = QStringLiteral("vopty-test-%1").arg(::getpid());
    // "started" is written after the WINCH trap is set, so a resize sent from then on cannot be
    // missed. The command loops over short sleeps because a shell runs a trap only when its
    // foreground command has ended; one long sleep would delay the answer.
    QVERIFY(runInTmux(script, dir.filePath(QStringLiteral("finished")), [&] {
        if (!waitForFile(dir.filePath(QStringLiteral("started")), 30000))
            return false;
        return QProcess::execute(tmux, {QStringLiteral("-L"), socket, QStringLiteral("resize-window"),
                                        QStringLiteral("-x"), QStringLiteral("100"), QStringLiteral("-y"),
                                        QStringLiteral("30")}) == 0;
    }));

    // stty prints rows before columns, so "24 80" is the pane's size. The 7 and 5 from COLUMNS and
    // LINES would have shown as "5 7".
    QCOMPARE(readFile(dir.filePath(QStringLiteral("piped"))), QByteArray("24 80\n"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("started"))), QByteArray("24 80\n"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("resized"))), QByteArray("30 100\n"));
    // The 0 comes from the trap's "exit 0" and is the command's status passed on by the tool.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("finished"))), QByteArray("0\n"));

    VoAsciicastReader reader;
    QVERIFY(reader.open(dir.filePath(QStringLiteral("cast"))));
    // The header keeps the size at the start of the recording; the later change appears as an
    // event only.
    QCOMPARE(reader.header().width, 80);
    QCOMPARE(reader.header().height, 24);
    QStringList resizes;
    VoAsciicastReader::Event event;
    // Output events are passed over. Exactly one resize is expected, written as columns x rows,
    // "100x30", the other way round from stty's "30 100".
    while (reader.readEvent(&event)) {
        if (event.code == QLatin1String("r"))
            resizes << event.data;
    }
    QCOMPARE(resizes, QStringList{QStringLiteral("100x30")});
}

void tst_VoPtyRun::typedKeysReachCommand()
{
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    if (tmux.isEmpty())
        QSKIP("tmux is not installed (scripts/install-deps installs it)");

    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("keys")));
    const QDir dir(m_dir.filePath(QStringLiteral("keys")));
    // A line goes through the command's terminal as typed. Ctrl-C is a key
    // like any other in raw mode: it interrupts the command through its own
    // terminal, not the tool, which then ends with the command's status.
    const QString script = QStringLiteral(
        "cd '%1' || exit 1\n"
        "'%2' -- sh -c 'trap \"echo interrupted >> got; exit 5\" INT; echo > ready; read line; "
        "echo \"line $line\" >> got; while :; do sleep 0.05; done'\n"
        "echo $? > finished\n").arg(dir.path(), tool);
    const QString socket = QStringLiteral("vopty-test-%1").arg(::getpid());
    // send-keys types an ordinary word as it stands and turns names such as Enter and C-c into the
    // keys.
    auto sendKeys = [&](const QStringList &keys) {
        return QProcess::execute(tmux, QStringList{QStringLiteral("-L"), socket, QStringLiteral("send-keys")} + keys) == 0;
    };
    // Each step waits for the one before. "ready" gets a newline from echo, as waitForFile() wants
    // content, and comes after the trap is set. "got" appears once the line has been read, so
    // Ctrl-C cannot arrive during the read and take the line with it.
    QVERIFY(runInTmux(script, dir.filePath(QStringLiteral("finished")), [&] {
        if (!waitForFile(dir.filePath(QStringLiteral("ready")), 30000))
            return false;
        if (!sendKeys({QStringLiteral("hello"), QStringLiteral("Enter")}))
            return false;
        if (!waitForFile(dir.filePath(QStringLiteral("got")), 30000))
            return false;
        return sendKeys({QStringLiteral("C-c")});
    }));

    QCOMPARE(readFile(dir.filePath(QStringLiteral("got"))), QByteArray("line hello\ninterrupted\n"));
    // 5 is the exit status of the command's trap. Had the interrupt hit the tool instead, the
    // status would be 128 + 2 = 130.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("finished"))), QByteArray("5\n"));
}

namespace {

// The relay tool's text files as lines without their ends.
QList<QByteArray> lines(const QByteArray &text)
{
    // Splitting "a\nb\n" gives "a", "b" and an empty piece after the last newline, which is
    // dropped. Empty text gives an empty list, so callers of first() need text that is known not
    // to be empty.
    QList<QByteArray> result = text.split('\n');
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

// Returns the log from its second line on, so that offsets from a timing file start at the first
// relayed byte. If the run line is missing, a visible prefix is put in front, which makes the
// later comparisons fail and says why.
QByteArray withoutRunLine(const QByteArray &log)
{
    // A log that goes with a timing file starts with one line about the
    // run, which scriptreplay skips.
    if (!log.startsWith("vopty-run started on "))
        return "(no run line) " + log;
    return log.mid(log.indexOf('\n') + 1);
}

// Compares the four flag words and leaves out the control characters and speeds. Comparing the
// whole structs as memory could also trip over padding bytes.
bool sameModes(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

char processState(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The line reads "pid (name) state ...", and the name may itself contain blanks and
    // parentheses. For "12 (a) b) S 1" the last ") " is the one before S, so the state letter is
    // two places further on. '?' means that there is no such process, or none any more.
    const int end = stat.lastIndexOf(") ");
    return end < 0 ? '?' : stat.at(end + 2);
}

// The condition is tested before the deadline, so it is evaluated at least once. It runs again and
// again and should have no side effects.
bool waitUntil(const std::function<bool()> &condition, int msecs = 30000)
{
    QDeadlineTimer deadline(msecs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace

void tst_VoPtyRun::logKinds_data()
{
    // %o and %i stand for two log files; each holds "old\n" before the run.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("append");
    // What the run adds to each; null: the file is not written.
    QTest::addColumn<QByteArray>("outLog");
    QTest::addColumn<QByteArray>("inLog");

    // The output went through the terminal and has "\r\n"; the input is logged as it was sent,
    // with a bare newline.
    const QByteArray out("got hi\r\n");
    const QByteArray in("hi\n");
    // One file for both directions holds them in the order they passed:
    // the command reads before it answers.
    const QByteArray both = in + out;
    const QString o = QStringLiteral("%o");
    const QString i = QStringLiteral("%i");
    // Each set of options is run twice, replacing the old content and adding to it, under row
    // names that differ by the suffix.
    for (const bool append : {false, true}) {
        const char *suffix = append ? ", -a" : "";
        const QStringList a = append ? QStringList{QStringLiteral("-a")} : QStringList();
        QTest::addRow("-O%s", suffix) << a + QStringList{QStringLiteral("-O"), o} << append << out << QByteArray();
        QTest::addRow("-l%s", suffix) << a + QStringList{QStringLiteral("-l"), o} << append << out << QByteArray();
        QTest::addRow("-I%s", suffix) << a + QStringList{QStringLiteral("-I"), i} << append << QByteArray() << in;
        QTest::addRow("-B%s", suffix) << a + QStringList{QStringLiteral("-B"), o} << append << both << QByteArray();
        QTest::addRow("--log-out, --log-in%s", suffix)
            << a + QStringList{QStringLiteral("--log-out"), o, QStringLiteral("--log-in"), i} << append << out << in;
        // Here the append option follows the log's name, while elsewhere -a comes first: it has to
        // count for logs named before it as well.
        QTest::addRow("--log-io, then --append%s", suffix)
            << QStringList{QStringLiteral("--log-io=%o")} + (append ? QStringList{QStringLiteral("--append")} : QStringList())
            << append << both << QByteArray();
        // Two options that name the same file must share one log. Written through two separate
        // openings, each from its own position, the input and the output would overwrite each
        // other.
        QTest::addRow("-O and -I on one file%s", suffix)
            << a + QStringList{QStringLiteral("-O"), o, QStringLiteral("-I"), o} << append << both << QByteArray();
    }
}

void tst_VoPtyRun::logKinds()
{
    QFETCH(QStringList, options);
    QFETCH(bool, append);
    QFETCH(QByteArray, outLog);
    QFETCH(QByteArray, inLog);

    const QString outPath = m_dir.filePath(QStringLiteral("kinds.out"));
    const QString inPath = m_dir.filePath(QStringLiteral("kinds.in"));
    for (const QString &path : {outPath, inPath}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The file is closed, and thereby written out, at the end of each loop pass, before the
        // tool opens it.
        file.write("old\n");
    }
    QStringList arguments;
    for (const QString &option : options)
        arguments << QString(option).replace(QLatin1String("%o"), outPath).replace(QLatin1String("%i"), inPath);
    // Without "-E never" the terminal would echo "hi" into the output, and the expected texts
    // would need one more line.
    const Result result = runTool(arguments + QStringList{QStringLiteral("-E"), QStringLiteral("never"), QStringLiteral("--"),
                                                          QStringLiteral("sh"), QStringLiteral("-c"),
                                                          QStringLiteral("read l; echo \"got $l\"")},
                                  "hi\n");
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray("got hi\r\n"));
    // The old line stays either because the run appends or because it does not write this file at
    // all, which a null array marks. For -O without -a the file must hold just "got hi\r\n"; with
    // -a it holds "old\ngot hi\r\n"; for -I alone it is still "old\n".
    const QByteArray old = append || outLog.isNull() ? QByteArray("old\n") : QByteArray();
    QCOMPARE(readFile(outPath), old + outLog);
    const QByteArray oldIn = append || inLog.isNull() ? QByteArray("old\n") : QByteArray();
    QCOMPARE(readFile(inPath), oldIn + inLog);
}

void tst_VoPtyRun::timingReplays_data()
{
    // %o, %i: logs; %t: the timing file.
    QTest::addColumn<QStringList>("options");
    // The format expected, which need not be asked for: with an output log alone it is classic
    // unless -m says otherwise, and as soon as input is logged (-I or -B) it is advanced.
    QTest::addColumn<bool>("advanced");
    QTest::addColumn<int>("runs");

    const QString o = QStringLiteral("%o");
    const QString i = QStringLiteral("%i");
    const QString t = QStringLiteral("%t");
    QTest::newRow("classic: -O -T") << QStringList{QStringLiteral("-O"), o, QStringLiteral("-T"), t} << false << 1;
    QTest::newRow("classic: -l --timing=FILE") << QStringList{QStringLiteral("-l"), o, QStringLiteral("--timing=%t")}
                                               << false << 1;
    QTest::newRow("classic: -tFILE") << QStringList{QStringLiteral("-O"), o, QStringLiteral("-t%t")} << false << 1;
    QTest::newRow("advanced: -m advanced")
        << QStringList{QStringLiteral("-m"), QStringLiteral("advanced"), QStringLiteral("-O"), o, QStringLiteral("-T"), t}
        << true << 1;
    QTest::newRow("advanced: -O -I") << QStringList{QStringLiteral("--log-out"), o, QStringLiteral("--log-in"), i,
                                                    QStringLiteral("--log-timing"), t}
                                     << true << 1;
    QTest::newRow("advanced: -B") << QStringList{QStringLiteral("-B"), o, QStringLiteral("-T"), t} << true << 1;
    // Appended runs replay one after the other: the run line is written
    // into an empty log only.
    QTest::newRow("classic, appended twice")
        << QStringList{QStringLiteral("-a"), QStringLiteral("-O"), o, QStringLiteral("-T"), t} << false << 2;
    QTest::newRow("advanced, appended twice")
        << QStringList{QStringLiteral("-a"), QStringLiteral("-O"), o, QStringLiteral("-I"), i, QStringLiteral("-T"), t}
        << true << 2;
}

void tst_VoPtyRun::timingReplays()
{
    QFETCH(QStringList, options);
    QFETCH(bool, advanced);
    QFETCH(int, runs);

    const QString outPath = m_dir.filePath(QStringLiteral("timing.out"));
    const QString inPath = m_dir.filePath(QStringLiteral("timing.in"));
    const QString timingPath = m_dir.filePath(QStringLiteral("timing.tim"));
    // The appending rows add to whatever exists, so files of an earlier row would be counted as
    // part of this one.
    for (const QString &path : {outPath, inPath, timingPath})
        QFile::remove(path);
    QStringList arguments;
    for (const QString &option : options) {
        arguments << QString(option)
                         .replace(QLatin1String("%o"), outPath)
                         .replace(QLatin1String("%i"), inPath)
                         .replace(QLatin1String("%t"), timingPath);
    }
    // contains() on a string list looks for a whole element, so "%i" is found only where an option
    // has the input log as a word of its own.
    const bool io = options.contains(QLatin1String("-B"));
    const bool separateInput = options.contains(QLatin1String("%i"));

    QByteArray relayed;
    for (int run = 0; run < runs; ++run) {
        // The pause between the two lines lets them arrive as separate reads, so the timing file
        // gets a delay to record.
        const Result result = runTool(arguments + QStringList{QStringLiteral("-E"), QStringLiteral("never"), QStringLiteral("--"),
                                                              QStringLiteral("sh"), QStringLiteral("-c"),
                                                              QStringLiteral("read l; echo \"one $l\"; sleep 0.05; echo two")},
                                      "in\n");
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QByteArray("one in\r\ntwo\r\n"));
        relayed += result.out;
    }

    // Every entry's bytes, in the order of the timing file, from the log
    // each belongs to.
    const QByteArray outLog = withoutRunLine(readFile(outPath));
    const QByteArray inLog = separateInput ? withoutRunLine(readFile(inPath)) : QByteArray();
    QByteArray output;
    QByteArray input;
    int outOffset = 0;
    int inOffset = 0;
    int exitCodes = 0;
    int startTimes = 0;
    for (const QByteArray &line : lines(readFile(timingPath))) {
        const QList<QByteArray> fields = line.split(' ');
        bool ok = false;
        if (!advanced) {
            QCOMPARE(fields.size(), 2);
            QVERIFY2(fields.at(0).toDouble(&ok) >= 0 && ok, line.constData());
            const int length = fields.at(1).toInt(&ok);
            QVERIFY2(ok && length > 0, line.constData());
            output += outLog.mid(outOffset, length);
            outOffset += length;
            continue;
        }
        QVERIFY2(fields.size() >= 3, line.constData());
        QVERIFY2(fields.at(1).toDouble(&ok) >= 0 && ok, line.constData());
        if (fields.at(0) == "H") {
            startTimes += fields.at(2) == "START_TIME";
            if (fields.at(2) == "EXIT_CODE") {
                // value() gives an empty array when the field is missing, so a short line fails
                // the comparison instead of running past the end of the list.
                QCOMPARE(fields.value(3), QByteArray("0"));
                ++exitCodes;
            }
            continue;
        }
        const int length = fields.at(2).toInt(&ok);
        QVERIFY2(ok && length > 0 && fields.size() == 3, line.constData());
        if (fields.at(0) == "O") {
            output += outLog.mid(outOffset, length);
            outOffset += length;
        } else if (fields.at(0) == "I") {
            // With -B both directions lie in one file in the order they passed, so input and
            // output entries move the same offset. One run of this command adds 3 bytes for
            // "in\n", 8 for "one in\r\n" and 5 for "two\r\n", which ends at 16. With separate logs
            // each direction has its own offset.
            if (io) {
                input += outLog.mid(outOffset, length);
                outOffset += length;
            } else {
                input += inLog.mid(inOffset, length);
                inOffset += length;
            }
        } else {
            QFAIL(line.constData());
        }
    }
    QCOMPARE(output, relayed);
    // The offsets must end exactly at the end of the logs. A smaller one would mean logged bytes
    // without an entry, a larger one entries for bytes that are not there.
    QCOMPARE(outOffset, outLog.size());
    QCOMPARE(inOffset, inLog.size());
    if (advanced) {
        QCOMPARE(startTimes, runs);
        QCOMPARE(exitCodes, runs);
        // The row with -m advanced and -O alone logs no input, so there is nothing to compare for
        // it.
        if (io || separateInput)
            QCOMPARE(input, QByteArray("in\n").repeated(runs));
    }

    // Field by field against script itself, given the same options: the
    // same kind of lines, and the same information names in the same order,
    // less what only a shell's session or a terminal has.
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    // Restricted to single runs and to rows without -l; the comparison is an extra that needs the
    // script program to be installed.
    if (!script.isEmpty() && runs == 1 && !options.contains(QLatin1String("-l"))) {
        const QString theirs = m_dir.filePath(QStringLiteral("script.tim"));
        QStringList scriptArguments{QStringLiteral("-q")};
        for (const QString &option : options) {
            scriptArguments << QString(option)
                                   .replace(QLatin1String("%o"), m_dir.filePath(QStringLiteral("script.out")))
                                   .replace(QLatin1String("%i"), m_dir.filePath(QStringLiteral("script.in")))
                                   .replace(QLatin1String("%t"), theirs);
        }
        scriptArguments << QStringLiteral("-c") << QStringLiteral("read l; echo \"one $l\"; sleep 0.05; echo two");
        QProcess recorder;
        recorder.start(script, scriptArguments);
        QVERIFY(recorder.waitForStarted(10000));
        recorder.write("in\n");
        // finish() also closes the input here, so the end of the pipe reaches script the same way
        // as it reaches the tool.
        QCOMPARE(finish(recorder).exitCode, 0);
        auto shape = [](const QByteArray &timing) {
            QList<QByteArray> result;
            for (const QByteArray &line : lines(timing)) {
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() == 2)
                    result << "classic";
                else if (fields.at(0) != "H")
                    result << fields.at(0);
                else if (!QList<QByteArray>{"SHELL", "TTY", "TERM", "COLUMNS", "LINES"}.contains(fields.value(2)))
                    result << "H " + fields.value(2);
            }
            // The number of output and input chunks depends on the reads.
            result.erase(std::unique(result.begin(), result.end()), result.end());
            return result;
        };
        const QByteArray theirTiming = readFile(theirs);
        QVERIFY(!theirTiming.isEmpty());
        QCOMPARE(shape(readFile(timingPath)), shape(theirTiming));
        if (advanced) {
            static const QRegularExpression startTime(
                QStringLiteral("^H 0.000000 START_TIME \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"));
            // The same pattern is held against both files: the first line has to be the start
            // time, with a zero delay and a zone offset written with a colon.
            QVERIFY(startTime.match(QString::fromUtf8(lines(theirTiming).first())).hasMatch());
            QVERIFY(startTime.match(QString::fromUtf8(lines(readFile(timingPath)).first())).hasMatch());
        }
    }

    const QString scriptreplay = QStandardPaths::findExecutable(QStringLiteral("scriptreplay"));
    // The checks above have passed by this point; the skip concerns the playback alone.
    if (scriptreplay.isEmpty())
        QSKIP("scriptreplay (util-linux) is not installed; the files were checked by hand");
    // Speeds up the playback and caps each pause, so that the recorded delays cost hardly any
    // time.
    QStringList replayArguments{QStringLiteral("--divisor"), QStringLiteral("100"), QStringLiteral("--maxdelay"),
                                QStringLiteral("0.01")};
    // The classic form takes the log as a plain argument after the timing file. In the advanced
    // form the option must match the kind of log: --log-io for the shared file of -B, --log-out
    // otherwise. The input log is not handed over, as only output is compared.
    if (!advanced)
        replayArguments << QStringLiteral("--timing") << timingPath << outPath;
    else
        replayArguments << QStringLiteral("--log-timing") << timingPath << (io ? QStringLiteral("--log-io") : QStringLiteral("--log-out"))
                        << outPath;
    QProcess player;
    player.start(scriptreplay, replayArguments);
    QVERIFY(player.waitForFinished(30000));
    QVERIFY2(player.exitCode() == 0, player.readAllStandardError().constData());
    // scriptreplay ends what it played with a newline of its own.
    QCOMPARE(player.readAllStandardOutput(), relayed + '\n');
}

void tst_VoPtyRun::recordingHoldsTheRun_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("recordInput");
    // The output events' data, one after the other.
    QTest::addColumn<QString>("text");

    // The shell's printf takes octal bytes: 303 251 is é and 342 202 254 is the euro sign in
    // UTF-8. The backslashes are doubled to get through the C++ literal.
    QTest::newRow("UTF-8") << QStringLiteral("printf 'h\\303\\251llo \\342\\202\\254\\n'") << QByteArray() << false
                           << QStringLiteral("h\u00e9llo \u20ac\r\n");
    // The first of the three bytes arrives 0.3 seconds before the other two. A recorder that
    // decoded each read by itself would write replacement characters; it has to keep the
    // incomplete byte for the next read.
    QTest::newRow("a character split across reads")
        << QStringLiteral("printf '\\342'; sleep 0.3; printf '\\202\\254\\n'") << QByteArray() << false
        << QStringLiteral("\u20ac\r\n");
    // The bytes 377 and 300 cannot be decoded here, and each becomes one U+FFFD in the recording.
    // The letters around them have to survive.
    QTest::newRow("bytes that are no UTF-8") << QStringLiteral("printf 'a\\377b\\300\\n'") << QByteArray() << false
                                             << QStringLiteral("a\ufffdb\ufffd\r\n");
    QTest::newRow("input recorded") << QStringLiteral("read l; echo \"got $l\"") << QByteArray("typed\n")
                                    << true << QStringLiteral("got typed\r\n");
    QTest::newRow("input not recorded") << QStringLiteral("read l; echo \"got $l\"") << QByteArray("typed\n")
                                        << false << QStringLiteral("got typed\r\n");
}

void tst_VoPtyRun::recordingHoldsTheRun()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, input);
    QFETCH(bool, recordInput);
    QFETCH(QString, text);

    const QString cast = m_dir.filePath(QStringLiteral("run.cast"));
    const QString log = m_dir.filePath(QStringLiteral("run.log"));
    // The size is fixed for the header check, and with "-E never" the typed text stays out of the
    // output events. The raw log is written in the same run to compare the two.
    QStringList arguments{QStringLiteral("--record"), cast, QStringLiteral("--size"), QStringLiteral("100x30"),
                          QStringLiteral("-O"), log, QStringLiteral("-E"), QStringLiteral("never")};
    if (recordInput)
        arguments << QStringLiteral("--record-input");
    // Whole seconds taken on both sides of the run; the header's timestamp has to lie between
    // them, both ends included.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Result result = runToolWith({QStringLiteral("TERM=xterm-256color"), QStringLiteral("SHELL=/bin/sh")},
                                      arguments + QStringList{QStringLiteral("--"), QStringLiteral("sh"),
                                                              QStringLiteral("-c"), script},
                                      input);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    // The raw log keeps the bytes as they came, invalid ones too.
    QCOMPARE(readFile(log), result.out);

    VoAsciicastReader reader;
    QString error;
    QVERIFY2(reader.open(cast, &error), qPrintable(error));
    QCOMPARE(reader.version(), 2);
    QCOMPARE(reader.header().width, 100);
    QCOMPARE(reader.header().height, 30);
    QVERIFY(reader.header().timestamp >= before && reader.header().timestamp <= after);
    // The header holds the command as one could type it into a shell, with arguments quoted where
    // needed. A single quote inside the script is written as '\'', which closes the quotes, adds
    // an escaped quote and opens them again.
    QCOMPARE(reader.header().command, QStringLiteral("sh -c '") + script.replace(QLatin1String("'"), QLatin1String("'\\''"))
                                          + QLatin1Char('\''));
    QCOMPARE(reader.header().env.value(QStringLiteral("TERM")), QStringLiteral("xterm-256color"));
    QCOMPARE(reader.header().env.value(QStringLiteral("SHELL")), QStringLiteral("/bin/sh"));

    QString output;
    QString typed;
    double last = 0;
    VoAsciicastReader::Event event;
    while (reader.readEvent(&event)) {
        // The times count from the start of the recording, so they may repeat but not go back.
        QVERIFY(event.time >= last);
        last = event.time;
        if (event.code == QLatin1String("o")) {
            output += event.data;
            // A character goes whole into one event.
            if (!text.contains(QChar(0xFFFD)))
                QVERIFY2(!event.data.contains(QChar(0xFFFD)), qPrintable(event.data));
        } else if (event.code == QLatin1String("i")) {
            typed += event.data;
        } else {
            // Any other kind of event is a failure, a resize included: the size was given and
            // nothing changes it during the run.
            QFAIL(qPrintable(event.code));
        }
    }
    // readEvent() returns false at the end and on a broken line alike; the error string tells the
    // two apart.
    QVERIFY2(reader.errorString().isEmpty(), qPrintable(reader.errorString()));
    QCOMPARE(output, text);
    // Where U+FFFD replaced a byte, the original can no longer be told from the recording, so only
    // clean text is compared with the raw output.
    if (!text.contains(QChar(0xFFFD)))
        QCOMPARE(output.toUtf8(), result.out);
    // With --record-input the typed bytes come back as "i" events. Without it there must be none,
    // although the command did read them.
    QCOMPARE(typed, recordInput ? QString::fromUtf8(input) : QString());
}

void tst_VoPtyRun::replayPlaysRecording_data()
{
    QTest::addColumn<QByteArray>("file"); // null: a recording of the tool's own
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");

    const QByteArray header("{\"version\": 2, \"width\": 80, \"height\": 24}\n");
    // At speed 4 the recorded pause of 0.2 seconds shrinks to 0.05.
    QTest::newRow("the tool's own recording") << QByteArray() << QStringList{QStringLiteral("--speed"), QStringLiteral("4")}
                                              << 0 << QByteArray("one\r\n\xE2\x82\xAC two\r\n");
    QTest::newRow("input, resize and marker events are not played")
        << header + "[0.1, \"o\", \"a\"]\n[0.2, \"i\", \"x\"]\n[0.3, \"r\", \"90x20\"]\n[0.4, \"m\", \"\"]\n[0.5, \"o\", \"b\\u001b[0m\"]\n"
        << QStringList() << 0 << QByteArray("ab\x1b[0m");
    // A minute's pause cut short; the test would time out otherwise.
    QTest::newRow("--max-idle") << header + "[0.0, \"o\", \"a\"]\n[60.0, \"o\", \"b\"]\n"
                                << QStringList{QStringLiteral("--max-idle"), QStringLiteral("0.1")} << 0 << QByteArray("ab");
    QTest::newRow("the recording's own idle limit")
        << QByteArray("{\"version\": 2, \"width\": 80, \"height\": 24, \"idle_time_limit\": 0.1}\n"
                      "[0.0, \"o\", \"a\"]\n[60.0, \"o\", \"b\"]\n")
        << QStringList() << 0 << QByteArray("ab");
    // 60 seconds divided by 1000 leave 0.06, so the row is quick without an idle limit.
    QTest::newRow("--speed") << header + "[0.0, \"o\", \"a\"]\n[60.0, \"o\", \"b\"]\n"
                             << QStringList{QStringLiteral("--speed"), QStringLiteral("1000")} << 0 << QByteArray("ab");
    // Version 3 gives each time as the distance from the event before, has the size under "term"
    // and allows lines starting with '#', which are skipped. The final "x" event holds the exit
    // status and is not printed.
    QTest::newRow("version 3") << QByteArray("{\"version\": 3, \"term\": {\"cols\": 80, \"rows\": 24}}\n# note\n"
                                             "[0.1, \"o\", \"x\"]\n[0.1, \"o\", \"y\"]\n[0.1, \"x\", \"0\"]\n")
                               << QStringList() << 0 << QByteArray("xy");
    QTest::newRow("not a recording") << QByteArray("Script started on a day\n") << QStringList() << 1 << QByteArray();
    // What stands before the broken line is played as it is read, so "a" is already out when the
    // error ends the replay with status 1.
    QTest::newRow("broken after the start") << header + "[0.0, \"o\", \"a\"]\n[oops\n" << QStringList() << 1
                                            << QByteArray("a");
}

void tst_VoPtyRun::replayPlaysRecording()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);

    const QString path = m_dir.filePath(QStringLiteral("replay.cast"));
    // Tested for null and not for empty, so that an empty recording could still be given as a row
    // of its own.
    if (file.isNull()) {
        QFile::remove(path);
        const Result recorded = runTool({QStringLiteral("--record"), path, QStringLiteral("--"), QStringLiteral("sh"),
                                         QStringLiteral("-c"), QStringLiteral("echo one; sleep 0.2; printf '\\342\\202\\254 two\\n'")});
        QCOMPARE(recorded.exitCode, 0);
        // The live run is held to the same expected bytes as the replay, so the two are shown to
        // be equal.
        QCOMPARE(recorded.out, out);
    } else {
        QFile cast(path);
        QVERIFY(cast.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // `cast` is closed at the end of this block, so the text is in the file before the tool
        // opens it.
        cast.write(file);
    }
    const Result result = runTool(QStringList{QStringLiteral("--replay"), path} + options);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.out, out);
    // The message has to name the file and go on with a line number. Only its start is compared,
    // since the rest depends on what was wrong.
    if (exitCode == 0)
        QCOMPARE(result.err, QByteArray());
    else
        QVERIFY2(result.err.startsWith(toolName + ": cannot play " + path.toLocal8Bit() + ": line "), result.err.constData());
}

void tst_VoPtyRun::sizeRules_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("size"); // as stty size says it: rows, then columns

    // Empty values make runToolWith() remove both variables, so the terminal in which the tests
    // are run has no say in the result.
    const QStringList none{QStringLiteral("COLUMNS="), QStringLiteral("LINES=")};
    // No terminal on either side of the tool here (pipes): never "0 0".
    QTest::newRow("nothing known") << none << QStringList() << QByteArray("24 80");
    QTest::newRow("--size") << none << QStringList{QStringLiteral("--size"), QStringLiteral("100x30")} << QByteArray("30 100");
    QTest::newRow("--size=") << none << QStringList{QStringLiteral("--size=132x43")} << QByteArray("43 132");
    QTest::newRow("COLUMNS and LINES") << QStringList{QStringLiteral("COLUMNS=120"), QStringLiteral("LINES=40")}
                                       << QStringList() << QByteArray("40 120");
    // Each dimension is decided for itself: the columns come from the variable, and the missing
    // rows fall back to 24.
    QTest::newRow("COLUMNS only") << QStringList{QStringLiteral("COLUMNS=90"), QStringLiteral("LINES=")} << QStringList()
                                  << QByteArray("24 90");
    QTest::newRow("--size over COLUMNS and LINES")
        << QStringList{QStringLiteral("COLUMNS=120"), QStringLiteral("LINES=40")}
        << QStringList{QStringLiteral("--size"), QStringLiteral("81x25")} << QByteArray("25 81");
    // Neither a word nor a negative number is taken, and both dimensions fall back to 24 and 80.
    QTest::newRow("nonsense in COLUMNS and LINES") << QStringList{QStringLiteral("COLUMNS=wide"), QStringLiteral("LINES=-3")}
                                                   << QStringList() << QByteArray("24 80");
}

void tst_VoPtyRun::sizeRules()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, size);

    const Result result = runToolWith(environment, options + QStringList{QStringLiteral("--"), QStringLiteral("stty"),
                                                                         QStringLiteral("size")});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    // stty reports the size of the terminal it runs on, so this checks what the command really got
    // and not just what the options said.
    QCOMPARE(result.out, size + "\r\n");
}

void tst_VoPtyRun::echoModes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("copies"); // of each line in the output

    // As script does by default: with input from a pipe the terminal's echo
    // stays on, so that the input shows in the output.
    QTest::newRow("default") << QStringList() << 2;
    QTest::newRow("auto") << QStringList{QStringLiteral("-E"), QStringLiteral("auto")} << 2;
    QTest::newRow("always") << QStringList{QStringLiteral("--echo=always")} << 2;
    QTest::newRow("never") << QStringList{QStringLiteral("--echo"), QStringLiteral("never")} << 1;
}

void tst_VoPtyRun::echoModes()
{
    QFETCH(QStringList, options);
    QFETCH(int, copies);

    // Two lines, so that the echo of one may fall before or after cat's copy of the other. The
    // counts below hold for any such order.
    const Result result = runTool(options + QStringList{QStringLiteral("--"), QStringLiteral("cat")}, "a\nb\n");
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out.count("a\r\n"), copies);
    QCOMPARE(result.out.count("b\r\n"), copies);
    // One copy of both lines is "a\r\nb\r\n", 6 bytes; with echo it is 12. Together with the
    // counts this rules out any additional byte, such as an echoed end-of-file character.
    QCOMPARE(result.out.size(), 6 * copies);
    if (copies == 1)
        QCOMPARE(result.out, QByteArray("a\r\nb\r\n"));

    // And in a pipeline, as a user writes it.
    if (copies == 1) {
        const Result piped = runShell(QStringLiteral("printf 'a\\nb\\n' | \"$1\" -E never -- cat"));
        QCOMPARE(piped.out, QByteArray("a\r\nb\r\n"));
    }
}

void tst_VoPtyRun::commandOption()
{
    // script's -c: a command line for the user's shell.
    const Result result = runToolWith({QStringLiteral("SHELL=/bin/sh")},
                                      {QStringLiteral("-c"), QStringLiteral("echo $((6 * 7)); exit 4")});
    // The line needs a shell for both the arithmetic and the exit, so 42 and status 4 show that it
    // was interpreted and not run as a program name.
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(result.out, QByteArray("42\r\n"));
    // The empty value removes SHELL, and the tool has to fall back to /bin/sh. A shell started
    // with -c and no further words has its own name in $0, which the command prints.
    const Result noShell = runToolWith({QStringLiteral("SHELL=")}, {QStringLiteral("--command=echo \"$0\"")});
    QCOMPARE(noShell.exitCode, 0);
    QCOMPARE(noShell.out, QByteArray("/bin/sh\r\n"));
}

void tst_VoPtyRun::outputLimitEndsCommand()
{
    const QString log = m_dir.filePath(QStringLiteral("limit.log"));
    const Result result = runTool({QStringLiteral("-O"), log, QStringLiteral("-o"), QStringLiteral("4K"),
                                   QStringLiteral("--"), QStringLiteral("yes")});
    // The tool reports 1 for a limit that was reached, although it was the tool that ended the
    // command; no 128 + signal appears here.
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, toolName + ": the logs have reached the output limit; ending the command\n");
    const qint64 size = QFileInfo(log).size();
    // 4K is 4096 bytes. The log is not cut at the limit but ends somewhat beyond it.
    QVERIFY2(size > 4096, QByteArray::number(size).constData());
    // The output may be longer than the log, but what was logged must be its beginning, without a
    // gap.
    QVERIFY(result.out.startsWith(readFile(log)));
}

void tst_VoPtyRun::germanMessages_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QByteArray>("outStart");

    // The quotation marks and umlauts are compared as UTF-8 bytes, so the source file must stay in
    // that encoding.
    const QByteArray tryHelp = "\nRufen Sie »" + toolName + " --help« auf, um mehr zu erfahren.\n";
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--frobnicate"), QStringLiteral("true")} << 2
                                    << toolName + ": unbekannte Option »--frobnicate«" + tryHelp << QByteArray();
    QTest::newRow("no command") << QStringList() << 2 << toolName + ": kein Befehl angegeben" + tryHelp << QByteArray();
    // The reason is glibc's, in the same language.
    QTest::newRow("not found") << QStringList{QStringLiteral("/nonexistent/command")} << 127
                               << toolName + ": /nonexistent/command kann nicht ausgeführt werden: "
                                             "Datei oder Verzeichnis nicht gefunden\n"
                               << QByteArray();
    QTest::newRow("a directory") << QStringList{QStringLiteral("/")} << 126
                                 << toolName + ": / kann nicht ausgeführt werden: Ist ein Verzeichnis\n" << QByteArray();
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << QByteArray()
                            << "\nAufruf:\n " + toolName + " [Optionen] [--] BEFEHL [ARGUMENT...]\n";
}

void tst_VoPtyRun::germanMessages()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    QFETCH(QByteArray, outStart);

    // LC_ALL overrides the caller's locale settings and selects UTF-8, and LANGUAGE picks the
    // translation. Both are set on the tool's process only, so the test's own messages are not
    // affected.
    const Result result = runToolWith({QStringLiteral("LANGUAGE=de"), QStringLiteral("LC_ALL=C.UTF-8")}, arguments);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.err, err);
    // An empty `outStart` matches any output, so the error rows check standard error alone.
    QVERIFY2(result.out.startsWith(outStart), result.out.constData());
}

void tst_VoPtyRun::stopAndContinue()
{
    // The tool as a job of a shell on a terminal of this test's own: the
    // caller's terminal is the pty, its modes read from the master.
    VoPtyProcess host;
    host.setPtyChannels(VoPtyProcess::AllChannels);
    VoPtyDevice *pty = host.pty();
    struct termios before;
    // Read before anything runs on the terminal. This snapshot is the "caller's modes" for every
    // comparison below.
    QVERIFY(pty->tcGetAttr(&before));
    QVERIFY(before.c_lflag & ICANON);
    auto modes = [pty] {
        struct termios now;
        // Gives the struct a defined content even if reading the modes fails.
        memset(&now, 0, sizeof(now));
        pty->tcGetAttr(&now);
        return now;
    };
    // Canonical mode was on in the snapshot, so its absence is taken as the sign that the tool has
    // made the terminal raw.
    auto isRaw = [&] { return !(modes().c_lflag & ICANON); };
    auto isBefore = [&] { return sameModes(modes(), before); };

    const QString pidFile = m_dir.filePath(QStringLiteral("job.pid"));
    QFile::remove(pidFile);
    // Started in the background, the tool leaves the terminal alone (and is
    // not stopped by SIGTTOU) until it is brought to the foreground.
    host.setProgram(QStringLiteral(VOPTY_HELPER_JOBS),
                    {QStringLiteral("--background"), pidFile, tool, QStringLiteral("--"), QStringLiteral("sleep"),
                     QStringLiteral("60")});
    host.start();
    QVERIFY(host.waitForStarted(10000));
    QVERIFY(waitForFile(pidFile, 30000));
    // `job` is the tool's process id, written by the helper that plays the shell; `shell` is the
    // helper itself, the direct child of the pty process. Signals for job control go to the
    // helper, signals for the tool go to `job`.
    const qint64 job = readFile(pidFile).trimmed().toLongLong();
    const pid_t shell = pid_t(host.processId());
    QVERIFY(job > 0);
    auto jobState = [job] { return processState(job); };
    // Asked on the master side, which tells the foreground process group of the terminal.
    // Comparing it with `job` relies on the tool leading a group of its own, whose id is then its
    // process id.
    auto foregroundIs = [&](pid_t group) { return ::tcgetpgrp(pty->masterFd()) == group; };
    auto fg = [&] {
        ::kill(shell, SIGUSR1);
        // kill() only delivers the request, so the lambda returns when the terminal's foreground
        // group has really changed. takeBack works the same way in the other direction.
        return waitUntil([&] { return foregroundIs(pid_t(job)); });
    };
    auto takeBack = [&] {
        ::kill(shell, SIGUSR2);
        return waitUntil([&] { return foregroundIs(shell); });
    };
    // 'T' is the state letter of a stopped process in /proc.
    auto stopped = [&] { return waitUntil([&] { return jobState() == 'T'; }); };

    // The tool has started its command once its terminal exists.
    QVERIFY(waitUntil([&] { return QDir(QStringLiteral("/proc/%1/task").arg(job)).exists() && jobState() == 'S'; }));
    // There is no event to wait for when nothing is supposed to happen, so the tool is given 300
    // milliseconds in which a wrong change would show.
    QTest::qWait(300);
    QVERIFY2(isBefore(), "the tool changed the modes from the background");
    QVERIFY(jobState() != 'T');

    QVERIFY(fg());
    QVERIFY(waitUntil(isRaw));
    // Kept to check later that each return to the foreground gives the very same raw modes and not
    // just some raw mode.
    const struct termios running = modes();

    // SIGTSTP: the caller's modes come back, and the tool stops.
    ::kill(pid_t(job), SIGTSTP);
    QVERIFY(stopped());
    // Checked before takeBack(), while the helper has not been asked to do anything: the modes
    // must have been restored by the tool before it stopped.
    QVERIFY2(isBefore(), "modes during the stop");
    QVERIFY(takeBack());
    // fg: raw again.
    QVERIFY(fg());
    QVERIFY(waitUntil(isRaw));
    QVERIFY(sameModes(modes(), running));
    QVERIFY(jobState() != 'T');

    // SIGSTOP cannot be caught: the modes stay raw, the shell puts its own
    // back while the tool is stopped, and SIGCONT makes them raw again.
    ::kill(pid_t(job), SIGSTOP);
    QVERIFY(stopped());
    QVERIFY(isRaw());
    QVERIFY(takeBack());
    // The test does the shell's part here. Without it the terminal would still be raw from before,
    // and the next check would pass even if the tool did nothing on SIGCONT.
    QVERIFY(pty->tcSetAttr(&before));
    QVERIFY(fg());
    QVERIFY(waitUntil(isRaw));
    QVERIFY(sameModes(modes(), running));

    // bg: continued in the background, it runs and leaves the modes alone
    // until fg.
    ::kill(pid_t(job), SIGTSTP);
    QVERIFY(stopped());
    QVERIFY(takeBack());
    QVERIFY(isBefore());
    ::kill(pid_t(job), SIGCONT);
    // SIGCONT is sent straight to the tool and not through fg(), so the helper's group stays in
    // the foreground, as after a shell's bg.
    QVERIFY(waitUntil([&] { return jobState() != 'T'; }));
    QTest::qWait(300);
    QVERIFY2(isBefore(), "the tool changed the modes from the background");
    // Touching the terminal modes from the background would raise SIGTTOU and stop the tool again.
    QVERIFY(jobState() != 'T');
    QVERIFY(fg());
    QVERIFY(waitUntil(isRaw));

    // The end gives the caller its modes back.
    ::kill(pid_t(job), SIGTERM);
    QVERIFY(host.waitForFinished(30000));
    // The exit code is the helper's, which passes on that of the tool: 128 + 15 = 143.
    QCOMPARE(host.exitCode(), 128 + SIGTERM);
    // The master is still open in `host`, so the modes can be read after the processes have ended.
    QVERIFY(isBefore());
}

// Supplies a main() with a core application only, so the tests need no display. The event loop
// behind it is what qWait() runs.
QTEST_GUILESS_MAIN(tst_VoPtyRun)

#include "tst_voptyrun.moc"
