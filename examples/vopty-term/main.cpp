// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-term: a terminal window on VoPtyProcess, drawing libvoterminal's
// headless screen. Also runs headless (QT_QPA_PLATFORM=offscreen) for tests
// and screenshots: it can type keys, resize itself, and print the screen.

#include "scriptsteps.h"
#include "terminalwindow.h"

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

namespace {

// Reads the command line into window settings and an ordered list of steps, opens a window with
// one tab, and runs Qt's event loop until something ends it. Plain options fill main's local
// variables, while step options append to the list that ScriptSteps works through. One closure,
// finish, writes the requested output and records the exit status; the window's ended signal, the
// --dump-after timer and the script's dump step lead to it, and a flag lets just the first call
// through. The closures hold main's locals by reference, so they depend on those locals outliving
// the event loop.
void usage(FILE *to)
{
    // fputs takes the text as it stands, so a percent sign would need no escaping here, but a
    // backslash meant for the reader has to be doubled: four in the source print as two.
    std::fputs(
        "usage: vopty-term [OPTION...] [-e COMMAND [ARG...]]\n"
        "Runs COMMAND (default: $SHELL) on a new pseudo-terminal in a window.\n"
        "  -e COMMAND ARG...   the command to run; takes the rest of the line\n"
        "  --hold              keep the window open after the command ends\n"
        "  --size COLSxROWS    the grid to open with (default 80x24)\n"
        "  --scrollback N      lines kept above the screen (default 5000)\n"
        "  --font FAMILY[:SIZE] the font and its size in pixels (default Monospace:15);\n"
        "                      Ctrl+plus, Ctrl+minus and Ctrl+0 change the size\n"
        "  --scheme NAME       the colours: dark (the default) or light\n"
        "  --alternate-scroll  the wheel sends cursor keys on the alternate screen even\n"
        "                      when the program has not asked for it (mode 1007)\n"
        "Keys: Ctrl+Shift+T a new tab, Ctrl+Shift+W close it, Ctrl+Shift+C copy,\n"
        "Ctrl+Shift+V or Shift+Insert paste, Ctrl+Shift+F find in the scrollback,\n"
        "Shift+PageUp/PageDown scroll back. Select with the mouse (double click a word,\n"
        "triple click a line, Shift+click extends; Shift selects when the program takes\n"
        "the mouse), middle click pastes the selection, Ctrl+click opens a URL.\n"
        "For tests and screenshots, usually with QT_QPA_PLATFORM=offscreen:\n"
        "  --dump-text         print the screen's text once the command has ended\n"
        "  --screenshot FILE   save the terminal's grid as an image then\n"
        "  --dump-after MS     ... or after MS milliseconds, ending the command\n"
        "  --stats             print bytes parsed, peak memory, CPU time, rows painted,\n"
        "                      the title and the window's state to stderr\n"
        "  --print-urls        Ctrl+click prints \"opened url: URL\" to stderr instead of\n"
        "                      opening it\n"
        "Steps, run in order once the command has started:\n"
        "  --after MS          wait MS milliseconds\n"
        "  --wait-text TEXT    wait until TEXT is on the screen\n"
        "  --wait-process NAME wait until NAME is the terminal's foreground process\n"
        "  --type KEYS         type KEYS: \\r Enter, \\t Tab, \\e Escape, \\b Backspace,\n"
        "                      \\^X Ctrl+X, \\{Up} \\{F5} \\{C-Left} \\{S-PgUp} ... (Up Down\n"
        "                      Left Right Home End PgUp PgDn Ins Del Enter Tab BSpace Esc\n"
        "                      F1-F35 or one character; S- C- M- for Shift, Ctrl, Alt:\n"
        "                      \\{C-\\} \\{M-x}), \\\\ a backslash, else as itself\n"
        "  --paste TEXT        put TEXT on the clipboard and paste it (Shift+Insert);\n"
        "                      the same escapes as --type, \\r and \\n as themselves\n"
        "  --wait-title TITLE  wait until the tab's title is TITLE\n"
        "  --wait-file FILE    wait until FILE exists\n"
        "  --touch FILE        create FILE\n"
        "  --mouse EVENTS      mouse events at cells from 0, space-separated:\n"
        "                      [S-][C-][M-]ACTION@COL,ROW, ACTION press, release, click,\n"
        "                      double or triple with the button 1 (left), 2 (middle) or\n"
        "                      3 (right), or move, wheelup, wheeldown: click1@3,0\n"
        "  --dump-selection FILE  write the selected text to FILE\n"
        "  --focus in|out      the view gains or loses the keyboard focus\n"
        "  --focus-away        another window takes the activation from this one\n"
        "  --search TEXT       find TEXT (a regular expression if it starts with /)\n"
        "  --search-next, --search-previous  the next older, the next newer match\n"
        "  --new-tab COMMAND   a new tab running sh -c COMMAND, or the window's command\n"
        "                      when COMMAND is empty\n"
        "  --close-tab         close the current tab, as Ctrl+Shift+W does\n"
        "  --tab N             make tab N (from 0) the current one\n"
        "  --wait-closed       wait until the children of closed tabs have ended\n"
        "  --resize COLSxROWS  resize the window to that grid\n"
        "  --dump              dump (as after the end) now, and end the command\n",
        to);
}

// Peak resident memory in KiB, taken from Linux's /proc; -1 when the file cannot be opened or has
// no VmHWM line.
qint64 peakRssKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Read to the end at once, since files under /proc report a size of 0 and their length is not
    // known beforehand.
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmHWM:   51234 kB" loses its six-character label, is trimmed to "51234
        // kB", and the first word becomes 51234.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The window's own CPU time, the child's not included.
double cpuSeconds()
{
    // Zeroed first, so that a failing getrusage, whose result is not looked at, would give 0
    // rather than random numbers.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time together: 1 s and 250000 us of user time plus 0 s and 500000 us of
    // system time give 1.75.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

// Exit statuses: 0 after help, 2 for a bad command line, 127 when the first tab cannot start;
// after that the status finish recorded or, if it did not run, the child's or the event loop's.
int main(int argc, char **argv)
{
    QString program;
    QStringList arguments;
    bool hold = false;
    bool dumpText = false;
    bool stats = false;
    QString screenshot;
    // Negative means no timer; 0 is a valid delay, which is why the tests below ask for >= 0.
    int dumpAfter = -1;
    int columns = 80;
    int rows = 24;
    int scrollback = 5000;
    QString fontFamily = QStringLiteral("Monospace");
    int fontSize = 15;
    QString scheme = QStringLiteral("dark");
    bool alternateScroll = false;
    bool printUrls = false;
    QVector<Step> steps;

    // Read before the application exists, which needs a display: help and
    // usage errors do not. Qt's own settings come from the environment
    // (QT_QPA_PLATFORM and the like); its command-line options are not taken.
    QStringList args;
    // Decoded by hand from the locale's encoding, because QCoreApplication::arguments() needs the
    // application object, which does not exist yet.
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    // Returns the exit status, so that a caller can report an error and leave main in one
    // statement.
    auto fail = [](const char *message) {
        std::fprintf(stderr, "vopty-term: %s\n", message);
        usage(stderr);
        return 2;
    };
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        // Says just that another argument follows, not that it is a value: "--search --hold"
        // searches for the text "--hold".
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            usage(stdout);
            return 0;
        } else if (a == QLatin1String("-e")) {
            if (!hasValue)
                return fail("-e needs a command");
            // For "-e ls -l /tmp" the program is "ls" and the arguments are "-l" and "/tmp".
            // Leaving the loop here keeps the command's own options from being read as the
            // terminal's.
            program = args.at(i + 1);
            arguments = args.mid(i + 2);
            break;
        } else if (a == QLatin1String("--hold")) {
            hold = true;
        } else if (a == QLatin1String("--dump-text")) {
            dumpText = true;
        } else if (a == QLatin1String("--stats")) {
            stats = true;
        } else if (a == QLatin1String("--dump")) {
            steps.append({Step::Dump, QString()});
        } else if (a == QLatin1String("--alternate-scroll")) {
            alternateScroll = true;
        } else if (a == QLatin1String("--print-urls")) {
            printUrls = true;
        } else if (a == QLatin1String("--close-tab")) {
            steps.append({Step::CloseTab, QString()});
        } else if (a == QLatin1String("--focus-away")) {
            steps.append({Step::FocusAway, QString()});
        } else if (a == QLatin1String("--wait-closed")) {
            steps.append({Step::WaitClosed, QString()});
        } else if (a == QLatin1String("--search-next")) {
            steps.append({Step::SearchNext, QString()});
        } else if (a == QLatin1String("--search-previous")) {
            steps.append({Step::SearchPrevious, QString()});
        } else if (!hasValue) {
            // The options without a value have all been tested above, so the tests from here on
            // may read the next argument. An unknown word at the end of the line stops here too,
            // hence the wording of the message.
            return fail("unknown option or missing value");
        } else if (a == QLatin1String("--size")) {
            // The increment consumes the value, so that the loop does not take it for an option. A
            // refused value may already have overwritten columns and rows, which does not matter
            // as fail ends the program.
            if (!parseGrid(args.at(++i), &columns, &rows))
                return fail("--size wants COLSxROWS");
        } else if (a == QLatin1String("--scrollback")) {
            scrollback = args.at(++i).toInt();
        } else if (a == QLatin1String("--font")) {
            const QString font = args.at(++i);
            // The last colon divides family from size: "Monospace:18" gives "Monospace" and 18.
            // Without a colon the whole text is the family and the size stays as it was.
            const int colon = font.lastIndexOf(QLatin1Char(':'));
            fontFamily = colon < 0 ? font : font.left(colon);
            // Starts true so that a family without a size passes; "Monospace:" is refused, since
            // its empty size does not convert.
            bool ok = true;
            if (colon >= 0)
                fontSize = font.mid(colon + 1).toInt(&ok);
            if (!ok || fontSize < 4 || fontFamily.isEmpty())
                return fail("--font wants FAMILY or FAMILY:SIZE (pixels, at least 4)");
        } else if (a == QLatin1String("--scheme")) {
            scheme = args.at(++i);
            // Just a receiver for the lookup, to refuse an unknown name before a window opens; the
            // scheme that is used is looked up again when the settings are filled.
            ColorScheme known;
            if (!ColorScheme::byName(scheme, &known))
                return fail("--scheme wants dark or light");
        } else if (a == QLatin1String("--wait-title")) {
            steps.append({Step::WaitTitle, args.at(++i)});
        } else if (a == QLatin1String("--wait-file")) {
            steps.append({Step::WaitFile, args.at(++i)});
        } else if (a == QLatin1String("--touch")) {
            steps.append({Step::Touch, args.at(++i)});
        } else if (a == QLatin1String("--mouse")) {
            // Checked without advancing i, then consumed when the step is appended. The step keeps
            // the text and parses it once more when it runs, so a mistyped event is reported here
            // instead of halfway through a script.
            if (!parseMouseEvents(args.at(i + 1)))
                return fail("--mouse wants events such as click1@3,0 or S-press1@0,1");
            steps.append({Step::Mouse, args.at(++i)});
        } else if (a == QLatin1String("--focus")) {
            // The step itself treats whatever is not "out" as "in", so this test is what stops a
            // misspelt value.
            if (args.at(i + 1) != QLatin1String("in") && args.at(i + 1) != QLatin1String("out"))
                return fail("--focus wants in or out");
            steps.append({Step::Focus, args.at(++i)});
        } else if (a == QLatin1String("--dump-selection")) {
            steps.append({Step::DumpSelection, args.at(++i)});
        } else if (a == QLatin1String("--search")) {
            steps.append({Step::Search, args.at(++i)});
        } else if (a == QLatin1String("--new-tab")) {
            steps.append({Step::NewTab, args.at(++i)});
        } else if (a == QLatin1String("--tab")) {
            steps.append({Step::SelectTab, args.at(++i)});
        } else if (a == QLatin1String("--screenshot")) {
            screenshot = args.at(++i);
        } else if (a == QLatin1String("--dump-after")) {
            // A value that is not a number converts to 0 and so still sets the timer, with no
            // delay.
            dumpAfter = args.at(++i).toInt();
        } else if (a == QLatin1String("--after")) {
            steps.append({Step::After, args.at(++i)});
        } else if (a == QLatin1String("--wait-text")) {
            steps.append({Step::WaitText, args.at(++i)});
        } else if (a == QLatin1String("--wait-process")) {
            steps.append({Step::WaitProcess, args.at(++i)});
        } else if (a == QLatin1String("--type")) {
            steps.append({Step::Type, args.at(++i)});
        } else if (a == QLatin1String("--paste")) {
            steps.append({Step::Paste, args.at(++i)});
        } else if (a == QLatin1String("--resize")) {
            // The two numbers serve the check alone; the step stores the text and parses it again
            // when it runs.
            int c = 0;
            int r = 0;
            if (!parseGrid(args.at(i + 1), &c, &r))
                return fail("--resize wants COLSxROWS");
            steps.append({Step::Resize, args.at(++i)});
        } else {
            // An unknown word with something after it ends up here; one at the end of the line has
            // been refused earlier.
            return fail("unknown option");
        }
    }
    // The window paints with QPainter into a raster backing store: Qt's GLX
    // integration would only load Mesa, half of the window's memory.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Qt picks its platform integration from the environment while this object is constructed, so
    // the variable above has to be set before it, and widgets can be created only after it.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vopty-term"));

    // Empty without -e, and also for an empty command after it. SHELL is tried next, and /bin/sh
    // when that is unset or empty.
    if (program.isEmpty()) {
        program = qEnvironmentVariable("SHELL");
        if (program.isEmpty())
            program = QStringLiteral("/bin/sh");
    }

    TerminalWindow::Settings settings;
    settings.program = program;
    settings.arguments = arguments;
    settings.hold = hold;
    settings.scrollback = scrollback;
    settings.font = QFont(fontFamily);
    // A size in pixels, unlike one in points, does not depend on the screen's logical DPI.
    settings.font.setPixelSize(fontSize);
    // The result needs no check: the name is either the default or one that passed the same lookup
    // during parsing.
    ColorScheme::byName(scheme, &settings.scheme);
    settings.alternateScroll = alternateScroll;
    settings.printUrls = printUrls;

    settings.columns = columns;
    settings.rows = rows;

    // Shown first, so that the tab's view has its place when its child
    // starts, and the child the grid asked for.
    TerminalWindow window(settings);
    window.show();
    window.activateWindow();
    // 127 is what a shell returns for a command it cannot find. This return comes before finish
    // exists, so no text, screenshot or statistics are written.
    if (!window.newTab()) {
        std::fprintf(stderr, "vopty-term: cannot run %s: %s\n", qPrintable(program), qPrintable(window.errorString()));
        return 127;
    }

    // Asking for output at the end makes the run headless, which overrides --hold below. --stats
    // alone does not count, so it can be combined with a window that stays open.
    const bool headless = dumpText || !screenshot.isEmpty() || dumpAfter >= 0
        || std::any_of(steps.cbegin(), steps.cend(), [](const Step &s) { return s.kind == Step::Dump; });
    int exitCode = 0;
    bool done = false;
    // Several sources can call this in one run, for example the dump step and then the child's end
    // while the loop is stopping. The first status counts; later calls return before they print a
    // second time.
    auto finish = [&](int status) {
        if (done)
            return;
        done = true;
        exitCode = status;
        // Null when no tab is left. The text and the statistics are then left out, while a
        // requested screenshot counts as failed and makes the exit status 1.
        const TerminalView *view = window.currentView();
        if (dumpText && view) {
            const QByteArray text = view->screenText().toUtf8();
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            // Flushed here so that the text comes out ahead of the unbuffered stderr lines below
            // when both streams go to the same place.
            std::fflush(stdout);
        }
        // The grid alone: the screenshots show the terminal, not the tab
        // bar, the scroll bar or what a minimum window size adds.
        if (!screenshot.isEmpty()
            && (!view
                || !const_cast<TerminalView *>(view)
                        ->grab(QRect(QPoint(0, 0), view->sizeForGrid(view->columns(), view->rows())))
                        .save(screenshot))) {
            // A failed image replaces the child's status by 1, so that a test which wanted a
            // screenshot notices even if the command ended with 0.
            std::fprintf(stderr, "vopty-term: cannot save %s\n", qPrintable(screenshot));
            exitCode = 1;
        }
        if (stats && view) {
            const TerminalPane *pane = window.currentPane();
            QStringList ticks;
            for (int t : window.closingTicks())
                ticks.append(QString::number(t));
            // Position alone ties these arguments to the labels, so a new value has to go into the
            // format and the list at the same place. "exit:" shows the status handed in, even when
            // a failed screenshot has changed exitCode.
            std::fprintf(stderr,
                         "bytes parsed: %lld\npeak rss kib: %lld\ncpu seconds: %.3f\nrows painted: %d\ntitle: %s\n"
                         "exit: %d\ntab count: %d\ntabs: %s\nclosing ticks: %s\ncloses returned first: %d\nbells: %d\nalerts: %d\ngrid: %dx%d\ncell: %dx%d\n"
                         "scroll bar: %d/%d\nsearch: %s\n",
                         view->bytesParsed(), peakRssKib(), cpuSeconds(), view->paintedRows(),
                         qPrintable(view->title()), status, window.tabCount(), qPrintable(window.tabTitles().join(QLatin1Char('|'))),
                         qPrintable(ticks.join(QLatin1Char(','))), window.closesReturnedFirst(), view->bells(), view->alerts(), view->columns(), view->rows(),
                         view->cellSize().width(), view->cellSize().height(), pane->scrollBarValue(),
                         pane->scrollBarMaximum(), qPrintable(pane->searchState()));
        }
        // This asks the event loop to stop and returns at once; main takes the status from
        // exitCode afterwards.
        QApplication::exit(exitCode);
    };

    // With --hold the window stays while a tab does, to say how its
    // program ended; a window whose tabs were all closed goes.
    QObject::connect(&window, &TerminalWindow::ended, &app, [&](int status) {
        // Without the headless test, --hold together with --dump-text would keep the window after
        // the command's end and the text would not be printed then.
        if (!hold || headless || window.tabCount() == 0)
            finish(status);
    });
    if (dumpAfter >= 0) {
        // If the current tab's child has already ended, the ended signal has brought finish about,
        // as a set delay makes the run headless. A child still running has no status yet, hence
        // the 0.
        QTimer::singleShot(dumpAfter, &app, [&] {
            if (window.currentView() && !window.currentView()->hasEnded())
                finish(0);
        });
    }

    // Declared after the window and so destroyed before it, which keeps the pointer it holds valid
    // for its whole life.
    ScriptSteps script(&window, steps, [&] { finish(0); });
    script.start();

    // The loop also ends when the last window is closed, without finish having run; done tells the
    // two cases apart.
    const int result = app.exec();
    if (done)
        return exitCode;
    // Closed by the user: the child's status when it had ended (--hold).
    const TerminalView *view = window.currentView();
    // With no tab left, or a child that is still running, there is no child's status to give and
    // the event loop's result stands in.
    return view && view->hasEnded() ? view->exitStatus() : result;
}
