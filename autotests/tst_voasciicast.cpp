// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The asciicast writer and reader: text made of a terminal's bytes, the
// JSON written, what real readers make of it.

#include <voasciicast_p.h>

#include <QtCore/QBuffer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

// Exercises the asciicast writer and reader from both sides. The writer tests record into a memory
// buffer or a temporary file, then look at the raw lines, parse them with Qt's JSON parser, or
// hand the file to the reader or to asciinema's Python loader. The reader tests feed recordings
// written out by hand, good and bad. Each test builds its own writer, reader and storage, so none
// depends on another having run first.
const QByteArray fffd = QByteArray("\xEF\xBF\xBD");

// The lines of a recording after the header.
QList<QByteArray> eventLines(const QByteArray &file)
{
    // A file ending in a newline splits into one empty piece too many: "H\nE\n" gives "H", "E" and
    // "", and ends up here as just "E". Only that single piece goes, so a stray blank line would
    // still count as an event line.
    QList<QByteArray> lines = file.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // Checked again because an empty file splits into one empty piece, which the step above has
    // already removed.
    if (!lines.isEmpty())
        lines.removeFirst();
    return lines;
}

} // namespace

// QtTest runs the private slots in the order declared here. A slot named with "_data" is not a
// test: it fills the rows with which the slot of the same name without the suffix is called, once
// per row.
class tst_VoAsciicast : public QObject
{
    Q_OBJECT

private slots:
    void eventsAreWholeCharacters_data();
    void eventsAreWholeCharacters();
    void jsonIsEscaped();
    void headerAndEventsReadBack();
    void timesNeverGoBack();
    void writeFailureStopsTheWriter();
    void asciinemaPlaysItBack();
    void readsVersion3();
    void rejectsWhatIsNoRecording_data();
    void rejectsWhatIsNoRecording();
};

void tst_VoAsciicast::eventsAreWholeCharacters_data()
{
    // Name and type must match the QFETCH in the test function, or the row fails at run time.
    QTest::addColumn<QList<QByteArray>>("chunks");
    // The data of each event written, in order; the last ones may come from
    // close().
    QTest::addColumn<QList<QByteArray>>("events");

    using L = QList<QByteArray>;
    // Whole characters are not held back or joined: two writes give two events.
    QTest::newRow("ascii") << L{"ab", "c"} << L{"ab", "c"};
    // The C3 waits for its second byte, so the first event is only "x" and the é opens the second
    // one.
    QTest::newRow("two bytes split") << L{"x\xC3", "\xA9y"} << L{"x", "\xC3\xA9y"};
    // The first two writes complete no character and leave no event at all; the third brings the
    // last byte, and one event holds everything.
    QTest::newRow("four bytes in three reads")
        << L{"\xF0", "\x9F\x98", "\x80!"} << L{"\xF0\x9F\x98\x80!"};
    QTest::newRow("only the start, then the rest")
        << L{"\xE2\x82", "\xAC"} << L{"\xE2\x82\xAC"};
    // The literal is in two parts because "\xFFb" would read the b as another hex digit.
    QTest::newRow("invalid byte") << L{"a\xFF" "b"} << L{"a" + fffd + "b"};
    QTest::newRow("lone continuation") << L{"\x80\x80"} << L{fffd + fffd};
    // Overlong forms, surrogates and beyond U+10FFFF: one U+FFFD for each
    // byte that could not have begun a character there.
    QTest::newRow("overlong two") << L{"\xC0\x80"} << L{fffd + fffd};
    // After E0 the next byte must be A0 to BF, so 80 cannot continue it: E0 counts once and each
    // 80 alone, which makes three.
    QTest::newRow("overlong three") << L{"\xE0\x80\x80"} << L{fffd + fffd + fffd};
    // ED takes only 80 to 9F as its next byte; A0 would lead to U+D800, the first surrogate.
    QTest::newRow("surrogate") << L{"\xED\xA0\x80"} << L{fffd + fffd + fffd};
    // F4 takes at most 8F as its next byte, as 90 would pass U+10FFFF.
    QTest::newRow("above 10FFFF") << L{"\xF4\x90\x80\x80"} << L{fffd + fffd + fffd + fffd};
    // A valid start broken by the next byte is one U+FFFD, and the byte
    // that broke it counts on its own.
    QTest::newRow("cut by ascii") << L{"\xE2\x82x"} << L{fffd + "x"};
    // The two bytes held from the first write turn into one U+FFFD only when the x shows that they
    // can't be completed.
    QTest::newRow("cut across reads") << L{"\xE2\x82", "x"} << L{fffd + "x"};
    // C3 breaks the first character but begins one itself, so it must not be swallowed with the
    // E2.
    QTest::newRow("cut by a new start") << L{"\xE2\xC3\xA9"} << L{fffd + "\xC3\xA9"};
    // The "a" goes out with the write; the two held bytes become an event of their own when the
    // writer closes.
    QTest::newRow("cut off by the end") << L{"a\xF0\x9F"} << L{"a", fffd};
}

void tst_VoAsciicast::eventsAreWholeCharacters()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<QByteArray>, events);

    // Declared before the writer so that it is destroyed after it.
    QBuffer file;
    file.open(QIODevice::WriteOnly);
    VoAsciicastWriter writer;
    QVERIFY(writer.open(&file, {}));
    double time = 0;
    for (const QByteArray &chunk : chunks)
        QVERIFY(writer.output(chunk, time += 0.5));
    // Has to come before the data is looked at, since closing may add the last event.
    QVERIFY(writer.close());

    const QList<QByteArray> lines = eventLines(file.data());
    // Ends the test on a mismatch, which keeps events.at(i) in range below.
    QCOMPARE(lines.size(), events.size());
    for (int i = 0; i < lines.size(); ++i) {
        // A line that is not valid JSON gives an empty array, so the size check catches it too.
        const QJsonArray event = QJsonDocument::fromJson(lines.at(i)).array();
        QCOMPARE(event.size(), 3);
        QCOMPARE(event.at(1).toString(), QStringLiteral("o"));
        QCOMPARE(event.at(2).toString().toUtf8(), events.at(i));
    }
}

void tst_VoAsciicast::jsonIsEscaped()
{
    static const char raw[] = "\x1b[1;31m\"q\"\\\t\b\f\r\n\x01\x7f\xC3\xA9 \xE2\x80\xA8";
    // The length leaves out the literal's terminating NUL.
    const QByteArray data(raw, sizeof(raw) - 1);
    QBuffer file;
    file.open(QIODevice::WriteOnly);
    VoAsciicastWriter writer;
    VoAsciicastWriter::Header header;
    header.command = QStringLiteral("say \"hi\"\\\n");
    QVERIFY(writer.open(&file, header));
    QVERIFY(writer.output(data, 1.25));
    QVERIFY(writer.input(QByteArray("\x03", 1), 1.5));
    writer.close();

    const QList<QByteArray> lines = file.data().split('\n');
    QVERIFY2(lines.at(0).contains("\"command\": \"say \\\"hi\\\"\\\\\\n\""), lines.at(0));
    QCOMPARE(lines.at(1),
             QByteArray("[1.250000, \"o\", \"\\u001b[1;31m\\\"q\\\"\\\\\\t\\b\\f\\r\\n\\u0001\\u007f"
                        "\xC3\xA9 \xE2\x80\xA8\"]"));
    QCOMPARE(lines.at(2), QByteArray("[1.500000, \"i\", \"\\u0003\"]"));
    // And a JSON parser gets the bytes back.
    QCOMPARE(QJsonDocument::fromJson(lines.at(1)).array().at(2).toString().toUtf8(), data);
}

void tst_VoAsciicast::headerAndEventsReadBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.cast"));
    VoAsciicastWriter::Header header;
    header.width = 100;
    header.height = 30;
    header.timestamp = 1766343186;
    header.idleTimeLimit = 2.5;
    header.command = QStringLiteral("vim ü");
    header.title = QStringLiteral("a title");
    header.env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    header.env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    {
        VoAsciicastWriter writer;
        QString error;
        QVERIFY2(writer.open(path, header, &error), qPrintable(error));
        QVERIFY(writer.output("hello", 0.1));
        QVERIFY(writer.resize(120, 40, 0.2));
        QVERIFY(writer.input("q", 0.3));
        QVERIFY(writer.marker(QStringLiteral("here"), 0.4));
        // No time given, so the writer's clock is used. It has barely started, and the event must
        // still not come before the 0.4 of the marker.
        QVERIFY(writer.output("\r\n"));
        QVERIFY(writer.elapsed() >= 0);
        // The destructor closes.
    }

    VoAsciicastReader reader;
    QString error;
    QVERIFY2(reader.open(path, &error), qPrintable(error));
    QCOMPARE(reader.version(), 2);
    QCOMPARE(reader.header().width, 100);
    QCOMPARE(reader.header().height, 30);
    QCOMPARE(reader.header().timestamp, header.timestamp);
    QCOMPARE(reader.header().idleTimeLimit, 2.5);
    QCOMPARE(reader.header().command, header.command);
    QCOMPARE(reader.header().title, header.title);
    QCOMPARE(reader.header().env, header.env);

    const QStringList expected = {QStringLiteral("o hello"), QStringLiteral("r 120x40"),
                                  QStringLiteral("i q"), QStringLiteral("m here"),
                                  QStringLiteral("o \r\n")};
    QStringList got;
    VoAsciicastReader::Event event;
    double last = 0;
    // False means either the end or an error; the checks after the loop tell which.
    while (reader.readEvent(&event)) {
        QVERIFY(event.time >= last);
        last = event.time;
        got << event.code + QLatin1Char(' ') + event.data;
    }
    QVERIFY2(reader.errorString().isEmpty(), qPrintable(reader.errorString()));
    QVERIFY(reader.atEnd());
    QCOMPARE(got, expected);
    // Not an exact time: on a slow run the clock may have passed 0.4.
    QCOMPARE(last >= 0.4, true);
}

void tst_VoAsciicast::timesNeverGoBack()
{
    QBuffer file;
    file.open(QIODevice::WriteOnly);
    VoAsciicastWriter writer;
    QVERIFY(writer.open(&file, {}));
    // Sets the floor: the 1.0 that follows is raised to 2.0.
    writer.output("a", 2.0);
    writer.output("b", 1.0);
    writer.output("c"); // the writer's clock: just started, far before 2 s
    writer.close();
    const QList<QByteArray> lines = eventLines(file.data());
    // Also catches a failed write, as the results above are not looked at.
    QCOMPARE(lines.size(), 3);
    for (const QByteArray &line : lines)
        QVERIFY2(line.startsWith("[2.000000, "), line);
}

void tst_VoAsciicast::writeFailureStopsTheWriter()
{
    // This device can be opened, but each write to it fails as if the disk were full.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full");
    VoAsciicastWriter writer;
    QString error;
    // The header is the first write: the open fails with the reason.
    QVERIFY(!writer.open(QStringLiteral("/dev/full"), {}, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!writer.isOpen());
    QVERIFY(!writer.output("x"));

    // The same writer is tried again after a failed open, this time with a path that cannot be
    // created.
    QVERIFY(!writer.open(QStringLiteral("/nonexistent/dir/t.cast"), {}, &error));
    QVERIFY(!error.isEmpty());

    QBuffer readOnly;
    readOnly.open(QIODevice::ReadOnly);
    QVERIFY(!writer.open(&readOnly, {}, &error));
}

void tst_VoAsciicast::asciinemaPlaysItBack()
{
    // asciinema's own loader, as "asciinema cat" runs it (the command itself
    // wants a /dev/tty to put in raw mode, which a test run may not have).
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // Writes to the binary stdout, so that neither the locale's encoding nor newline translation
    // changes the bytes compared below.
    const QString loader = QStringLiteral(
        "import sys\n"
        "from asciinema import asciicast\n"
        "with asciicast.open_from_url(sys.argv[1]) as a:\n"
        "    for _, _, text in a.stdout_events():\n"
        "        sys.stdout.buffer.write(text.encode('utf-8'))\n");
    if (python.isEmpty()
        || QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import asciinema.asciicast")}) != 0)
        QSKIP("asciinema is not installed");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.cast"));
    const QByteArray bytes("plain \x1b[32mgreen\x1b[0m \"quoted\" back\\slash tab\t\xC3\xA9\xE2\x82\xAC\r\n");
    {
        VoAsciicastWriter writer;
        VoAsciicastWriter::Header header;
        header.env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
        QVERIFY(writer.open(path, header));
        // Split everywhere, a character's bytes across writes included.
        for (int i = 0; i < bytes.size(); i += 3)
            QVERIFY(writer.output(bytes.mid(i, 3), i * 0.001));
    }
    QProcess cat;
    // With -c, the path that follows the code arrives as sys.argv[1].
    cat.start(python, {QStringLiteral("-c"), loader, path});
    QVERIFY(cat.waitForFinished(30000));
    QVERIFY2(cat.exitCode() == 0, cat.readAllStandardError().constData());
    QCOMPARE(cat.readAllStandardOutput(), bytes);
}

void tst_VoAsciicast::readsVersion3()
{
    // Version 3 keeps the size and terminal type under "term", and its event times are intervals
    // since the previous event. The comment and the blank line must be skipped.
    QByteArray file = "{\"version\": 3, \"term\": {\"cols\": 90, \"rows\": 20, \"type\": \"xterm\"},"
                      " \"timestamp\": 1700000000, \"command\": \"sh\"}\n"
                      "# a comment\n"
                      "[0.5, \"o\", \"a\"]\n"
                      "\n"
                      "[0.25, \"r\", \"91x21\"]\n"
                      "[1.0, \"x\", \"0\"]\n";
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    VoAsciicastReader reader;
    QString error;
    QVERIFY2(reader.open(&buffer, &error), qPrintable(error));
    QCOMPARE(reader.version(), 3);
    QCOMPARE(reader.header().width, 90);
    QCOMPARE(reader.header().height, 20);
    QCOMPARE(reader.header().env.value(QStringLiteral("TERM")), QStringLiteral("xterm"));
    QCOMPARE(reader.header().command, QStringLiteral("sh"));
    VoAsciicastReader::Event event;
    QVERIFY(reader.readEvent(&event));
    QCOMPARE(event.time, 0.5);
    QVERIFY(reader.readEvent(&event));
    // 0.5 + 0.25: the reader adds the intervals up to times since the start. The next event gives
    // 0.75 + 1.0 = 1.75.
    QCOMPARE(event.time, 0.75);
    QCOMPARE(event.data, QStringLiteral("91x21"));
    QVERIFY(reader.readEvent(&event));
    QCOMPARE(event.time, 1.75);
    // A code other than those the writer tests use is passed on, not refused.
    QCOMPARE(event.code, QStringLiteral("x"));
    QVERIFY(!reader.readEvent(&event));
    QVERIFY(reader.errorString().isEmpty());
}

void tst_VoAsciicast::rejectsWhatIsNoRecording_data()
{
    QTest::addColumn<QByteArray>("file");
    // False: open() itself must fail. True: the header is accepted and the first event must fail.
    QTest::addColumn<bool>("headerOk");
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("not json") << QByteArray("Script started\n") << false;
    QTest::newRow("version 1") << QByteArray("{\"version\": 1, \"width\": 80, \"height\": 24}\n") << false;
    QTest::newRow("no size") << QByteArray("{\"version\": 2}\n") << false;
    // The time has to be a number; here a string stands in its place.
    QTest::newRow("bad event") << QByteArray("{\"version\": 2, \"width\": 80, \"height\": 24}\n[\"o\", 1]\n")
                               << true;
    QTest::newRow("negative time")
        << QByteArray("{\"version\": 2, \"width\": 80, \"height\": 24}\n[-1, \"o\", \"x\"]\n") << true;
}

void tst_VoAsciicast::rejectsWhatIsNoRecording()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, headerOk);
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    VoAsciicastReader reader;
    QString error;
    QCOMPARE(reader.open(&buffer, &error), headerOk);
    if (!headerOk) {
        QVERIFY(!error.isEmpty());
        return;
    }
    VoAsciicastReader::Event event;
    QVERIFY(!reader.readEvent(&event));
    QVERIFY2(reader.errorString().startsWith(QLatin1String("line 2:")), qPrintable(reader.errorString()));
}

QTEST_GUILESS_MAIN(tst_VoAsciicast)
#include "tst_voasciicast.moc"
