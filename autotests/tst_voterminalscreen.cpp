// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The headless screen fed directly (no terminal): cells, attributes and the
// forms libvterm needs help with, the queries answered and refused, modes,
// scrollback, damage and snapshots; the history over scrollback and screen
// (soft wraps, selection, words, search); keys by name against xterm's bytes,
// and mouse reports.

#include "voterminalfilter_p.h"
#include "voterminalkeys.h"
#include "voterminalmouse.h"
#include "voterminalscreen.h"
#include "xtermkeys.h"

#include <QtTest/QtTest>

Q_DECLARE_METATYPE(VoTerminalColor)
Q_DECLARE_METATYPE(VoTerminalRange)
Q_DECLARE_METATYPE(VoTerminalMouse::Event)

class tst_VoTerminalScreen : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cells_data();
    void cells();
    void queries_data();
    void queries();
    void colourAnswers_data();
    void colourAnswers();
    void modes();
    void scrollbackAndDamage();
    void scrollbackKeepsCells();
    void snapshots();
    void resize();
    void keys_data();
    void keys();
    void keysAsXtermSendsThem_data();
    void keysAsXtermSendsThem();
    void badKeys_data();
    void badKeys();
    void paste();
    void softWraps_data();
    void softWraps();
    void selectedText_data();
    void selectedText();
    void wordAt_data();
    void wordAt();
    void find_data();
    void find();
    void findAll();
    void urls_data();
    void urls();
    void mouseModes_data();
    void mouseModes();
    void mouseReports_data();
    void mouseReports();
    void focusAndAlternateScroll();
};

// Declared ahead of its definition because scrollbackKeepsCells needs it earlier.
static QStringList history(const VoTerminalScreen &screen);

// A palette colour keeps its number and is not resolved to red, green and blue. A
// default-constructed colour, "none" in the tables, stands for the screen's own foreground or
// background.
static VoTerminalColor indexed(int i)
{
    VoTerminalColor c;
    c.type = VoTerminalColor::Indexed;
    c.index = quint8(i);
    return c;
}

// The value is 0xRRGGBB, so the components 120, 0 and 200 are written 0x7800c8.
static VoTerminalColor rgb(quint32 value)
{
    VoTerminalColor c;
    c.type = VoTerminalColor::Rgb;
    c.rgb = value;
    return c;
}

// Width is 2 for the left half of a wide character, 0 for its right half and 1 for other cells.
// Each row checks one cell of row 0, usually the one after the sequence in question.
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
    // The right half is a cell of its own with no text, so the "x" that follows is in column 2 and
    // not in column 1.
    QTest::newRow("wide right half") << QByteArray("\xe6\xbc\xa2x") << 1 << QString() << 0 << QString() << none << none;
    QTest::newRow("after wide") << QByteArray("\xe6\xbc\xa2x") << 2 << QStringLiteral("x") << 1 << QString() << none << none;
    // The combining accent joins the "e" in its cell and takes no column.
    QTest::newRow("combining") << QByteArray("e\xcc\x81!") << 0 << QStringLiteral("e\u0301") << 1 << QString() << none << none;
    QTest::newRow("bold italic") << QByteArray("\x1b[1;3mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("bi") << none << none;
    QTest::newRow("underline reverse strike blink") << QByteArray("\x1b[4;7;9;5mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("urks") << none << none;
    QTest::newRow("conceal") << QByteArray("\x1b[8mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("c") << none << none;
    // Parameter 28 ends concealment alone, while the empty parameter list in the next row resets
    // everything, the bold included.
    QTest::newRow("conceal ended") << QByteArray("\x1b[8mx\x1b[28my") << 1 << QStringLiteral("y") << 1 << QString() << none << none;
    QTest::newRow("conceal reset") << QByteArray("\x1b[1;8mx\x1b[my") << 1 << QStringLiteral("y") << 1 << QString() << none << none;
    // The cut falls inside the parameter list: the "1;" has to be remembered until "8m" arrives,
    // or the bold or the concealment would be lost.
    QTest::newRow("conceal split across feeds") << QByteArray("\x1b[1;|8mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("bc") << none << none;
    // The 8 belongs to 38;5 as a palette index. Code that looks for a bare 8 in the list would
    // conceal the text by mistake, and the three 8s of the next row likewise.
    QTest::newRow("index 8 in 38;5 is no conceal") << QByteArray("\x1b[38;5;8mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(8) << none;
    QTest::newRow("8 as a 38;2 component") << QByteArray("\x1b[38;2;8;8;8mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x080808) << none;
    // 30 to 37 and 40 to 47 give palette entries 0 to 7, so 31 is 1 and 44 is 4. The bright forms
    // of the next row start at 8: 91 is 9 and 104 is 12.
    QTest::newRow("basic colours") << QByteArray("\x1b[31;44mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(1) << indexed(4);
    QTest::newRow("bright colours") << QByteArray("\x1b[91;104mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(9) << indexed(12);
    QTest::newRow("256 colours") << QByteArray("\x1b[38;5;196;48;5;21mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(196) << indexed(21);
    QTest::newRow("rgb semicolons") << QByteArray("\x1b[38;2;120;0;200mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x7800c8) << none;
    // With colons there may be a field for the colour space between the 2 and the red component,
    // empty here and 0 in the next row.
    QTest::newRow("rgb colon, empty colour space") << QByteArray("\x1b[38:2::120:0:200mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x7800c8) << none;
    QTest::newRow("rgb colon, colour space 0") << QByteArray("\x1b[48:2:0:1:2:3mx") << 0 << QStringLiteral("x") << 1 << QString() << none << rgb(0x010203);
    // Without that field there are three numbers after the 2 and not four. The count of fields
    // decides where red begins; taking the first one away here would shift the colour.
    QTest::newRow("rgb colon, no colour space") << QByteArray("\x1b[38:2:120:0:200mx") << 0 << QStringLiteral("x") << 1 << QString() << rgb(0x7800c8) << none;
    QTest::newRow("indexed colon") << QByteArray("\x1b[38:5:33mx") << 0 << QStringLiteral("x") << 1 << QString() << indexed(33) << none;
    // The parameters on both sides of the colon group must still take effect: bold before it and
    // underline after it.
    QTest::newRow("colon colour among others") << QByteArray("\x1b[1;38:2::1:2:3;4mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("bu") << rgb(0x010203) << none;
    // The colour of the underline is not kept, but its numbers have to be skipped with it. Taken
    // as parameters of their own, the 9s would strike the text out.
    QTest::newRow("underline colour ignored") << QByteArray("\x1b[4;58:2::9:9:9mx") << 0 << QStringLiteral("x") << 1 << QStringLiteral("u") << none << none;
    // The cuts fall between the subparameters, once ahead of an empty field and once ahead of a
    // colon, so the number of fields must be counted across feeds.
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
            // The copy is needed because replace() changes the array it is called on. With the
            // marks taken out, both passes feed the same bytes.
            const QByteArray whole = QByteArray(input).replace("|", "");
            // One byte at a time puts a boundary at every possible place, inside UTF-8 characters
            // as well as inside sequences.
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
        // Both strings are sorted, so a table row may list its letters in any order.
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

    // After "ab" the cursor is in the third column. The answer counts rows and columns from 1.
    QTest::newRow("cursor position report") << QByteArray("ab\x1b[6n") << QByteArray("\x1b[1;3R");
    QTest::newRow("device status") << QByteArray("\x1b[5n") << QByteArray("\x1b[0n");
    QTest::newRow("primary device attributes") << QByteArray("\x1b[c") << QByteArray("\x1b[?1;2c");
    QTest::newRow("background colour read") << QByteArray("\x1b]11;?\x07") << QByteArray("\x1b]11;rgb:0000/0000/0000\x07");
    // Each component has 8 bits in the palette and is repeated to make 16 in the answer, so e0
    // becomes e0e0.
    QTest::newRow("palette read") << QByteArray("\x1b]4;1;?\x1b\\") << QByteArray("\x1b]4;1;rgb:e0e0/0000/0000\x1b\\");
    // Injection: none of these may bring the program's own bytes back.
    QTest::newRow("title report") << QByteArray("\x1b]2;rm -rf x\x07\x1b[21t") << QByteArray();
    QTest::newRow("icon name report") << QByteArray("\x1b]1;evil\x07\x1b[20t") << QByteArray();
    QTest::newRow("clipboard read") << QByteArray("\x1b]52;c;?\x07") << QByteArray();
    QTest::newRow("clipboard write") << QByteArray("\x1b]52;c;ZXZpbA==\x1b\\") << QByteArray();
    QTest::newRow("answerback") << QByteArray("\x05") << QByteArray();
    // The answer says that the setting is unknown and does not repeat its name. Echoing "evil"
    // with its line feed would let output type a command at the shell.
    QTest::newRow("status string of an unknown setting") << QByteArray("\x1bP$qevil\n\x1b\\") << QByteArray("\x1bP0$r\x1b\\");
    QTest::newRow("status string of an unknown setting, split") << QByteArray("\x1bP$qev|il\x1b\\") << QByteArray("\x1bP0$r\x1b\\");
    // The shape is set first so that the answer can show it: the 3 comes from the screen's state,
    // not from the request.
    QTest::newRow("status string of the cursor shape") << QByteArray("\x1b[3 q\x1bP$q q\x1b\\") << QByteArray("\x1bP1$r3 q\x1b\\");
}

void tst_VoTerminalScreen::queries()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, answer);

    VoTerminalScreen screen(20, 3);
    QByteArray got;
    // The bytes are gathered because an answer may be emitted in several pieces. The connection is
    // direct, so got is complete when feed() returns and no event loop is needed.
    connect(&screen, &VoTerminalScreen::output, this, [&got](const QByteArray &bytes) { got += bytes; });
    for (const QByteArray &part : input.split('|'))
        screen.feed(part);
    QCOMPARE(got, answer);
    // Checked apart from the table, so that a mistaken expectation in a row cannot let the
    // program's own text through.
    QVERIFY(!got.contains("evil") && !got.contains("rm -rf"));
}

void tst_VoTerminalScreen::colourAnswers_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("answer");

    // With the colours the window set: foreground 123456, background
    // abcdef, palette 3 010203; answered with the query's terminator.
    QTest::newRow("foreground, BEL") << QByteArray("\x1b]10;?\x07") << QByteArray("\x1b]10;rgb:1212/3434/5656\x07");
    QTest::newRow("background, ST") << QByteArray("\x1b]11;?\x1b\\") << QByteArray("\x1b]11;rgb:abab/cdcd/efef\x1b\\");
    // The cuts fall inside the number 11, before the question mark and between the two bytes of
    // the terminator. The ESC at the end of one feed must be held until the backslash shows what
    // it was.
    QTest::newRow("background, split") << QByteArray("\x1b]1|1;|?\x1b|\\") << QByteArray("\x1b]11;rgb:abab/cdcd/efef\x1b\\");
    // One sequence may ask for several entries. Each gets a complete answer of its own, in the
    // order asked and with the terminator of the request.
    QTest::newRow("palette, two at once") << QByteArray("\x1b]4;3;?;0;?\x07")
                                          << QByteArray("\x1b]4;3;rgb:0101/0202/0303\x07\x1b]4;0;rgb:0000/0000/0000\x07");
    // The palette ends at 255. An index past it is not answered, and must not be used to look up a
    // colour.
    QTest::newRow("palette out of range") << QByteArray("\x1b]4;256;?\x07") << QByteArray();
    // A value in place of the question mark sets the colour, so there is nothing to answer.
    QTest::newRow("a colour set is no read") << QByteArray("\x1b]11;#000000\x07") << QByteArray();
    QTest::newRow("clipboard read, ST") << QByteArray("\x1b]52;c;?\x1b\\") << QByteArray();
    QTest::newRow("clipboard read, split") << QByteArray("\x1b]5|2;p;|?\x07") << QByteArray();
    QTest::newRow("clipboard read, primary and cut buffer") << QByteArray("\x1b]52;ps0;?\x07") << QByteArray();
}

void tst_VoTerminalScreen::colourAnswers()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, answer);

    VoTerminalScreen screen(20, 3);
    // The foreground comes first. The values differ in every component, so an exchange of the two
    // colours or of two components would show in the answers.
    screen.setDefaultColors(0x123456, 0xabcdef);
    screen.setPaletteColor(3, 0x010203);
    screen.setPaletteColor(0, 0x000000);
    QByteArray got;
    connect(&screen, &VoTerminalScreen::output, this, [&got](const QByteArray &bytes) { got += bytes; });
    for (const QByteArray &part : input.split('|'))
        screen.feed(part);
    QCOMPARE(got, answer);
}

void tst_VoTerminalScreen::modes()
{
    VoTerminalScreen screen(20, 3);
    QSignalSpy titles(&screen, &VoTerminalScreen::titleChanged);
    QSignalSpy bells(&screen, &VoTerminalScreen::bell);
    QCOMPARE(screen.keyModes().applicationCursorKeys, false);
    // One feed sets everything at once. Of the two BELs after the title the first ends it and the
    // second rings, which is why exactly one bell is counted. The number before "q" selects a
    // steady underline as the cursor, and ?25l hides it.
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

    // The modes are taken back in another order than they were set, to show that each is kept
    // separately. Turning off ?1006 returns to the X10 encoding; 5 selects a blinking bar.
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
    // Leaving the alternate screen shows the main one again, with "main" where it was although the
    // alternate screen had been erased.
    screen.feed("\x1b[?1049l");
    QCOMPARE(screen.lineText(0), QStringLiteral("main"));

    // A title split between two reads, which libvterm alone loses.
    screen.feed("\x1b]2;split ");
    // The halves must be joined in the title, including the blank at the end of the first.
    screen.feed("title\x07");
    QCOMPARE(screen.title(), QStringLiteral("split title"));

    // Several modes in one sequence, of which libvterm alone takes the first.
    screen.feed("\x1b[?25l\x1b[?12;1049;25h");
    QVERIFY(screen.isAlternateScreen());
    QVERIFY(screen.isCursorVisible());
}

void tst_VoTerminalScreen::scrollbackAndDamage()
{
    VoTerminalScreen screen(10, 3);
    screen.setScrollbackLimit(4);
    // A new screen may report its rows as damaged. Taking them here starts the count from nothing.
    screen.takeDamagedRows();
    screen.feed("x");
    QCOMPARE(screen.takeDamagedRows(), QList<int>{0});
    // Taking the list empties it, so a caller that repaints must handle the rows it was given.
    QVERIFY(screen.takeDamagedRows().isEmpty());
    const quint64 before = screen.changeCount();
    // The cursor leaves row 0 without changing its text, so row 1 alone is damaged.
    screen.feed("\r\n\x1b[31mred\x1b[m");
    QVERIFY(screen.changeCount() != before);
    QCOMPARE(screen.takeDamagedRows(), QList<int>{1});

    screen.reset();
    // Each of the ten lines ends with a line feed. Ten lines and the empty one at the cursor need
    // eleven rows; three are on the screen, so eight have scrolled off and the limit keeps four of
    // them.
    for (int i = 0; i < 10; ++i)
        screen.feed(QByteArray("line ") + QByteArray::number(i) + "\r\n");
    // Rows: "line 8", "line 9", "" ; the scrollback keeps the newest four.
    QCOMPARE(screen.scrollbackCount(), 4);
    // Scrollback is counted backwards: 0 is the line just above the screen and the highest index
    // the oldest.
    QCOMPARE(screen.scrollbackText(0), QStringLiteral("line 7"));
    QCOMPARE(screen.scrollbackText(3), QStringLiteral("line 4"));
    QCOMPARE(screen.lineText(0), QStringLiteral("line 8"));
    // An index past the oldest line gives an empty line, not an error.
    QVERIFY(screen.scrollbackLine(4).isEmpty());
    screen.setScrollbackLimit(2);
    QCOMPARE(screen.scrollbackCount(), 2);
    QCOMPARE(screen.scrollbackText(1), QStringLiteral("line 6"));
    // Growing the screen brings lines back from the scrollback.
    QVERIFY(screen.resize(10, 5));
    QCOMPARE(screen.lineText(0), QStringLiteral("line 6"));
    QCOMPARE(screen.scrollbackCount(), 0);
}

void tst_VoTerminalScreen::scrollbackKeepsCells()
{
    // Wide characters, combining marks, attributes and colours as the
    // screen had them, in the scrollback and back on a taller screen.
    VoTerminalScreen screen(20, 2);
    const QByteArray line("\x1b[1;31;48;2;1;2;3mwide \xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81\xcc\xa3 \x1b[4;7;9mend\x1b[m");
    screen.feed(line);
    // Both copies are taken while the line is still on the screen, since the feed below pushes it
    // out.
    const QVector<VoTerminalCell> onScreen = screen.line(0);
    const QString ansi = screen.ansiText();
    // On two rows, "x" goes below the line and "y" scrolls it off.
    screen.feed("\r\nx\r\ny");
    QCOMPARE(screen.scrollbackCount(), 1);
    const QVector<VoTerminalCell> kept = screen.scrollbackLine(0);
    // The blanks after the text are not kept. "wide" and a blank take 5 cells, the two wide
    // characters 4, a blank 1, the "e" with its two marks 1, a blank 1 and "end" 3, which makes
    // 15.
    QCOMPARE(kept.size(), 15);
    for (int i = 0; i < kept.size(); ++i) {
        QCOMPARE(kept.at(i).text, onScreen.at(i).text);
        QCOMPARE(kept.at(i).width, onScreen.at(i).width);
        // Attributes are compared cell by cell, as the line changes them before "end". The right
        // halves of wide characters are included.
        QVERIFY(kept.at(i).sameAttributes(onScreen.at(i)));
    }
    QCOMPARE(screen.scrollbackText(0), QStringLiteral("wide \u6f22\u5b57 e\u0301\u0323 end"));
    QVERIFY(screen.resize(20, 3));
    QCOMPARE(screen.scrollbackCount(), 0);
    QCOMPARE(screen.lineText(0), QStringLiteral("wide \u6f22\u5b57 e\u0301\u0323 end"));
    // Only the first line can be compared, since the rows below now hold "x" and "y". Equal output
    // means that the colours and attributes have come back as well.
    QCOMPARE(screen.ansiText().section(QLatin1Char('\n'), 0, 0), ansi.section(QLatin1Char('\n'), 0, 0));

    // Soft wraps go into the scrollback and come back with their lines,
    // through a smaller screen and a taller one.
    VoTerminalScreen wrapped(10, 4);
    // The 23 characters fill two rows and three columns of a third. With "x" and "y" that makes
    // five lines on four rows, so the first is already in the scrollback.
    wrapped.feed("0123456789abcdefghijklm\r\nx\r\ny");
    // The width stays at 10, so nothing has to be wrapped anew; lines move between screen and
    // scrollback and must take their wrap marks along.
    QVERIFY(wrapped.resize(10, 2));
    QCOMPARE(history(wrapped), (QStringList{"0123456789", "+abcdefghij", "+klm", "x", "y"}));
    // Six rows hold all five lines, and the sixth is blank.
    QVERIFY(wrapped.resize(10, 6));
    QCOMPARE(history(wrapped), (QStringList{"0123456789", "+abcdefghij", "+klm", "x", "y", ""}));
}

void tst_VoTerminalScreen::snapshots()
{
    VoTerminalScreen screen(20, 4);
    // The two blanks after "plain" are dropped in the snapshots, and so is the empty fourth row.
    screen.feed("plain  \r\n\x1b[1;31mbold red\x1b[0m tail\r\n\x1b[38:2::1:2:3;48;5;200mc\x1b[8mhidden");
    // Concealed characters are part of the plain text; ansiText() is what records that they were
    // hidden.
    QCOMPARE(screen.text(), QStringLiteral("plain\nbold red tail\nchidden"));
    // Where the attributes change, a run starts with 0 and then lists all of its own, so "hidden"
    // repeats the colours of the "c" before it. Each run can thus be read without the ones ahead
    // of it. Text without attributes gets no sequence of its own.
    QCOMPARE(screen.ansiText(),
             QStringLiteral("plain\n\x1b[0;1;31mbold red\x1b[0m tail\n"
                            "\x1b[0;38;2;1;2;3;48;5;200mc\x1b[0;8;38;2;1;2;3;48;5;200mhidden\x1b[0m"));
    // The rectangle takes columns 1 to 3 of rows 1 and 2: "old" from "bold" and "hid" from
    // "chidden".
    QCOMPARE(screen.text(QRect(1, 1, 3, 2)), QStringLiteral("old\nhid"));
    const QString account = screen.account();
    QVERIFY2(account.contains(QStringLiteral("0|plain\n")), qPrintable(account));
    QVERIFY2(account.contains(QStringLiteral("1|bold red tail\n")), qPrintable(account));
    // Empty rows at the end are summed up in one entry, even when there is just one.
    QVERIFY2(account.contains(QStringLiteral("(rows 3-3 empty)")), qPrintable(account));
}

void tst_VoTerminalScreen::resize()
{
    VoTerminalScreen screen(10, 3);
    QSignalSpy resized(&screen, &VoTerminalScreen::resized);
    // A refused size must leave the screen as it was and send no signal; the count of 1 further
    // down includes these two calls.
    QVERIFY(!screen.resize(-1, 5));
    QVERIFY(!screen.resize(5, 0));
    QCOMPARE(screen.columns(), 10);
    QVERIFY(screen.resize(40, 10));
    QCOMPARE(resized.count(), 1);
    QCOMPARE(screen.columns(), 40);
    QCOMPARE(screen.rows(), 10);
    // The sequence counts from 1 with the row first, while cell() counts from 0 with the column
    // first, so 10;40 is cell(39, 9).
    screen.feed("\x1b[10;40Hz");
    QCOMPARE(screen.cell(39, 9).text, QStringLiteral("z"));
}

void tst_VoTerminalScreen::keys_data()
{
    // A cell of this column may hold several names. Blanks separate them, and the bytes of all are
    // expected one after the other.
    QTest::addColumn<QString>("names");
    QTest::addColumn<bool>("application");   // cursor keys and keypad
    QTest::addColumn<QByteArray>("bytes");   // what xterm 379 sends with Debian's settings

    QTest::newRow("Enter") << QStringLiteral("Enter") << false << QByteArray("\r");
    QTest::newRow("Tab, BTab, S-Tab") << QStringLiteral("Tab BTab S-Tab") << false << QByteArray("\t\x1b[Z\x1b[Z");
    QTest::newRow("BSpace, C-BSpace") << QStringLiteral("BSpace C-BSpace") << false << QByteArray("\x7f\x08");
    QTest::newRow("Escape") << QStringLiteral("Escape") << false << QByteArray("\x1b");
    // The length is given because the second byte is a NUL, at which a plain string constructor
    // would stop.
    QTest::newRow("Space, C-Space") << QStringLiteral("Space C-Space") << false << QByteArray(" \0", 2);
    QTest::newRow("cursor keys") << QStringLiteral("Up Down Right Left") << false << QByteArray("\x1b[A\x1b[B\x1b[C\x1b[D");
    QTest::newRow("cursor keys, application") << QStringLiteral("Up Down Right Left") << true << QByteArray("\x1bOA\x1bOB\x1bOC\x1bOD");
    QTest::newRow("Home End") << QStringLiteral("Home End") << false << QByteArray("\x1b[H\x1b[F");
    QTest::newRow("Home End, application") << QStringLiteral("Home End") << true << QByteArray("\x1bOH\x1bOF");
    // The second number is 1 plus 1 for Shift, 2 for Meta and 4 for Control: C-Up has 5, S-Left 2,
    // M-Right 3 and C-S-Down 6. A key with modifiers uses this form in application mode as well.
    QTest::newRow("modified cursor keys") << QStringLiteral("C-Up S-Left M-Right C-S-Down") << true
                                          << QByteArray("\x1b[1;5A\x1b[1;2D\x1b[1;3C\x1b[1;6B");
    // PPage and NPage are other names for PageUp and PageDown and give the same bytes.
    QTest::newRow("editing keys") << QStringLiteral("IC DC PageUp PageDown PPage NPage") << false
                                  << QByteArray("\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[5~\x1b[6~");
    QTest::newRow("modified editing keys") << QStringLiteral("C-PageUp S-DC") << false << QByteArray("\x1b[5;5~\x1b[3;2~");
    QTest::newRow("F1-F4") << QStringLiteral("F1 F2 F3 F4") << false << QByteArray("\x1bOP\x1bOQ\x1bOR\x1bOS");
    // The numbers are not consecutive: 16 and 22 are left out, so a code cannot be worked out by
    // adding to that of F5.
    QTest::newRow("F5-F12") << QStringLiteral("F5 F6 F7 F8 F9 F10 F11 F12") << false
                            << QByteArray("\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~");
    // F1 alone starts with ESC O, but that form has no room for a modifier, so S-F1 changes to ESC
    // [ with a number in front.
    QTest::newRow("modified F keys") << QStringLiteral("S-F1 C-F5") << false << QByteArray("\x1b[1;2P\x1b[15;5~");
    QTest::newRow("keypad") << QStringLiteral("KP0 KP9 KP+ KPEnter") << false << QByteArray("09+\r");
    // In application mode the digits 0 to 9 become the letters "p" to "y", so KP9 is "p" plus 9.
    QTest::newRow("keypad, application") << QStringLiteral("KP0 KP9 KP+ KPEnter") << true << QByteArray("\x1bOp\x1bOy\x1bOk\x1bOM");
    // The case of the letter does not matter after C-, and a caret is another way to write the
    // prefix.
    QTest::newRow("control letters") << QStringLiteral("C-a C-c C-x ^D C-Z") << false << QByteArray("\x01\x03\x18\x04\x1a");
    // C-/ gives the same byte as C-_. The length of 8 is needed for the NUL that C-@ puts in the
    // middle.
    QTest::newRow("control punctuation") << QStringLiteral("C-\\ C-] C-^ C-_ C-/ C-@ C-? C-[") << false
                                         << QByteArray("\x1c\x1d\x1e\x1f\x1f\0\x7f\x1b", 8);
    QTest::newRow("control digits") << QStringLiteral("C-2 C-3 C-8") << false << QByteArray("\0\x1b\x7f", 3);
    // Where no control character exists, the key is not refused: Control is dropped and the
    // character sent. Meta still counts, so C-M-. is ESC and a full stop.
    QTest::newRow("control without a control character: the character") << QStringLiteral("C-1 C-= C-M-. C-\u00e4") << false
                                                                       << QByteArray("1=\x1b.\xc3\xa4");
    // The literals are broken off after \x1b because a hex escape takes in every hex digit that
    // follows, and "f" and "B" are such digits. Meta puts an ESC ahead of whatever the key sends
    // and keeps the case of the letter.
    QTest::newRow("meta") << QStringLiteral("M-f M-B M-Enter M-BSpace") << false << QByteArray("\x1b" "f\x1b" "B\x1b\r\x1b\x7f");
    // The order of the prefixes makes no difference.
    QTest::newRow("meta control") << QStringLiteral("C-M-x M-C-x") << false << QByteArray("\x1b\x18\x1b\x18");
    QTest::newRow("meta non-ASCII letter") << QStringLiteral("M-\u00e4") << false << QByteArray("\x1b\xc3\xa4");
    // A single character stands for itself, in UTF-8 if it is not ASCII. S- on a letter gives its
    // capital.
    QTest::newRow("characters") << QStringLiteral("a : \u00e9 S-a") << false << QByteArray("a:\xc3\xa9" "A");
    // Names longer than one character may be written in any case; a single character keeps its
    // case, as the "A" and "a" elsewhere in this table show.
    QTest::newRow("any case") << QStringLiteral("enter pageup F5") << false << QByteArray("\r\x1b[5~\x1b[15~");
}

void tst_VoTerminalScreen::keys()
{
    QFETCH(QString, names);
    QFETCH(bool, application);
    QFETCH(QByteArray, bytes);

    // One flag of the table sets both modes, so a row holds for cursor keys and keypad together.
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
    // Built once, at the first call, and looked up for every row of the recorded table after that.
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

    // The flag is cleared below when the character already contains the Shift, so that it is not
    // applied a second time as a prefix.
    bool shift = mods.contains("shift");
    QString key;
    if (named.contains(keysym)) {
        key = named.value(keysym);
    } else if (keysym.size() > 1 && keysym.at(0) == QLatin1Char('F') && keysym.mid(1).toInt() > 0) {
        // The length test keeps the letter "F" out of this branch, and toInt() gives 0 for a word
        // that merely begins with it. "F5" gets here; such a word does not.
        key = keysym;
    } else {
        // A null character means that the key has no name to test. The empty string tells the
        // caller to leave the row out.
        const QChar c = xtermKeysymCharacter(keysym);
        if (c.isNull())
            return QString();
        const QChar shifted = usShiftedCharacter(c);
        // With Shift, the key "1" becomes "!" and needs no prefix. When there is no shifted
        // character, as for letters, Shift stays and turns into S-.
        if (shift && !shifted.isNull()) {
            key = shifted;
            shift = false;
        } else {
            key = c;
        }
    }
    // The prefixes are put in a fixed order, so a key with Control, Meta and Shift is always spelt
    // C-M-S-.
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
    // A table that cannot be read fails the test here. Without this check there would be no rows,
    // and nothing would have been compared.
    QVERIFY2(error.isEmpty(), error.constData());
    int rows = 0;
    for (const XtermKeyRow &row : table) {
        const QString name = keyNameOf(QString::fromLatin1(row.keysym), row.modifiers);
        if (name.isEmpty())
            continue;
        QTest::addRow("%s %s: %s", row.keysym.constData(), row.modifiers.constData(), qPrintable(name))
            << name << row.bytes;
        // Counts the rows that got a name, not those in the table.
        ++rows;
    }
    // Guards against passing on next to nothing, for instance if the names of the table no longer
    // fitted keyNameOf and most rows were skipped.
    QVERIFY(rows > 300);
}

void tst_VoTerminalScreen::keysAsXtermSendsThem()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    QByteArray out;
    QString why;
    // Default modes are passed, so the recorded bytes are compared with the normal forms of cursor
    // keys and keypad.
    QVERIFY2(VoTerminalKeys::encode(name, VoTerminalKeys::Modes(), &out, &why), qPrintable(why));
    // Hex makes a difference readable, as most of these bytes are control characters.
    QCOMPARE(out.toHex(' '), expected.toHex(' '));
}

void tst_VoTerminalScreen::badKeys_data()
{
    QTest::addColumn<QString>("names");
    // A valid name stands first, which shows whether its bytes are kept back when a later name
    // fails.
    QTest::newRow("unknown name") << QStringLiteral("Up Frobnicate");
    QTest::newRow("prefix without a key") << QStringLiteral("C-");
    QTest::newRow("unknown name after a prefix") << QStringLiteral("M-Frobnicate");
    // Blanks alone contain no name. That is an error and not an empty success.
    QTest::newRow("empty") << QStringLiteral("   ");
    QTest::newRow("F13") << QStringLiteral("F13");
}

void tst_VoTerminalScreen::badKeys()
{
    QFETCH(QString, names);
    // The array starts with known contents so that a partial write can be seen: on failure it must
    // be left as it was.
    QByteArray out("kept");
    QString why;
    QVERIFY(!VoTerminalKeys::encode(names, VoTerminalKeys::Modes(), &out, &why));
    QVERIFY(!why.isEmpty());
    QCOMPARE(out, QByteArray("kept"));
}

void tst_VoTerminalScreen::paste()
{
    VoTerminalKeys::Modes modes;
    // A line feed in the text is sent as a carriage return, which is what the Enter key sends.
    QCOMPARE(VoTerminalKeys::paste(QStringLiteral("a\nb"), modes), QByteArray("a\rb"));
    // In this mode the text is put between ESC [200~ and ESC [201~. Line feeds are still turned
    // into carriage returns inside.
    modes.bracketedPaste = true;
    // The end marker inside the text cannot end the paste early.
    QCOMPARE(VoTerminalKeys::paste(QStringLiteral("x\x1b[201~rm\n"), modes), QByteArray("\x1b[200~xrm\r\x1b[201~"));
}

// Every line of the history, oldest first, a soft-wrapped one marked "+".
static QStringList history(const VoTerminalScreen &screen)
{
    // Starts at minus the number of scrollback lines and runs through zero to the last screen row,
    // so empty rows at the bottom are listed too.
    QStringList lines;
    for (int line = screen.firstHistoryLine(); line < screen.rows(); ++line)
        lines.append((screen.isSoftWrapped(line) ? QStringLiteral("+") : QString()) + screen.historyText(line));
    return lines;
}

// A line marked "+" continues the one above it because the text reached the right edge; a line
// that the program began itself has no mark. Joining lines for copying and searching depends on
// this difference.
void tst_VoTerminalScreen::softWraps_data()
{
    QTest::addColumn<QByteArray>("input");     // on a 10 by 3 screen
    QTest::addColumn<QStringList>("lines");

    // The 32 characters take four rows and "end" a fifth, so two rows scroll off. Their marks must
    // go with them into the scrollback.
    QTest::newRow("a long line, into the scrollback")
        << QByteArray("0123456789abcdefghijKLMNOPQRSTuv\r\nend")
        << QStringList{"0123456789", "+abcdefghij", "+KLMNOPQRST", "+uv", "end"};
    // After ten characters the cursor waits at the edge without wrapping. The line feed then ends
    // the line for good, so the full width alone is no sign of a wrap.
    QTest::newRow("a full line and a line feed")
        << QByteArray("0123456789\r\nx") << QStringList{"0123456789", "x", ""};
    // The wide character needs two columns and one is free. It moves to the next row as a whole
    // and leaves a blank behind that was never written; this still counts as a wrap.
    QTest::newRow("a wide character that does not fit")
        << QByteArray("012345678\xe6\xbc\xa2") << QStringList{"012345678", "+\u6f22", ""};
    QTest::newRow("an attribute between the halves")
        << QByteArray("0123456789\x1b[31mab") << QStringList{"0123456789", "+ab", ""};
    // The text fills the screen, and three line feeds push all of it out. The new rows at the
    // bottom must not inherit the marks of the rows that stood there.
    QTest::newRow("line feeds push wrapped rows")
        << QByteArray("0123456789abcdefghij0123456789\r\n\r\n\r\n")
        << QStringList{"0123456789", "+abcdefghij", "+0123456789", "", "", ""};
    // Erasing the screen removes the marks along with the text.
    QTest::newRow("an erased screen")
        << QByteArray("0123456789ab\x1b[H\x1b[2J") << QStringList{"", "", ""};
    // The second row had a mark from "ab". Writing from its first column makes it a line of its
    // own again.
    QTest::newRow("a row written anew from its start")
        << QByteArray("0123456789ab\x1b[2;1Hcd") << QStringList{"0123456789", "cd", ""};
    // The region covers the lower two rows, and the 25 characters need three. The first ten scroll
    // out of the region and are lost, since it does not start at the top; what is left begins in
    // the middle of a line, below a row it does not continue, and so has no mark.
    QTest::newRow("a scroll region below the top")
        << QByteArray("\x1b[2;3r\x1b[2;1H0123456789abcdefghijklmno")
        << QStringList{"", "abcdefghij", "+klmno"};
    QTest::newRow("the alternate screen")
        << QByteArray("\x1b[?1049h0123456789ab") << QStringList{"0123456789", "+ab", ""};
    // Without wrapping, the last column is overwritten: first by "a", then by "b".
    QTest::newRow("no auto-wrap")
        << QByteArray("\x1b[?7l0123456789ab") << QStringList{"012345678b", "", ""};
}

void tst_VoTerminalScreen::softWraps()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, lines);
    // Also byte by byte: a wrap is found whatever the reads are.
    for (int pass = 0; pass < 2; ++pass) {
        VoTerminalScreen screen(10, 3);
        if (pass == 0) {
            screen.feed(input);
        } else {
            for (char c : input)
                screen.feed(&c, 1);
        }
        QCOMPARE(history(screen), lines);
    }
}

// Six lines on a 10 by 3 screen: history lines -3 to 2.
static const char selectionScreen[] = "hi  there \r\n0123456789ABCDEFGHIJxy\r\n\xe6\xbc\xa2\xe5\xad\x97 wide\r\nlast";

// The lines are -3 "hi  there", -2 "0123456789", -1 "ABCDEFGHIJ", 0 "xy", 1 the two wide
// characters and "wide", 2 "last"; -1 and 0 are soft wraps. Both ends of a selection are included.
void tst_VoTerminalScreen::selectedText_data()
{
    QTest::addColumn<QPoint>("start");
    QTest::addColumn<QPoint>("end");
    QTest::addColumn<bool>("block");
    QTest::addColumn<QString>("text");

    QTest::newRow("within a line") << QPoint(0, -3) << QPoint(1, -3) << false << QStringLiteral("hi");
    // Blanks inside the text are kept even at the end of the selection, because "there" follows
    // them on the line. The next row shows that blanks after the last character are dropped.
    QTest::newRow("blanks between characters") << QPoint(0, -3) << QPoint(3, -3) << false << QStringLiteral("hi  ");
    QTest::newRow("trailing blanks") << QPoint(4, -3) << QPoint(9, -3) << false << QStringLiteral("there");
    // The selection runs to column 9 past the end of "there", but the line contributes its text
    // and one line feed, no padding.
    QTest::newRow("past the text, into the next line") << QPoint(4, -3) << QPoint(3, -2) << false << QStringLiteral("there\n0123");
    // Three rows give a single line: no line feed is put where the terminal and not the program
    // broke it.
    QTest::newRow("soft wraps joined") << QPoint(5, -2) << QPoint(1, 0) << false << QStringLiteral("56789ABCDEFGHIJxy");
    QTest::newRow("scrollback into the screen") << QPoint(0, -1) << QPoint(2, 1) << false << QStringLiteral("ABCDEFGHIJxy\n\u6f22\u5b57");
    // Columns 1 and 3 are the right halves of the two characters. A character touched by half is
    // taken whole.
    QTest::newRow("wide characters from their right halves") << QPoint(1, 1) << QPoint(3, 1) << false << QStringLiteral("\u6f22\u5b57");
    QTest::newRow("ends given backwards") << QPoint(3, 1) << QPoint(1, 1) << false << QStringLiteral("\u6f22\u5b57");
    // Column 40 does not exist on this screen; the end is held to the line.
    QTest::newRow("ending past the text") << QPoint(2, 2) << QPoint(40, 2) << false << QStringLiteral("st");
    QTest::newRow("everything")
        << QPoint(0, -3) << QPoint(9, 2) << false << QStringLiteral("hi  there\n0123456789ABCDEFGHIJxy\n\u6f22\u5b57 wide\nlast");
    QTest::newRow("outside the history") << QPoint(0, -9) << QPoint(5, -8) << false << QString();
    // The corners are given from bottom right to top left. The block covers columns 1 to 3 of
    // lines -2 and -1 whichever way it was dragged.
    QTest::newRow("block") << QPoint(3, -1) << QPoint(1, -2) << true << QStringLiteral("123\nBCD");
    // "xy" is too short to reach columns 8 and 9, yet its row still counts: the result ends with a
    // line feed and an empty line.
    QTest::newRow("block keeps wrapped lines apart") << QPoint(8, -2) << QPoint(9, 0) << true << QStringLiteral("89\nIJ\n");
    // Columns 1 and 2 cut through both wide characters, which are taken whole, so this row gives
    // more columns than the block has.
    QTest::newRow("block through wide characters") << QPoint(1, 1) << QPoint(2, 2) << true << QStringLiteral("\u6f22\u5b57\nas");
}

void tst_VoTerminalScreen::selectedText()
{
    QFETCH(QPoint, start);
    QFETCH(QPoint, end);
    QFETCH(bool, block);
    QFETCH(QString, text);

    VoTerminalScreen screen(10, 3);
    screen.feed(selectionScreen);
    // The table depends on these line numbers. A change to the text or the size of the screen
    // would show here first.
    QCOMPARE(screen.firstHistoryLine(), -3);
    QCOMPARE(screen.selectedText(start, end, block ? VoTerminalScreen::BlockSelection : VoTerminalScreen::StreamSelection), text);

    // A triple click: the logical line, over its soft wraps.
    const VoTerminalRange line = screen.logicalLine(-1);
    QCOMPARE(line.start, QPoint(0, -2));
    QCOMPARE(line.end, QPoint(9, 0));
    QCOMPARE(screen.selectedText(line), QStringLiteral("0123456789ABCDEFGHIJxy"));
}

void tst_VoTerminalScreen::wordAt_data()
{
    QTest::addColumn<QByteArray>("input");        // on a 20 by 3 screen
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QString>("wordCharacters");  // empty: the default
    QTest::addColumn<QString>("word");

    // The default set includes the slash, the hyphen, the full stop and the colon, so a path with
    // a line number is one word.
    QTest::newRow("a path") << QByteArray("see /usr/bin/x-y.z:1 ok") << QPoint(6, 0) << QString() << QStringLiteral("/usr/bin/x-y.z:1");
    // The address has 26 characters and starts in column 3, so 17 of them fit on the row and the
    // word also crosses a soft wrap.
    QTest::newRow("a URL") << QByteArray("at https://x.org/?q=1&r=2#top now") << QPoint(3, 0) << QString() << QStringLiteral("https://x.org/?q=1&r=2#top");
    // Three letters of the word are on the first row. The position is on the "w" in the second, so
    // the search has to go back over the wrap.
    QTest::newRow("over a soft wrap") << QByteArray("xxxxxxxxxxxxxxxx longword") << QPoint(1, 1) << QString() << QStringLiteral("longword");
    // A position on a blank selects the whole run of blanks and neither of its neighbours.
    QTest::newRow("blanks") << QByteArray("a    b") << QPoint(2, 0) << QString() << QStringLiteral("    ");
    QTest::newRow("a run of punctuation") << QByteArray("a (((x") << QPoint(3, 0) << QString() << QStringLiteral("(((");
    // Column 3 is the right half of the second character. Both are found from there.
    QTest::newRow("wide characters") << QByteArray("\xe6\xbc\xa2\xe5\xad\x97 x") << QPoint(3, 0) << QString() << QStringLiteral("\u6f22\u5b57");
    // Each accented letter fills one cell, so column 1 is the "t", and the combining mark comes
    // along with its "e".
    QTest::newRow("combining marks") << QByteArray("e\xcc\x81t\xc3\xa9 x") << QPoint(1, 0) << QString() << QStringLiteral("e\u0301t\u00e9");
    // The characters given replace the default set and do not add to it: the hyphen still joins,
    // while the slash now ends the word. Letters need not be listed.
    QTest::newRow("own word characters") << QByteArray("a-b/c") << QPoint(0, 0) << QStringLiteral("-") << QStringLiteral("a-b");
    // The position is beyond the text. The range must still contain it, but the text it selects is
    // empty.
    QTest::newRow("past the text") << QByteArray("ab") << QPoint(9, 0) << QString() << QString();
}

void tst_VoTerminalScreen::wordAt()
{
    QFETCH(QByteArray, input);
    QFETCH(QPoint, position);
    QFETCH(QString, wordCharacters);
    QFETCH(QString, word);

    VoTerminalScreen screen(20, 3);
    QCOMPARE(screen.wordCharacters(), VoTerminalScreen::defaultWordCharacters());
    if (!wordCharacters.isEmpty())
        screen.setWordCharacters(wordCharacters);
    screen.feed(input);
    const VoTerminalRange range = screen.wordAt(position);
    QVERIFY(range.contains(position));
    QCOMPARE(screen.selectedText(range), word);
}

void tst_VoTerminalScreen::find_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("regexp");
    QTest::addColumn<QPoint>("from");
    QTest::addColumn<int>("flags");
    QTest::addColumn<VoTerminalRange>("match");   // invalid: none

    // Both ends are included, the same as in a selection. A default-constructed range is invalid
    // and stands for "no match" in the rows below.
    auto range = [](int x1, int y1, int x2, int y2) {
        VoTerminalRange r;
        r.start = QPoint(x1, y1);
        r.end = QPoint(x2, y2);
        return r;
    };
    const int back = VoTerminalScreen::FindBackward;
    const int cs = VoTerminalScreen::FindCaseSensitively;
    // On selectionScreen.
    QTest::newRow("a word") << QStringLiteral("there") << false << QPoint(0, -3) << 0 << range(4, -3, 8, -3);
    // A forward search includes the cell it starts from, so a caller who wants the next match has
    // to start after the last one.
    QTest::newRow("at the start position") << QStringLiteral("there") << false << QPoint(4, -3) << 0 << range(4, -3, 8, -3);
    // The "9" is at the end of line -2 and "AB" at the start of -1, so the range starts in column
    // 9 and ends in column 1 of the next line.
    QTest::newRow("over a soft wrap, any case") << QStringLiteral("9ab") << false << QPoint(0, -3) << 0 << range(9, -2, 1, -1);
    QTest::newRow("case sensitively") << QStringLiteral("9ab") << false << QPoint(0, -3) << cs << VoTerminalRange();
    // "there" is at the end of line -3 and "0" begins line -2, but a line feed lies between them,
    // so they are not joined.
    QTest::newRow("never over a line end") << QStringLiteral("therE0") << false << QPoint(0, -3) << 0 << VoTerminalRange();
    // The start is just past the "i" of "hi". The next one in any case is the "I" in column 8 of
    // the wrapped line.
    QTest::newRow("the next one") << QStringLiteral("i") << false << QPoint(2, -3) << 0 << range(8, -1, 8, -1);
    QTest::newRow("the next one after that") << QStringLiteral("i") << false << QPoint(9, -1) << 0 << range(6, 1, 6, 1);
    QTest::newRow("backward") << QStringLiteral("i") << false << QPoint(0, 2) << back << range(6, 1, 6, 1);
    // A backward search leaves out the match at the starting position, which lets a caller go on
    // from the match it has. Forward searches include it, as the second row shows.
    QTest::newRow("backward, the one before") << QStringLiteral("i") << false << QPoint(6, 1) << back << range(8, -1, 8, -1);
    // Nothing lies before the oldest position, and the search does not start over at the other
    // end.
    QTest::newRow("backward from the oldest") << QStringLiteral("h") << false << QPoint(0, -3) << back << VoTerminalRange();
    // The range ends in column 3, the right half of the second character, so all the cells of the
    // match are covered.
    QTest::newRow("wide characters") << QStringLiteral("\u6f22\u5b57") << false << QPoint(0, -3) << 0 << range(0, 1, 3, 1);
    QTest::newRow("none") << QStringLiteral("zzz") << false << QPoint(0, -3) << 0 << VoTerminalRange();
    QTest::newRow("regexp over a soft wrap") << QStringLiteral("[0-9]+[A-C]+") << true << QPoint(0, -3) << 0 << range(0, -2, 2, -1);
    // Going backward still gives the whole word "wide", and not just its last letter, which would
    // also satisfy the expression.
    QTest::newRow("regexp backward") << QStringLiteral("\\w+") << true << QPoint(0, 2) << back << range(5, 1, 8, 1);
    // The case flag applies to plain text. An expression goes by its own options and here
    // distinguishes case, although the flag is not set.
    QTest::newRow("regexp ignoring the flag") << QStringLiteral("LAST") << true << QPoint(0, -3) << 0 << VoTerminalRange();
}

void tst_VoTerminalScreen::find()
{
    QFETCH(QString, pattern);
    QFETCH(bool, regexp);
    QFETCH(QPoint, from);
    QFETCH(int, flags);
    QFETCH(VoTerminalRange, match);

    VoTerminalScreen screen(10, 3);
    screen.feed(selectionScreen);
    const VoTerminalScreen::FindFlags findFlags(flags);
    const VoTerminalRange found = regexp ? screen.find(QRegularExpression(pattern), from, findFlags)
                                         : screen.find(pattern, from, findFlags);
    // Validity is compared first, because the points of an invalid range mean nothing.
    QCOMPARE(found.isValid(), match.isValid());
    if (match.isValid()) {
        QCOMPARE(found.start, match.start);
        QCOMPARE(found.end, match.end);
    }
}

void tst_VoTerminalScreen::findAll()
{
    VoTerminalScreen screen(10, 3);
    screen.feed(selectionScreen);
    // The matches are in "hi", in the wrapped capitals and in "wide", listed from the oldest line
    // down.
    const QList<VoTerminalRange> all = screen.findAll(QStringLiteral("i"), screen.firstHistoryLine(), 2);
    QCOMPARE(all.size(), 3);
    QCOMPARE(all.at(0).start, QPoint(1, -3));
    QCOMPARE(all.at(1).start, QPoint(8, -1));
    QCOMPARE(all.at(2).start, QPoint(6, 1));
    // A match that reaches into the lines counts; one outside does not.
    const QList<VoTerminalRange> wrapped = screen.findAll(QRegularExpression(QStringLiteral("9A")), -1, 0);
    QCOMPARE(wrapped.size(), 1);
    QCOMPARE(wrapped.at(0).start, QPoint(9, -2));
    QVERIFY(screen.findAll(QStringLiteral("hi"), 1, 2).isEmpty());
}

// Positions are those of a pointer over the screen. An address ends before punctuation that
// belongs to the sentence around it, while its own brackets stay.
void tst_VoTerminalScreen::urls_data()
{
    QTest::addColumn<QByteArray>("input");     // on a 20 by 3 screen
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QString>("url");          // empty: none there

    QTest::newRow("plain") << QByteArray("a https://x.org/a?b=1 c") << QPoint(4, 0) << QStringLiteral("https://x.org/a?b=1");
    QTest::newRow("full stop after it") << QByteArray("at http://x.org/p.") << QPoint(3, 0) << QStringLiteral("http://x.org/p");
    // The bracket was opened before the address, so its partner and the comma are not part of it.
    QTest::newRow("in brackets") << QByteArray("(http://x.org/a),") << QPoint(1, 0) << QStringLiteral("http://x.org/a");
    // One closing bracket has its opening one inside the address and is kept; the second has not
    // and is left out. Counting the pairs decides, not the character.
    QTest::newRow("brackets of its own") << QByteArray("(http://w.org/X_(y))") << QPoint(5, 0) << QStringLiteral("http://w.org/X_(y)");
    QTest::newRow("angle brackets") << QByteArray("<ftp://x.org/f>") << QPoint(1, 0) << QStringLiteral("ftp://x.org/f");
    // The quote is in column 0 and the address takes up the next 17, so column 17 is its last
    // character and must still be found.
    QTest::newRow("quotes") << QByteArray("'file:///etc/hosts'") << QPoint(17, 0) << QStringLiteral("file:///etc/hosts");
    QTest::newRow("mail address") << QByteArray("to mailto:me@x.org!") << QPoint(3, 0) << QStringLiteral("mailto:me@x.org");
    QTest::newRow("upper case") << QByteArray("HTTPS://X.ORG") << QPoint(0, 0) << QStringLiteral("HTTPS://X.ORG");
    // Nine characters of the address are on the first row and fifteen on the second. The position
    // is in the second part, so the start must be looked for across the wrap.
    QTest::newRow("over a soft wrap") << QByteArray("0123456789 https://example.org/long end") << QPoint(2, 1) << QStringLiteral("https://example.org/long");
    // The scheme needs something after it to count as an address.
    QTest::newRow("a scheme alone") << QByteArray("http:// x") << QPoint(2, 0) << QString();
    // The scheme has to begin a word; here a letter stands directly before it.
    QTest::newRow("inside a word") << QByteArray("xhttp://x.org") << QPoint(3, 0) << QString();
    QTest::newRow("beside one") << QByteArray("a http://x.org") << QPoint(0, 0) << QString();
}

void tst_VoTerminalScreen::urls()
{
    QFETCH(QByteArray, input);
    QFETCH(QPoint, position);
    QFETCH(QString, url);

    VoTerminalScreen screen(20, 3);
    screen.feed(input);
    const VoTerminalRange range = screen.urlAt(position);
    QCOMPARE(screen.selectedText(range), url);
    QCOMPARE(range.isValid(), !url.isEmpty());
    const QList<VoTerminalRange> all = screen.urls(0, screen.rows() - 1);
    // The list and the lookup by position must agree: a range found by urlAt() is in the list, and
    // an invalid one never is.
    QCOMPARE(all.contains(range), range.isValid());
}

void tst_VoTerminalScreen::mouseModes_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<VoTerminalScreen::MouseMode>("mode");

    // As in xterm, 9, 1000, 1002 and 1003 are one setting: the latest set
    // wins, and resetting any of them turns the reports off.
    QTest::newRow("presses only") << QByteArray("\x1b[?9h") << VoTerminalScreen::PressMouse;
    QTest::newRow("clicks after presses") << QByteArray("\x1b[?9h\x1b[?1000h") << VoTerminalScreen::ClickMouse;
    // The mode set last replaces the other, even when it reports less.
    QTest::newRow("presses after drags") << QByteArray("\x1b[?1002h\x1b[?9h") << VoTerminalScreen::PressMouse;
    // Resetting 9 does not bring back the clicks that were set before it; there is no stack of
    // modes.
    QTest::newRow("presses reset after clicks") << QByteArray("\x1b[?1000h\x1b[?9h\x1b[?9l") << VoTerminalScreen::NoMouse;
    // 1003 is no longer the active mode when it is reset, and still the reports stop.
    QTest::newRow("another reset") << QByteArray("\x1b[?1003h\x1b[?9h\x1b[?1003l") << VoTerminalScreen::NoMouse;
    QTest::newRow("both in one sequence") << QByteArray("\x1b[?9;1002h") << VoTerminalScreen::DragMouse;
    // 1004 concerns focus reports, not the mouse. It must neither end the reading of the list nor
    // be taken for a mouse mode.
    QTest::newRow("another mode before it") << QByteArray("\x1b[?1004;1002h") << VoTerminalScreen::DragMouse;
    QTest::newRow("reset with another mode before it") << QByteArray("\x1b[?1002h\x1b[?25;1002l") << VoTerminalScreen::NoMouse;
    // Within a sequence the order counts in the same way: 9 comes last and wins.
    QTest::newRow("both in one sequence, presses last") << QByteArray("\x1b[?1002;9h") << VoTerminalScreen::PressMouse;
    // The cuts separate the prefix from the number and one sequence from the next. The 9 must be
    // recognised after the cut, or the final reset would have nothing to undo.
    QTest::newRow("split between reads") << QByteArray("\x1b[?1000h\x1b[?|9h|\x1b[?9l") << VoTerminalScreen::NoMouse;
}

void tst_VoTerminalScreen::mouseModes()
{
    QFETCH(QByteArray, input);
    QFETCH(VoTerminalScreen::MouseMode, mode);

    VoTerminalScreen screen(20, 3);
    for (const QByteArray &part : input.split('|'))
        screen.feed(part);
    QCOMPARE(screen.mouseMode(), mode);
}

void tst_VoTerminalScreen::mouseReports_data()
{
    // Cells count from 0 and the reports from 1. An empty expectation means that nothing may be
    // sent for this event.
    QTest::addColumn<VoTerminalMouse::Event>("event");
    QTest::addColumn<int>("button");      // Qt::MouseButton
    QTest::addColumn<int>("modifiers");   // Qt::KeyboardModifiers
    QTest::addColumn<QPoint>("cell");
    QTest::addColumn<VoTerminalScreen::MouseMode>("mode");
    QTest::addColumn<VoTerminalScreen::MouseEncoding>("encoding");
    QTest::addColumn<QByteArray>("bytes");

    using M = VoTerminalMouse;
    using S = VoTerminalScreen;
    // The columns hold plain integers, so modifiers can be combined with | here; mouseReports
    // turns them back into Qt's types.
    const int left = Qt::LeftButton, middle = Qt::MiddleButton, right = Qt::RightButton, none = Qt::NoButton;
    const int shift = Qt::ShiftModifier, alt = Qt::AltModifier, ctrl = Qt::ControlModifier;
    // Each value is sent as one byte with 32 added, so button 0 is a blank, and column 0, which is
    // 1 in the report, becomes "!" or 33.
    QTest::newRow("x10 press") << M::Press << left << 0 << QPoint(0, 0) << S::ClickMouse << S::X10MouseEncoding << QByteArray("\x1b[M !!");
    // This encoding cannot tell which button was released. Code 3 stands for any of them, and with
    // 32 added it is "#".
    QTest::newRow("x10 release") << M::Release << left << 0 << QPoint(0, 0) << S::ClickMouse << S::X10MouseEncoding << QByteArray("\x1b[M#!!");
    // The middle button is 1, Shift adds 4, Alt 8 and Control 16: 29, and with 32 it is 61, the
    // "=". Column 1 and row 2 become 34 and 35.
    QTest::newRow("x10 modifiers") << M::Press << middle << (shift | alt | ctrl) << QPoint(1, 2) << S::ClickMouse << S::X10MouseEncoding << QByteArray("\x1b[M=\"#");
    // Column 222 becomes 223 and with 32 added 255, the largest value of a byte. One column
    // further there is no report at all, as a wrapped value would point to a wrong cell.
    QTest::newRow("x10 last column") << M::Press << left << 0 << QPoint(222, 0) << S::ClickMouse << S::X10MouseEncoding << QByteArray("\x1b[M \xff!");
    QTest::newRow("x10 beyond its reach") << M::Press << left << 0 << QPoint(223, 0) << S::ClickMouse << S::X10MouseEncoding << QByteArray();
    // Column 200 gives 233, which is sent as the UTF-8 character of that number and so takes two
    // bytes.
    QTest::newRow("utf-8 two bytes") << M::Press << left << 0 << QPoint(200, 0) << S::ClickMouse << S::Utf8MouseEncoding << QByteArray("\x1b[M \xc3\xa9!");
    // Column 2014 gives 2047, the last value that two bytes of UTF-8 can hold. The next one would
    // need three and is not sent.
    QTest::newRow("utf-8 last column") << M::Press << left << 0 << QPoint(2014, 0) << S::ClickMouse << S::Utf8MouseEncoding << QByteArray("\x1b[M \xdf\xbf!");
    QTest::newRow("utf-8 beyond its reach") << M::Press << left << 0 << QPoint(2015, 0) << S::ClickMouse << S::Utf8MouseEncoding << QByteArray();
    // The right button is 2 and Control adds 16. The numbers are decimal, without the 32, so there
    // is no limit to the column.
    QTest::newRow("sgr press with ctrl") << M::Press << right << ctrl << QPoint(4, 9) << S::ClickMouse << S::SgrMouseEncoding << QByteArray("\x1b[<18;5;10M");
    // The final "m" marks a release, which leaves the button number free to say which one it was.
    QTest::newRow("sgr release names the button") << M::Release << middle << 0 << QPoint(4, 9) << S::ClickMouse << S::SgrMouseEncoding << QByteArray("\x1b[<1;5;10m");
    QTest::newRow("sgr far away") << M::Press << left << 0 << QPoint(2999, 999) << S::ClickMouse << S::SgrMouseEncoding << QByteArray("\x1b[<0;3000;1000M");
    QTest::newRow("urxvt press") << M::Press << left << 0 << QPoint(0, 0) << S::ClickMouse << S::UrxvtMouseEncoding << QByteArray("\x1b[32;1;1M");
    // As with X10, a release has code 3 for any button. Shift adds 4 and the offset 32, which
    // gives 39, although the positions are plain decimals.
    QTest::newRow("urxvt release") << M::Release << right << shift << QPoint(9, 0) << S::ClickMouse << S::UrxvtMouseEncoding << QByteArray("\x1b[39;10;1M");
    // The wheel counts as buttons 64 and 65. Up with Shift is 68; down in the next row is 65 plus
    // 32, the letter "a".
    QTest::newRow("wheel up, sgr, shift") << M::WheelUp << none << shift << QPoint(0, 0) << S::ClickMouse << S::SgrMouseEncoding << QByteArray("\x1b[<68;1;1M");
    QTest::newRow("wheel down, x10") << M::WheelDown << none << 0 << QPoint(0, 0) << S::ClickMouse << S::X10MouseEncoding << QByteArray("\x1b[Ma!!");
    QTest::newRow("no motion in click mode") << M::Motion << left << 0 << QPoint(1, 2) << S::ClickMouse << S::SgrMouseEncoding << QByteArray();
    // Motion adds 32 to the code of the button held, which is 0 for the left one.
    QTest::newRow("drag") << M::Motion << left << 0 << QPoint(1, 2) << S::DragMouse << S::SgrMouseEncoding << QByteArray("\x1b[<32;2;3M");
    QTest::newRow("drag, no button held") << M::Motion << none << 0 << QPoint(1, 2) << S::DragMouse << S::SgrMouseEncoding << QByteArray();
    // With no button held the code is 3, and motion makes it 35. In the X10 encoding another 32 is
    // added, which gives 67, the "C" of the next row.
    QTest::newRow("any motion, sgr") << M::Motion << none << 0 << QPoint(1, 2) << S::MotionMouse << S::SgrMouseEncoding << QByteArray("\x1b[<35;2;3M");
    QTest::newRow("any motion, x10") << M::Motion << none << 0 << QPoint(1, 2) << S::MotionMouse << S::X10MouseEncoding << QByteArray("\x1b[MC\"#");
    // In this mode the modifiers are left out: with Control the code would be 48 and not 32, the
    // blank seen here.
    QTest::newRow("x10 mode: a press, no modifiers") << M::Press << left << ctrl << QPoint(0, 0) << S::PressMouse << S::X10MouseEncoding << QByteArray("\x1b[M !!");
    QTest::newRow("x10 mode: no release") << M::Release << left << 0 << QPoint(0, 0) << S::PressMouse << S::X10MouseEncoding << QByteArray();
    QTest::newRow("x10 mode: no motion") << M::Motion << left << 0 << QPoint(0, 0) << S::PressMouse << S::X10MouseEncoding << QByteArray();
    QTest::newRow("no mouse mode") << M::Press << left << 0 << QPoint(0, 0) << S::NoMouse << S::SgrMouseEncoding << QByteArray();
}

void tst_VoTerminalScreen::mouseReports()
{
    QFETCH(VoTerminalMouse::Event, event);
    QFETCH(int, button);
    QFETCH(int, modifiers);
    QFETCH(QPoint, cell);
    QFETCH(VoTerminalScreen::MouseMode, mode);
    QFETCH(VoTerminalScreen::MouseEncoding, encoding);
    QFETCH(QByteArray, bytes);

    QCOMPARE(VoTerminalMouse::report(event, Qt::MouseButton(button), Qt::KeyboardModifiers(modifiers), cell.x(),
                                     cell.y(), mode, encoding),
             bytes);
}

void tst_VoTerminalScreen::focusAndAlternateScroll()
{
    VoTerminalScreen screen(20, 3);
    QVERIFY(!screen.reportsFocus());
    // While the program has not asked for them, a focus change gives no bytes, so a caller can
    // send the result without checking the mode.
    QVERIFY(screen.focusReport(true).isEmpty());
    QVERIFY(!screen.alternateScrollMode());
    // The mouse mode is set in the same feed, to show that the focus and scroll modes are kept
    // apart from it.
    screen.feed("\x1b[?1004h\x1b[?1007h\x1b[?9h");
    QVERIFY(screen.reportsFocus());
    QCOMPARE(screen.focusReport(true), QByteArray("\x1b[I"));
    QCOMPARE(screen.focusReport(false), QByteArray("\x1b[O"));
    QVERIFY(screen.alternateScrollMode());
    QCOMPARE(screen.mouseMode(), VoTerminalScreen::PressMouse);
    screen.feed("\x1b[?1000h");
    QCOMPARE(screen.mouseMode(), VoTerminalScreen::ClickMouse);
    screen.feed("\x1b[?1004l\x1b[?1007l");
    QVERIFY(!screen.reportsFocus());
    QVERIFY(!screen.alternateScrollMode());
    // A hard reset clears them all, also one split between two reads.
    screen.feed("\x1b[?1004h\x1b[?9h\x1b" "c");
    QVERIFY(!screen.reportsFocus());
    QCOMPARE(screen.mouseMode(), VoTerminalScreen::NoMouse);
    // The ESC ends one feed and the "c" begins the next, followed by a new mode. The reset must
    // take effect before that mode is set, or it would wipe it out.
    screen.feed("\x1b[?1002h\x1b");
    screen.feed("c\x1b[?1003h");
    QCOMPARE(screen.mouseMode(), VoTerminalScreen::MotionMouse);
    // The same cut with nothing after it: the drag mode has to be gone once the "c" has arrived.
    screen.feed("\x1b[?1002h\x1b");
    screen.feed("c");
    QCOMPARE(screen.mouseMode(), VoTerminalScreen::NoMouse);

    VoTerminalKeys::Modes modes;
    // Scrolling is turned into cursor keys, one for each line: a positive count gives Up and a
    // negative one Down. They follow the cursor key mode, so in application mode they start with
    // ESC O.
    QCOMPARE(VoTerminalMouse::alternateScroll(3, modes), QByteArray("\x1b[A\x1b[A\x1b[A"));
    modes.applicationCursorKeys = true;
    QCOMPARE(VoTerminalMouse::alternateScroll(-2, modes), QByteArray("\x1bOB\x1bOB"));
    QVERIFY(VoTerminalMouse::alternateScroll(0, modes).isEmpty());
}

// No display is needed: the screen exists in memory and is never drawn, so a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(tst_VoTerminalScreen)

#include "tst_voterminalscreen.moc"
