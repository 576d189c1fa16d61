// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The terminal window example, run as a user runs it but on Qt's offscreen
// platform: a child draws, types are typed, the window is resized, and the
// screen the parser built is compared with what the child meant.

#include "keyencoder.h"
#include "xtermkeys.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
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
    void keysAsXtermSendsThem_data();
    void keysAsXtermSendsThem();
    void drawnAsAsked_data();
    void drawnAsAsked();
    void floodArrivesWhole();
    void windowState_data();
    void windowState();
    void closedTabEndsItsShell_data();
    void closedTabEndsItsShell();
    void colourAnswersMatchWhatIsDrawn_data();
    void colourAnswersMatchWhatIsDrawn();
    void fontChangesKeepTheGrid_data();
    void fontChangesKeepTheGrid();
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

    // The bytes xterm sends (and bash, nano and less read), not CSI u.
    QTest::newRow("ctrl with non-letters and alt with non-ascii as xterm sends them")
        << QStringList{QStringLiteral("--wait-text"), QStringLiteral("ready"), QStringLiteral("--type"),
                       QStringLiteral("\\{C-\\}\\{C-m}\\{C-j}\\{C- }\\{C-@}\\{C-_}\\{C-/}\\{C-^}\\{C-]}"
                                      "\\{C-?}\\{C-i}\\{C-BSpace}\\{C-Enter}\\{C-Tab}\\{M-\u00e4}")}
            + shell("", "stty raw -echo; echo ready; x=$(head -c 17 | od -An -tx1); stty sane; echo; printf '%s ' $x; "
                        "echo")
        << QStringList{QStringLiteral("1c 0d 0a 00 00 1f 1f 1e 1d 7f 09 08 0d 09 1b c3 a4")} << false << 24 << 0
        << QString();
    QStringList quit{QStringLiteral("--wait-text"), QStringLiteral("$ "), QStringLiteral("--type"),
                     QStringLiteral("sleep 100\\r"), QStringLiteral("--wait-process"), QStringLiteral("sleep"),
                     QStringLiteral("--type"), QStringLiteral("\\{C-\\}"), QStringLiteral("--type"),
                     QStringLiteral("echo status $?\\{C-m}"), QStringLiteral("--wait-text"),
                     QStringLiteral("status 131"), QStringLiteral("--type"), QStringLiteral("exit\\{C-j}")};
    QTest::newRow("ctrl-backslash quits the foreground job, ctrl-m and ctrl-j end the line")
        << quit + bash.split(QLatin1Char(' ')) << QStringList{QStringLiteral("$ sleep 100"), QStringLiteral("status 131")}
        << false << 24 << 0 << QString();
    // DECRQSS for DECSCUSR: the shape asked for (underline, steady) is the
    // one reported.
    QTest::newRow("cursor shape reported as asked")
        << shell("", "stty raw -echo; printf '\\033[4 q\\033P$q q\\033\\\\'; x=$(head -c 10 | od -An -tx1); "
                     "stty sane; echo; printf '%s ' $x; echo")
        << QStringList{QStringLiteral("1b 50 31 24 72 34 20 71 1b 5c")} << false << 24 << 0 << QString();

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

namespace {

// An X keysym of the recorded table as Qt on X11 reports the key: its code
// (the shifted character's when Shift is down) and the text.
struct QtKey
{
    int key = Qt::Key_unknown;
    QString text;
    bool impliesShift = false;
};

QtKey qtKeyOf(const QString &keysym, bool shift, bool ctrl)
{
    static const QHash<QString, int> named{
        {QStringLiteral("Return"), Qt::Key_Return},   {QStringLiteral("Tab"), Qt::Key_Tab},
        {QStringLiteral("BackSpace"), Qt::Key_Backspace}, {QStringLiteral("Escape"), Qt::Key_Escape},
        {QStringLiteral("Up"), Qt::Key_Up},           {QStringLiteral("Down"), Qt::Key_Down},
        {QStringLiteral("Left"), Qt::Key_Left},       {QStringLiteral("Right"), Qt::Key_Right},
        {QStringLiteral("Home"), Qt::Key_Home},       {QStringLiteral("End"), Qt::Key_End},
        {QStringLiteral("Insert"), Qt::Key_Insert},   {QStringLiteral("Delete"), Qt::Key_Delete},
        {QStringLiteral("Prior"), Qt::Key_PageUp},    {QStringLiteral("Next"), Qt::Key_PageDown},
    };
    static const QHash<QString, QChar> symbols{
        {QStringLiteral("space"), QLatin1Char(' ')},       {QStringLiteral("backslash"), QLatin1Char('\\')},
        {QStringLiteral("bracketleft"), QLatin1Char('[')}, {QStringLiteral("bracketright"), QLatin1Char(']')},
        {QStringLiteral("slash"), QLatin1Char('/')},       {QStringLiteral("minus"), QLatin1Char('-')},
        {QStringLiteral("equal"), QLatin1Char('=')},       {QStringLiteral("comma"), QLatin1Char(',')},
        {QStringLiteral("period"), QLatin1Char('.')},      {QStringLiteral("semicolon"), QLatin1Char(';')},
        {QStringLiteral("apostrophe"), QLatin1Char('\'')}, {QStringLiteral("grave"), QLatin1Char('`')},
        {QStringLiteral("at"), QLatin1Char('@')},          {QStringLiteral("asciicircum"), QLatin1Char('^')},
        {QStringLiteral("underscore"), QLatin1Char('_')},  {QStringLiteral("question"), QLatin1Char('?')},
        {QStringLiteral("asciitilde"), QLatin1Char('~')},  {QStringLiteral("adiaeresis"), QChar(0xe4)},
        {QStringLiteral("eacute"), QChar(0xe9)},
    };
    // The US keyboard's shifted characters.
    static const QString unshifted = QStringLiteral("1234567890-=[]\\;',./`");
    static const QString shifted = QStringLiteral("!@#$%^&*()_+{}|:\"<>?~");
    QtKey k;
    if (named.contains(keysym)) {
        k.key = named.value(keysym);
        if (k.key == Qt::Key_Tab && shift)
            k.key = Qt::Key_Backtab;
        return k;
    }
    if (keysym.size() > 1 && keysym.at(0) == QLatin1Char('F') && keysym.mid(1).toInt() > 0) {
        k.key = Qt::Key_F1 + keysym.mid(1).toInt() - 1;
        return k;
    }
    QChar c = keysym.size() == 1 ? keysym.at(0) : symbols.value(keysym);
    if (c.isNull())
        return k;
    k.impliesShift = QStringLiteral("@^_?~").contains(c) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    if (shift) {
        const int at = unshifted.indexOf(c);
        c = at >= 0 ? shifted.at(at) : c.toUpper();
    }
    // Qt's key codes for Latin-1 characters are the upper-case characters.
    k.key = int(c.toUpper().unicode());
    // X's text for Ctrl with a character that has a control character is
    // that control character.
    const ushort u = c.toUpper().unicode();
    k.text = ctrl && u >= '@' && u <= '_' ? QString(QChar(u - '@')) : QString(c);
    return k;
}

} // namespace

void tst_VoPtyTerm::keysAsXtermSendsThem_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QByteArray error;
    const QVector<XtermKeyRow> table = xtermKeyRows(&error);
    QVERIFY2(error.isEmpty(), error.constData());
    int rows = 0;
    for (const XtermKeyRow &row : table) {
        const QString keysym = QString::fromLatin1(row.keysym);
        const QByteArray &mods = row.modifiers;
        const bool shift = mods.contains("shift");
        const bool ctrl = mods.contains("ctrl");
        const bool alt = mods.contains("alt");
        const QtKey k = qtKeyOf(keysym, shift, ctrl);
        QVERIFY2(k.key != Qt::Key_unknown, (row.keysym + ' ' + mods).constData());
        Qt::KeyboardModifiers modifiers;
        if (shift || k.impliesShift)
            modifiers |= Qt::ShiftModifier;
        if (ctrl)
            modifiers |= Qt::ControlModifier;
        if (alt)
            modifiers |= Qt::AltModifier;
        QTest::addRow("%s %s", row.keysym.constData(), mods.constData())
            << k.key << int(modifiers) << k.text << row.bytes;
        ++rows;
    }
    QVERIFY(rows > 300);
}

void tst_VoPtyTerm::keysAsXtermSendsThem()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    const QByteArray sent = encodeKeyPress(key, Qt::KeyboardModifiers(modifiers), text, VoTerminalKeys::Modes());
    QCOMPARE(sent.toHex(' '), expected.toHex(' '));
}

void tst_VoPtyTerm::drawnAsAsked_data()
{
    // A script on a 10x2 grid, then cells whose centre must have a colour
    // (0xRRGGBB; the window's default foreground is d0d0d0, its background
    // 1c1c1c), and for the cursor shapes the cell's bottom and left edges.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QPoint>("cell");
    QTest::addColumn<QString>("where");
    QTest::addColumn<quint32>("rgb");

    const QString blocks = QStringLiteral("\\342\\226\\210\\342\\226\\210\\342\\226\\210");
    QTest::newRow("colour in the colon form with an empty colour space")
        << QStringLiteral("printf '\\033[?25l\\033[38:2::120:0:200m%1\\033[0m'").arg(blocks) << QPoint(1, 0)
        << QStringLiteral("centre") << quint32(0x7800c8);
    QTest::newRow("colour in the semicolon form")
        << QStringLiteral("printf '\\033[?25l\\033[38;2;120;0;200m%1\\033[0m'").arg(blocks) << QPoint(1, 0)
        << QStringLiteral("centre") << quint32(0x7800c8);
    QTest::newRow("concealed text is not drawn")
        << QStringLiteral("printf '\\033[?25l\\033[8m%1\\033[0m'").arg(blocks) << QPoint(1, 0)
        << QStringLiteral("centre") << quint32(0x1c1c1c);
    QTest::newRow("concealed text keeps its background")
        << QStringLiteral("printf '\\033[?25l\\033[8;48;2;0;90;0m%1\\033[0m'").arg(blocks) << QPoint(1, 0)
        << QStringLiteral("centre") << quint32(0x005a00);
    QTest::newRow("steady block cursor")
        << QStringLiteral("printf 'ab\\033[2 q'") << QPoint(2, 0) << QStringLiteral("centre") << quint32(0xd0d0d0);
    QTest::newRow("steady underline cursor: its bottom")
        << QStringLiteral("printf 'ab\\033[4 q'") << QPoint(2, 0) << QStringLiteral("bottom") << quint32(0xd0d0d0);
    QTest::newRow("steady underline cursor: not its centre")
        << QStringLiteral("printf 'ab\\033[4 q'") << QPoint(2, 0) << QStringLiteral("centre") << quint32(0x1c1c1c);
    QTest::newRow("steady bar cursor: its left edge")
        << QStringLiteral("printf 'ab\\033[6 q'") << QPoint(2, 0) << QStringLiteral("left") << quint32(0xd0d0d0);
    QTest::newRow("steady bar cursor: not its centre")
        << QStringLiteral("printf 'ab\\033[6 q'") << QPoint(2, 0) << QStringLiteral("centre") << quint32(0x1c1c1c);
}

void tst_VoPtyTerm::drawnAsAsked()
{
    QFETCH(QString, script);
    QFETCH(QPoint, cell);
    QFETCH(QString, where);
    QFETCH(quint32, rgb);

    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("screen.png"));
    const Run run = runTerm({QStringLiteral("--size"), QStringLiteral("10x2"), QStringLiteral("--screenshot"), image,
                             QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    QVERIFY2(run.finished, "the window did not end");
    QImage screen(image);
    QVERIFY2(!screen.isNull(), run.stats.constData());
    const int cellWidth = screen.width() / 10;
    const int cellHeight = screen.height() / 2;
    QPoint at(cell.x() * cellWidth + cellWidth / 2, cell.y() * cellHeight + cellHeight / 2);
    if (where == QLatin1String("bottom"))
        at.setY(cell.y() * cellHeight + cellHeight - 1);
    else if (where == QLatin1String("left"))
        at.setX(cell.x() * cellWidth);
    QCOMPARE(QString::number(screen.pixel(at) & 0xffffff, 16), QString::number(rgb, 16));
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

namespace {

// The line the hex reader printed: the first after its "ready".
QString readerLine(const QStringList &screen)
{
    const int ready = screen.indexOf(QStringLiteral("ready"));
    return ready >= 0 && ready + 1 < screen.size() ? screen.at(ready + 1) : QString();
}

QString hexOf(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace

void tst_VoPtyTerm::windowState_data()
{
    // Steps and a command, then lines the screen must show in this order,
    // and lines the stats must have.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("stats");

    QTest::newRow("tab titles from the program's title and from the foreground process")
        << QStringList{QStringLiteral("--wait-title"), QStringLiteral("first title"), QStringLiteral("--new-tab"),
                       QStringLiteral("exec sleep 30"), QStringLiteral("--wait-title"), QStringLiteral("sleep"),
                       QStringLiteral("--dump"), QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                       QStringLiteral("printf '\\033]0;first title\\007'; exec sleep 30")}
        << QStringList() << QStringList{QStringLiteral("tabs: first title|sleep"), QStringLiteral("title: sleep")};
    QTest::newRow("a tab whose program ends closes, the others stay")
        << QStringList{QStringLiteral("--new-tab"), QStringLiteral("echo second; exit 4"), QStringLiteral("--wait-text"),
                       QStringLiteral("$ "), QStringLiteral("--wait-title"), QStringLiteral("bash"),
                       QStringLiteral("--type"), QStringLiteral("echo left\\r"),
                       QStringLiteral("--wait-text"), QStringLiteral("left"), QStringLiteral("--type"),
                       QStringLiteral("exit 5\\r"), QStringLiteral("-e"), QStringLiteral("bash"),
                       QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-i")}
        << QStringList{QStringLiteral("left")}
        << QStringList{QStringLiteral("exit: 5"), QStringLiteral("tab count: 1"), QStringLiteral("tabs: bash")};
    QTest::newRow("with --hold every tab says how it ended")
        << QStringList{QStringLiteral("--hold"), QStringLiteral("--new-tab"), QStringLiteral("echo second; exit 4"),
                       QStringLiteral("--wait-text"), QStringLiteral("[process exited 4]"), QStringLiteral("--tab"),
                       QStringLiteral("0"), QStringLiteral("--wait-text"), QStringLiteral("[process exited 0]"),
                       QStringLiteral("--dump"), QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                       QStringLiteral("sleep 1; echo first")}
        << QStringList{QStringLiteral("first"), QStringLiteral("[process exited 0]")}
        << QStringList{QStringLiteral("tab count: 2")};
    QTest::newRow("the bell, counted as flashes")
        << shell("", "printf 'a\\007b\\007c\\n'") << QStringList{QStringLiteral("abc")}
        << QStringList{QStringLiteral("bells: 2")};
    // 100 lines on 24 rows: 77 in the scrollback.
    QTest::newRow("the scroll bar follows Shift+PageUp")
        << shell("--wait-text 100 --type \\{S-PgUp} --dump", "seq 1 100; sleep 30")
        << QStringList{QStringLiteral("55")} << QStringList{QStringLiteral("scroll bar: 54/77")};
    QTest::newRow("the wheel scrolls the scrollback on the normal screen")
        << shell("--wait-text 100 --mouse wheelup@3,3 --mouse wheelup@3,3 --dump", "seq 1 100; sleep 30")
        << QStringList{QStringLiteral("72")} << QStringList{QStringLiteral("scroll bar: 71/77")};
}

void tst_VoPtyTerm::windowState()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, stats);

    const Run run = runTerm(arguments);
    QVERIFY2(run.finished, "the window did not end");
    QString missing;
    QVERIFY2(containsInOrder(run.screen, expected, &missing),
             qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(missing, run.screen.join(QLatin1Char('\n')))));
    const QStringList got = QString::fromUtf8(run.stats).split(QLatin1Char('\n'));
    for (const QString &line : stats)
        QVERIFY2(got.contains(line), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(line, got.join(QLatin1Char('\n')))));
}

void tst_VoPtyTerm::closedTabEndsItsShell_data()
{
    // The first tab's shell, closed while a second tab runs; what the HUP
    // trap writes; whether the window's 10 ms timer must have ticked while
    // the shell ended (the one that ignores SIGHUP is killed only after the
    // library's grace of a second).
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("ticked");

    QTest::newRow("the HUP trap runs")
        << QStringLiteral("trap 'echo hup > \"$OUT\"; exit 0' HUP; echo ready; while :; do sleep 0.1; done")
        << QStringLiteral("hup\n") << false;
    QTest::newRow("a shell that ignores SIGHUP is killed after the grace")
        << QStringLiteral("trap '' HUP; echo ready; while :; do sleep 0.1; done") << QString() << true;
}

void tst_VoPtyTerm::closedTabEndsItsShell()
{
    QFETCH(QString, script);
    QFETCH(QString, written);
    QFETCH(bool, ticked);

    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    qputenv("OUT", out.toLocal8Bit());
    const Run run = runTerm({QStringLiteral("--wait-text"), QStringLiteral("ready"), QStringLiteral("--new-tab"),
                             QStringLiteral("echo second; exec sleep 30"), QStringLiteral("--wait-text"),
                             QStringLiteral("second"), QStringLiteral("--wait-title"), QStringLiteral("sleep"),
                             QStringLiteral("--tab"), QStringLiteral("0"),
                             QStringLiteral("--close-tab"), QStringLiteral("--wait-closed"), QStringLiteral("--dump"),
                             QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    qunsetenv("OUT");
    QVERIFY2(run.finished, "the window did not end");
    QFile file(out);
    QCOMPARE(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString(), written);
    // The second tab is left, its title the foreground process's name.
    QCOMPARE(statValue(run.stats, "tabs"), QByteArray("sleep"));
    // Closing returned while the shell still ran: the process was not
    // deleted, and so waited for, at once; the window's loop kept running
    // until it had ended.
    QCOMPARE(statValue(run.stats, "closes returned first"), QByteArray("1"));
    if (ticked)
        QVERIFY2(statValue(run.stats, "closing ticks").toInt() > 0, run.stats.constData());
}

void tst_VoPtyTerm::colourAnswersMatchWhatIsDrawn_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<quint32>("foreground");
    QTest::addColumn<quint32>("background");
    QTest::addColumn<quint32>("red");

    QTest::newRow("dark") << QStringLiteral("dark") << quint32(0xd0d0d0) << quint32(0x1c1c1c) << quint32(0xcd0000);
    QTest::newRow("light") << QStringLiteral("light") << quint32(0x202020) << quint32(0xfafafa) << quint32(0xb00000);
}

void tst_VoPtyTerm::colourAnswersMatchWhatIsDrawn()
{
    QFETCH(QString, scheme);
    QFETCH(quint32, foreground);
    QFETCH(quint32, background);
    QFETCH(quint32, red);

    // A block in colour 1 and one in the default colour, then the queries
    // as programs send them (BEL or ST), an OSC 52 read, which must answer
    // nothing, and a cursor report that ends the reading.
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("screen.png"));
    const Run run = runTerm({QStringLiteral("--scheme"), scheme, QStringLiteral("--size"), QStringLiteral("300x6"),
                             QStringLiteral("--screenshot"), image, QStringLiteral("-e"),
                             QStringLiteral(VOPTY_HELPER_READHEX), QStringLiteral("--until"), QStringLiteral("52"),
                             QStringLiteral("--write"),
                             QStringLiteral("\\e[31m\u2588\\e[0m\u2588\\r\\n\\e]10;?\\a\\e]11;?\\e\\\\\\e]4;1;?\\a"
                                            "\\e]52;c;?\\a\\e[6n")});
    QVERIFY2(run.finished, "the window did not end");
    auto rgb = [](quint32 c) {
        return QStringLiteral("rgb:%1%1/%2%2/%3%3")
            .arg(c >> 16, 2, 16, QLatin1Char('0'))
            .arg((c >> 8) & 0xff, 2, 16, QLatin1Char('0'))
            .arg(c & 0xff, 2, 16, QLatin1Char('0'))
            .toLatin1();
    };
    const QByteArray answers = "\033]10;" + rgb(foreground) + "\a\033]11;" + rgb(background) + "\033\\\033]4;1;"
        + rgb(red) + "\a\033[2;1R";
    QCOMPARE(readerLine(run.screen), hexOf(answers));

    QImage screen(image);
    QVERIFY2(!screen.isNull(), run.stats.constData());
    const int cellWidth = screen.width() / 300;
    const int cellHeight = screen.height() / 6;
    auto pixel = [&](int column, int row) {
        return QString::number(screen.pixel(column * cellWidth + cellWidth / 2, row * cellHeight + cellHeight / 2)
                                   & 0xffffff,
                               16);
    };
    QCOMPARE(pixel(0, 0), QString::number(red, 16));
    QCOMPARE(pixel(1, 0), QString::number(foreground, 16));
    QCOMPARE(pixel(5, 0), QString::number(background, 16));
}

void tst_VoPtyTerm::fontChangesKeepTheGrid_data()
{
    // Options and keys, then how the cell compares with the default's
    // (-1 smaller, 0 the same, 1 larger).
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("compared");

    QTest::newRow("default") << QStringList() << 0;
    QTest::newRow("--font with a size") << QStringList{QStringLiteral("--font"), QStringLiteral("DejaVu Sans Mono:21")}
                                        << 1;
    QTest::newRow("Ctrl+plus") << QStringList{QStringLiteral("--type"), QStringLiteral("\\{C-+}\\{C-+}\\{C-+}")} << 1;
    QTest::newRow("Ctrl+minus") << QStringList{QStringLiteral("--type"), QStringLiteral("\\{C--}\\{C--}\\{C--}")} << -1;
    QTest::newRow("Ctrl+0 after Ctrl+plus")
        << QStringList{QStringLiteral("--type"), QStringLiteral("\\{C-+}\\{C-+}\\{C-0}")} << 0;
}

void tst_VoPtyTerm::fontChangesKeepTheGrid()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, compared);

    auto cellOf = [](const QStringList &arguments, QByteArray *grid) {
        const Run run = runTerm(arguments + shell("--size 60x20 --dump", "sleep 30"));
        *grid = statValue(run.stats, "grid");
        return statValue(run.stats, "cell").split('x').value(1).toInt();
    };
    QByteArray grid;
    const int base = cellOf(QStringList(), &grid);
    QVERIFY(base > 0);
    const int height = cellOf(arguments, &grid);
    QCOMPARE(height < base ? -1 : height > base ? 1 : 0, compared);
    QCOMPARE(grid, QByteArray("60x20"));
}

QTEST_GUILESS_MAIN(tst_VoPtyTerm)

#include "tst_voptyterm.moc"
