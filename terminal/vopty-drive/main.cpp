// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-drive: runs a program on a terminal of its own with a headless
// screen, and carries out steps on it in order (type, press keys, wait for
// text or for quiet, print the screen, resize), as CI jobs do with tmux's
// send-keys and capture-pane, in one process and without polling. It uses
// nothing but libvoterminal's public interface.
//
// Everything is decided before the program starts: every pattern, key name
// and size is checked while the words are read, so that a mistake in a
// script is a usage error (2) and never a half-run program. Nothing is read
// from standard input and nothing of the program's output is relayed: what
// the program shows is on the screen, and --print puts it on standard
// output.
//
// Every wait needs no event loop: the terminal's own waits read the
// program's output, answer its queries and send what was typed meanwhile.
// A signal to the tool keeps its default action: the tool ends, and with it
// the last open copy of the terminal's master, so the kernel hangs the
// program's terminal up as it would for a closed window.

#include <voterminal.h>
#include <voterminalkeys.h>
#include <voterminalscreen.h>
#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char toolName[] = VOPTY_DRIVE_NAME;

// The exit statuses of the tool's own outcomes (the program's otherwise).
constexpr int UsageStatus = 2;
constexpr int WaitFailedStatus = 124;
constexpr int ToolFailedStatus = 125;
constexpr int CannotExecuteStatus = 126;
constexpr int NotFoundStatus = 127;

constexpr int DefaultTimeoutMsecs = 10000;
// How long a program that was hung up gets to end before it is killed.
constexpr int HangUpGraceMsecs = 2000;
// The largest size the terminal takes (VoTerminal::setSize()).
constexpr int MaxDimension = 10000;

void printUsage()
{
    printf("\nUsage:\n %s [OPTION]... [STEP]... -- PROGRAM [ARG]...\n", toolName);
    fputs("\nRun PROGRAM on a new terminal with a headless screen and carry out the STEPs\n"
          "on it in order; then wait for PROGRAM to end.\n"
          "\nOptions:\n"
          "     --size COLSxROWS     the terminal's size (default 80x24)\n"
          "     --timeout MS         the limit of each wait, 0 for none (default 10000)\n"
          "     --record FILE        record both directions as an asciicast v2 file\n"
          "     --no-wait            after the last step, hang the terminal up instead of\n"
          "                          waiting for PROGRAM to end\n"
          " -h, --help               display this help\n"
          " -V, --version            display version\n"
          "\nSteps:\n"
          "     --type TEXT          send TEXT, byte for byte\n"
          "     --keys NAMES         send the keys named, separated by spaces\n"
          "                          ('Enter', 'C-c', 'Up Up Enter', 'F10', 'M-f' ...)\n"
          "     --wait-text REGEX    wait for a match of REGEX on a row of the screen\n"
          "     --wait-quiet MS      wait until the screen has not changed for MS\n"
          "     --print              print the screen as text, one line per row\n"
          "     --print-ansi         print the screen with SGR escapes for its attributes\n"
          "     --resize COLSxROWS   resize the terminal\n"
          "\nExit status: that of PROGRAM (128+N when signal N ended it; 0 with --no-wait);\n"
          "124 when a wait timed out or can no longer succeed because PROGRAM has ended;\n"
          "125 when the tool fails; 126 when PROGRAM cannot be executed, 127 when it is\n"
          "not found; 2 on a usage error.\n",
          stdout);
    printf("\nFor more details see %s(1).\n", toolName);
}

// A usage error, the way util-linux tools report one.
int usageError(const QByteArray &message)
{
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", toolName, message.constData(), toolName);
    return UsageStatus;
}

void complain(const QString &message)
{
    QByteArray text = message.toLocal8Bit();
    if (!text.endsWith('\n'))
        text += '\n';
    fprintf(stderr, "%s: %s", toolName, text.constData());
}

struct Step
{
    enum Kind { Type, Keys, WaitText, WaitQuiet, Print, PrintAnsi, Resize };
    Kind kind;
    QByteArray bytes;             // Type
    QString text;                 // Keys: the names; WaitText: the pattern as given
    QRegularExpression expression; // WaitText
    int number = 0;               // WaitQuiet: the quiet time; Resize: the columns
    int rows = 0;                 // Resize
};

bool parseSize(const char *word, int *columns, int *rows)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,9})x([0-9]{1,9})$"));
    const QRegularExpressionMatch match = form.match(QString::fromLocal8Bit(word));
    if (!match.hasMatch())
        return false;
    *columns = match.captured(1).toInt();
    *rows = match.captured(2).toInt();
    return *columns >= 1 && *rows >= 1 && *columns <= MaxDimension && *rows <= MaxDimension;
}

bool parseMsecs(const char *word, int *msecs)
{
    if (!*word || strspn(word, "0123456789") != strlen(word) || strlen(word) > 9)
        return false;
    *msecs = atoi(word);
    return true;
}

// Where execvp() would find the program, to tell "not found" (127) from
// "found but not executable" (126) as a shell does.
int findProgram(const QString &program)
{
    auto check = [](const QString &path) {
        struct stat status;
        const QByteArray local = QFile::encodeName(path);
        if (::stat(local.constData(), &status) != 0)
            return NotFoundStatus;
        if (S_ISDIR(status.st_mode) || ::access(local.constData(), X_OK) != 0)
            return CannotExecuteStatus;
        return 0;
    };
    if (program.contains(QLatin1Char('/')))
        return check(program);
    const QByteArray path = qgetenv("PATH");
    const QStringList dirs = path.isNull() ? QStringList{QStringLiteral("/bin"), QStringLiteral("/usr/bin")}
                                           : QString::fromLocal8Bit(path).split(QLatin1Char(':'));
    int found = NotFoundStatus;
    for (const QString &dir : dirs) {
        const int status = check((dir.isEmpty() ? QStringLiteral(".") : dir) + QLatin1Char('/') + program);
        if (status == 0)
            return 0;
        if (status == CannotExecuteStatus)
            found = CannotExecuteStatus;
    }
    return found;
}

bool writeOut(const QByteArray &bytes)
{
    return fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size()) && fflush(stdout) == 0;
}

class Driver
{
public:
    Driver(const QString &program, const QStringList &arguments, int timeout)
        : m_program(program), m_arguments(arguments), m_timeout(timeout == 0 ? -1 : timeout)
    {
    }

    bool setSize(int columns, int rows) { return m_terminal.setSize(columns, rows); }
    int run(const QVector<Step> &steps, const QString &recordPath, bool noWait);

private:
    bool runStep(const Step &step);
    bool send(const QByteArray &bytes, const QString &what);
    // What the program has written so far is on the screen, read without
    // waiting.
    void catchUp();
    void hangUp();
    int failWait();

    VoTerminal m_terminal;
    QString m_program;
    QStringList m_arguments;
    int m_timeout;
    QString m_failure;
};

int Driver::run(const QVector<Step> &steps, const QString &recordPath, bool noWait)
{
    if (const int status = findProgram(m_program)) {
        complain(QStringLiteral("cannot run %1: %2")
                     .arg(m_program, QString::fromLocal8Bit(strerror(status == NotFoundStatus ? ENOENT : EACCES))));
        return status;
    }
    if (!m_terminal.start(m_program, m_arguments)) {
        // Found and allowed, yet refused by exec (not a program the system
        // can run, say): Qt names the failed call, the reason reads better
        // alone.
        QString reason = m_terminal.errorString();
        const int colon = reason.indexOf(QLatin1String(": "));
        if (colon > 0 && reason.startsWith(QLatin1String("exec")))
            reason = reason.mid(colon + 2);
        complain(QStringLiteral("cannot run %1: %2").arg(m_program, reason));
        return m_terminal.process() && m_terminal.process()->error() == QProcess::FailedToStart ? CannotExecuteStatus
                                                                                                : ToolFailedStatus;
    }
    if (!recordPath.isEmpty()) {
        if (!m_terminal.recordAsciicast(recordPath)) {
            complain(QStringLiteral("cannot record to %1: %2").arg(recordPath, m_terminal.errorString()));
            hangUp();
            return ToolFailedStatus;
        }
    }
    for (const Step &step : steps) {
        if (!runStep(step))
            return failWait();
    }
    if (noWait) {
        hangUp();
        m_terminal.stopRecording();
        return 0;
    }
    if (!m_terminal.waitForFinished(m_timeout)) {
        m_failure = m_terminal.errorString() + QLatin1Char('\n') + m_terminal.screen()->account();
        return failWait();
    }
    m_terminal.stopRecording();
    VoPtyProcess *process = m_terminal.process();
    return process->exitStatus() == QProcess::CrashExit ? 128 + process->exitCode() : process->exitCode();
}

bool Driver::runStep(const Step &step)
{
    switch (step.kind) {
    case Step::Type:
        return send(step.bytes, QStringLiteral("the text to type"));
    case Step::Keys: {
        QByteArray bytes;
        QString why;
        if (!VoTerminalKeys::encode(step.text, m_terminal.screen()->keyModes(), &bytes, &why)) {
            m_failure = why;
            return false;
        }
        return send(bytes, QStringLiteral("the keys %1").arg(step.text));
    }
    case Step::WaitText:
        if (m_terminal.waitForText(step.expression, m_timeout))
            return true;
        m_failure = m_terminal.errorString();
        return false;
    case Step::WaitQuiet:
        // The time-out is how long the screen may go on changing.
        if (m_terminal.waitForQuiet(step.number, m_timeout < 0 ? -1 : m_timeout + step.number))
            return true;
        m_failure = m_terminal.errorString();
        return false;
    case Step::Print:
    case Step::PrintAnsi: {
        catchUp();
        VoTerminalScreen *screen = m_terminal.screen();
        QStringList lines = step.kind == Step::Print ? screen->lines()
                                                     : screen->ansiText().split(QLatin1Char('\n'));
        // The escaped form leaves the trailing empty rows out; both forms
        // have a line for every row.
        while (lines.size() < screen->rows())
            lines.append(QString());
        if (!writeOut((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8())) {
            m_failure = QStringLiteral("cannot write the screen: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        return true;
    }
    case Step::Resize:
        catchUp();
        if (m_terminal.setSize(step.number, step.rows))
            return true;
        m_failure = m_terminal.errorString();
        return false;
    }
    return true;
}

bool Driver::send(const QByteArray &bytes, const QString &what)
{
    catchUp();
    if (m_terminal.atEnd()) {
        m_failure = QStringLiteral("The program's output ended before %1 could be sent\n%2")
                        .arg(what, m_terminal.screen()->account());
        return false;
    }
    if (m_terminal.send(bytes))
        return true;
    m_failure = m_terminal.errorString();
    return false;
}

void Driver::catchUp()
{
    VoPtyDevice *device = m_terminal.device();
    if (device && device->isOpen() && !m_terminal.atEnd())
        device->waitForReadyRead(0);
}

void Driver::hangUp()
{
    VoPtyProcess *process = m_terminal.process();
    if (!process || process->state() == QProcess::NotRunning)
        return;
    m_terminal.hangUp();
    if (!process->waitForFinished(HangUpGraceMsecs)) {
        process->kill();
        process->waitForFinished(HangUpGraceMsecs);
    }
}

int Driver::failWait()
{
    complain(m_failure);
    hangUp();
    m_terminal.stopRecording();
    return WaitFailedStatus;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything opens a descriptor: a closed 0, 1 or 2 would be taken
    // by the next one opened (the terminal's master, say), and the screen
    // printed into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (::open("/dev/null", O_RDWR) != fd)
            return ToolFailedStatus;
    }

    enum LongOnly {
        SizeOption = 256, TimeoutOption, RecordOption, NoWaitOption,
        TypeStep, KeysStep, WaitTextStep, WaitQuietStep, PrintStep, PrintAnsiStep, ResizeStep,
    };
    static const struct option options[] = {
        {"size", required_argument, nullptr, SizeOption},
        {"timeout", required_argument, nullptr, TimeoutOption},
        {"record", required_argument, nullptr, RecordOption},
        {"no-wait", no_argument, nullptr, NoWaitOption},
        {"type", required_argument, nullptr, TypeStep},
        {"keys", required_argument, nullptr, KeysStep},
        {"wait-text", required_argument, nullptr, WaitTextStep},
        {"wait-quiet", required_argument, nullptr, WaitQuietStep},
        {"print", no_argument, nullptr, PrintStep},
        {"print-ansi", no_argument, nullptr, PrintAnsiStep},
        {"resize", required_argument, nullptr, ResizeStep},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };

    int columns = 80, rows = 24, timeout = DefaultTimeoutMsecs;
    QString recordPath;
    bool noWait = false;
    QVector<Step> steps;
    // '+': parsing stops at the first word that is no option; ':' first: a
    // missing argument is told apart from an unknown option. The messages
    // are glibc's own words.
    opterr = 0;
    // Where the words taken by options end: a "--" after it ends the
    // options, one before it is some option's argument.
    int optionsEnd = optind;
    for (;;) {
        const int current = optind;
        const int option = getopt_long(argc, argv, "+:hV", options, nullptr);
        if (option == -1)
            break;
        const bool isLong = current < argc && strncmp(argv[current], "--", 2) == 0;
        const char shortName[2] = {char(optopt), 0};
        Step step;
        switch (option) {
        case SizeOption:
            if (!parseSize(optarg, &columns, &rows))
                return usageError("invalid size '" + QByteArray(optarg) + "' (COLSxROWS, each 1 to 10000)");
            optionsEnd = optind;
            continue;
        case TimeoutOption:
            if (!parseMsecs(optarg, &timeout))
                return usageError("invalid time-out '" + QByteArray(optarg) + "' (milliseconds)");
            optionsEnd = optind;
            continue;
        case RecordOption:
            if (!*optarg)
                return usageError("option '--record' needs a file name");
            recordPath = QFile::decodeName(optarg);
            optionsEnd = optind;
            continue;
        case NoWaitOption:
            noWait = true;
            optionsEnd = optind;
            continue;
        case TypeStep:
            step.kind = Step::Type;
            step.bytes = optarg;
            break;
        case KeysStep: {
            step.kind = Step::Keys;
            step.text = QString::fromLocal8Bit(optarg);
            // The names are checked now; the bytes depend on the modes the
            // program will have set by then.
            QByteArray bytes;
            QString why;
            if (!VoTerminalKeys::encode(step.text, VoTerminalKeys::Modes(), &bytes, &why))
                return usageError("invalid keys '" + QByteArray(optarg) + "': " + why.toLocal8Bit());
            break;
        }
        case WaitTextStep:
            step.kind = Step::WaitText;
            step.text = QString::fromLocal8Bit(optarg);
            step.expression.setPattern(step.text);
            if (!step.expression.isValid())
                return usageError("invalid regular expression '" + QByteArray(optarg) + "': "
                                  + step.expression.errorString().toLocal8Bit() + " at offset "
                                  + QByteArray::number(step.expression.patternErrorOffset()));
            step.expression.optimize();
            break;
        case WaitQuietStep:
            step.kind = Step::WaitQuiet;
            if (!parseMsecs(optarg, &step.number))
                return usageError("invalid quiet time '" + QByteArray(optarg) + "' (milliseconds)");
            break;
        case PrintStep:
            step.kind = Step::Print;
            break;
        case PrintAnsiStep:
            step.kind = Step::PrintAnsi;
            break;
        case ResizeStep:
            step.kind = Step::Resize;
            if (!parseSize(optarg, &step.number, &step.rows))
                return usageError("invalid size '" + QByteArray(optarg) + "' (COLSxROWS, each 1 to 10000)");
            break;
        case 'h':
            printUsage();
            return 0;
        case 'V':
            printf("%s (libvopty) %s\n", toolName, PROJECT_VERSION);
            return 0;
        case ':':
            if (isLong)
                return usageError("option '" + QByteArray(argv[current]).split('=').first() + "' requires an argument");
            return usageError("option requires an argument -- '" + QByteArray(shortName) + "'");
        default:
            if (!isLong)
                return usageError("invalid option -- '" + QByteArray(shortName) + "'");
            // A known option given an argument it does not take ("--print=x")
            // comes back with its own value.
            for (const struct option *known = options; known->name && optopt; ++known) {
                if (known->val == optopt)
                    return usageError("option '--" + QByteArray(known->name) + "' doesn't allow an argument");
            }
            return usageError("unrecognized option '" + QByteArray(argv[current]).split('=').first() + "'");
        }
        steps.append(step);
        optionsEnd = optind;
    }
    // The program comes after "--", so that a mistyped step is never taken
    // for it.
    if (optind >= argc || optind != optionsEnd + 1 || strcmp(argv[optind - 1], "--") != 0) {
        if (optind < argc)
            return usageError("'" + QByteArray(argv[optind]) + "' is no option; the program follows '--'");
        return usageError("no program given");
    }

    const QString program = QString::fromLocal8Bit(argv[optind]);
    QStringList arguments;
    for (int i = optind + 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // What a terminal tells its programs: what it is, and (by leaving them
    // out) that the size is the terminal's own, not the caller's LINES and
    // COLUMNS, which curses programs would take instead.
    qputenv("TERM", "xterm-256color");
    qunsetenv("LINES");
    qunsetenv("COLUMNS");

    // The program's own arguments are none of Qt's business.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    Driver driver(program, arguments, timeout);
    if (!driver.setSize(columns, rows))
        return usageError("invalid size " + QByteArray::number(columns) + "x" + QByteArray::number(rows));
    return driver.run(steps, recordPath, noWait);
}
