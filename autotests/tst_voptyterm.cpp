// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The terminal window example, run as a user runs it but on Qt's offscreen
// platform: a child draws, types are typed, the window is resized, and the
// screen the parser built is compared with what the child meant.

#include "keyencoder.h"
#include "xtermkeys.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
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

// The window's environment: Qt's offscreen platform, or X on `display`.
QProcessEnvironment termEnvironment(const QString &display = QString())
{
    static QTemporaryDir runtimeDir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (display.isEmpty()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display);
    }
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
    env.insert(QStringLiteral("PS1"), QStringLiteral("$ "));
    // Under the sanitizers, the leak check must pass over what Qt's
    // offscreen platform never frees.
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               QStringLiteral("suppressions=" VOPTY_SOURCE_DIR "/autotests/lsan-offscreen.supp"));
    return env;
}

Run runTerm(const QStringList &arguments, const QString &display = QString())
{
    QProcess term;
    term.setProcessEnvironment(termEnvironment(display));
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
    void cleanupTestCase();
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
    void selectedText_data();
    void selectedText();
    void mouseReportsReachTheProgram_data();
    void mouseReportsReachTheProgram();
    void searchInTheScrollback_data();
    void searchInTheScrollback();
    void ctrlClickOpensTheUrl_data();
    void ctrlClickOpensTheUrl();
    void matchesAndSelectionDrawn_data();
    void matchesAndSelectionDrawn();
    void urlUnderThePointerUnderlined();
    void copyToTheClipboardAndThePrimarySelection();
    void pasteFromTheClipboardAndThePrimarySelection_data();
    void pasteFromTheClipboardAndThePrimarySelection();

private:
    bool startX();
    QString xclip(const QStringList &arguments);

    QProcess m_xvfb;
    QString m_display;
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
    QChar c = xtermKeysymCharacter(keysym);
    if (c.isNull())
        return k;
    k.impliesShift = QStringLiteral("@^_?~").contains(c) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    if (shift) {
        const QChar shifted = usShiftedCharacter(c);
        c = shifted.isNull() ? c.toUpper() : shifted;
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
                       QStringLiteral("0"), QStringLiteral("--type"), QStringLiteral("\\r"), QStringLiteral("--wait-text"),
                       QStringLiteral("[process exited 0]"), QStringLiteral("--dump"), QStringLiteral("-e"),
                       QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("read line; echo first")}
        << QStringList{QStringLiteral("first"), QStringLiteral("[process exited 0]")}
        << QStringList{QStringLiteral("tab count: 2")};
    QTest::newRow("Ctrl+Shift+T opens a tab with the window's command")
        << shell("--wait-text one --type \\{C-S-t} --wait-text one --dump", "echo one; sleep 30")
        << QStringList{QStringLiteral("one")}
        << QStringList{QStringLiteral("tab count: 2"), QStringLiteral("grid: 80x24")};
    QTest::newRow("--close-tab closes the current tab")
        << QStringList{QStringLiteral("--wait-text"), QStringLiteral("one"), QStringLiteral("--new-tab"),
                       QStringLiteral("exec sleep 30"), QStringLiteral("--close-tab"), QStringLiteral("--wait-closed"),
                       QStringLiteral("--dump")}
            + shell("", "echo one; sleep 30")
        << QStringList{QStringLiteral("one")} << QStringList{QStringLiteral("tab count: 1")};
    QTest::newRow("with --hold, closing the last tab closes the window")
        << shell("--hold --wait-text x --type \\{C-S-w}", "echo x; sleep 30") << QStringList() << QStringList();
    QTest::newRow("the bell, counted as flashes")
        << shell("", "printf 'a\\007b\\007c\\n'") << QStringList{QStringLiteral("abc")}
        << QStringList{QStringLiteral("bells: 2")};
    // The bell rings once typed to, after the step before has run.
    QTest::newRow("the bell in the active window asks for no urgency hint")
        << shell("--wait-text x --type \\r --wait-text y --dump", "echo x; read l; printf '\\007y'; sleep 30")
        << QStringList() << QStringList{QStringLiteral("bells: 1"), QStringLiteral("alerts: 0")};
    QTest::newRow("the bell in a window in the background asks for the urgency hint")
        << shell("--wait-text x --focus-away --type \\r --wait-text y --dump",
                 "echo x; read l; printf '\\007y'; sleep 30")
        << QStringList() << QStringList{QStringLiteral("bells: 1"), QStringLiteral("alerts: 1")};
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
                             QStringLiteral("--tab"), QStringLiteral("0"), QStringLiteral("--type"),
                             QStringLiteral("\\{C-S-w}"), QStringLiteral("--wait-closed"), QStringLiteral("--dump"),
                             QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    qunsetenv("OUT");
    QVERIFY2(run.finished, "the window did not end");
    QCOMPARE(run.exitCode, 0);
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

void tst_VoPtyTerm::selectedText_data()
{
    // What a program printed on a 20x6 grid (printf's format), the mouse,
    // and the text selected.
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("mouse");
    QTest::addColumn<QString>("selected");

    QTest::newRow("drag within a line") << QStringLiteral("one two three\\n")
                                        << QStringLiteral("press1@4,0 move@6,0 release1@6,0") << QStringLiteral("two");
    QTest::newRow("drag leftwards") << QStringLiteral("one two three\\n")
                                    << QStringLiteral("press1@6,0 move@4,0 release1@4,0") << QStringLiteral("two");
    QTest::newRow("trailing blanks of a line dropped, blanks inside kept")
        << QStringLiteral("a  b    \\ncd\\n") << QStringLiteral("press1@0,0 move@15,1 release1@15,1")
        << QStringLiteral("a  b\ncd");
    QTest::newRow("wide characters once")
        << QStringLiteral("x\\346\\274\\242\\345\\255\\227y\\n") << QStringLiteral("press1@0,0 move@5,0 release1@5,0")
        << QStringLiteral("x\u6f22\u5b57y");
    QTest::newRow("a soft-wrapped line joined without a newline")
        << QStringLiteral("aaaaaaaaaaaaaaaaaaaabbbbbbbbbb\\n") << QStringLiteral("press1@15,0 move@3,1 release1@3,1")
        << QStringLiteral("aaaaabbbb");
    QTest::newRow("double click selects a word, a path whole")
        << QStringLiteral("see /usr/lib/x now\\n") << QStringLiteral("double1@7,0") << QStringLiteral("/usr/lib/x");
    QTest::newRow("triple click selects the line over its wrap")
        << QStringLiteral("aaaaaaaaaaaaaaaaaaaabbbbbbbbbb\\nnext\\n") << QStringLiteral("triple1@2,1")
        << QStringLiteral("aaaaaaaaaaaaaaaaaaaabbbbbbbbbb");
    QTest::newRow("Shift+click extends")
        << QStringLiteral("one two three\\n") << QStringLiteral("press1@0,0 move@2,0 release1@2,0 S-click1@8,0")
        << QStringLiteral("one two t");
    QTest::newRow("Shift+click extends a double-clicked word by words")
        << QStringLiteral("one two three\\n") << QStringLiteral("double1@1,0 S-click1@9,0")
        << QStringLiteral("one two three");
    QTest::newRow("Shift selects while the program takes the mouse")
        << QStringLiteral("\\033[?1000hone two\\n") << QStringLiteral("S-press1@0,0 S-move@2,0 S-release1@2,0")
        << QStringLiteral("one");
    QTest::newRow("a click alone selects nothing")
        << QStringLiteral("one two\\n") << QStringLiteral("press1@0,0 move@2,0 release1@2,0 click1@5,0")
        << QString();
    QTest::newRow("Alt+drag selects a block")
        << QStringLiteral("abcd\\nefgh\\n") << QStringLiteral("M-press1@1,0 M-move@2,1 M-release1@2,1")
        << QStringLiteral("bc\nfg");
}

void tst_VoPtyTerm::selectedText()
{
    QFETCH(QString, printed);
    QFETCH(QString, mouse);
    QFETCH(QString, selected);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("selection"));
    const Run run = runTerm({QStringLiteral("--size"), QStringLiteral("20x6"), QStringLiteral("--wait-text"),
                             QStringLiteral("."), QStringLiteral("--mouse"), mouse, QStringLiteral("--dump-selection"),
                             file, QStringLiteral("--dump"), QStringLiteral("-e"), QStringLiteral("sh"),
                             QStringLiteral("-c"), QStringLiteral("printf '%1.'; sleep 30").arg(printed)});
    QVERIFY2(run.finished, "the window did not end");
    QCOMPARE(run.exitCode, 0);
    QFile dumped(file);
    QVERIFY(dumped.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(dumped.readAll()), selected);
}

void tst_VoPtyTerm::mouseReportsReachTheProgram_data()
{
    // The modes the program sets (as the hex reader writes them), the
    // window's options, the mouse (or other steps), and the bytes the
    // program reads.
    QTest::addColumn<QString>("modes");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("mouse");
    QTest::addColumn<QByteArray>("expected");

    const QStringList none;
    QTest::newRow("X10 mode 9: the press only") << QStringLiteral("\\e[?9h") << none << QStringLiteral("click1@2,3")
                                                << QByteArray("\033[M #$");
    QTest::newRow("1000: press and release")
        << QStringLiteral("\\e[?1000h") << none << QStringLiteral("click1@2,3") << QByteArray("\033[M #$\033[M##$");
    QTest::newRow("1000 with modifiers, the right button")
        << QStringLiteral("\\e[?1000h") << none << QStringLiteral("C-M-click3@0,0")
        << QByteArray("\033[M:!!\033[M;!!");
    QTest::newRow("1000 reports no motion")
        << QStringLiteral("\\e[?1000h\\e[?1006h") << none << QStringLiteral("press1@1,1 move@3,1 release1@3,1")
        << QByteArray("\033[<0;2;2M\033[<0;4;2m");
    QTest::newRow("1002 SGR: motion with a button held, none without")
        << QStringLiteral("\\e[?1002h\\e[?1006h") << none << QStringLiteral("move@5,5 press1@1,1 move@3,1 release1@3,1")
        << QByteArray("\033[<0;2;2M\033[<32;4;2M\033[<0;4;2m");
    QTest::newRow("1003 SGR: all motion")
        << QStringLiteral("\\e[?1003h\\e[?1006h") << none << QStringLiteral("move@4,2") << QByteArray("\033[<35;5;3M");
    QTest::newRow("SGR: the right button's release names it")
        << QStringLiteral("\\e[?1000h\\e[?1006h") << none << QStringLiteral("click3@2,3")
        << QByteArray("\033[<2;3;4M\033[<2;3;4m");
    QTest::newRow("UTF-8 1005 past column 95")
        << QStringLiteral("\\e[?1000h\\e[?1005h") << none << QStringLiteral("press1@200,0")
        << QByteArray("\033[M \xc3\xa9!");
    QTest::newRow("X10 bytes end at column 223") << QStringLiteral("\\e[?1000h") << none
                                                 << QStringLiteral("press1@250,0") << QByteArray();
    QTest::newRow("urxvt 1015") << QStringLiteral("\\e[?1000h\\e[?1015h") << none << QStringLiteral("click1@2,3")
                                << QByteArray("\033[32;3;4M\033[35;3;4M");
    QTest::newRow("the wheel as buttons 64 and 65, with Ctrl")
        << QStringLiteral("\\e[?1000h\\e[?1006h") << none << QStringLiteral("wheelup@1,1 C-wheeldown@1,1")
        << QByteArray("\033[<64;2;2M\033[<81;2;2M");
    QTest::newRow("Shift keeps the mouse from the program")
        << QStringLiteral("\\e[?1000h\\e[?1006h") << none << QStringLiteral("S-click1@1,1 S-wheelup@1,1")
        << QByteArray();
    QTest::newRow("alternate scroll 1007: the wheel as cursor keys")
        << QStringLiteral("\\e[?1049h\\e[?1007h") << none << QStringLiteral("wheelup@1,1 wheeldown@1,1")
        << QByteArray("\033[A\033[A\033[A\033[B\033[B\033[B");
    QTest::newRow("alternate scroll in application cursor mode")
        << QStringLiteral("\\e[?1049h\\e[?1007h\\e[?1h") << none << QStringLiteral("wheelup@1,1")
        << QByteArray("\033OA\033OA\033OA");
    QTest::newRow("the alternate screen without 1007 gets no keys")
        << QStringLiteral("\\e[?1049h\\e[?1007l") << none << QStringLiteral("wheelup@1,1") << QByteArray();
    QTest::newRow("--alternate-scroll without 1007")
        << QStringLiteral("\\e[?1049h\\e[?1007l") << QStringList{QStringLiteral("--alternate-scroll")}
        << QStringLiteral("wheeldown@1,1") << QByteArray("\033[B\033[B\033[B");
    QTest::newRow("the normal screen scrolls with 1007 set")
        << QStringLiteral("\\e[?1007h") << none << QStringLiteral("wheelup@1,1") << QByteArray();
    // Not the mouse, but the same way to the program: focus reports.
    QTest::newRow("focus reports 1004") << QStringLiteral("\\e[?1004h") << none << QStringLiteral("--focus out,--focus in")
                                        << QByteArray("\033[O\033[I");
    QTest::newRow("no focus reports unasked") << QString() << none << QStringLiteral("--focus out,--focus in")
                                              << QByteArray();
}

void tst_VoPtyTerm::mouseReportsReachTheProgram()
{
    QFETCH(QString, modes);
    QFETCH(QStringList, options);
    QFETCH(QString, mouse);
    QFETCH(QByteArray, expected);

    // Ctrl+D ends the reading, so what came before it is all the mouse sent.
    QStringList steps;
    if (mouse.startsWith(QLatin1String("--"))) {
        for (const QString &step : mouse.split(QLatin1Char(',')))
            steps += step.split(QLatin1Char(' '));
    } else {
        steps = QStringList{QStringLiteral("--mouse"), mouse};
    }
    const Run run = runTerm(options
                            + QStringList{QStringLiteral("--size"), QStringLiteral("300x6"),
                                          QStringLiteral("--wait-text"), QStringLiteral("ready")}
                            + steps + QStringList{QStringLiteral("--type"),
                                          QStringLiteral("\\^d"), QStringLiteral("-e"),
                                          QStringLiteral(VOPTY_HELPER_READHEX), QStringLiteral("--write"), modes});
    QVERIFY2(run.finished, "the window did not end");
    QCOMPARE(readerLine(run.screen), hexOf(expected));
    QCOMPARE(run.exitCode, 0);
}

void tst_VoPtyTerm::searchInTheScrollback_data()
{
    // Lines 1 to 300 on 24 rows: line N at history line N - 278, so 22
    // lines of the screen and 277 of the scrollback above them. The search
    // starts from the newest line, backward; next is the next older match.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("shown");

    QTest::newRow("text found in the scrollback, shown")
        << QStringList{QStringLiteral("--search"), QStringLiteral("150")} << QStringLiteral("1/1 at 0,-128")
        << QStringLiteral("150");
    QTest::newRow("the newest match first, next older, previous newer again")
        << QStringList{QStringLiteral("--search"), QStringLiteral("5"), QStringLiteral("--search-next"),
                       QStringLiteral("--search-next"), QStringLiteral("--search-previous")}
        << QStringLiteral("59/60 at 2,7") << QStringLiteral("285");
    QTest::newRow("a regular expression")
        << QStringList{QStringLiteral("--search"), QStringLiteral("/^1.0$")} << QStringLiteral("10/10 at 0,-88")
        << QStringLiteral("190");
    QTest::newRow("past the newest match, round to the oldest")
        << QStringList{QStringLiteral("--search"), QStringLiteral("/^2.0$"), QStringLiteral("--search-previous")}
        << QStringLiteral("1/10 at 0,-78") << QStringLiteral("200");
    QTest::newRow("no match") << QStringList{QStringLiteral("--search"), QStringLiteral("zzz")} << QStringLiteral("0/0")
                              << QStringLiteral("300");
}

void tst_VoPtyTerm::searchInTheScrollback()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, state);
    QFETCH(QString, shown);

    const Run run = runTerm(QStringList{QStringLiteral("--wait-text"), QStringLiteral("300")} + steps
                            + shell("--dump", "seq 1 300; sleep 30"));
    QVERIFY2(run.finished, "the window did not end");
    QCOMPARE(QString::fromUtf8(statValue(run.stats, "search")), state);
    QVERIFY2(run.screen.contains(shown), qPrintable(run.screen.join(QLatin1Char('\n'))));
}

void tst_VoPtyTerm::ctrlClickOpensTheUrl_data()
{
    // A 30x6 grid; the click; the URL opened, none for a plain click.
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("mouse");
    QTest::addColumn<QString>("url");

    const QString text = QStringLiteral("see https://a.org/x_(y) or\\n(http://b.org/z).\\n");
    QTest::newRow("brackets the URL opened") << text << QStringLiteral("C-click1@10,0")
                                             << QStringLiteral("https://a.org/x_(y)");
    QTest::newRow("brackets and a full stop around it") << text << QStringLiteral("C-click1@3,1")
                                                         << QStringLiteral("http://b.org/z");
    QTest::newRow("a URL over a soft wrap")
        << QStringLiteral("0123456789012345678901234 https://c.org/long/path\\n") << QStringLiteral("C-click1@3,1")
        << QStringLiteral("https://c.org/long/path");
    QTest::newRow("a plain click opens nothing") << text << QStringLiteral("click1@10,0") << QString();
    QTest::newRow("Ctrl+click beside it opens nothing") << text << QStringLiteral("C-click1@1,0") << QString();
}

void tst_VoPtyTerm::ctrlClickOpensTheUrl()
{
    QFETCH(QString, printed);
    QFETCH(QString, mouse);
    QFETCH(QString, url);

    const Run run = runTerm({QStringLiteral("--print-urls"), QStringLiteral("--size"), QStringLiteral("30x6"),
                             QStringLiteral("--wait-text"), QStringLiteral("."), QStringLiteral("--mouse"), mouse,
                             QStringLiteral("--dump"), QStringLiteral("-e"), QStringLiteral("sh"),
                             QStringLiteral("-c"), QStringLiteral("printf '%1'; sleep 30").arg(printed)});
    QVERIFY2(run.finished, "the window did not end");
    QCOMPARE(QString::fromUtf8(statValue(run.stats, "opened url")), url);
}

void tst_VoPtyTerm::matchesAndSelectionDrawn_data()
{
    // "ab ab" on a 10x2 grid, the cursor hidden; the steps; a cell whose
    // top left corner (a glyph leaves it alone) must have a colour.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QPoint>("cell");
    QTest::addColumn<quint32>("rgb");

    const QStringList search{QStringLiteral("--search"), QStringLiteral("b")};
    QTest::newRow("a match") << search << QPoint(1, 0) << quint32(0xffd75f);
    QTest::newRow("the current match, the newest") << search << QPoint(4, 0) << quint32(0xff8700);
    QTest::newRow("beside the matches") << search << QPoint(0, 0) << quint32(0x1c1c1c);
    QTest::newRow("after the search bar closed")
        << search + QStringList{QStringLiteral("--type"), QStringLiteral("\\{C-S-f}\\e")} << QPoint(1, 0)
        << quint32(0x1c1c1c);
    QTest::newRow("selected cells in reverse")
        << QStringList{QStringLiteral("--mouse"), QStringLiteral("press1@0,0 move@1,0 release1@1,0")} << QPoint(1, 0)
        << quint32(0xd0d0d0);
    QTest::newRow("the selection past the line's text")
        << QStringList{QStringLiteral("--mouse"), QStringLiteral("press1@0,0 move@7,1 release1@7,1")} << QPoint(8, 0)
        << quint32(0xd0d0d0);
}

void tst_VoPtyTerm::matchesAndSelectionDrawn()
{
    QFETCH(QStringList, steps);
    QFETCH(QPoint, cell);
    QFETCH(quint32, rgb);

    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("screen.png"));
    const Run run = runTerm(QStringList{QStringLiteral("--size"), QStringLiteral("10x2"), QStringLiteral("--wait-text"),
                                        QStringLiteral("ab ab")}
                            + steps
                            + QStringList{QStringLiteral("--screenshot"), image, QStringLiteral("--dump"),
                                          QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                                          QStringLiteral("printf '\\033[?25lab ab'; sleep 30")});
    QVERIFY2(run.finished, "the window did not end");
    QImage screen(image);
    QVERIFY2(!screen.isNull(), run.stats.constData());
    const int cellWidth = screen.width() / 10;
    const int cellHeight = screen.height() / 2;
    const QRgb pixel = screen.pixel(cell.x() * cellWidth + 1, cell.y() * cellHeight + 1);
    QCOMPARE(QString::number(pixel & 0xffffff, 16), QString::number(rgb, 16));
}

void tst_VoPtyTerm::urlUnderThePointerUnderlined()
{
    // The same screen with the pointer on the URL and beside it: only the
    // URL's cells differ (the cursor is hidden, the pointer's cell does not
    // matter otherwise).
    QTemporaryDir dir;
    auto shot = [&](const QString &at) {
        const QString image = dir.filePath(at + QStringLiteral(".png"));
        const Run run = runTerm({QStringLiteral("--size"), QStringLiteral("30x2"), QStringLiteral("--wait-text"),
                                 QStringLiteral("org"), QStringLiteral("--mouse"), QStringLiteral("move@") + at,
                                 QStringLiteral("--screenshot"), image, QStringLiteral("--dump"), QStringLiteral("-e"),
                                 QStringLiteral("sh"), QStringLiteral("-c"),
                                 QStringLiteral("printf '\\033[?25lsee https://a.org/x now'; sleep 30")});
        return QImage(image);
    };
    const QImage on = shot(QStringLiteral("10,0"));
    const QImage beside = shot(QStringLiteral("1,0"));
    QVERIFY(!on.isNull() && on.size() == beside.size());
    const int cellWidth = on.width() / 30;
    auto cells = [&](const QImage &image, int first, int last) {
        return image.copy(first * cellWidth, 0, (last - first + 1) * cellWidth, image.height() / 2);
    };
    QVERIFY(cells(on, 4, 18) != cells(beside, 4, 18));
    QCOMPARE(cells(on, 0, 3), cells(beside, 0, 3));
    QCOMPARE(cells(on, 19, 29), cells(beside, 19, 29));
}

// An X server of the tests' own (Xvfb picks a free display), once, for
// the clipboard tests; false when Xvfb or xclip is not there.
bool tst_VoPtyTerm::startX()
{
    if (!m_display.isEmpty())
        return true;
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
        return false;
    m_xvfb.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
    if (!m_xvfb.waitForStarted(10000))
        return false;
    QByteArray number;
    while (!number.contains('\n') && m_xvfb.waitForReadyRead(30000))
        number += m_xvfb.readAllStandardOutput();
    if (number.trimmed().isEmpty())
        return false;
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    return true;
}

QString tst_VoPtyTerm::xclip(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("xclip"), arguments);
    if (!process.waitForFinished(30000))
        process.kill(), process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

void tst_VoPtyTerm::copyToTheClipboardAndThePrimarySelection()
{
    if (!startX())
        QSKIP("needs Xvfb and xclip");
    // A drag selects "copy these", which Ctrl+Shift+C copies; a double
    // click then selects "words", which only the primary selection gets.
    // The window waits while the X selections are read from outside it.
    QTemporaryDir dir;
    const QString copied = dir.filePath(QStringLiteral("copied"));
    const QString done = dir.filePath(QStringLiteral("done"));
    QProcess term;
    term.setProcessEnvironment(termEnvironment(m_display));
    term.start(QStringLiteral(VOPTY_TERM_PATH),
               {QStringLiteral("--wait-text"), QStringLiteral("words"), QStringLiteral("--mouse"),
                QStringLiteral("press1@0,0 move@9,0 release1@9,0"), QStringLiteral("--type"), QStringLiteral("\\{C-S-c}"),
                QStringLiteral("--mouse"), QStringLiteral("double1@12,0"), QStringLiteral("--touch"), copied,
                QStringLiteral("--wait-file"), done, QStringLiteral("--dump"), QStringLiteral("-e"), QStringLiteral("sh"),
                QStringLiteral("-c"), QStringLiteral("printf 'copy these words\\n'; sleep 30")});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(copied) || term.state() == QProcess::NotRunning, 60000);
    QVERIFY2(QFile::exists(copied), term.readAllStandardError().constData());
    const QString clipboard = xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    const QString primary = xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("primary")});
    QFile(done).open(QIODevice::WriteOnly);
    QVERIFY(term.waitForFinished(60000));
    QCOMPARE(term.exitCode(), 0);
    QCOMPARE(clipboard, QStringLiteral("copy these"));
    QCOMPARE(primary, QStringLiteral("words"));
}

void tst_VoPtyTerm::pasteFromTheClipboardAndThePrimarySelection_data()
{
    // The modes the program sets; what it reads for Ctrl+Shift+V, a middle
    // click and Shift+Insert, with a | typed between them.
    QTest::addColumn<QString>("modes");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << QString() << QByteArray("from clipboard|from primary|from clipboard");
    QTest::newRow("bracketed when the program asked")
        << QStringLiteral("\\e[?2004h")
        << QByteArray("\033[200~from clipboard\033[201~|\033[200~from primary\033[201~|\033[200~from clipboard\033[201~");
}

void tst_VoPtyTerm::pasteFromTheClipboardAndThePrimarySelection()
{
    QFETCH(QString, modes);
    QFETCH(QByteArray, expected);
    if (!startX())
        QSKIP("needs Xvfb and xclip");

    // xclip in the foreground holds each selection until it is ended.
    QProcess owners[2];
    const char *selections[2] = {"clipboard", "primary"};
    for (int i = 0; i < 2; ++i) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        owners[i].setProcessEnvironment(env);
        owners[i].start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-i"),
                                                  QStringLiteral("-selection"), QString::fromLatin1(selections[i])});
        QVERIFY(owners[i].waitForStarted(10000));
        owners[i].write(QByteArray("from ") + selections[i]);
        owners[i].closeWriteChannel();
        const QString text = QStringLiteral("from ") + QString::fromLatin1(selections[i]);
        QTRY_COMPARE_WITH_TIMEOUT(
            xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QString::fromLatin1(selections[i])}), text,
            30000);
    }
    const Run run = runTerm({QStringLiteral("--size"), QStringLiteral("300x6"), QStringLiteral("--wait-text"),
                             QStringLiteral("ready"), QStringLiteral("--type"), QStringLiteral("\\{C-S-v}|"),
                             QStringLiteral("--mouse"), QStringLiteral("click2@0,0"), QStringLiteral("--type"),
                             QStringLiteral("|\\{S-Ins}\\^d"), QStringLiteral("-e"), QStringLiteral(VOPTY_HELPER_READHEX),
                             QStringLiteral("--write"), modes},
                            m_display);
    for (QProcess &owner : owners) {
        owner.kill();
        owner.waitForFinished(5000);
    }
    QVERIFY2(run.finished, "the window did not end");
    QCOMPARE(readerLine(run.screen), hexOf(expected));
    QCOMPARE(run.exitCode, 0);
}

void tst_VoPtyTerm::cleanupTestCase()
{
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(10000))
            m_xvfb.kill(), m_xvfb.waitForFinished(5000);
    }
}

QTEST_GUILESS_MAIN(tst_VoPtyTerm)

#include "tst_voptyterm.moc"
