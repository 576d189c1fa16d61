// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A terminal with real programs on it: expectations on the stream, sending,
// the screen that follows, waits and their accounts, transcripts, and the
// failures a caller can cause.

#include "voterminalexpect_p.h"
#include "voterminal.h"
#include "voterminalscreen.h"

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <unistd.h>

// Drives VoTerminal against real child programs and compares the byte stream, the screen and the
// transcript files with exact expectations. Slots that need a program create their own terminal,
// start it, send or resize, and then block in a wait with a deadline, so no state passes from one
// slot to the next. Where the exact division of the input matters, the matching engine
// VoTerminalExpect is fed by hand, which makes the result independent of process timing. The
// pattern list is declared a metatype because test data columns are stored as QVariant.
Q_DECLARE_METATYPE(VoTerminalPatternList)

class tst_VoTerminal : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs private slots in the order they are declared. One whose name ends in _data is
    // no test of its own: it is called first and fills the table that its namesake then runs
    // through row by row.
    void expectStream_data();
    void expectStream();
    void firstMatchWins_data();
    void firstMatchWins();
    void captures();
    void matchesWhatHasArrived();
    void windowBound();
    void eventLoopForm();
    void endOfInputKeepsEveryByte();
    void sendingAndEof();
    void keysFollowModes();
    void queriesAnswered();
    void resizeReachesProgram();
    void waitsAccount();
    void waitForQuiet();
    void rawTranscript();
    void asciicastTranscript();
    void badInput();
    void readmeExample();
    void vimWritesAFile();
};

// Builds the two arguments of sh -c. Scripts spell non-ASCII bytes as octal escapes for printf, so
// the argument itself is plain ASCII and the conversion to QString cannot alter them. A QByteArray
// built in the call converts to the pointer implicitly, and its text is copied before the
// temporary goes away.
static QStringList sh(const char *script)
{
    return QStringList{QStringLiteral("-c"), QString::fromUtf8(script)};
}

// Each row gives a script, the patterns offered and the number expect() must return: the index of
// the winning pattern, or an Expect code, which expectStream takes to be below zero. In rows
// without a match, before holds everything that has arrived and match is empty, so output is not
// lost when an expectation fails.
void tst_VoTerminal::expectStream_data()
{
    QTest::addColumn<QByteArray>("script");           // for sh -c; output post-processing is off
    QTest::addColumn<VoTerminalPatternList>("patterns");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("match");

    // Put in the list, the end of input and the time-out are reported as an ordinary index. Left
    // out, the same events come back as ExpectEndOfInput and ExpectTimedOut.
    const VoTerminalPattern eof = VoTerminalPattern::endOfInput();
    const VoTerminalPattern timeout = VoTerminalPattern::timeout();
    const QRegularExpression number(QStringLiteral("n=\\d+;"));
    const QRegularExpression accented(QStringLiteral("\u00e9t\u00e9"));

    // Pattern kinds x where the match falls.
    QTest::newRow("bytes, one read") << QByteArray("printf 'hello world'") << VoTerminalPatternList{"world"} << 0
                                     << QByteArray("hello ") << QByteArray("world");
    // The pause lets "hello wo" be read and searched by itself. The next search must still reach
    // back to the "wo" it has already seen, or "world" would be missed.
    QTest::newRow("bytes, split across reads") << QByteArray("printf 'hello wo'; sleep 0.3; printf 'rld'")
                                               << VoTerminalPatternList{"world"} << 0 << QByteArray("hello ") << QByteArray("world");
    // The bytes \303 \251 are one character, and the first read ends between them. The text has to
    // be found once the second half is there, with the single byte "l" before it.
    QTest::newRow("text, character split across reads")
        << QByteArray("printf 'l\\303'; sleep 0.3; printf '\\251t\\303\\251!'") << VoTerminalPatternList{QStringLiteral("\u00e9t\u00e9")}
        << 0 << QByteArray("l") << QByteArray("\xc3\xa9t\xc3\xa9");
    QTest::newRow("regex, one read") << QByteArray("printf 'a n=42; b'") << VoTerminalPatternList{number} << 0
                                     << QByteArray("a ") << QByteArray("n=42;");
    QTest::newRow("regex, split across reads") << QByteArray("printf 'a n=4'; sleep 0.3; printf '2; b'")
                                               << VoTerminalPatternList{number} << 0 << QByteArray("a ") << QByteArray("n=42;");
    // Here the half character is at the end of the first read, after a complete one and a "t".
    // Decoding must wait for the \251: a replacement character put in its place for good would
    // keep the expression from matching.
    QTest::newRow("regex, character split across reads")
        << QByteArray("printf '\\303\\251t\\303'; sleep 0.3; printf '\\251'") << VoTerminalPatternList{accented} << 0
        << QByteArray() << QByteArray("\xc3\xa9t\xc3\xa9");
    // The bytes ff and fe are not valid UTF-8, yet before must return them as they came. The
    // position found in decoded text therefore has to be mapped back to bytes: two invalid ones,
    // "x" and a blank make four.
    QTest::newRow("regex after invalid UTF-8") << QByteArray("printf '\\377\\376x n=7;'") << VoTerminalPatternList{number}
                                               << 0 << QByteArray("\xff\xfex ") << QByteArray("n=7;");
    // The program ends right after printing, so the end of input may be known by the time of the
    // search. A match in the last bytes still has to win over it.
    QTest::newRow("at end of input") << QByteArray("printf 'the end'") << VoTerminalPatternList{"end"} << 0
                                     << QByteArray("the ") << QByteArray("end");
    QTest::newRow("end of input as a pattern") << QByteArray("printf 'tail'") << VoTerminalPatternList{"never", eof} << 1
                                               << QByteArray("tail") << QByteArray();
    QTest::newRow("never, end of input") << QByteArray("printf 'tail'") << VoTerminalPatternList{"never"}
                                         << int(VoTerminal::ExpectEndOfInput) << QByteArray("tail") << QByteArray();
    // The script sleeps for 5 seconds after its output, longer than the time expectStream gives
    // such rows, so the deadline passes while the program is still running and no end of input
    // gets in first.
    QTest::newRow("never, time-out as a pattern") << QByteArray("printf 'so far'; sleep 5") << VoTerminalPatternList{"never", timeout}
                                                  << 1 << QByteArray("so far") << QByteArray();
    QTest::newRow("never, time-out") << QByteArray("printf 'so far'; sleep 5") << VoTerminalPatternList{number}
                                     << int(VoTerminal::ExpectTimedOut) << QByteArray("so far") << QByteArray();
}

void tst_VoTerminal::expectStream()
{
    QFETCH(QByteArray, script);
    QFETCH(VoTerminalPatternList, patterns);
    QFETCH(int, result);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, match);

    VoTerminal terminal;
    // Turning output post-processing off keeps the line discipline from rewriting line feeds, so
    // the stream carries exactly what printf wrote.
    QVERIFY2(terminal.start(QStringLiteral("sh"), sh("stty -opost; " + script)), qPrintable(terminal.errorString()));
    // Rows that are meant to time out get 1500 ms, enough for "so far" to arrive and well short of
    // the script's sleep. The others may take 20 seconds on a loaded machine but return as soon as
    // they match. The test for result >= 0 has to come first, as an Expect code is no valid index
    // for at().
    const int timeout = result == int(VoTerminal::ExpectTimedOut) || (result >= 0 && patterns.at(result).kind() == VoTerminalPattern::Timeout)
        ? 1500 : 20000;
    QCOMPARE(terminal.expect(patterns, timeout), result);
    // The match record holds -1 for each kind of failure; the return value is what tells a
    // time-out from the end of input.
    QCOMPARE(terminal.lastMatch().index, result >= 0 ? result : -1);
    QCOMPARE(terminal.lastMatch().before, before);
    QCOMPARE(terminal.lastMatch().match, match);
    terminal.hangUp();
}

// Position decides first, and the order of the list breaks ties. "abc" at byte 0 beats "def" at
// byte 4 although it is listed second. Length plays no part: with both at byte 0, "ab" listed
// first wins over the longer "abc".
void tst_VoTerminal::firstMatchWins_data()
{
    QTest::addColumn<VoTerminalPatternList>("patterns");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("match");

    // The output: "abc def"
    QTest::newRow("the earliest match, not the first pattern") << VoTerminalPatternList{"def", "abc"} << 1 << QByteArray("abc");
    QTest::newRow("the first pattern at the same place") << VoTerminalPatternList{"ab", "abc"} << 0 << QByteArray("ab");
    // Both patterns start at byte 0, so the order decides across kinds too. \w+ stops at the
    // blank, which makes the match "abc".
    QTest::newRow("the first pattern at the same place, regex")
        << VoTerminalPatternList{QRegularExpression(QStringLiteral("a\\w+")), "ab"} << 0 << QByteArray("abc");
    // [bc]+ can first match at byte 1 and "def" at byte 4, so index 1 is returned with "bc".
    QTest::newRow("a regex earlier than a literal")
        << VoTerminalPatternList{"def", QRegularExpression(QStringLiteral("[bc]+"))} << 1 << QByteArray("bc");
}

void tst_VoTerminal::firstMatchWins()
{
    QFETCH(VoTerminalPatternList, patterns);
    QFETCH(int, result);
    QFETCH(QByteArray, match);

    VoTerminal terminal;
    QVERIFY(terminal.start(QStringLiteral("sh"), sh("stty -opost; printf 'abc def'; sleep 5")));
    QVERIFY(terminal.expect("def", 20000) == 0);   // everything has arrived
    // The same bytes again, all there before the search.
    VoTerminalExpect expect;
    expect.setPatterns(patterns);
    expect.append("abc def", 7);
    VoTerminalMatch m;
    QCOMPARE(expect.search(&m), result);
    QCOMPARE(m.match, match);
    // What follows stays for the next search.
    expect.setPatterns(VoTerminalPatternList{QRegularExpression(QStringLiteral(".+"))});
    // The expression takes all that is left, so nothing can lie before it. After a match on "ab",
    // for example, the rest is "c def", which is a tail of the input as the last check demands.
    QVERIFY(expect.search(&m) == 0);
    QCOMPARE(m.before, QByteArray());
    QVERIFY(QByteArray("abc def").endsWith(m.match));
    terminal.hangUp();
}

void tst_VoTerminal::captures()
{
    VoTerminal terminal;
    QVERIFY(terminal.start(QStringLiteral("sh"), sh("stty -opost; printf 'x key=42 y key=7'")));
    // The optional third group never takes part in this output, which shows how an unmatched group
    // at the end is reported.
    const QRegularExpression pair(QStringLiteral("(\\w+)=(\\d+)(z)?"));
    QCOMPARE(terminal.expect(pair, 20000), 0);
    VoTerminalMatch m = terminal.lastMatch();
    // Entry 0 is the whole match, followed by "key" and "42". The trailing group that did not
    // match has no entry, so there are three and not four.
    QCOMPARE(m.captures.size(), 3);
    QCOMPARE(m.captures.at(0), QByteArray("key=42"));
    QCOMPARE(m.captured(1), QStringLiteral("key"));
    QCOMPARE(m.captured(2), QStringLiteral("42"));
    // Offsets count bytes of the stream; "x " takes up the first two.
    QCOMPARE(m.offset, qint64(2));
    // The second match starts after the first.
    QCOMPARE(terminal.expect(pair, 20000), 0);
    m = terminal.lastMatch();
    // What comes before the second match begins where the first one ended, not at the start of the
    // stream.
    QCOMPARE(m.before, QByteArray(" y "));
    QCOMPARE(m.captured(2), QStringLiteral("7"));
    terminal.hangUp();
}

void tst_VoTerminal::matchesWhatHasArrived()
{
    // As in pexpect: \d+ matches the digits there are, a.*b the shortest
    // span it can see, whatever comes later.
    VoTerminalExpect expect;
    expect.setPatterns(VoTerminalPatternList{QRegularExpression(QStringLiteral("\\d+"))});
    expect.append("ab12", 4);
    VoTerminalMatch m;
    QCOMPARE(expect.search(&m), 0);
    QCOMPARE(m.match, QByteArray("12"));
    // The "12" has been consumed, so "34" is searched alone. A run of digits that arrives in two
    // pieces gives two matches; callers who need the whole number must include what follows it in
    // their pattern.
    expect.append("34", 2);
    QCOMPARE(expect.search(&m), 0);
    QCOMPARE(m.match, QByteArray("34"));

    // A partial match holds its place while more comes.
    expect.setPatterns(VoTerminalPatternList{QRegularExpression(QStringLiteral("a.*b"))});
    expect.append("xa..", 4);
    QCOMPARE(expect.search(&m), -1);
    // The buffer now reads xa....b..b. The .* is greedy and runs to the last "b" that has arrived,
    // not to the first.
    expect.append("..b..b", 6);
    QCOMPARE(expect.search(&m), 0);
    QCOMPARE(m.before, QByteArray("x"));
    QCOMPARE(m.match, QByteArray("a....b..b"));
}

void tst_VoTerminal::windowBound()
{
    // A flood that nothing matches costs no more than the limit, and the cut
    // is reported with the match.
    VoTerminalExpect expect;
    // The numbers are small so that the loop overruns both: 4096 bytes are kept at most, and an
    // expression looks back 1024 bytes.
    expect.bufferLimit = 4096;
    expect.searchWindow = 1024;
    expect.setPatterns(VoTerminalPatternList{"END", QRegularExpression(QStringLiteral("E.D!"))});
    const QByteArray junk(1000, 'x');
    VoTerminalMatch m;
    qint64 total = 0;
    // A thousand blocks of 1000 bytes make 1000000, none of which contains an "E". The size is
    // checked after each search, so the buffer may not grow even for a while.
    for (int i = 0; i < 1000; ++i) {
        expect.append(junk.constData(), junk.size());
        total += junk.size();
        QCOMPARE(expect.search(&m), -1);
        QVERIFY(expect.buffer.size() <= 4096);
    }
    expect.append("yyEND", 5);
    QCOMPARE(expect.search(&m), 0);
    // Of the 1000002 bytes ahead of "END" most have been cut from the buffer. droppedBefore counts
    // those and before holds the rest, so their sum is still exact, and offset gives the place in
    // the whole stream, not in the buffer.
    QCOMPARE(m.droppedBefore + m.before.size(), total + 2);
    QVERIFY(m.before.endsWith("xxyy"));
    QCOMPARE(m.offset, total + 2);

    // The window: a regular expression does not look further back than it
    // before the newest bytes.
    expect.setPatterns(VoTerminalPatternList{QRegularExpression(QStringLiteral("A.{2000}B"))});
    expect.append("A", 1);
    QCOMPARE(expect.search(&m), -1);
    expect.append(QByteArray(2000, '-').constData(), 2000);
    QCOMPARE(expect.search(&m), -1);
    // The "A" now lies 2001 bytes behind the "B", outside the window of 1024, so the span is not
    // found although it is complete in the buffer.
    expect.append("B", 1);
    QCOMPARE(expect.search(&m), -1);
    // Without one it does.
    expect.searchWindow = 0;
    expect.setPatterns(VoTerminalPatternList{QRegularExpression(QStringLiteral("A.{2000}B"))});
    QCOMPARE(expect.search(&m), 0);
}

void tst_VoTerminal::eventLoopForm()
{
    VoTerminal terminal;
    QVERIFY(terminal.start(QStringLiteral("sh"), sh("stty -opost; sleep 0.2; printf 'ready> '; sleep 0.2; printf 'done'")));
    // The spy is connected before the expectation starts, so a result cannot be emitted unseen.
    QSignalSpy finished(&terminal, &VoTerminal::expectFinished);
    QVERIFY(terminal.startExpect(VoTerminalPatternList{"ready> "}, 20000));
    QVERIFY(terminal.isExpecting());
    // The refused call must leave the pending one as it is: the next signal still reports index 0
    // for "ready> ".
    QVERIFY(!terminal.startExpect(VoTerminalPatternList{"x"}));   // one at a time
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toInt(), 0);
    QVERIFY(terminal.startExpect(VoTerminalPatternList{"never"}, 20000));
    // Counts emissions from the beginning, so it also holds when the signal came before the
    // waiting began; QSignalSpy::wait() looks for a new one.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    QCOMPARE(finished.at(1).first().toInt(), int(VoTerminal::ExpectEndOfInput));
    QCOMPARE(terminal.lastMatch().before, QByteArray("done"));
    // By now the output has ended. The expectation is still accepted and must report through the
    // signal like the others; the count is what is checked here, not the result.
    QVERIFY(terminal.startExpect(VoTerminalPatternList{"never", VoTerminalPattern::timeout()}, 100));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 20000);
}

void tst_VoTerminal::endOfInputKeepsEveryByte()
{
    // A program that prints and exits: the expectation fails with the end
    // of input, and every byte it printed is there.
    VoTerminal terminal;
    QVERIFY(terminal.start(QStringLiteral("seq"), QStringList{QStringLiteral("1"), QStringLiteral("30000")}));
    QCOMPARE(terminal.expect(VoTerminalPatternList{"never", VoTerminalPattern::endOfInput()}, 30000), 1);
    const QByteArray all = terminal.lastMatch().before;
    // Since "never" does not occur, nothing is consumed and before holds all the output. The line
    // discipline writes each line end as two bytes: 138894 digits and 60000 bytes of line ends
    // make 198894.
    QCOMPARE(all.count('\n'), 30000);
    QVERIFY(all.endsWith("29999\r\n30000\r\n"));
    // Every byte read from the device is accounted for in before, so none was dropped between the
    // last read and the end of input.
    QCOMPARE(terminal.bytesRead(), qint64(all.size()));
    QVERIFY(terminal.atEnd());
    QVERIFY(terminal.waitForFinished(20000));
    QCOMPARE(terminal.process()->exitCode(), 0);
    // The last line end leaves the cursor on the empty bottom row of the default 24, so the final
    // number stands on row 22.
    QCOMPARE(terminal.screen()->lineText(22), QStringLiteral("30000"));
}

void tst_VoTerminal::sendingAndEof()
{
    VoTerminal terminal;
    QVERIFY(terminal.start(QStringLiteral("cat")));
    QVERIFY(terminal.sendLine(QStringLiteral("first")));
    // sendLine() ends the text with a carriage return, which the line discipline turns into a line
    // feed for cat. The text is seen twice, once as the echo and once as the output of cat.
    QCOMPARE(terminal.expect("first\r\nfirst\r\n", 20000), 0);   // the echo, then cat
    QVERIFY(terminal.sendText(QStringLiteral("no line end")));
    // Control-D after some text hands that text to the reader without a line end. On an empty line
    // it would give cat a read of zero bytes and end it, as rawTranscript relies on.
    QVERIFY(terminal.sendEof());   // ends cat's read with what is there
    QCOMPARE(terminal.expect("no line endno line end", 20000), 0);
    QVERIFY(terminal.send("x"));
    QVERIFY(terminal.sendControl('c'));   // SIGINT from the line discipline
    // The line discipline echoes the interrupt as "^C". Getting index 0 shows that the echo was
    // read before the end of input was reported.
    QCOMPARE(terminal.expect(VoTerminalPatternList{"^C", VoTerminalPattern::endOfInput()}, 20000), 0);
    QVERIFY(terminal.waitForFinished(20000));
    // The signal ended cat, which QProcess reports as a crash and not as an exit code.
    QCOMPARE(terminal.process()->exitStatus(), QProcess::CrashExit);
    QVERIFY(!terminal.sendControl('1'));
}

void tst_VoTerminal::keysFollowModes()
{
    // The program asks for application cursor keys and the keypad; the keys
    // it reads are those xterm sends then.
    VoTerminal terminal;
    // In raw mode od gets each byte as it is sent. Its count of 20 is the exact length of the
    // keys: three bytes for Up, three for KP5, one for C-a, then "p" between two paste markers of
    // six bytes each.
    QVERIFY(terminal.start(QStringLiteral("sh"),
                           sh("stty raw -echo; printf '\\033[?1h\\033=\\033[?2004hset\\n'; od -An -tx1 -N 20; printf '\\033[?1lback\\n'; od -An -tx1 -N 3")));
    // Once "set" is on the screen, the mode sequences printed ahead of it have been processed.
    // Keys sent earlier would be encoded for the normal modes.
    QVERIFY2(terminal.waitForText(QStringLiteral("set"), 20000), qPrintable(terminal.errorString()));
    QVERIFY(terminal.sendKeys(QStringLiteral("Up KP5 C-a")));
    QVERIFY(terminal.paste(QStringLiteral("p")));
    // od prints 16 bytes to a line. The pattern covers the first 12, up to the start of the paste
    // marker, so it does not run over a line end.
    QVERIFY2(terminal.expect(QRegularExpression(QStringLiteral("1b 4f 41 1b 4f 75 01 1b 5b 32 30 30")), 20000) == 0,
             qPrintable(QString::fromUtf8(terminal.buffer())));
    QVERIFY(terminal.waitForText(QStringLiteral("back"), 20000));
    // The program has reset the cursor key mode, so Up changes from 1b 4f 41 to 1b 5b 41.
    QVERIFY(terminal.sendKeys(QStringLiteral("Up")));
    QCOMPARE(terminal.expect("1b 5b 41", 20000), 0);
    // One unknown name fails the whole call, although "Up" before it is valid, and the error names
    // the culprit.
    QVERIFY(!terminal.sendKeys(QStringLiteral("Up Nonsense")));
    QVERIFY(terminal.errorString().contains(QStringLiteral("Nonsense")));
    terminal.hangUp();
}

void tst_VoTerminal::queriesAnswered()
{
    // The cursor position report reaches the program; a title report and a
    // clipboard read bring nothing back.
    VoTerminal terminal;
    // The requests that should stay unanswered are printed before the one for the cursor position.
    // Had one of them been answered, its bytes would come first and upset the 6 bytes od reads,
    // which are exactly ESC [ 1 ; 4 R. The second od then collects stragglers: with min 0 and time
    // 5 its read gives up after half a second.
    QVERIFY(terminal.start(QStringLiteral("sh"),
                           sh("stty raw -echo; printf 'abc\\033]2;evil\\007\\033[21t\\033]52;c;?\\007\\005\\033[6n'; "
                              "od -An -c -N 6; sleep 0.5; stty -icanon min 0 time 5; od -An -c")));
    // The text "abc" leaves the cursor in the fourth column. od -c pads its columns with blanks,
    // hence the \s+ between the characters.
    QCOMPARE(terminal.expect(QRegularExpression(QStringLiteral("033\\s+\\[\\s+1\\s+;\\s+4\\s+R")), 20000), 0);
    QCOMPARE(terminal.expect(VoTerminalPatternList{VoTerminalPattern::endOfInput()}, 20000), 0);
    // This is how od -c would show the beginning of the title, had it come back as input.
    QVERIFY2(!terminal.lastMatch().before.contains("e   v"), terminal.lastMatch().before.constData());
    QVERIFY(terminal.lastMatch().before.trimmed().isEmpty());
    QCOMPARE(terminal.screen()->title(), QStringLiteral("evil"));
}

void tst_VoTerminal::resizeReachesProgram()
{
    VoTerminal terminal;
    QVERIFY(terminal.setSize(100, 30));
    // Each read blocks until a line is sent, so the size is printed again after the change and not
    // during it. stty prints rows first, which makes setSize(100, 30) read "30 100".
    QVERIFY(terminal.start(QStringLiteral("sh"), sh("stty size; read x; stty size; read x; stty size")));
    QCOMPARE(terminal.expect("30 100", 20000), 0);
    QCOMPARE(terminal.screen()->columns(), 100);
    QVERIFY(terminal.setSize(50, 10));
    QCOMPARE(terminal.screen()->rows(), 10);
    QVERIFY(terminal.sendLine());
    QCOMPARE(terminal.expect("10 50", 20000), 0);
    // The screen resized directly takes the program along too.
    QVERIFY(terminal.screen()->resize(60, 12));
    QCOMPARE(terminal.columns(), 60);
    QVERIFY(terminal.sendLine());
    QCOMPARE(terminal.expect("12 60", 20000), 0);
    // A refused size changes nothing: the terminal keeps the 60 columns it had.
    QVERIFY(!terminal.setSize(-5, 10));
    QVERIFY(terminal.errorString().contains(QStringLiteral("-5x10")));
    QCOMPARE(terminal.columns(), 60);
}

void tst_VoTerminal::waitsAccount()
{
    VoTerminal terminal;
    QVERIFY(terminal.setSize(30, 5));
    QVERIFY(terminal.start(QStringLiteral("sh"), sh("printf 'hello\\nsecond row\\n'; sleep 10")));
    QVERIFY(terminal.waitForText(QStringLiteral("second"), 20000));
    // The anchors hold for a single line of the screen, not for its whole text, so ^ and $ enclose
    // "hello" although another row follows.
    QVERIFY(terminal.waitForText(QRegularExpression(QStringLiteral("^hel+o$")), 20000));
    QVERIFY(terminal.waitForRow(1, QRegularExpression(QStringLiteral("row")), 20000));
    // Points are column first, then row. Two line ends have taken the cursor to the start of row
    // 2.
    QVERIFY(terminal.waitForCursor(QPoint(0, 2), 20000));
    // The rectangle covers columns 1 to 4 of row 0, "ello", so the search is confined to a part of
    // the row.
    QVERIFY(terminal.waitForText(QStringLiteral("ell"), 20000, QRect(1, 0, 4, 1)));
    // The list may be shorter than the screen; the three rows below are empty.
    QVERIFY(terminal.waitForScreen(QStringList{QStringLiteral("hello"), QStringLiteral("second row")}, 20000));

    // Failures say what was on the screen.
    QVERIFY(!terminal.waitForText(QStringLiteral("goodbye"), 200));
    QString why = terminal.errorString();
    QVERIFY2(why.contains(QStringLiteral("Timed out after 200 ms waiting for the text \"goodbye\"")), qPrintable(why));
    QVERIFY2(why.contains(QStringLiteral("0|hello\n1|second row\n")), qPrintable(why));
    QVERIFY(!terminal.waitForText(QStringLiteral("hello"), 200, QRect(0, 1, 30, 1)));
    // Rows that agree are left out of the account. For one that differs, "-" shows the text asked
    // for and "+" the text on the screen.
    QVERIFY(!terminal.waitForScreen(QStringList{QStringLiteral("hello"), QStringLiteral("third row")}, 200));
    why = terminal.errorString();
    QVERIFY2(why.contains(QStringLiteral("- 1|third row\n+ 1|second row\n")), qPrintable(why));
    QVERIFY(!why.contains(QStringLiteral("- 0|")));
    // The screen has rows 0 to 4. Waiting for one outside them fails like other waits that are not
    // met.
    QVERIFY(!terminal.waitForRow(7, QRegularExpression(QStringLiteral("x")), 200));

    // A wait that can no longer succeed ends with the program.
    terminal.hangUp();
    // The error must speak of the end of the program: the text can no longer appear, so there is
    // no use in sitting out the 20 seconds.
    QVERIFY(!terminal.waitForText(QStringLiteral("goodbye"), 20000));
    QVERIFY2(terminal.errorString().contains(QStringLiteral("ended")), qPrintable(terminal.errorString()));
}

void tst_VoTerminal::waitForQuiet()
{
    VoTerminal terminal;
    QVERIFY(terminal.start(QStringLiteral("sh"), sh("for i in 1 2 3 4 5; do echo $i; sleep 0.1; done; sleep 10")));
    // The first number is how long the screen must stay unchanged, the second the limit for the
    // whole wait. The loop prints every 100 ms, so a quiet of 400 ms cannot begin before the last
    // number is out.
    QVERIFY2(terminal.waitForQuiet(400, 20000), qPrintable(terminal.errorString()));
    QCOMPARE(terminal.screen()->lineText(4), QStringLiteral("5"));
    terminal.hangUp();

    VoTerminal busy;
    QVERIFY(busy.start(QStringLiteral("sh"), sh("while :; do echo busy; sleep 0.02; done")));
    // The loop prints about every 20 ms, so the quiet asked for does not come and the wait ends
    // with its limit.
    QVERIFY(!busy.waitForQuiet(500, 300));
    QVERIFY(busy.errorString().contains(QStringLiteral("unchanged")));
    busy.hangUp();
}

void tst_VoTerminal::rawTranscript()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.log")), in = dir.filePath(QStringLiteral("in.log"));
    {
        VoTerminal terminal;
        // Recording begins before the program starts, so the files hold its first byte too.
        QVERIFY(terminal.recordRaw(out, in));
        QVERIFY(terminal.start(QStringLiteral("cat")));
        QVERIFY(terminal.sendLine(QStringLiteral("one")));
        QCOMPARE(terminal.expect("one\r\none\r\n", 20000), 0);
        QVERIFY(terminal.sendEof());
        QVERIFY(terminal.waitForFinished(20000));
        terminal.stopRecording();
    }
    QFile o(out), i(in);
    QVERIFY(o.open(QIODevice::ReadOnly) && i.open(QIODevice::ReadOnly));
    // The two files show the two sides of the line discipline. What was read has the echo and the
    // output with full line ends; what was sent has the bare carriage return and the control-D,
    // which is not echoed.
    QCOMPARE(o.readAll(), QByteArray("one\r\none\r\n"));
    QCOMPARE(i.readAll(), QByteArray("one\r\x04"));
}

void tst_VoTerminal::asciicastTranscript()
{
#ifndef VOTERMINAL_HAVE_ASCIICAST
    QSKIP("built without the asciicast writer");
#else
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.cast"));
    {
        VoTerminal terminal;
        QVERIFY(terminal.setSize(90, 20));
        QVERIFY(terminal.start(QStringLiteral("cat")));
        // The header takes the size at the moment recording begins, 90 by 20; the later change to
        // 100 by 30 appears as an event.
        QVERIFY2(terminal.recordAsciicast(path, QStringLiteral("a title")), qPrintable(terminal.errorString()));
        QVERIFY(terminal.sendLine(QStringLiteral("\u00e9t\u00e9")));
        QCOMPARE(terminal.expect(QStringLiteral("\u00e9t\u00e9\r\n\u00e9t\u00e9\r\n"), 20000), 0);
        QVERIFY(terminal.setSize(100, 30));
        QVERIFY(terminal.addMarker(QStringLiteral("here")));
        QVERIFY(terminal.sendEof());
        QVERIFY(terminal.waitForFinished(20000));
        terminal.stopRecording();
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file has one JSON value to a line: an object as the header, then an array for each
    // event.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QVERIFY(lines.size() >= 4);
    const QJsonObject header = QJsonDocument::fromJson(lines.at(0)).object();
    QCOMPARE(header.value(QStringLiteral("version")).toInt(), 2);
    QCOMPARE(header.value(QStringLiteral("width")).toInt(), 90);
    QCOMPARE(header.value(QStringLiteral("height")).toInt(), 20);
    QCOMPARE(header.value(QStringLiteral("title")).toString(), QStringLiteral("a title"));
    double last = 0;
    QString output, input, codes;
    for (int n = 1; n < lines.size(); ++n) {
        const QJsonArray event = QJsonDocument::fromJson(lines.at(n)).array();
        QCOMPARE(event.size(), 3);
        // Times may repeat but must not go back, as a player waits for the difference between
        // them.
        QVERIFY(event.at(0).toDouble() >= last);
        last = event.at(0).toDouble();
        const QString code = event.at(1).toString();
        // Runs of the same code are folded into one letter, so the check does not depend on how
        // the output was divided into reads. This session gives "i", "o", then "r", "m" and "i"
        // for the resize, the marker and the control-D.
        if (!codes.endsWith(code))
            codes += code;
        if (code == QLatin1String("o"))
            output += event.at(2).toString();
        else if (code == QLatin1String("i"))
            input += event.at(2).toString();
        else if (code == QLatin1String("r"))
            QCOMPARE(event.at(2).toString(), QStringLiteral("100x30"));
        else if (code == QLatin1String("m"))
            QCOMPARE(event.at(2).toString(), QStringLiteral("here"));
    }
    // The pieces are compared joined together, for the same reason. Accented characters must
    // survive even if a read ended inside one.
    QCOMPARE(output, QStringLiteral("\u00e9t\u00e9\r\n\u00e9t\u00e9\r\n"));
    QCOMPARE(input, QStringLiteral("\u00e9t\u00e9\r\x04"));
    QVERIFY2(codes.startsWith(QLatin1String("io")) && codes.contains(QLatin1String("rmi")), qPrintable(codes));

    // The reference reader prints the output as it was.
    const QString asciinema = QStandardPaths::findExecutable(QStringLiteral("asciinema"));
    if (asciinema.isEmpty())
        QSKIP("asciinema is not installed: the file was checked by this test alone");
    // It wants a terminal: this library's.
    VoTerminal player;
    QVERIFY(player.start(asciinema, QStringList{QStringLiteral("cat"), path}));
    QVERIFY(player.waitForFinished(60000));
    QCOMPARE(player.process()->exitCode(), 0);
    // The recording ends with a line end, but text() leaves out the empty rows after the last
    // text.
    QCOMPARE(player.screen()->text(), QStringLiteral("\u00e9t\u00e9\n\u00e9t\u00e9"));
#endif
}

void tst_VoTerminal::badInput()
{
    VoTerminal terminal;
    // Nothing running yet.
    QCOMPARE(terminal.expect("x", 100), int(VoTerminal::ExpectFailed));
    QVERIFY(!terminal.send("x"));
    QVERIFY(!terminal.waitForText(QStringLiteral("x"), 100));
    QVERIFY(!terminal.attach(nullptr));
    // This device is never opened. attach() has to refuse it and say why.
    VoPtyDevice closed;
    QVERIFY(!terminal.attach(&closed));
    QVERIFY(terminal.errorString().contains(QStringLiteral("not open")));
    QVERIFY(!terminal.setSize(0, 10));

    // A program that cannot be started.
    QVERIFY(!terminal.start(QStringLiteral("/nonexistent/program")));
    QVERIFY(!terminal.errorString().isEmpty());
    QCOMPARE(terminal.process()->error(), QProcess::FailedToStart);

    // The failed start has left the terminal usable. Once a program runs, a second start is
    // refused.
    QVERIFY(terminal.start(QStringLiteral("cat")));
    QVERIFY(!terminal.start(QStringLiteral("cat")));
    // An invalid expression is refused with a message that quotes it. Otherwise it could never
    // match and the mistake would look like a time-out.
    QCOMPARE(terminal.expect(QRegularExpression(QStringLiteral("(unclosed")), 100), int(VoTerminal::ExpectFailed));
    QVERIFY2(terminal.errorString().contains(QStringLiteral("(unclosed")), qPrintable(terminal.errorString()));
    QVERIFY(!terminal.startExpect(VoTerminalPatternList{QRegularExpression(QStringLiteral("[z-a]"))}));
    // Neither an empty list nor an empty text can be waited for sensibly: the first has nothing to
    // match, the second would match at once everywhere.
    QCOMPARE(terminal.expect(VoTerminalPatternList{}, 100), int(VoTerminal::ExpectFailed));
    QCOMPARE(terminal.expect(QByteArray(), 100), int(VoTerminal::ExpectFailed));
    QVERIFY(!terminal.waitForText(QRegularExpression(QStringLiteral("(")), 100));
    terminal.hangUp();
    QVERIFY(terminal.waitForFinished(20000));

    // A pair the caller opened, its device then closed under the terminal.
    VoPtyDevice device;
    // No child process is involved here: the test itself writes to the slave side. The device is
    // declared before the terminal attached to it and so is destroyed after it.
    QVERIFY(device.open(QIODevice::ReadWrite));
    VoTerminal attached;
    QVERIFY(attached.attach(&device));
    QVERIFY(::write(device.slaveFd(), "from the slave", 14) == 14);
    QCOMPARE(attached.expect("slave", 20000), 0);
    device.close();
    // Closing the device counts as the end of input, so the call does not wait for its deadline.
    QCOMPARE(attached.expect("more", 1000), int(VoTerminal::ExpectEndOfInput));
    QVERIFY(!attached.send("x"));
}

void tst_VoTerminal::readmeExample()
{
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed");
    // The README's example, as it is there.
    VoTerminal python;
    // With -q there is no banner, so the first prompt is on row 0, the result on row 1 and the
    // next prompt on row 2.
    QVERIFY2(python.start("python3", {"-q"}), qPrintable(python.errorString()));
    QVERIFY2(python.waitForText(">>>", 20000), qPrintable(python.errorString()));
    python.sendLine("6*7");
    QVERIFY2(python.waitForRow(1, QRegularExpression("^42$"), 20000), qPrintable(python.errorString()));
    QVERIFY2(python.waitForRow(2, QRegularExpression("^>>>"), 20000), qPrintable(python.errorString()));
    // Control-D at an empty prompt ends the interpreter; waiting for the prompt on row 2 first
    // makes sure that it is empty.
    python.sendKeys("C-d");
    QVERIFY(python.waitForFinished(20000));
}

void tst_VoTerminal::vimWritesAFile()
{
    QString vim = QStandardPaths::findExecutable(QStringLiteral("vim.tiny"));
    if (vim.isEmpty())
        vim = QStandardPaths::findExecutable(QStringLiteral("vim"));
    if (vim.isEmpty())
        QSKIP("vim is not installed");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("note.txt"));
    VoTerminal editor;
    // The arguments skip the user's own settings and turn vi compatibility off, so the keys mean
    // the same on every machine.
    QVERIFY2(editor.start(vim, {"-u", "NONE", "-N", file}), qPrintable(editor.errorString()));
    // The file name appears in vim's message line, which shows that it has started before the
    // first key is sent.
    QVERIFY2(editor.waitForText(QRegularExpression("note.txt"), 20000), qPrintable(editor.errorString()));
    editor.sendKeys("i");
    editor.sendText("hello from vim");
    editor.sendKeys("Escape");
    QVERIFY2(editor.waitForRow(0, QRegularExpression("^hello from vim$"), 20000), qPrintable(editor.errorString()));
    editor.sendText(":wq");
    editor.sendKeys("Enter");
    QVERIFY2(editor.waitForFinished(20000), qPrintable(editor.errorString()));
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The final line feed was not typed; vim adds it when it writes the file.
    QCOMPARE(written.readAll(), QByteArray("hello from vim\n"));
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc output is included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_VoTerminal)

#include "tst_voterminal.moc"
