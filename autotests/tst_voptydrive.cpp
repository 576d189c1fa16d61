// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-drive as scripts meet it: its options and steps, its exit statuses
// and messages, its asciicast recording read back, and a program that tries
// to make its terminal type for it.

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <errno.h>
#include <signal.h>

namespace {

// VOPTY_DRIVE_PATH has to expand to a string literal. Objects at this scope are initialised in the
// order they stand, so this one must stay above toolName, which is computed from it.
const QString tool = QStringLiteral(VOPTY_DRIVE_PATH);
// vopty-drive, or vopty-drive6 for the Qt 6 build: the name its messages use.
const QByteArray toolName = QFileInfo(tool).fileName().toLocal8Bit();

// What one run left behind. -1 stands for a run with no exit status of its own: not started,
// killed after the time limit, or ended by a signal. No row expects -1, so each of these fails the
// comparison. In the first two cases both outputs stay empty as well.
struct Result
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the tool with `arguments` and no input; a run that does not end is
// killed and reported with exit code -1.
Result runTool(const QStringList &arguments)
{
    Result result;
    QProcess process;
    // A read from the null device ends at once, so the tool can neither take input from the test's
    // own terminal nor hang waiting for it.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(tool, arguments);
    if (!process.waitForStarted(10000))
        return result;
    // While it waits, QProcess also drains both output pipes into its buffers, so a run that
    // prints a lot does not block on a full pipe.
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Reaps the killed process before the QProcess object goes out of scope. Whatever it had
        // printed is dropped.
        process.waitForFinished(5000);
        return result;
    }
    // Keeps two cases apart: the tool itself dying from a signal gives -1 here, while a signal
    // that ends the program under it is reported by the tool as a normal exit with 128 plus the
    // signal number.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The list starts with the "--" that ends the options, so it has to come last, after all options
// and steps. The script travels as a single argument, and no shell but the started sh reads its
// quoting.
QStringList shell(const QString &script)
{
    return {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script};
}

// A program that reads `count` bytes raw and shows them in hex, for what the
// steps send once it says "ready".
QStringList hexOf(int count, const QString &before = QString())
{
    // Raw mode is set before "ready" is printed, so steps that wait for that word cannot have
    // their bytes changed or turned into signals by the line discipline; opost comes after raw
    // because raw switches it off. dd takes one byte per read, so short reads do not spoil the
    // count, but a count that is too high leaves it waiting. tr joins the lines of od into one,
    // with a blank in front. arg() applies to the literal alone, not to `before`.
    return shell(before + QStringLiteral("stty raw -echo opost; printf 'ready\\r\\n'; dd bs=1 count=%1 2>/dev/null | od -An -tx1 | tr -s ' \\n' '  '; "
                                         "echo; echo end")
                              .arg(count));
}

QByteArray readFile(const QString &path)
{
    // A file that cannot be opened looks the same as an empty one; the callers catch both through
    // their next check, the pid conversion or the number of lines.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives one entry for each printed row. Only the final line feed is cut, so blank rows at the
// bottom still count: "a\n\n  b\n\n" becomes "a", "", "  b" and "", four rows. Empty output gives
// one empty entry, so first() is valid on the result.
QStringList printedLines(const QByteArray &out)
{
    QString text = QString::fromUtf8(out);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

} // namespace

// Qt Test calls initTestCase() first and then the other slots in the order declared. A slot whose
// name ends in _data fills the table for the slot of the same name, which then runs once per row.
// Each run starts the tool afresh, so apart from the process environment the slots share only the
// directory below.
class tst_VoPtyDrive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void informationOptions_data();
    void informationOptions();
    void usageErrorsStartNothing_data();
    void usageErrorsStartNothing();
    void exitStatus_data();
    void exitStatus();
    void failedWaitHangsTheProgramUp();
    void stepsSendWhatTheySay_data();
    void stepsSendWhatTheySay();
    void sizeAndResizeReachTheProgram();
    void waitQuietWaitsOutAPause();
    void printShowsEveryRow();
    void printAnsiKeepsAttributes();
    void stepsRunInOrder();
    void programGetsATerminalsEnvironment();
    void recordReadsBackAsAsciicast();
    void queriesThatWouldTypeGetNoAnswer_data();
    void queriesThatWouldTypeGetNoAnswer();

private:
    // Removed with its contents when the test object goes. The slots use different names in it
    // (started, pid, run.cast), so they do not disturb each other.
    QTemporaryDir m_dir;
};

// If a check fails here, Qt Test runs none of the other slots, so a wrong tool path shows as one
// clear message and not as a failure in every row.
void tst_VoPtyDrive::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    QVERIFY2(QFileInfo(tool).isExecutable(), qPrintable(tool));
}

void tst_VoPtyDrive::informationOptions_data()
{
    // Column names and types must agree with the QFETCH calls in the slot that reads them; a
    // mismatch shows only at run time.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("start");

    const QByteArray version = toolName + " (libvopty) " PROJECT_VERSION "\n";
    // The leading line feed is part of the text; informationOptions() also uses this start to tell
    // the help rows from the version rows.
    const QByteArray usage = "\nUsage:\n " + toolName + " [OPTION]... [STEP]... -- PROGRAM [ARG]...\n";
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << version;
    QTest::newRow("-V") << QStringList{QStringLiteral("-V")} << version;
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << usage;
    // `false` would exit with 1, so the expected 0 shows that its status did not come through.
    QTest::newRow("-h, program ignored") << QStringList{QStringLiteral("-h"), QStringLiteral("--"), QStringLiteral("false")}
                                         << usage;
}

void tst_VoPtyDrive::informationOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, start);

    const Result result = runTool(arguments);
    QCOMPARE(result.exitCode, 0);
    // Only the start is compared, so the rest of the help can change freely. The version rows are
    // stricter, as their text includes the line feed straight after the version number.
    QVERIFY2(result.out.startsWith(start), result.out.constData());
    QCOMPARE(result.err, QByteArray());
    // The help has to name the options, the steps and the special exit statuses; the version rows
    // skip this.
    if (start.startsWith("\nUsage:")) {
        for (const char *word : {"--size", "--timeout", "--record", "--no-wait", "--type", "--keys", "--wait-text",
                                 "--wait-quiet", "--print", "--print-ansi", "--resize", "124", "126", "127"})
            QVERIFY2(result.out.contains(word), word);
    }
}

void tst_VoPtyDrive::usageErrorsStartNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");

    // Turns the messages into QByteArray. A bare string literal streamed into a test row would be
    // stored as QString and not fit the column's type.
    auto row = [](const char *name, const QStringList &arguments, const QByteArray &message) {
        QTest::newRow(name) << arguments << message;
    };
    const QString s = QStringLiteral("--size"), r = QStringLiteral("--resize");
    row("nothing", {}, "no program given");
    row("only --", {QStringLiteral("--")}, "no program given");
    // Ends in "touch" like most rows, so usageErrorsStartNothing() adds the marker path here too.
    // The complaint must still name the first stray word, not the path.
    row("program without --", {QStringLiteral("touch")}, "'touch' is no option; the program follows '--'");
    // "--" taken as the text to type is no end of the options.
    row("-- as an argument", {QStringLiteral("--type"), QStringLiteral("--"), QStringLiteral("touch")},
        "'touch' is no option; the program follows '--'");
    row("unknown option", {QStringLiteral("--frobnicate"), QStringLiteral("--"), QStringLiteral("touch")},
        "unrecognized option '--frobnicate'");
    row("unknown short option", {QStringLiteral("-x"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid option -- 'x'");
    row("argument to --print", {QStringLiteral("--print=yes"), QStringLiteral("--"), QStringLiteral("touch")},
        "option '--print' doesn't allow an argument");
    row("--type without text", {QStringLiteral("--type")}, "option '--type' requires an argument");
    // Zero columns are below the range. The text is also a valid hexadecimal number in C notation,
    // 36, and must not be read as one.
    row("size 0x24", {s, QStringLiteral("0x24"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid size '0x24' (COLSxROWS, each 1 to 10000)");
    // The argument starts with a dash but still belongs to --size, so the complaint is about the
    // size and not about an unknown option.
    row("negative size", {s, QStringLiteral("-80x24"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid size '-80x24' (COLSxROWS, each 1 to 10000)");
    row("size without rows", {s, QStringLiteral("80x"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid size '80x' (COLSxROWS, each 1 to 10000)");
    // One above the upper limit.
    row("size too large", {s, QStringLiteral("10001x24"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid size '10001x24' (COLSxROWS, each 1 to 10000)");
    row("size 80*24", {s, QStringLiteral("80*24"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid size '80*24' (COLSxROWS, each 1 to 10000)");
    // A step's argument is checked before anything starts, with the same range and wording as
    // --size.
    row("bad resize", {r, QStringLiteral("80x0"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid size '80x0' (COLSxROWS, each 1 to 10000)");
    row("negative time-out", {QStringLiteral("--timeout"), QStringLiteral("-1"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid time-out '-1' (milliseconds)");
    row("time-out in seconds", {QStringLiteral("--timeout=5s"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid time-out '5s' (milliseconds)");
    row("bad quiet time", {QStringLiteral("--wait-quiet"), QStringLiteral("x"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid quiet time 'x' (milliseconds)");
    // The equals sign with nothing after it passes an empty argument, which differs from passing
    // none, as in the row for --type without text.
    row("empty record name", {QStringLiteral("--record="), QStringLiteral("--"), QStringLiteral("touch")},
        "option '--record' needs a file name");
    // The first name is valid, yet the whole step is refused, and the message names only the word
    // that is wrong.
    row("bad key name", {QStringLiteral("--keys"), QStringLiteral("Up Uppp"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid keys 'Up Uppp': Unknown key name \"Uppp\"");
    row("no key names", {QStringLiteral("--keys"), QStringLiteral(" "), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid keys ' ': No key names");
    // The offset is where the pattern ends: "a(b" has three characters, and the closing
    // parenthesis is still missing after the third.
    row("bad pattern", {QStringLiteral("--wait-text"), QStringLiteral("a(b"), QStringLiteral("--"), QStringLiteral("touch")},
        "invalid regular expression 'a(b': missing closing parenthesis at offset 3");
}

void tst_VoPtyDrive::usageErrorsStartNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    // The program, were it started, would leave a file behind.
    const QString marker = m_dir.filePath(QStringLiteral("started"));
    // All rows use the same marker, so one left by an earlier row would make this one fail
    // wrongly.
    QFile::remove(marker);
    // For the row without arguments the index is -1; value() then returns an empty string where
    // at() would assert. Only lists that end in "touch" get the marker path, so the rows testing a
    // missing program or text stay as they are.
    const Result result = runTool(arguments.value(arguments.size() - 1) == QLatin1String("touch")
                                      ? arguments + QStringList{marker}
                                      : arguments);
    QCOMPARE(result.exitCode, 2);
    // Compares all of stderr, so an extra line of any kind fails the row.
    QCOMPARE(result.err, toolName + ": " + message + "\nTry '" + toolName + " --help' for more information.\n");
    QCOMPARE(result.out, QByteArray());
    QVERIFY(!QFile::exists(marker));
}

void tst_VoPtyDrive::exitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // What stderr must hold (empty: stderr must be empty).
    QTest::addColumn<QByteArrayList>("err");

    const QString t = QStringLiteral("--timeout"), w = QStringLiteral("--wait-text");
    const QByteArrayList clean;
    QTest::newRow("success") << QStringList{QStringLiteral("--"), QStringLiteral("true")} << 0 << clean;
    QTest::newRow("exit 3") << shell(QStringLiteral("exit 3")) << 3 << clean;
    QTest::newRow("exit 255") << shell(QStringLiteral("exit 255")) << 255 << clean;
    // $$ is the shell the tool started, so the program itself dies and not a child of it. SIGTERM
    // is 15, which makes the expected status 143.
    QTest::newRow("killed by SIGTERM") << shell(QStringLiteral("kill -TERM $$")) << 128 + SIGTERM << clean;
    QTest::newRow("killed by SIGKILL") << shell(QStringLiteral("kill -KILL $$")) << 128 + SIGKILL << clean;
    // A name without a slash is looked up in PATH, the next row gives a path; both must end in
    // 127. The two rows after them name things that exist but cannot be executed, which is 126.
    QTest::newRow("not found") << QStringList{QStringLiteral("--"), QStringLiteral("vopty-no-such-program")} << 127
                               << QByteArrayList{toolName + ": cannot run vopty-no-such-program: No such file or directory\n"};
    QTest::newRow("no such path") << QStringList{QStringLiteral("--"), QStringLiteral("/nonexistent/prog")} << 127
                                  << QByteArrayList{toolName + ": cannot run /nonexistent/prog: No such file or directory\n"};
    QTest::newRow("not executable") << QStringList{QStringLiteral("--"), QStringLiteral("/etc/passwd")} << 126
                                    << QByteArrayList{toolName + ": cannot run /etc/passwd: Permission denied\n"};
    QTest::newRow("a directory") << QStringList{QStringLiteral("--"), QStringLiteral("/")} << 126
                                 << QByteArrayList{toolName + ": cannot run /: Permission denied\n"};
    // The sleep keeps the program alive, so it is the time limit that ends the wait and not the
    // end of the output. The error also shows the screen, each row with its number in front,
    // counted from 0.
    QTest::newRow("wait times out")
        << (QStringList{t, QStringLiteral("300"), w, QStringLiteral("never")} + shell(QStringLiteral("echo shown; sleep 30")))
        << 124
        << QByteArrayList{toolName + ": Timed out after 300 ms waiting for a match of /never/\n", "screen 80x24",
                          " 0|shown\n"};
    // Without a sleep the output ends first. The status is 124 as for a time-out, and only the
    // message tells the two apart.
    QTest::newRow("wait after the end")
        << (QStringList{w, QStringLiteral("never")} + shell(QStringLiteral("echo shown"))) << 124
        << QByteArrayList{toolName + ": The program's output ended while waiting for a match of /never/\n",
                          " 0|shown\n"};
    QTest::newRow("typing after the end")
        // The quiet wait ends once the program's output has.
        << (QStringList{w, QStringLiteral("shown"), QStringLiteral("--wait-quiet"), QStringLiteral("5000"),
                        QStringLiteral("--type"), QStringLiteral("x")}
            + shell(QStringLiteral("echo shown")))
        << 124 << QByteArrayList{toolName + ": The program's output ended before the text to type could be sent\n"};
    // There are no steps here, so the limit must also cover the final wait for the program to
    // exit.
    QTest::newRow("no end in time") << (QStringList{t, QStringLiteral("300")} + shell(QStringLiteral("echo shown; sleep 30")))
                                    << 124
                                    << QByteArrayList{toolName + ": Timed out after 300 ms waiting for the program to end\n",
                                                      " 0|shown\n"};
    // Zero means no limit. Taken as 0 ms, it would expire long before the text appears after 0.3
    // s.
    QTest::newRow("no time-out") << (QStringList{t, QStringLiteral("0"), w, QStringLiteral("shown")}
                                     + shell(QStringLiteral("sleep 0.3; echo shown")))
                                 << 0 << clean;
    // The program is still asleep when the last step is done, and the tool reports success without
    // its exit status.
    QTest::newRow("--no-wait") << (QStringList{QStringLiteral("--no-wait"), w, QStringLiteral("shown")}
                                   + shell(QStringLiteral("echo shown; sleep 30")))
                               << 0 << clean;
    // The text stops before the system's reason, which is left uncompared.
    QTest::newRow("record not writable")
        << (QStringList{QStringLiteral("--record"), QStringLiteral("/nonexistent/x.cast")} + shell(QStringLiteral("sleep 30")))
        << 125 << QByteArrayList{toolName + ": cannot record to /nonexistent/x.cast: "};
}

void tst_VoPtyDrive::exitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArrayList, err);

    const Result result = runTool(arguments);
    QCOMPARE(result.exitCode, exitCode);
    // No row has a print step, so stdout must stay empty; the screen shown after a failure goes to
    // stderr.
    QCOMPARE(result.out, QByteArray());
    if (err.isEmpty())
        QCOMPARE(result.err, QByteArray());
    // The first part has to open stderr, the others may stand anywhere in it. The test for an
    // empty list comes first because first() needs an element.
    QVERIFY2(err.isEmpty() || result.err.startsWith(err.first()), result.err.constData());
    for (const QByteArray &part : err)
        QVERIFY2(result.err.contains(part), result.err.constData());
}

void tst_VoPtyDrive::failedWaitHangsTheProgramUp()
{
    // The program tells its pid, then would run on for a minute.
    const QString pidFile = m_dir.filePath(QStringLiteral("pid"));
    const Result result = runTool(QStringList{QStringLiteral("--timeout"), QStringLiteral("200"),
                                              QStringLiteral("--wait-text"), QStringLiteral("never")}
                                  + shell(QStringLiteral("echo $$ > '%1'; exec sleep 60").arg(pidFile)));
    // The shell wrote its pid and then replaced itself by exec, which keeps the pid. The number in
    // the file is therefore that of the sleep, the very process the tool has to end.
    QCOMPARE(result.exitCode, 124);
    bool ok = false;
    const pid_t pid = readFile(pidFile).trimmed().toInt(&ok);
    // Also needed for the kill() below, where zero or a negative number would address process
    // groups and not one process.
    QVERIFY(ok && pid > 0);
    // Ended and reaped: no such process is left.
    QCOMPARE(::kill(pid, 0), -1);
    // Signal 0 only asks whether the process exists. A zombie not yet waited for would still let
    // the call succeed, and EPERM would mean that some process has this pid, so only ESRCH will
    // do.
    QCOMPARE(errno, ESRCH);
}

void tst_VoPtyDrive::stepsSendWhatTheySay_data()
{
    QTest::addColumn<QStringList>("steps");
    // Must equal the number of bytes listed in `hex`, since the program reads exactly that many
    // before it prints them.
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("hex");

    // The text holds a backslash and an n as two characters, and no escape is worked out. With a,
    // the control byte 01, the two UTF-8 bytes of é and the tab that is 1 + 2 + 1 + 2 + 1 = 7
    // bytes.
    QTest::newRow("type: bytes as given")
        << QStringList{QStringLiteral("--type"), QString::fromUtf8("a\\n\x01\xc3\xa9\t")} << 7 << QString()
        << QStringLiteral("61 5c 6e 01 c3 a9 09");
    // Up takes 3 bytes, C-c 1, F5 5, Enter 1, BSpace 1, M-f 2 (escape, then f) and Tab 1, 14 in
    // all.
    QTest::newRow("keys: names as xterm sends them")
        << QStringList{QStringLiteral("--keys"), QStringLiteral("Up C-c F5 Enter BSpace M-f Tab")} << 14 << QString()
        << QStringLiteral("1b 5b 41 03 1b 5b 31 35 7e 0d 7f 1b 66 09");
    // The program asked for application cursor keys before the keys went.
    QTest::newRow("keys: for the program's modes")
        << QStringList{QStringLiteral("--keys"), QStringLiteral("Up Down")}
        << 6 << QStringLiteral("printf '\\033[?1h'; ") << QStringLiteral("1b 4f 41 1b 4f 42");
}

void tst_VoPtyDrive::stepsSendWhatTheySay()
{
    QFETCH(QStringList, steps);
    QFETCH(int, count);
    QFETCH(QString, before);
    QFETCH(QString, hex);

    // The first wait holds the steps back until raw mode is on, the second holds the print back
    // until the hex line is complete.
    const Result result = runTool(QStringList{QStringLiteral("--wait-text"), QStringLiteral("^ready$")} + steps
                                  + QStringList{QStringLiteral("--wait-text"), QStringLiteral("^end$"),
                                                      QStringLiteral("--print")}
                                  + hexOf(count, before));
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    // The blank in front comes from od; the one tr leaves at the end is gone because printed rows
    // lose their trailing blanks.
    QVERIFY2(result.out.contains("\n " + hex.toLatin1() + "\n"), result.out.constData());
}

void tst_VoPtyDrive::sizeAndResizeReachTheProgram()
{
    // stty prints rows before columns, the reverse of the tool's COLSxROWS. The read holds the
    // second stty back until Enter arrives.
    const QStringList program = shell(QStringLiteral("stty size; read line; stty size"));
    // The order matters: the first wait makes sure the old size was printed before the resize, and
    // Enter goes out only after it, so the second stty sees the new size.
    const QStringList steps = {QStringLiteral("--wait-text"), QStringLiteral("^[0-9]+ [0-9]+$"),
                               QStringLiteral("--resize"), QStringLiteral("100x30"),
                               QStringLiteral("--keys"), QStringLiteral("Enter"),
                               QStringLiteral("--wait-text"), QStringLiteral("^30 100$"),
                               QStringLiteral("--print")};
    const Result plain = runTool(steps + program);
    QCOMPARE(plain.exitCode, 0);
    // The empty row is the echo of Enter.
    QCOMPARE(printedLines(plain.out).mid(0, 3), (QStringList{QStringLiteral("24 80"), QString(), QStringLiteral("30 100")}));
    // The tool's own screen must have grown from 24 to 30 rows too, not only the size the program
    // is told.
    QCOMPARE(printedLines(plain.out).size(), 30);

    const Result sized = runTool(QStringList{QStringLiteral("--size"), QStringLiteral("132x43")} + steps + program);
    QCOMPARE(sized.exitCode, 0);
    QCOMPARE(printedLines(sized.out).first(), QStringLiteral("43 132"));
}

void tst_VoPtyDrive::waitQuietWaitsOutAPause()
{
    // A pause shorter than the quiet time is no quiet.
    const Result result = runTool(QStringList{QStringLiteral("--no-wait"), QStringLiteral("--wait-text"), QStringLiteral("one"),
                                              QStringLiteral("--wait-quiet"), QStringLiteral("1500"), QStringLiteral("--print")}
                                  + shell(QStringLiteral("echo one; sleep 0.5; echo two; sleep 30")));
    QCOMPARE(result.exitCode, 0);
    // The pause lasts 500 ms and the quiet time is 1500 ms, so "two" restarts the wait. Had it
    // ended within the pause, the second row would be blank. The long sleep keeps the output open,
    // as its end would also end the wait.
    QCOMPARE(printedLines(result.out).mid(0, 3), (QStringList{QStringLiteral("one"), QStringLiteral("two"), QString()}));

    // A screen that never stays unchanged for long enough times out.
    const Result busy = runTool(QStringList{QStringLiteral("--timeout"), QStringLiteral("500"),
                                            QStringLiteral("--wait-quiet"), QStringLiteral("1000")}
                                + shell(QStringLiteral("while :; do date +%N; sleep 0.05; done")));
    // The loop changes the screen about every 50 ms, so 1000 ms without a change never come. The
    // limit in the message is the time-out plus the quiet time, 500 + 1000 = 1500 ms.
    QCOMPARE(busy.exitCode, 124);
    QVERIFY2(busy.err.startsWith(toolName + ": Timed out after 1500 ms waiting for the screen to stay unchanged for 1000 ms\n"),
             busy.err.constData());
}

void tst_VoPtyDrive::printShowsEveryRow()
{
    const Result result = runTool(QStringList{QStringLiteral("--no-wait"), QStringLiteral("--size"), QStringLiteral("20x4"),
                                              QStringLiteral("--wait-text"), QStringLiteral("b"), QStringLiteral("--print")}
                                  + shell(QStringLiteral("printf 'a   \\n\\n  b  '; sleep 30")));
    QCOMPARE(result.exitCode, 0);
    // Four rows, each with its line feed: trailing blanks are cut, leading ones stay, and the
    // untouched rows are printed empty.
    QCOMPARE(result.out, QByteArray("a\n\n  b\n\n"));
}

void tst_VoPtyDrive::printAnsiKeepsAttributes()
{
    // The doubled backslashes leave \033 in the script, which the shell's printf turns into the
    // escape character.
    const QStringList program = shell(QStringLiteral("printf '\\033[1mbold\\033[0m \\033[31mred\\033[0m plain\\n'"));
    const QStringList wait = {QStringLiteral("--size"), QStringLiteral("30x2"), QStringLiteral("--wait-text"), QStringLiteral("plain")};
    const Result ansi = runTool(wait + QStringList{QStringLiteral("--print-ansi")} + program);
    QCOMPARE(ansi.exitCode, 0);
    const QStringList lines = printedLines(ansi.out);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.first().contains(QLatin1String("bold")) && lines.first().contains(QLatin1String("\x1b[")),
             ansi.out.constData());
    // A row without text must carry no escapes either.
    QCOMPARE(lines.at(1), QString());
    // Without the escapes, the same text.
    QString stripped = lines.first();
    // Takes out attribute sequences only, those ending in m. Any other escape in the row would
    // stay and fail the comparison below.
    stripped.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;:]*m")));
    QCOMPARE(stripped, QStringLiteral("bold red plain"));

    const Result plain = runTool(wait + QStringList{QStringLiteral("--print")} + program);
    QCOMPARE(plain.out, QByteArray("bold red plain\n\n"));
}

void tst_VoPtyDrive::stepsRunInOrder()
{
    // Prints come where they stand among the other steps.
    const Result result = runTool(QStringList{QStringLiteral("--size"), QStringLiteral("20x3"),
                                              QStringLiteral("--wait-text"), QStringLiteral("^> $|^>$"),
                                              QStringLiteral("--print"),
                                              QStringLiteral("--type"), QStringLiteral("first"),
                                              QStringLiteral("--keys"), QStringLiteral("Enter"),
                                              QStringLiteral("--wait-text"), QStringLiteral("got first"),
                                              QStringLiteral("--print")}
                                  + shell(QStringLiteral("printf '> '; read line; echo \"got $line\"")));
    QCOMPARE(result.exitCode, 0);
    // The first print shows the prompt without its trailing blank and two empty rows, ">\n\n\n".
    // The second shows the echoed text behind the prompt, the answer and one empty row. Had both
    // prints run at the end, the two parts would be alike.
    QCOMPARE(result.out, QByteArray(">\n\n\n> first\ngot first\n\n"));
}

void tst_VoPtyDrive::programGetsATerminalsEnvironment()
{
    // The caller's LINES and COLUMNS would win over the terminal's size in
    // curses programs.
    qputenv("LINES", "5");
    // The tool inherits these values from the test process, and each differs from what the program
    // is expected to see.
    qputenv("COLUMNS", "7");
    qputenv("TERM", "dumb");
    const Result result = runTool(QStringList{QStringLiteral("--wait-text"), QStringLiteral("end"), QStringLiteral("--print")}
                                  + shell(QStringLiteral("echo \"$TERM ${LINES-none} ${COLUMNS-none}\"; echo end")));
    // Done before the checks, because a failing QCOMPARE returns from the function and would leave
    // both set for the slots that follow.
    qunsetenv("LINES");
    qunsetenv("COLUMNS");
    QCOMPARE(result.exitCode, 0);
    // ${LINES-none} gives "none" only for a variable that is not set; one set but empty would
    // leave a gap and fail here.
    QCOMPARE(printedLines(result.out).first(), QStringLiteral("xterm-256color none none"));
}

void tst_VoPtyDrive::recordReadsBackAsAsciicast()
{
    const int bytes = 200000;
    const QString cast = m_dir.filePath(QStringLiteral("run.cast"));
    const QString flood = QStringLiteral(VOPTY_HELPER_SEQUENCES);
    // Echo is off, so the typed text appears in the output only through the final printf. The
    // typing waits for "flood done", which puts the input events after the flood in the recording.
    const Result result = runTool(
        QStringList{QStringLiteral("--size"), QStringLiteral("90x30"), QStringLiteral("--record"), cast,
                    QStringLiteral("--wait-text"), QStringLiteral("flood done"), QStringLiteral("--type"), QStringLiteral("hello"),
                    QStringLiteral("--keys"), QStringLiteral("Enter")}
        + shell(QStringLiteral("stty -echo; '%1' --flood %2; read line; printf 'got %s\\n' \"$line\"").arg(flood).arg(bytes)));
    QCOMPARE(result.exitCode, 0);

    // What the program wrote, without a terminal in between (the helper
    // writes the same bytes either way).
    QProcess direct;
    direct.start(flood, {QStringLiteral("--flood"), QString::number(bytes)});
    QVERIFY(direct.waitForFinished(30000));
    // The flood as written to a pipe, followed by the line the script prints once its read
    // returns.
    const QByteArray expected = direct.readAllStandardOutput() + "got hello\n";

    const QList<QByteArray> lines = readFile(cast).split('\n');
    QVERIFY(lines.size() > 2);
    const QJsonObject header = QJsonDocument::fromJson(lines.first()).object();
    QCOMPARE(header.value(QLatin1String("version")).toInt(), 2);
    QCOMPARE(header.value(QLatin1String("width")).toInt(), 90);
    QCOMPARE(header.value(QLatin1String("height")).toInt(), 30);
    QByteArray output, input;
    double last = 0;
    // -1 means no input event has been seen; 0 would be a valid count of output bytes.
    qint64 outputBeforeInput = -1;
    for (int i = 1; i < lines.size(); ++i) {
        if (lines.at(i).isEmpty())
            continue;
        QJsonParseError error;
        const QJsonArray event = QJsonDocument::fromJson(lines.at(i), &error).array();
        // A line that is not a JSON array gives an empty array, so the size check catches that as
        // well.
        QVERIFY2(error.error == QJsonParseError::NoError && event.size() == 3, lines.at(i).constData());
        const double time = event.at(0).toDouble();
        // Equal times are allowed, since events may share a time stamp; going back is not. As
        // `last` starts at 0, a negative first time fails too.
        QVERIFY2(time >= last, lines.at(i).constData());
        last = time;
        const QString code = event.at(1).toString();
        // Event data is text in JSON. Turned back into UTF-8 and joined, it matches the program's
        // bytes only if no multi-byte character was broken in the recording.
        const QByteArray data = event.at(2).toString().toUtf8();
        if (code == QLatin1String("o")) {
            output += data;
        } else if (code == QLatin1String("i")) {
            // Notes the output recorded before the first input event only; later ones leave it
            // alone.
            if (outputBeforeInput < 0)
                outputBeforeInput = output.size();
            input += data;
        }
    }
    // Typed text and keys are both recorded as input, in the order sent, with Enter as a carriage
    // return.
    QCOMPARE(input, QByteArray("hello\r"));
    // The typing waited for the end of the flood.
    QVERIFY(outputBeforeInput >= bytes);
    // Sizes come first, so lost or doubled bytes show as two numbers; the check of the contents
    // then says only whether they are equal.
    QCOMPARE(output.size(), expected.size());
    QVERIFY(output == expected);
}

void tst_VoPtyDrive::queriesThatWouldTypeGetNoAnswer_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("cameBack");
    // The helper's own status, passed on by the tool: 0 when nothing came back and 1 when
    // something did. The second row is the counter-check. Its g is the byte the helper waits for,
    // and X, Y and Z must be reported as 58 59 5a, which shows that the "nothing" of the first row
    // is a real finding.
    QTest::addColumn<int>("exitCode");

    QTest::newRow("title, icon, clipboard, answerback")
        << QStringList() << QStringList() << QByteArray("came back: nothing\n") << 0;
    // The helper sees what reaches its input before the report: typed here
    // (after the byte it waits for) before its queries go out.
    QTest::newRow("typed bytes are seen")
        << QStringList{QStringLiteral("--wait-text"), QStringLiteral("^ready$"), QStringLiteral("--type"), QStringLiteral("gXYZ")}
        << QStringList{QStringLiteral("--after-go")} << QByteArray("came back: 58 59 5a\n") << 1;
}

void tst_VoPtyDrive::queriesThatWouldTypeGetNoAnswer()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, cameBack);
    QFETCH(int, exitCode);

    // The helper runs directly and not through sh, so the "--" is given here; `steps` go to the
    // tool before it, `arguments` to the helper after it.
    const Result result = runTool(steps + QStringList{QStringLiteral("--wait-text"), QStringLiteral("came back:"),
                                                      QStringLiteral("--print"), QStringLiteral("--"),
                                                      QStringLiteral(VOPTY_HELPER_INJECTION)}
                                  + arguments);
    // Checked before the exit code, so that a failure shows which bytes arrived.
    QVERIFY2(result.out.contains(cameBack), result.out.constData());
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.err, QByteArray());
}

// Sets up a QCoreApplication only, so the test needs no display. The moc output is included below
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_VoPtyDrive)
#include "tst_voptydrive.moc"
