// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The headless screen fed directly (no terminal): cells, attributes and the
// forms libvterm needs help with, the queries answered and refused, modes,
// scrollback, damage and snapshots; and keys by name against xterm's bytes.

#include "voterminalfilter_p.h"
#include "voterminalkeys.h"
#include "voterminalscreen.h"
#include "xtermkeys.h"

#include <QtTest/QtTest>

Q_DECLARE_METATYPE(VoTerminalColor)

class tst_VoTerminalScreen : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cells_data();
    void cells();
    void queries_data();
    void queries();
    void modes();
    void scrollbackAndDamage();
    void snapshots();
    void resize();
    void keys_data();
    void keys();
    void keysAsXtermSendsThem_data();
    void keysAsXtermSendsThem();
    void badKeys_data();
    void badKeys();
    void paste();
};

static VoTerminalColor indexed(int i)
{
    VoTerminalColor c;
    c.type = VoTerminalColor::Indexed;
    c.index = quint8(i);
    return c;
}

static VoTerminalColor rgb(quint32 value)
{
    VoTerminalColor c;
    c.type = VoTerminalColor::Rgb;
    c.rgb = value;
    return c;
}

void tst_VoTerminalScreen::cells_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("column");      // the cell looked at, on row 0
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("attributes"); // letters: b i u r c s k(blink)
    QTest::addColumn<VoTerminalColor>("foreground");
    QTest::addColumn<VoTerminalColor>("background");

    const VoTerminalColor none;
    QTest::newRow("plain") << QByteArray("abc") << 1 << QStringLiteral("b") << 1 << QString() << none << none;
    QTest::newRow("wide") << QByteArray("\xe6\xbc\xa2x") << 0 << QStringLiteral("\u6f22") << 2 << QString() << none << none;
    QTest::newRow("wide right half") << QByteArray("\xe6\xbc\xa2x") << 1 << QString() << 0 << QString() << none << none;
    QTest::newRow("after wide") << QByteArray("\xe6\xbc\xa2x") << 2 << QStringLiteral("x") << 1 << QString() << none << none;
    QTest::newRow("combining") << QByteArray("e\xcc\x81!") << 0 << QStringLiteral("e\u0301") << 1 << QString() << none << none;
    QTest::newRow("bold italic") << QByteArray("\x1b[1;3mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("bi") << none << none;
    QTest::newRow("underline reverse strike blink") << QByteArray("\x1b[4;7;9;5mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("urks") << none << none;
    QTest::newRow("conceal") << QByteArray("\x1b[8mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("c") << none << none;
    QTest::newRow("conceal ended") << QByteArray("\x1b[8mx\x1b[28my") << 1 << QStringLiteral("y") << 1 << QString() << none << none;
    QTest::newRow("conceal reset") << QByteArray("\x1b[1;8mx\x1b[my") << 1 << QStringLiteral("y") << 1 << QString() << none << none;
    QTest::newRow("conceal split across feeds") << QByteArray("\x1b[1;|8mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("bc") << none << none;
    QTest::newRow("index 8 in 38;5 is no conceal") << QByteArray("\x1b[38;5;8mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(8) << none;
    QTest::newRow("8 as a 38;2 component") << QByteArray("\x1b[38;2;8;8;8mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x080808) << none;
    QTest::newRow("basic colours") << QByteArray("\x1b[31;44mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(1) << indexed(4);
    QTest::newRow("bright colours") << QByteArray("\x1b[91;104mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(9) << indexed(12);
    QTest::newRow("256 colours") << QByteArray("\x1b[38;5;196;48;5;21mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(196) << indexed(21);
    QTest::newRow("rgb semicolons") << QByteArray("\x1b[38;2;120;0;200mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x7800c8) << none;
    QTest::newRow("rgb colon, empty colour space") << QByteArray("\x1b[38:2::120:0:200mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x7800c8) << none;
    QTest::newRow("rgb colon, colour space 0") << QByteArray("\x1b[48:2:0:1:2:3mx") << 0 << QStringLiteral("x") << 1 << QString() << none << rgb(0x010203);
    QTest::newRow("rgb colon, no colour space") << QByteArray("\x1b[38:2:120:0:200mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x7800c8) << none;
    QTest::newRow("indexed colon") << QByteArray("\x1b[38:5:33mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(33) << none;
    QTest::newRow("colon colour among others") << QByteArray("\x1b[1;38:2::1:2:3;4mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("bu") << rgb(0x010203) << none;
    QTest::newRow("underline colour ignored") << QByteArray("\x1b[4;58:2::9:9:9mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("u") << none << none;
    QTest::newRow("colon split across feeds") << QByteArray("\x1b[38:2|::120:0|:200mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x7800c8) << none;
}

void tst_VoTerminalScreen::cells()
{
    QFETCH(QByteArray, input);
    QFETCH(int, column);
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QString, attributes);
    QFETCH(VoTerminalColor, foreground);
    QFETCH(VoTerminalColor, background);

    // '|' marks where one feed ends and the next begins; also fed byte by byte.
    for (int pass = 0; pass < 2; ++pass) {
        VoTerminalScreen screen(20, 3);
        if (pass == 0) {
            for (const QByteArray &part : input.split('|'))
                screen.feed(part);
        } else {
            const QByteArray whole = QByteArray(input).replace("|", "");
            for (char c : whole)
                screen.feed(&c, 1);
        }
        const VoTerminalCell cell = screen.cell(column, 0);
        QCOMPARE(cell.text, text);
        QCOMPARE(cell.width, width);
        QString have;
        if (cell.bold) have += QLatin1Char('b');
        if (cell.italic) have += QLatin1Char('i');
        if (cell.underline) have += QLatin1Char('u');
        if (cell.reverse) have += QLatin1Char('r');
        if (cell.blink) have += QLatin1Char('k');
        if (cell.conceal) have += QLatin1Char('c');
        if (cell.strike) have += QLatin1Char('s');
        std::sort(have.begin(), have.end());
        QString want = attributes;
        std::sort(want.begin(), want.end());
        QCOMPARE(have, want);
        QVERIFY2(cell.foreground == foreground, qPrintable(QString::number(cell.foreground.rgb, 16)));
        QVERIFY(cell.background == background);
    }
}

void tst_VoTerminalScreen::queries_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("answer");   // exact, or empty: nothing comes back

    QTest::newRow("cursor position report") << QByteArray("ab\x1b[6n") << QByteArray("\x1b[1;3R");
    QTest::newRow("device status") << QByteArray("\x1b[5n") << QByteArray("\x1b[0n");
    QTest::newRow("primary device attributes") << QByteArray("\x1b[c") << QByteArray("\x1b[?1;2c");
    QTest::newRow("background colour read") << QByteArray("\x1b]11;?\x07") << QByteArray("\x1b]11;rgb:0000/0000/0000\x1b\\");
    QTest::newRow("palette read") << QByteArray("\x1b]4;1;?\x1b\\") << QByteArray("\x1b]4;1;rgb:e0e0/0000/0000\x1b\\");
    // Injection: none of these may bring the program's own bytes back.
    QTest::newRow("title report") << QByteArray("\x1b]2;rm -rf x\x07\x1b[21t") << QByteArray();
    QTest::newRow("icon name report") << QByteArray("\x1b]1;evil\x07\x1b[20t") << QByteArray();
    QTest::newRow("clipboard read") << QByteArray("\x1b]52;c;?\x07") << QByteArray();
    QTest::newRow("clipboard write") << QByteArray("\x1b]52;c;ZXZpbA==\x1b\\") << QByteArray();
    QTest::newRow("answerback") << QByteArray("\x05") << QByteArray();
    QTest::newRow("status string of an unknown setting") << QByteArray("\x1bP$qevil\n\x1b\\") << QByteArray("\x1bP0$r\x1b\\");
    QTest::newRow("status string of an unknown setting, split") << QByteArray("\x1bP$qev|il\x1b\\") << QByteArray("\x1bP0$r\x1b\\");
    QTest::newRow("status string of the cursor shape") << QByteArray("\x1b[3 q\x1bP$q q\x1b\\") << QByteArray("\x1bP1$r3 q\x1b\\");
}

void tst_VoTerminalScreen::queries()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, answer);

    VoTerminalScreen screen(20, 3);
    QByteArray got;
    connect(&screen, &VoTerminalScreen::output, this, [&got](const QByteArray &bytes) { got += bytes; });
    for (const QByteArray &part : input.split('|'))
        screen.feed(part);
    QCOMPARE(got, answer);
    QVERIFY(!got.contains("evil") && !got.contains("rm -rf"));
}

void tst_VoTerminalScreen::modes()
{
    VoTerminalScreen screen(20, 3);
    QSignalSpy titles(&screen, &VoTerminalScreen::titleChanged);
    QSignalSpy bells(&screen, &VoTerminalScreen::bell);
    QCOMPARE(screen.keyModes().applicationCursorKeys, false);
    screen.feed("\x1b[?1h\x1b=\x1b[?2004h\x1b]2;the title\x07\x07\x1b[?1049h\x1b[?1002h\x1b[?1006h\x1b[4 q\x1b[?25l");
    const VoTerminalKeys::Modes modes = screen.keyModes();
    QVERIFY(modes.applicationCursorKeys);
    QVERIFY(modes.applicationKeypad);
    QVERIFY(modes.bracketedPaste);
    QCOMPARE(screen.title(), QStringLiteral("the title"));
    QCOMPARE(titles.count(), 1);
    QCOMPARE(bells.count(), 1);
    QVERIFY(screen.isAlternateScreen());
    QCOMPARE(screen.mouseMode(), VoTerminalScreen::DragMouse);
    QCOMPARE(screen.mouseEncoding(), VoTerminalScreen::SgrMouseEncoding);
    QCOMPARE(screen.cursorShape(), VoTerminalScreen::UnderlineCursor);
    QVERIFY(!screen.cursorBlinks());
    QVERIFY(!screen.isCursorVisible());

    screen.feed("\x1b[?1l\x1b>\x1b[?2004l\x1b[?1049l\x1b[?1006l\x1b[?1002l\x1b[5 q\x1b[?25h");
    QVERIFY(!screen.keyModes().applicationCursorKeys);
    QVERIFY(!screen.keyModes().applicationKeypad);
    QVERIFY(!screen.keyModes().bracketedPaste);
    QVERIFY(!screen.isAlternateScreen());
    QCOMPARE(screen.mouseMode(), VoTerminalScreen::NoMouse);
    QCOMPARE(screen.mouseEncoding(), VoTerminalScreen::X10MouseEncoding);
    QCOMPARE(screen.cursorShape(), VoTerminalScreen::BarCursor);
    QVERIFY(screen.cursorBlinks());
    QVERIFY(screen.isCursorVisible());

    // The alternate screen keeps the main one's text aside.
    screen.feed("\x1b[Hmain\x1b[?1049h\x1b[2J\x1b[Halt");
    QCOMPARE(screen.lineText(0), QStringLiteral("alt"));
    screen.feed("\x1b[?1049l");
    QCOMPARE(screen.lineText(0), QStringLiteral("main"));

    // A title split between two reads, which libvterm alone loses.
    screen.feed("\x1b]2;split ");
    screen.feed("title\x07");
    QCOMPARE(screen.title(), QStringLiteral("split title"));
}

void tst_VoTerminalScreen::scrollbackAndDamage()
{
    VoTerminalScreen screen(10, 3);
    screen.setScrollbackLimit(4);
    screen.takeDamagedRows();
    screen.feed("x");
    QCOMPARE(screen.takeDamagedRows(), QList<int>{0});
    QVERIFY(screen.takeDamagedRows().isEmpty());
    const quint64 before = screen.changeCount();
    screen.feed("\r\n\x1b[31mred\x1b[m");
    QVERIFY(screen.changeCount() != before);
    QCOMPARE(screen.takeDamagedRows(), QList<int>{1});

    screen.reset();
    for (int i = 0; i < 10; ++i)
        screen.feed(QByteArray("line ") + QByteArray::number(i) + "\r\n");
    // Rows: "line 8", "line 9", "" ; the scrollback keeps the newest four.
    QCOMPARE(screen.scrollbackCount(), 4);
    QCOMPARE(screen.scrollbackText(0), QStringLiteral("line 7"));
    QCOMPARE(screen.scrollbackText(3), QStringLiteral("line 4"));
    QCOMPARE(screen.lineText(0), QStringLiteral("line 8"));
    QVERIFY(screen.scrollbackLine(4).isEmpty());
    screen.setScrollbackLimit(2);
    QCOMPARE(screen.scrollbackCount(), 2);
    QCOMPARE(screen.scrollbackText(1), QStringLiteral("line 6"));
    // Growing the screen brings lines back from the scrollback.
    QVERIFY(screen.resize(10, 5));
    QCOMPARE(screen.lineText(0), QStringLiteral("line 6"));
    QCOMPARE(screen.scrollbackCount(), 0);
}

void tst_VoTerminalScreen::snapshots()
{
    VoTerminalScreen screen(20, 4);
    screen.feed("plain  \r\n\x1b[1;31mbold red\x1b[0m tail\r\n\x1b[38:2::1:2:3;48;5;200mc\x1b[8mhidden");
    QCOMPARE(screen.text(), QStringLiteral("plain\nbold red tail\nchidden"));
    QCOMPARE(screen.ansiText(),
             QStringLiteral("plain\n\x1b[0;1;31mbold red\x1b[0m tail\n"
                            "\x1b[0;38;2;1;2;3;48;5;200mc\x1b[0;8;38;2;1;2;3;48;5;200mhidden\x1b[0m"));
    QCOMPARE(screen.text(QRect(1, 1, 3, 2)), QStringLiteral("old\nhid"));
    const QString account = screen.account();
    QVERIFY2(account.contains(QStringLiteral("0|plain\n")), qPrintable(account));
    QVERIFY2(account.contains(QStringLiteral("1|bold red tail\n")), qPrintable(account));
    QVERIFY2(account.contains(QStringLiteral("(rows 3-3 empty)")), qPrintable(account));
}

void tst_VoTerminalScreen::resize()
{
    VoTerminalScreen screen(10, 3);
    QSignalSpy resized(&screen, &VoTerminalScreen::resized);
    QVERIFY(!screen.resize(-1, 5));
    QVERIFY(!screen.resize(5, 0));
    QCOMPARE(screen.columns(), 10);
    QVERIFY(screen.resize(40, 10));
    QCOMPARE(resized.count(), 1);
    QCOMPARE(screen.columns(), 40);
    QCOMPARE(screen.rows(), 10);
    screen.feed("\x1b[10;40Hz");
    QCOMPARE(screen.cell(39, 9).text, QStringLiteral("z"));
}

void tst_VoTerminalScreen::keys_data()
{
    QTest::addColumn<QString>("names");
    QTest::addColumn<bool>("application");   // cursor keys and keypad
    QTest::addColumn<QByteArray>("bytes");   // what xterm 379 sends with Debian's settings

    QTest::newRow("Enter") << QStringLiteral("Enter") << false << QByteArray("\r");
    QTest::newRow("Tab, BTab, S-Tab") << QStringLiteral("Tab BTab S-Tab") << false << QByteArray("\t\x1b[Z\x1b[Z");
    QTest::newRow("BSpace, C-BSpace") << QStringLiteral("BSpace C-BSpace") << false << QByteArray("\x7f\x08");
    QTest::newRow("Escape") << QStringLiteral("Escape") << false << QByteArray("\x1b");
    QTest::newRow("Space, C-Space") << QStringLiteral("Space C-Space") << false << QByteArray(" \0", 2);
    QTest::newRow("cursor keys") << QStringLiteral("Up Down Right Left") << false << QByteArray("\x1b[A\x1b[B\x1b[C\x1b[D");
    QTest::newRow("cursor keys, application") << QStringLiteral("Up Down Right Left") << true << QByteArray("\x1bOA\x1bOB\x1bOC\x1bOD");
    QTest::newRow("Home End") << QStringLiteral("Home End") << false << QByteArray("\x1b[H\x1b[F");
    QTest::newRow("Home End, application") << QStringLiteral("Home End") << true << QByteArray("\x1bOH\x1bOF");
    QTest::newRow("modified cursor keys") << QStringLiteral("C-Up S-Left M-Right C-S-Down") << true
                                          << QByteArray("\x1b[1;5A\x1b[1;2D\x1b[1;3C\x1b[1;6B");
    QTest::newRow("editing keys") << QStringLiteral("IC DC PageUp PageDown PPage NPage") << false
                                  << QByteArray("\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[5~\x1b[6~");
    QTest::newRow("modified editing keys") << QStringLiteral("C-PageUp S-DC") << false << QByteArray("\x1b[5;5~\x1b[3;2~");
    QTest::newRow("F1-F4") << QStringLiteral("F1 F2 F3 F4") << false << QByteArray("\x1bOP\x1bOQ\x1bOR\x1bOS");
    QTest::newRow("F5-F12") << QStringLiteral("F5 F6 F7 F8 F9 F10 F11 F12") << false
                            << QByteArray("\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~");
    QTest::newRow("modified F keys") << QStringLiteral("S-F1 C-F5") << false << QByteArray("\x1b[1;2P\x1b[15;5~");
    QTest::newRow("keypad") << QStringLiteral("KP0 KP9 KP+ KPEnter") << false << QByteArray("09+\r");
    QTest::newRow("keypad, application") << QStringLiteral("KP0 KP9 KP+ KPEnter") << true << QByteArray("\x1bOp\x1bOy\x1bOk\x1bOM");
    QTest::newRow("control letters") << QStringLiteral("C-a C-c C-x ^D C-Z") << false << QByteArray("\x01\x03\x18\x04\x1a");
    QTest::newRow("control punctuation") << QStringLiteral("C-\\ C-] C-^ C-_ C-/ C-@ C-? C-[") << false
                                         << QByteArray("\x1c\x1d\x1e\x1f\x1f\0\x7f\x1b", 8);
    QTest::newRow("control digits") << QStringLiteral("C-2 C-3 C-8") << false << QByteArray("\0\x1b\x7f", 3);
    QTest::newRow("control without a control character: the character") << QStringLiteral("C-1 C-= C-M-. C-\u00e4") << false
                                                                       << QByteArray("1=\x1b.\xc3\xa4");
    QTest::newRow("meta") << QStringLiteral("M-f M-B M-Enter M-BSpace") << false << QByteArray("\x1b" "f\x1b" "B\x1b\r\x1b\x7f");
    QTest::newRow("meta control") << QStringLiteral("C-M-x M-C-x") << false << QByteArray("\x1b\x18\x1b\x18");
    QTest::newRow("meta non-ASCII letter") << QStringLiteral("M-\u00e4") << false << QByteArray("\x1b\xc3\xa4");
    QTest::newRow("characters") << QStringLiteral("a : \u00e9 S-a") << false << QByteArray("a:\xc3\xa9" "A");
    QTest::newRow("any case") << QStringLiteral("enter pageup F5") << false << QByteArray("\r\x1b[5~\x1b[15~");
}

void tst_VoTerminalScreen::keys()
{
    QFETCH(QString, names);
    QFETCH(bool, application);
    QFETCH(QByteArray, bytes);

    VoTerminalKeys::Modes modes;
    modes.applicationCursorKeys = application;
    modes.applicationKeypad = application;
    QByteArray out;
    QString why;
    QVERIFY2(VoTerminalKeys::encode(names, modes, &out, &why), qPrintable(why));
    QCOMPARE(out, bytes);
}

// The name of a key of the recorded table as tmux spells it, with its
// modifiers as prefixes; empty for a key without one. Shift with a letter is
// S-, with another character the character the US keyboard shifts it to (a
// key name says which character, not where it sits on a keyboard).
static QString keyNameOf(const QString &keysym, const QByteArray &mods)
{
    static const QHash<QString, QString> named{
        {QStringLiteral("Return"), QStringLiteral("Enter")},   {QStringLiteral("Tab"), QStringLiteral("Tab")},
        {QStringLiteral("BackSpace"), QStringLiteral("BSpace")}, {QStringLiteral("Escape"), QStringLiteral("Escape")},
        {QStringLiteral("Insert"), QStringLiteral("IC")},      {QStringLiteral("Delete"), QStringLiteral("DC")},
        {QStringLiteral("Prior"), QStringLiteral("PPage")},    {QStringLiteral("Next"), QStringLiteral("NPage")},
        {QStringLiteral("Up"), QStringLiteral("Up")},          {QStringLiteral("Down"), QStringLiteral("Down")},
        {QStringLiteral("Left"), QStringLiteral("Left")},      {QStringLiteral("Right"), QStringLiteral("Right")},
        {QStringLiteral("Home"), QStringLiteral("Home")},      {QStringLiteral("End"), QStringLiteral("End")},
        {QStringLiteral("space"), QStringLiteral("Space")},
    };
    static const QHash<QString, QChar> symbols{
        {QStringLiteral("backslash"), QLatin1Char('\\')},  {QStringLiteral("bracketleft"), QLatin1Char('[')},
        {QStringLiteral("bracketright"), QLatin1Char(']')}, {QStringLiteral("slash"), QLatin1Char('/')},
        {QStringLiteral("minus"), QLatin1Char('-')},       {QStringLiteral("equal"), QLatin1Char('=')},
        {QStringLiteral("comma"), QLatin1Char(',')},       {QStringLiteral("period"), QLatin1Char('.')},
        {QStringLiteral("semicolon"), QLatin1Char(';')},   {QStringLiteral("apostrophe"), QLatin1Char('\'')},
        {QStringLiteral("grave"), QLatin1Char('`')},       {QStringLiteral("at"), QLatin1Char('@')},
        {QStringLiteral("asciicircum"), QLatin1Char('^')}, {QStringLiteral("underscore"), QLatin1Char('_')},
        {QStringLiteral("question"), QLatin1Char('?')},    {QStringLiteral("asciitilde"), QLatin1Char('~')},
        {QStringLiteral("adiaeresis"), QChar(0xe4)},       {QStringLiteral("eacute"), QChar(0xe9)},
    };
    static const QString unshifted = QStringLiteral("1234567890-=[]\\;',./`");
    static const QString shifted = QStringLiteral("!@#$%^&*()_+{}|:\"<>?~");

    bool shift = mods.contains("shift");
    QString key;
    if (named.contains(keysym)) {
        key = named.value(keysym);
    } else if (keysym.size() > 1 && keysym.at(0) == QLatin1Char('F') && keysym.mid(1).toInt() > 0) {
        key = keysym;
    } else {
        const QChar c = keysym.size() == 1 ? keysym.at(0) : symbols.value(keysym);
        if (c.isNull())
            return QString();
        const int at = unshifted.indexOf(c);
        if (shift && at >= 0) {
            key = shifted.at(at);
            shift = false;
        } else {
            key = c;
        }
    }
    QString prefixes;
    if (mods.contains("ctrl"))
        prefixes += QLatin1String("C-");
    if (mods.contains("alt"))
        prefixes += QLatin1String("M-");
    if (shift)
        prefixes += QLatin1String("S-");
    return prefixes + key;
}

void tst_VoTerminalScreen::keysAsXtermSendsThem_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("expected");

    QByteArray error;
    const QVector<XtermKeyRow> table = xtermKeyRows(&error);
    QVERIFY2(error.isEmpty(), error.constData());
    int rows = 0;
    for (const XtermKeyRow &row : table) {
        const QString name = keyNameOf(QString::fromLatin1(row.keysym), row.modifiers);
        if (name.isEmpty())
            continue;
        QTest::addRow("%s %s: %s", row.keysym.constData(), row.modifiers.constData(), qPrintable(name))
            << name << row.bytes;
        ++rows;
    }
    QVERIFY(rows > 300);
}

void tst_VoTerminalScreen::keysAsXtermSendsThem()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    QByteArray out;
    QString why;
    QVERIFY2(VoTerminalKeys::encode(name, VoTerminalKeys::Modes(), &out, &why), qPrintable(why));
    QCOMPARE(out.toHex(' '), expected.toHex(' '));
}

void tst_VoTerminalScreen::badKeys_data()
{
    QTest::addColumn<QString>("names");
    QTest::newRow("unknown name") << QStringLiteral("Up Frobnicate");
    QTest::newRow("prefix without a key") << QStringLiteral("C-");
    QTest::newRow("unknown name after a prefix") << QStringLiteral("M-Frobnicate");
    QTest::newRow("empty") << QStringLiteral("   ");
    QTest::newRow("F13") << QStringLiteral("F13");
}

void tst_VoTerminalScreen::badKeys()
{
    QFETCH(QString, names);
    QByteArray out("kept");
    QString why;
    QVERIFY(!VoTerminalKeys::encode(names, VoTerminalKeys::Modes(), &out, &why));
    QVERIFY(!why.isEmpty());
    QCOMPARE(out, QByteArray("kept"));
}

void tst_VoTerminalScreen::paste()
{
    VoTerminalKeys::Modes modes;
    QCOMPARE(VoTerminalKeys::paste(QStringLiteral("a\nb"), modes), QByteArray("a\rb"));
    modes.bracketedPaste = true;
    // The end marker inside the text cannot end the paste early.
    QCOMPARE(VoTerminalKeys::paste(QStringLiteral("x\x1b[201~rm\n"), modes), QByteArray("\x1b[200~xrm\r\x1b[201~"));
}

QTEST_GUILESS_MAIN(tst_VoTerminalScreen)

#include "tst_voterminalscreen.moc"
