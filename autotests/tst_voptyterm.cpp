// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The terminal window example, run as a user runs it but on Qt's offscreen
// platform: a child draws, types are typed, the window is resized, and the
// screen the parser built is compared with what the child meant.

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

struct Run
{
    QStringList screen;
    QByteArray stats;
    int exitCode = -1;
    bool finished = false;
};

Run runTerm(const QStringList &arguments)
{
    static QTemporaryDir runtimeDir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
    env.insert(QStringLiteral("PS1"), QStringLiteral("$ "));
    // Under the sanitizers, the leak check must pass over what Qt's
    // offscreen platform never frees.
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               QStringLiteral("suppressions=" VOPTY_SOURCE_DIR "/autotests/lsan-offscreen.supp"));
    QProcess term;
    term.setProcessEnvironment(env);
    term.start(QStringLiteral(VOPTY_TERM_PATH), QStringList{QStringLiteral("--dump-text"), QStringLiteral("--stats")} + arguments);
    Run run;
    run.finished = term.waitForFinished(120000);
    if (!run.finished)
        term.kill(), term.waitForFinished(5000);
    run.exitCode = term.exitCode();
    run.stats = term.readAllStandardError();
    QString text = QString::fromUtf8(term.readAllStandardOutput());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    run.screen = text.split(QLatin1Char('\n'));
    return run;
}

QByteArray statValue(const QByteArray &stats, const QByteArray &name)
{
    for (const QByteArray &line : stats.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2);
    }
    return QByteArray();
}

// Whether every expected line appears in the screen, in this order.
bool containsInOrder(const QStringList &screen, const QStringList &expected, QString *missing)
{
    int at = 0;
    for (const QString &line : expected) {
        while (at < screen.size() && screen.at(at) != line)
            ++at;
        if (at == screen.size()) {
            *missing = line;
            return false;
        }
        ++at;
    }
    return true;
}

// The window's options, then a shell script as its command.
QStringList shell(const char *options, const char *script)
{
    return QString::fromUtf8(options).split(QLatin1Char(' '), Qt::SkipEmptyParts)
        + QStringList{QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"), QString::fromUtf8(script)};
}

} // namespace

class tst_VoPtyTerm : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void screenAfterRun_data();
    void screenAfterRun();
    void floodArrivesWhole();
};

void tst_VoPtyTerm::screenAfterRun_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A full grid when "exact", else lines that must appear in this order.
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("exact");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("title");

    QFile grid(QStringLiteral(VOPTY_SOURCE_DIR "/autotests/data/vopty-term-sequences.txt"));
    QVERIFY(grid.open(QIODevice::ReadOnly));
    QString gridText = QString::fromUtf8(grid.readAll());
    gridText.chop(1);

    const QString bash = QStringLiteral("-e bash --norc --noprofile -i");
    QTest::newRow("colours, moves, erasing, alternate screen, wide characters")
        << QStringList{QStringLiteral("--size"), QStringLiteral("80x24"), QStringLiteral("-e"),
                       QStringLiteral(VOPTY_HELPER_SEQUENCES)}
        << gridText.split(QLatin1Char('\n')) << true << 24 << 0 << QStringLiteral("vopty sequences");

    QTest::newRow("window size reaches the child at once, with SIGWINCH")
        << shell("--size 80x24 --wait-text first --resize 100x30",
                 "trap 'stty size; exit 0' WINCH; stty size; echo first; while :; do sleep 0.1; done")
        << QStringList{QStringLiteral("24 80"), QStringLiteral("first"), QStringLiteral("30 100")} << false << 30
        << 0 << QString();

    QStringList typed{QStringLiteral("--wait-text"), QStringLiteral("$ "), QStringLiteral("--type"),
                      QStringLiteral("echo $((6*7))\\r"), QStringLiteral("--wait-text"), QStringLiteral("42"),
                      QStringLiteral("--type"), QStringLiteral("exit\\r")};
    QTest::newRow("typed command and its output")
        << typed + bash.split(QLatin1Char(' '))
        << QStringList{QStringLiteral("$ echo $((6*7))"), QStringLiteral("42"), QStringLiteral("$ exit")} << false
        << 24 << 0 << QString();

    // The echo is typed ahead: it runs only once sleep has gone.
    QStringList interrupt{QStringLiteral("--wait-text"), QStringLiteral("$ "), QStringLiteral("--type"),
                          QStringLiteral("sleep 100\\r"), QStringLiteral("--wait-process"), QStringLiteral("sleep"),
                          QStringLiteral("--type"), QStringLiteral("\\^c"), QStringLiteral("--type"),
                          QStringLiteral("echo back $((1+1))\\r"), QStringLiteral("--wait-text"),
                          QStringLiteral("back 2"), QStringLiteral("--type"), QStringLiteral("exit\\r")};
    QTest::newRow("ctrl-c interrupts the foreground job")
        << interrupt + bash.split(QLatin1Char(' '))
        << QStringList{QStringLiteral("$ sleep 100"), QStringLiteral("back 2")} << false << 24 << 0 << QString();

    // The flood is still arriving when the keys are typed: they must not
    // wait for the view to catch up with it.
    QStringList flood{QStringLiteral("--wait-text"), QStringLiteral("$ "), QStringLiteral("--type"),
                      QStringLiteral("yes\\r"), QStringLiteral("--after"), QStringLiteral("1000"),
                      QStringLiteral("--type"), QStringLiteral("\\^c"), QStringLiteral("--type"),
                      QStringLiteral("echo stopped\\r"), QStringLiteral("--wait-text"), QStringLiteral("stopped"),
                      QStringLiteral("--type"), QStringLiteral("exit\\r")};
    QTest::newRow("keys typed during a flood")
        << flood + bash.split(QLatin1Char(' '))
        << QStringList{QStringLiteral("$ echo stopped"), QStringLiteral("stopped")} << false << 24 << 0
        << QString();

    // What the child read, byte by byte, as od shows it.
    QTest::newRow("paste, bracketed when the program asks")
        << shell("--wait-text ready --paste ab\\rcd",
                 "printf '\\033[?2004h'; stty raw -echo; echo ready; x=$(head -c 17 | od -An -c); stty sane; echo; "
                 "printf '%s ' $x; echo")
        << QStringList{QStringLiteral("033 [ 2 0 0 ~ a b \\r c d 033 [ 2 0 1 ~")} << false << 24 << 0 << QString();
    QTest::newRow("paste, plain otherwise")
        << shell("--wait-text ready --paste ab\\rcd",
                 "stty raw -echo; echo ready; x=$(head -c 5 | od -An -c); stty sane; echo; printf '%s ' $x; echo")
        << QStringList{QStringLiteral("a b \\r c d")} << false << 24 << 0 << QString();

    QTest::newRow("cursor, function, modified and control keys")
        << shell("--wait-text ready --type \\{Up}\\{C-Left}\\{F5}\\t\\^a\\e\\b",
                 "stty raw -echo; echo ready; x=$(head -c 18 | od -An -c); stty sane; echo; printf '%s ' $x; echo")
        << QStringList{QStringLiteral("033 [ A 033 [ 1 ; 5 D 033 [ 1 5 ~ \\t 001 033 177")} << false << 24 << 0
        << QString();

    // 100 lines on 24 rows: 1-77 in the scrollback, 78-100 and the cursor's
    // empty line on the screen.
    auto numbers = [](int from, int to) {
        QStringList lines;
        for (int n = from; n <= to; ++n)
            lines.append(QString::number(n));
        return lines;
    };
    // One of the lines that go through the scrollback has a wide and a
    // combining character.
    const QString marked = QStringLiteral("wide \u6f22\u5b57 e\u0301 end");
    auto withMarked = [&](QStringList lines, int index) {
        lines[index] = marked;
        return lines;
    };
    QTest::newRow("Shift+PageUp shows the scrollback")
        << shell("--wait-text 100 --type \\{S-PgUp} --dump",
                 "seq 1 54; printf 'wide \\346\\274\\242\\345\\255\\227 e\\314\\201 end\\n'; seq 56 100; sleep 30")
        << withMarked(numbers(55, 78), 0) << true << 24 << 0 << QString();
    QTest::newRow("a taller window takes lines back from the scrollback")
        << shell("--wait-text 100 --resize 80x10 --resize 80x30 --wait-text wide --dump",
                 "seq 1 71; printf 'wide \\346\\274\\242\\345\\255\\227 e\\314\\201 end\\n'; seq 73 100; sleep 30")
        << withMarked(numbers(72, 100), 0) + QStringList{QString()} << true << 30 << 0 << QString();

    QTest::newRow("hold shows the exit status")
        << shell("--hold", "echo bye; exit 3")
        << QStringList{QStringLiteral("bye"), QStringLiteral("[process exited 3]")} << false << 24 << 3
        << QString();

    // bash runs the job in a process group of its own, which makes it the
    // terminal's foreground process.
    QStringList job{QStringLiteral("--wait-text"), QStringLiteral("$ "), QStringLiteral("--type"),
                    QStringLiteral("sleep 30\\r"), QStringLiteral("--wait-process"), QStringLiteral("sleep"),
                    QStringLiteral("--after"), QStringLiteral("1500"), QStringLiteral("--dump")};
    QTest::newRow("title from the foreground process when the program sets none")
        << job + bash.split(QLatin1Char(' ')) << QStringList{QStringLiteral("$ sleep 30")} << false << 24 << 0
        << QStringLiteral("sleep");
}

void tst_VoPtyTerm::screenAfterRun()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    QFETCH(bool, exact);
    QFETCH(int, rows);
    QFETCH(int, exitCode);
    QFETCH(QString, title);

    const Run run = runTerm(arguments);
    QVERIFY2(run.finished, "the window did not end");
    if (exact) {
        QCOMPARE(run.screen, expected);
    } else {
        QString missing;
        QVERIFY2(containsInOrder(run.screen, expected, &missing),
                 qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(missing, run.screen.join(QLatin1Char('\n')))));
    }
    QCOMPARE(run.screen.size(), rows);
    QCOMPARE(run.exitCode, exitCode);
    if (!title.isEmpty())
        QCOMPARE(QString::fromUtf8(statValue(run.stats, "title")), title);
}

void tst_VoPtyTerm::floodArrivesWhole()
{
    // Output post-processing is off in the helper, so the terminal delivers
    // exactly what it wrote and the parser must have seen that count.
    const qint64 size = 50 * 1024 * 1024;
    const Run run = runTerm({QStringLiteral("-e"), QStringLiteral(VOPTY_HELPER_SEQUENCES), QStringLiteral("--flood"),
                             QString::number(size)});
    QVERIFY2(run.finished, "the window did not end");
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(statValue(run.stats, "bytes parsed").toLongLong(), size);
    QStringList screen = run.screen;
    while (!screen.isEmpty() && screen.constLast().isEmpty())
        screen.removeLast();
    QVERIFY(!screen.isEmpty());
    QVERIFY2(screen.constLast().endsWith(QLatin1String("flood done")), qPrintable(screen.constLast()));
    qDebug("peak RSS of the window for %lld MiB of output: %s KiB", size >> 20,
           statValue(run.stats, "peak rss kib").constData());
}

QTEST_GUILESS_MAIN(tst_VoPtyTerm)

#include "tst_voptyterm.moc"
