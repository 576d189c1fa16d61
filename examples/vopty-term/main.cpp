// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-term: a terminal window on VoPtyProcess, drawing libvoterminal's
// headless screen. Also runs headless (QT_QPA_PLATFORM=offscreen) for tests
// and screenshots: it can type keys, resize itself, and print the screen.

#include "terminalview.h"

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QKeyEvent>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <sys/resource.h>

namespace {

void usage(FILE *to)
{
    std::fputs(
        "usage: vopty-term [OPTION...] [-e COMMAND [ARG...]]\n"
        "Runs COMMAND (default: $SHELL) on a new pseudo-terminal in a window.\n"
        "  -e COMMAND ARG...   the command to run; takes the rest of the line\n"
        "  --hold              keep the window open after the command ends\n"
        "  --size COLSxROWS    the grid to open with (default 80x24)\n"
        "  --scrollback N      lines kept above the screen (default 5000)\n"
        "For tests and screenshots, usually with QT_QPA_PLATFORM=offscreen:\n"
        "  --dump-text         print the screen's text once the command has ended\n"
        "  --screenshot FILE   save the window as an image then\n"
        "  --dump-after MS     ... or after MS milliseconds, ending the command\n"
        "  --stats             print bytes parsed, peak memory, CPU time, rows painted\n"
        "                      and the title to stderr\n"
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
        "  --resize COLSxROWS  resize the window to that grid\n"
        "  --dump              dump (as after the end) now, and end the command\n",
        to);
}

bool parseGrid(const QString &text, int *columns, int *rows)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2)
        return false;
    bool okColumns = false;
    bool okRows = false;
    *columns = parts.at(0).toInt(&okColumns);
    *rows = parts.at(1).toInt(&okRows);
    return okColumns && okRows && *columns > 1 && *rows > 0;
}

// One key press as a keyboard would deliver it, so that typed steps take the
// window's own key handling.
struct Key
{
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
};

QVector<Key> parseKeys(const QString &typed)
{
    QVector<Key> keys;
    for (int i = 0; i < typed.size(); ++i) {
        QChar c = typed.at(i);
        if (c == QLatin1Char('\\') && i + 1 < typed.size()) {
            const QChar e = typed.at(++i);
            if (e == QLatin1Char('r')) {
                keys.append({Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")});
                continue;
            }
            if (e == QLatin1Char('t')) {
                keys.append({Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t")});
                continue;
            }
            if (e == QLatin1Char('e')) {
                keys.append({Qt::Key_Escape, Qt::NoModifier, QString(QChar(0x1b))});
                continue;
            }
            if (e == QLatin1Char('b')) {
                keys.append({Qt::Key_Backspace, Qt::NoModifier, QString(QChar(0x7f))});
                continue;
            }
            const int close = typed.indexOf(QLatin1Char('}'), i);
            if (e == QLatin1Char('{') && close > i) {
                QString name = typed.mid(i + 1, close - i - 1);
                Qt::KeyboardModifiers modifiers = Qt::NoModifier;
                for (;;) {
                    if (name.startsWith(QLatin1String("S-")))
                        modifiers |= Qt::ShiftModifier;
                    else if (name.startsWith(QLatin1String("C-")))
                        modifiers |= Qt::ControlModifier;
                    else if (name.startsWith(QLatin1String("M-")))
                        modifiers |= Qt::AltModifier;
                    else
                        break;
                    name = name.mid(2);
                }
                static const QHash<QString, int> named{
                    {QStringLiteral("Up"), Qt::Key_Up},         {QStringLiteral("Down"), Qt::Key_Down},
                    {QStringLiteral("Left"), Qt::Key_Left},     {QStringLiteral("Right"), Qt::Key_Right},
                    {QStringLiteral("Home"), Qt::Key_Home},     {QStringLiteral("End"), Qt::Key_End},
                    {QStringLiteral("PgUp"), Qt::Key_PageUp},   {QStringLiteral("PgDn"), Qt::Key_PageDown},
                    {QStringLiteral("Ins"), Qt::Key_Insert},    {QStringLiteral("Del"), Qt::Key_Delete},
                    {QStringLiteral("Enter"), Qt::Key_Return},  {QStringLiteral("Tab"), Qt::Key_Tab},
                    {QStringLiteral("BSpace"), Qt::Key_Backspace}, {QStringLiteral("Esc"), Qt::Key_Escape},
                };
                int key = named.value(name, Qt::Key_unknown);
                QString text;
                if (name.size() > 1 && name.at(0) == QLatin1Char('F') && name.mid(1).toInt() > 0)
                    key = Qt::Key_F1 + name.mid(1).toInt() - 1;
                if (name.size() == 1) {
                    // One character with modifiers: its key, as a keyboard
                    // reports it (Qt's codes for ASCII are the characters,
                    // upper case for letters).
                    text = name;
                    key = name.at(0).toUpper().unicode();
                }
                if (key != Qt::Key_unknown) {
                    keys.append({key, modifiers, text});
                    i = close;
                    continue;
                }
            }
            if (e == QLatin1Char('^') && i + 1 < typed.size()) {
                const QChar letter = typed.at(++i).toUpper();
                if (letter >= QLatin1Char('A') && letter <= QLatin1Char('Z')) {
                    keys.append({Qt::Key_A + (letter.unicode() - 'A'), Qt::ControlModifier,
                                 QString(QChar(letter.unicode() & 0x1f))});
                    continue;
                }
                c = letter;
            } else {
                c = e;
            }
        }
        int key = Qt::Key_unknown;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        const ushort u = c.unicode();
        if (u >= 'a' && u <= 'z') {
            key = Qt::Key_A + (u - 'a');
        } else if (u >= 'A' && u <= 'Z') {
            key = Qt::Key_A + (u - 'A');
            modifiers = Qt::ShiftModifier;
        } else if (u >= 0x20 && u < 0x7f) {
            key = u; // Qt's key codes for printable ASCII are the characters
        }
        keys.append({key, modifiers, QString(c)});
    }
    return keys;
}

qint64 peakRssKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The window's own CPU time, the child's not included.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Step
{
    enum Kind { After, WaitText, WaitProcess, Type, Paste, Resize, Dump } kind;
    QString argument;
};

} // namespace

int main(int argc, char **argv)
{
    QString program;
    QStringList arguments;
    bool hold = false;
    bool dumpText = false;
    bool stats = false;
    QString screenshot;
    int dumpAfter = -1;
    int columns = 80;
    int rows = 24;
    int scrollback = 5000;
    QVector<Step> steps;

    // Read before the application exists, which needs a display: help and
    // usage errors do not. Qt's own settings come from the environment
    // (QT_QPA_PLATFORM and the like); its command-line options are not taken.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    auto fail = [](const char *message) {
        std::fprintf(stderr, "vopty-term: %s\n", message);
        usage(stderr);
        return 2;
    };
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            usage(stdout);
            return 0;
        } else if (a == QLatin1String("-e")) {
            if (!hasValue)
                return fail("-e needs a command");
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
        } else if (!hasValue) {
            return fail("unknown option or missing value");
        } else if (a == QLatin1String("--size")) {
            if (!parseGrid(args.at(++i), &columns, &rows))
                return fail("--size wants COLSxROWS");
        } else if (a == QLatin1String("--scrollback")) {
            scrollback = args.at(++i).toInt();
        } else if (a == QLatin1String("--screenshot")) {
            screenshot = args.at(++i);
        } else if (a == QLatin1String("--dump-after")) {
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
            int c = 0;
            int r = 0;
            if (!parseGrid(args.at(i + 1), &c, &r))
                return fail("--resize wants COLSxROWS");
            steps.append({Step::Resize, args.at(++i)});
        } else {
            return fail("unknown option");
        }
    }
    // The window paints with QPainter into a raster backing store: Qt's GLX
    // integration would only load Mesa, half of the window's memory.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vopty-term"));

    if (program.isEmpty()) {
        program = qEnvironmentVariable("SHELL");
        if (program.isEmpty())
            program = QStringLiteral("/bin/sh");
    }

    TerminalView view;
    view.setHold(hold);
    view.setScrollbackLines(scrollback);
    view.setGridSize(columns, rows);
    view.show();
    view.activateWindow();
    view.setFocus();

    if (!view.start(program, arguments)) {
        std::fprintf(stderr, "vopty-term: cannot run %s: %s\n", qPrintable(program),
                     qPrintable(view.process()->errorString()));
        return 127;
    }

    const bool headless = dumpText || !screenshot.isEmpty() || dumpAfter >= 0
        || std::any_of(steps.cbegin(), steps.cend(), [](const Step &s) { return s.kind == Step::Dump; });
    int exitCode = 0;
    bool done = false;
    auto finish = [&](int status) {
        if (done)
            return;
        done = true;
        exitCode = status;
        if (dumpText) {
            const QByteArray text = view.screenText().toUtf8();
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            std::fflush(stdout);
        }
        if (!screenshot.isEmpty() && !view.grab().save(screenshot)) {
            std::fprintf(stderr, "vopty-term: cannot save %s\n", qPrintable(screenshot));
            exitCode = 1;
        }
        if (stats) {
            std::fprintf(stderr,
                         "bytes parsed: %lld\npeak rss kib: %lld\ncpu seconds: %.3f\nrows painted: %d\ntitle: %s\n"
                         "exit: %d\n",
                         view.bytesParsed(), peakRssKib(), cpuSeconds(), view.paintedRows(), qPrintable(view.title()),
                         status);
        }
        QApplication::exit(exitCode);
    };

    QObject::connect(&view, &TerminalView::ended, &app, [&](int status) {
        if (!hold || headless)
            finish(status);
    });
    if (dumpAfter >= 0) {
        QTimer::singleShot(dumpAfter, &app, [&] {
            if (!view.hasEnded())
                finish(0);
        });
    }

    // The steps: each runs once the one before it is done; a waiting step
    // checks again whenever the screen changes, and twice a second for a
    // foreground process.
    int next = 0;
    QTimer stepTimer;
    stepTimer.setSingleShot(true);
    bool inSteps = false;
    std::function<void()> runSteps = [&] {
        // A step's own effect (a resize, typed keys echoed) must not start
        // the steps again from inside one.
        if (inSteps)
            return;
        inSteps = true;
        const auto leave = qScopeGuard([&] { inSteps = false; });
        while (next < steps.size()) {
            const Step &step = steps.at(next);
            switch (step.kind) {
            case Step::After:
                if (!stepTimer.isActive()) {
                    ++next;
                    stepTimer.start(step.argument.toInt());
                }
                return;
            case Step::WaitText:
                if (!view.screenText(false).contains(step.argument))
                    return;
                break;
            case Step::WaitProcess:
                if (view.process()->foregroundProcessName() != step.argument) {
                    if (!stepTimer.isActive())
                        stepTimer.start(100);
                    return;
                }
                break;
            case Step::Type:
                for (const Key &k : parseKeys(step.argument)) {
                    QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers, k.text);
                    QApplication::sendEvent(&view, &press);
                    QKeyEvent release(QEvent::KeyRelease, k.key, k.modifiers, k.text);
                    QApplication::sendEvent(&view, &release);
                }
                break;
            case Step::Paste: {
                QString text;
                for (const Key &k : parseKeys(step.argument))
                    text += k.key == Qt::Key_Return ? QStringLiteral("\n") : k.text;
                QGuiApplication::clipboard()->setText(text);
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Insert, Qt::ShiftModifier);
                QApplication::sendEvent(&view, &press);
                break;
            }
            case Step::Resize: {
                int c = 0;
                int r = 0;
                parseGrid(step.argument, &c, &r);
                view.setGridSize(c, r);
                break;
            }
            case Step::Dump:
                finish(0);
                return;
            }
            ++next;
        }
    };
    QObject::connect(&stepTimer, &QTimer::timeout, &app, [&] { runSteps(); });
    QObject::connect(&view, &TerminalView::screenUpdated, &app, [&] {
        if (!stepTimer.isActive())
            runSteps();
    });
    QTimer::singleShot(0, &app, [&] { runSteps(); });

    const int result = app.exec();
    if (done)
        return exitCode;
    // Closed by the user: the child's status when it had ended (--hold).
    return view.hasEnded() ? view.exitStatus() : result;
}
