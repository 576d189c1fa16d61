// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-run as its users meet it: from a shell, with pipes, and on a real
// terminal (a tmux pane).

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <vopty.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

namespace {

const QString tool = QStringLiteral(VOPTY_RUN_PATH);
// vopty-run, or vopty-run6 for the Qt 6 build: the name its messages use.
const QByteArray toolName = QFileInfo(tool).fileName().toLocal8Bit();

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
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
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
    process.write(input);
    return finish(process);
}

// Runs a shell script with the tool's path as $1.
Result runShell(const QString &script)
{
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), tool});
    return finish(process);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool waitForFile(const QString &path, int msecs)
{
    QDeadlineTimer deadline(msecs);
    while (!QFile::exists(path) || QFileInfo(path).size() == 0) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

QByteArray seqOutput(int count, const char *lineEnd)
{
    QByteArray bytes;
    for (int i = 1; i <= count; ++i)
        bytes += QByteArray::number(i) + lineEnd;
    return bytes;
}

} // namespace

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

    void terminalModesRestored();
    void windowSizeFollowsCaller();
    void typedKeysReachCommand();

private:
    bool runInTmux(const QString &script, const QString &doneFile, const std::function<bool()> &whileRunning = {});

    QTemporaryDir m_dir;
};

void tst_VoPtyRun::initTestCase()
{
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
    QTest::newRow("killed by SIGTERM")
        << QStringList{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("kill -TERM $$")} << 128 + SIGTERM
        << QByteArray();
    QTest::newRow("killed by SIGKILL")
        << QStringList{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("kill -KILL $$")} << 128 + SIGKILL
        << QByteArray();
    QTest::newRow("not found") << QStringList{QStringLiteral("vopty-no-such-command"), QStringLiteral("arg")} << 127
                               << toolName + ": cannot run vopty-no-such-command: No such file or directory\n";
    QTest::newRow("not executable") << QStringList{QStringLiteral("/etc/passwd")} << 127
                                    << toolName + ": cannot run /etc/passwd: Permission denied\n";
}

void tst_VoPtyRun::exitCode()
{
    QFETCH(QStringList, command);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);

    const Result result = runTool(QStringList{QStringLiteral("--")} + command);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.err, err);
    QCOMPARE(result.out, QByteArray());
}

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
    QTest::newRow("--log file, no command") << QStringList{QStringLiteral("--log"), QStringLiteral("/dev/null")}
                                            << QByteArray("no command given");
}

void tst_VoPtyRun::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    // As util-linux tools say it: what is wrong, and where to read more.
    const Result result = runTool(arguments);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.err, toolName + ": " + message + "\nTry '" + toolName + " --help' for more information.\n");
    QCOMPARE(result.out, QByteArray());
}

void tst_VoPtyRun::informationOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("start");

    const QByteArray version = toolName + " (libvopty) " PROJECT_VERSION "\n";
    const QByteArray usage = "\nUsage:\n " + toolName + " [options] [--] COMMAND [ARG...]\n";
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << version;
    QTest::newRow("-V") << QStringList{QStringLiteral("-V")} << version;
    // getopt_long takes any unambiguous abbreviation.
    QTest::newRow("--vers") << QStringList{QStringLiteral("--vers")} << version;
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << usage;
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
    if (start.startsWith("\nUsage:"))
        QVERIFY(result.out.contains("\n -l, --log <file> "));
}

void tst_VoPtyRun::logOptionForms_data()
{
    QTest::addColumn<QStringList>("before"); // the log file's name goes at %1

    QTest::newRow("--log FILE") << QStringList{QStringLiteral("--log"), QStringLiteral("%1")};
    QTest::newRow("--log=FILE") << QStringList{QStringLiteral("--log=%1")};
    QTest::newRow("-l FILE") << QStringList{QStringLiteral("-l"), QStringLiteral("%1")};
    QTest::newRow("-lFILE") << QStringList{QStringLiteral("-l%1")};
    QTest::newRow("--lo FILE, then --") << QStringList{QStringLiteral("--lo"), QStringLiteral("%1"), QStringLiteral("--")};
}

void tst_VoPtyRun::logOptionForms()
{
    QFETCH(QStringList, before);

    const QString log = m_dir.filePath(QStringLiteral("forms.log"));
    QFile::remove(log);
    QStringList arguments;
    for (const QString &argument : before)
        arguments << QString(argument).replace(QLatin1String("%1"), log);
    const Result result = runTool(arguments + QStringList{QStringLiteral("echo"), QStringLiteral("logged")});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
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
    const QByteArray expected = seqOutput(30000, "\r\n");
    QCOMPARE(result.out.size(), expected.size());
    QVERIFY(result.out == expected);
    QVERIFY(readFile(log) == expected);

    // An existing log is replaced, not appended to.
    const Result again = runTool({QStringLiteral("--log=") + log, QStringLiteral("printf"), QStringLiteral("a\\tb\\n")});
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.out, QByteArray("a\tb\r\n"));
    QCOMPARE(readFile(log), QByteArray("a\tb\r\n"));
}

void tst_VoPtyRun::pipedInputEnds_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output"); // the terminal's echo, then what cat wrote

    QTest::newRow("line") << QByteArray("x\n") << QByteArray("x\r\nx\r\n");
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
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, output);
    QCOMPARE(result.err, QByteArray());
}

void tst_VoPtyRun::inputEndsForEveryKind_data()
{
    QTest::addColumn<QString>("command"); // a shell command line; $1 is the tool
    QTest::addColumn<QByteArray>("expected"); // in the output
    QTest::addColumn<QByteArray>("unexpected"); // never in the output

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
    QTest::newRow("python REPL, pipe")
        << QStringLiteral("printf 'print(6*7)\\n' | \"$1\" -- python3 -q") << QByteArray("42\r\n") << QByteArray();
    QTest::newRow("python REPL, two lines")
        << QStringLiteral("printf 'x = 6\\nprint(x*7)\\n' | \"$1\" -- python3 -q") << QByteArray("42\r\n")
        << QByteArray();
    QTest::newRow("cat, file") << QStringLiteral("\"$1\" -- cat <'%1'").arg(lineFile)
                               << QByteArray("from a file\r\nfrom a file\r\n") << QByteArray();
    QTest::newRow("cat, /dev/null") << QStringLiteral("\"$1\" -- cat </dev/null") << QByteArray() << QByteArray("\x01");
    // A closed standard input is an empty one; no descriptor of the tool's
    // own may take its place and be relayed as typed.
    QTest::newRow("od, closed input") << QStringLiteral("\"$1\" -- od -An -c <&-") << QByteArray() << QByteArray("001");
    QTest::newRow("cat, all closed but the output")
        << QStringLiteral("\"$1\" -- sh -c 'cat; echo done' <&- 2>&-") << QByteArray("done\r\n") << QByteArray("\x01");
}

void tst_VoPtyRun::inputEndsForEveryKind()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, unexpected);

    if (command.contains(QLatin1String("python3")) && QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed (scripts/install-deps installs it)");
    const Result result = runShell(command);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains(expected), result.out.constData());
    if (!unexpected.isEmpty())
        QVERIFY2(!result.out.contains(unexpected), result.out.toHex(' ').constData());
    if (expected.isEmpty())
        QCOMPARE(result.out, QByteArray());
}

void tst_VoPtyRun::callerPipesKeepTheirFlags()
{
    // Standard input and output are open files shared with whoever started
    // the tool: their status flags (O_NONBLOCK above all) stay as they were
    // while it runs, and after it was killed with no chance to restore them.
    const QString ready = m_dir.filePath(QStringLiteral("pipes.ready"));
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
    QVERIFY2(result.exitCode == 0, result.err.constData());
}

void tst_VoPtyRun::terminalHangUpEndsInput()
{
    // Standard input on a terminal that is not the tool's controlling one, so
    // that its hang-up sends no SIGHUP: the end of that input must reach the
    // command like any other.
    VoPty caller;
    QVERIFY(caller.open());
    QProcess process;
    process.setStandardInputFile(QString::fromLocal8Bit(caller.ttyName()));
    process.start(tool, {QStringLiteral("--"), QStringLiteral("cat")});
    QVERIFY(process.waitForStarted(10000));
    caller.closeSlave();

    // A typed line goes through first: cat's terminal echoes it, cat repeats it.
    QCOMPARE(::write(caller.masterFd(), "typed\r", 6), ssize_t(6));
    QByteArray out;
    while (out.count("typed\r\n") < 2) {
        QVERIFY2(process.waitForReadyRead(10000), out.constData());
        out += process.readAllStandardOutput();
    }
    caller.close();
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void tst_VoPtyRun::slowReaderLosesNothing_data()
{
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

    const Result result = runShell(QStringLiteral("\"$1\" -- head -c %1 /dev/zero | { sleep %2; wc -c; }")
                                       .arg(bytes).arg(delay));
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out.trimmed(), QByteArray::number(bytes));
}

void tst_VoPtyRun::readerGoneStopsTool()
{
    // Like any program in a pipeline whose reader went away: it ends, with
    // the status of SIGPIPE, and takes its command with it.
    const Result result = runShell(QStringLiteral("{ \"$1\" -- yes; echo \"tool $?\" >&2; } | head -n 2"));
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

    QProcess process;
    process.start(tool, {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), command});
    QVERIFY(process.waitForStarted(10000));
    QByteArray out;
    while (!out.contains("ready")) {
        QVERIFY(process.waitForReadyRead(10000));
        out += process.readAllStandardOutput();
    }
    ::kill(pid_t(process.processId()), signo);
    QVERIFY(process.waitForFinished(30000));
    // Either way the tool reports the signal it got.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 128 + signo);
}

void tst_VoPtyRun::childGetsNoDescriptorOfTheTool()
{
    // Neither the tool's descriptors nor what this test process hands on
    // to the tool reach the command: only its terminal.
    QStringList expected;

    const QString log = m_dir.filePath(QStringLiteral("fds.log"));
    const Result result = runTool({QStringLiteral("--log"), log, QStringLiteral("--"), QStringLiteral(VOPTY_HELPER_FDS)});
    QCOMPARE(result.exitCode, 0);
    QStringList seen = QString::fromLocal8Bit(result.out).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QVERIFY2(seen.size() >= 3, result.out.constData());
    const QString tty = seen.first().section(QLatin1Char(' '), 1);
    QVERIFY2(tty.startsWith(QLatin1String("/dev/pts/")), qPrintable(tty));
    expected << QStringLiteral("0 ") + tty << QStringLiteral("1 ") + tty << QStringLiteral("2 ") + tty;
    expected.sort();
    seen.sort();
    QCOMPARE(seen.join(QLatin1String(", ")), expected.join(QLatin1String(", ")));
}

void tst_VoPtyRun::grandchildHoldingTerminalDoesNotHang()
{
    // A grandchild in a session of its own keeps the terminal open after the
    // command has ended; the tool must still end.
    const QString pidFile = m_dir.filePath(QStringLiteral("grandchild.pid"));
    const Result result = runTool({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                   QStringLiteral("setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\" & "
                                                  "while [ ! -s \"$0\" ]; do sleep 0.05; done; echo started"),
                                   pidFile});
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

    const QString socket = QStringLiteral("vopty-test-%1").arg(::getpid());
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    server.setProcessEnvironment(env);
    server.start(tmux, {QStringLiteral("-L"), socket, QStringLiteral("-f"), config,
                        QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"), QStringLiteral("80"),
                        QStringLiteral("-y"), QStringLiteral("24"), QStringLiteral("sh ") + scriptFile});
    bool ok = server.waitForFinished(10000) && server.exitCode() == 0;
    if (!ok)
        qWarning("tmux new-session failed: %s", server.readAllStandardError().constData());
    if (ok && whileRunning)
        ok = whileRunning();
    if (ok)
        ok = waitForFile(doneFile, 30000);

    // Usually gone already: the session ends with the script.
    QProcess killer;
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
    QVERIFY(runInTmux(script, dir.filePath(QStringLiteral("finished"))));

    const QByteArray before = readFile(dir.filePath(QStringLiteral("before")));
    QVERIFY(!before.isEmpty());
    QCOMPARE(readFile(dir.filePath(QStringLiteral("status-normal"))), QByteArray("0\n"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("after-normal"))), before);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("inner"))), before);
    QVERIFY(readFile(dir.filePath(QStringLiteral("during"))) != before);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("status-term"))), QByteArray::number(128 + SIGTERM) + '\n');
    QCOMPARE(readFile(dir.filePath(QStringLiteral("after-term"))), before);

    const QByteArray flags = readFile(dir.filePath(QStringLiteral("flags-before")));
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
    const QString script = QStringLiteral(
        "cd '%1' || exit 1\n"
        "'%2' -- sh -c 'trap \"stty size > resized; exit 0\" WINCH; stty size > started; "
        "while :; do sleep 0.05; done'\n"
        "echo $? > finished\n").arg(dir.path(), tool);
    const QString socket = QStringLiteral("vopty-test-%1").arg(::getpid());
    QVERIFY(runInTmux(script, dir.filePath(QStringLiteral("finished")), [&] {
        if (!waitForFile(dir.filePath(QStringLiteral("started")), 30000))
            return false;
        return QProcess::execute(tmux, {QStringLiteral("-L"), socket, QStringLiteral("resize-window"),
                                        QStringLiteral("-x"), QStringLiteral("100"), QStringLiteral("-y"),
                                        QStringLiteral("30")}) == 0;
    }));

    QCOMPARE(readFile(dir.filePath(QStringLiteral("started"))), QByteArray("24 80\n"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("resized"))), QByteArray("30 100\n"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("finished"))), QByteArray("0\n"));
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
    auto sendKeys = [&](const QStringList &keys) {
        return QProcess::execute(tmux, QStringList{QStringLiteral("-L"), socket, QStringLiteral("send-keys")} + keys) == 0;
    };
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
    QCOMPARE(readFile(dir.filePath(QStringLiteral("finished"))), QByteArray("5\n"));
}

QTEST_GUILESS_MAIN(tst_VoPtyRun)

#include "tst_voptyrun.moc"
