// SPDX-License-Identifier: LGPL-2.1-or-later
//
// vopty-run: runs a command on a fresh pseudo-terminal and relays it to the
// caller: standard input to the terminal, the terminal to standard output;
// with logs, timing files and recordings of the run as script(1) users know
// them. It uses nothing but the library's public interface.
//
// This file holds what the tool is asked (its options), the signals it gets
// (handled in the event loop, through a pipe, never in the handler) and the
// status it ends with; relay.cpp runs the command, recorder.cpp keeps what
// is recorded, replay.cpp plays a recording.

#include "messages.h"
#include "recorder.h"
#include "relay.h"
#include "replay.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char toolName[] = VOPTY_RUN_NAME;

void warn(const char *format, ...)
{
    fprintf(stderr, "%s: ", toolName);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputc('\n', stderr);
}

void setUpMessages()
{
    ::setlocale(LC_ALL, "");
    // The catalogues installed with the tool, found from where it is (the
    // installed tree may have been moved), else those of the build tree,
    // which lie in "locale" beside the tool. Where neither is, the C
    // library's default folder stays.
    char self[PATH_MAX];
    if (!::realpath("/proc/self/exe", self))
        return;
    QByteArray base(self);
    base.truncate(base.lastIndexOf('/') + 1);
    for (const QByteArray &dir : {base + VOPTY_RUN_LOCALEDIR_FROM_BINDIR, base + "locale"}) {
        struct stat status;
        if (::stat(dir.constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
            ::bindtextdomain(VOPTY_RUN_NAME, dir.constData());
            return;
        }
    }
}

namespace {

void printUsage()
{
    printf(_("\nUsage:\n"
             " %1$s [options] [--] COMMAND [ARG...]\n"
             " %1$s [options] -c COMMAND-LINE\n"
             " %1$s --replay FILE [--speed FACTOR] [--max-idle SECONDS]\n"),
           toolName);
    fputs(_("\nRun COMMAND on a new pseudo-terminal and relay it to this one.\n"), stdout);
    fputs(_("\nOptions:\n"), stdout);
    // TRANSLATORS: keep the options and the column of the explanations.
    fputs(_(" -l, --log <file>              also write everything the command's terminal sent to <file>\n"
            " -O, --log-out <file>          the same as --log\n"
            " -I, --log-in <file>           write everything relayed to the command to <file>\n"
            " -B, --log-io <file>           write both directions to <file>, in order\n"
            " -T, --log-timing <file>       write a timing file for scriptreplay(1)\n"
            " -t[<file>], --timing[=<file>] the same, to <file> or standard error\n"
            " -m, --logging-format <name>   timing format: classic or advanced\n"
            " -a, --append                  append to the logs and the timing file\n"
            " -f, --flush                   (every write reaches the files at once anyway)\n"
            " -q, --quiet                   (the tool says nothing on start and end anyway)\n"
            " -E, --echo <when>             echo on the command's terminal: auto, always or never\n"
            " -c, --command <command>       run <command> with $SHELL -c\n"
            " -e, --return                  (the exit status is always the command's)\n"
            "     --force                   (logs are written through links anyway)\n"
            " -o, --output-limit <size>     end the command once the logs hold more than <size>\n"
            "     --size <cols>x<rows>      the size of the command's terminal\n"
            "     --record <file>           write an asciicast v2 recording to <file>\n"
            "     --record-input            put the input into the recording too\n"
            "     --replay <file>           play an asciicast recording\n"
            "     --speed <factor>          play it <factor> times as fast\n"
            "     --max-idle <seconds>      shorten its pauses to <seconds>\n"
            " -h, --help                    display this help\n"
            " -V, --version                 display version\n"),
          stdout);
    fputs(_("\nAs script(1), but COMMAND stands where script has its log file, so there is\n"
            "no default log (\"typescript\"); -l is the same as -O; the logs hold the\n"
            "terminal's bytes only, and with a timing file one line about the run first,\n"
            "which scriptreplay skips; the timing format is classic with the output log\n"
            "only and advanced with more. --size, --record and --replay are the tool's own.\n"),
          stdout);
    fputs(_("\nThe terminal's size is that of --size, else that of the terminal on standard\n"
            "input or output (followed as it changes), else COLUMNS and LINES, else 80x24.\n"
            "The end of standard input reaches COMMAND as the terminal's end-of-file\n"
            "character. SIGINT, SIGTERM, SIGHUP and SIGQUIT are passed on to COMMAND,\n"
            "which is killed when it has not ended 2 seconds later. On SIGTSTP the\n"
            "caller's terminal gets its modes back until the tool is continued.\n"),
          stdout);
    fputs(_("\nExit status: that of COMMAND; 128+N when COMMAND was killed by signal N or\n"
            "the tool got signal N; 126 when COMMAND is found but cannot be run; 127 when\n"
            "it is not found; 2 on a usage error; 1 when a file cannot be opened.\n"),
          stdout);
    printf(_("\nFor more details see %s(1).\n"), toolName);
}

// A usage error, the way util-linux tools report one.
int usageError(const char *format, const char *what)
{
    fprintf(stderr, "%s: ", toolName);
    fprintf(stderr, format, what);
    fprintf(stderr, _("\nTry '%s --help' for more information.\n"), toolName);
    return 2;
}

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int signo)
{
    // Only async-signal-safe work here; the event loop does the rest.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe means signals are already waiting to be handled.
    if (::write(signalPipe[1], &byte, 1) < 0) {
    }
    errno = savedErrno;
}

void catchSignal(int signo)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

// Stops the tool as the default action of SIGTSTP would, and returns once
// it is continued.
void stopSelf()
{
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    ::sigemptyset(&tstp);
    ::sigaddset(&tstp, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    ::raise(SIGTSTP);
    catchSignal(SIGTSTP);
}

// Looks the command up as a shell does, so that the exit status tells a
// command that is not there (127) from one that cannot be run (126); errno
// then says why.
int lookUp(const QByteArray &name)
{
    struct stat status;
    if (name.contains('/')) {
        if (::stat(name.constData(), &status) != 0)
            return errno == EACCES ? 126 : 127;
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            return 126;
        }
        return ::access(name.constData(), X_OK) == 0 ? 0 : 126;
    }
    QByteArray path = qgetenv("PATH");
    if (path.isNull())
        path = "/usr/local/bin:/usr/bin:/bin";
    bool notExecutable = false;
    for (const QByteArray &dir : path.split(':')) {
        const QByteArray candidate = (dir.isEmpty() ? QByteArray(".") : dir) + '/' + name;
        if (::stat(candidate.constData(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        if (::access(candidate.constData(), X_OK) == 0)
            return 0;
        notExecutable = true;
    }
    errno = notExecutable ? EACCES : ENOENT;
    return notExecutable ? 126 : 127;
}

// A word as a shell reads it back, for the command in the headers.
QString shellWord(const QString &word)
{
    static const QString plain = QStringLiteral(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=./:,@%^");
    bool quote = word.isEmpty();
    for (const QChar c : word)
        quote = quote || !plain.contains(c);
    if (!quote)
        return word;
    return QLatin1Char('\'') + QString(word).replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}

bool parseSize(const char *text, int *cols, int *rows)
{
    char *end = nullptr;
    errno = 0;
    const long c = strtol(text, &end, 10);
    if (errno || end == text || *end != 'x' || c <= 0 || c > USHRT_MAX)
        return false;
    const char *second = end + 1;
    const long r = strtol(second, &end, 10);
    if (errno || end == second || *end || r <= 0 || r > USHRT_MAX)
        return false;
    *cols = int(c);
    *rows = int(r);
    return true;
}

bool parsePositive(const char *text, double *value)
{
    // In the C locale's notation whatever the user's is: "1.5".
    bool ok = false;
    *value = QByteArray(text).toDouble(&ok);
    return ok && *value > 0 && *value < 1e9;
}

// A number of bytes with an optional K, M or G (powers of 1024), as
// script's --output-limit takes it.
bool parseBytes(const char *text, qint64 *bytes)
{
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (errno || end == text || value <= 0)
        return false;
    qint64 factor = 1;
    const QByteArray suffix = QByteArray(end).toUpper();
    if (suffix == "K" || suffix == "KIB")
        factor = 1024;
    else if (suffix == "M" || suffix == "MIB")
        factor = 1024 * 1024;
    else if (suffix == "G" || suffix == "GIB")
        factor = 1024 * 1024 * 1024;
    else if (!suffix.isEmpty() && suffix != "B")
        return false;
    *bytes = qint64(value) * factor;
    return true;
}

enum LongOnly { ForceOption = 256, SizeOption, RecordOption, RecordInputOption, ReplayOption, SpeedOption, MaxIdleOption };

} // namespace

int main(int argc, char **argv)
{
    // Before anything else opens a descriptor: a closed 0, 1 or 2 would be
    // taken by the next one opened (the event loop's own, say), and read or
    // written as if it were the caller's. A closed input is an empty one.
    bool inputClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (::open("/dev/null", O_RDWR) != fd)
            return 1;
        if (fd == 0)
            inputClosed = true;
    }
    setUpMessages();

    static const struct option options[] = {
        {"log", required_argument, nullptr, 'l'},
        {"log-out", required_argument, nullptr, 'O'},
        {"log-in", required_argument, nullptr, 'I'},
        {"log-io", required_argument, nullptr, 'B'},
        {"log-timing", required_argument, nullptr, 'T'},
        {"timing", optional_argument, nullptr, 't'},
        {"logging-format", required_argument, nullptr, 'm'},
        {"append", no_argument, nullptr, 'a'},
        {"flush", no_argument, nullptr, 'f'},
        {"quiet", no_argument, nullptr, 'q'},
        {"echo", required_argument, nullptr, 'E'},
        {"command", required_argument, nullptr, 'c'},
        {"return", no_argument, nullptr, 'e'},
        {"force", no_argument, nullptr, ForceOption},
        {"output-limit", required_argument, nullptr, 'o'},
        {"size", required_argument, nullptr, SizeOption},
        {"record", required_argument, nullptr, RecordOption},
        {"record-input", no_argument, nullptr, RecordInputOption},
        {"replay", required_argument, nullptr, ReplayOption},
        {"speed", required_argument, nullptr, SpeedOption},
        {"max-idle", required_argument, nullptr, MaxIdleOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    RecorderSettings record;
    RelaySettings relay;
    relay.inputClosed = inputClosed;
    ReplaySettings play;
    QByteArray commandLine;
    bool commandOption = false;
    // '+': the first word that is no option is the command, and everything
    // after it is the command's. ':' first: a missing argument is told
    // apart from an unknown option. The messages are glibc's own words.
    opterr = 0;
    for (;;) {
        // The word being parsed; a long option always starts one.
        const int current = optind;
        int index = -1;
        const int option = getopt_long(argc, argv, "+:l:O:I:B:T:t::m:afqE:c:eo:hV", options, &index);
        if (option == -1)
            break;
        const bool isLong = current < argc && strncmp(argv[current], "--", 2) == 0;
        const char shortName[2] = {char(optopt), 0};
        // An option's name as the user wrote it, for the messages.
        const char *longName = index >= 0 ? options[index].name : nullptr;
        if (!longName) {
            for (const struct option *known = options; known->name; ++known) {
                if (known->val == option) {
                    longName = known->name;
                    break;
                }
            }
        }
        const bool takesFile = option < 128 && strchr("lOIBT", option);
        if ((takesFile || option == RecordOption || option == ReplayOption) && !*optarg)
            return usageError(_("option '--%s' needs a file name"), longName);
        switch (option) {
        case 'l':
        case 'O':
            record.outputLog = optarg;
            break;
        case 'I':
            record.inputLog = optarg;
            break;
        case 'B':
            record.outputLog = record.inputLog = optarg;
            break;
        case 'T':
            record.timingLog = optarg;
            record.timingToStderr = false;
            break;
        case 't':
            if (optarg && *optarg) {
                record.timingLog = optarg;
                record.timingToStderr = false;
            } else {
                record.timingLog.clear();
                record.timingToStderr = true;
            }
            break;
        case 'm':
            if (strcmp(optarg, "classic") == 0)
                record.format = RecorderSettings::ClassicFormat;
            else if (strcmp(optarg, "advanced") == 0)
                record.format = RecorderSettings::AdvancedFormat;
            else
                return usageError(_("unsupported logging format: '%s' (classic or advanced)"), optarg);
            break;
        case 'a':
            record.append = true;
            break;
        case 'f':
        case 'q':
        case 'e':
        case ForceOption:
            // What script needs these for, the tool does always.
            break;
        case 'E':
            if (strcmp(optarg, "auto") == 0)
                relay.echo = RelaySettings::EchoAuto;
            else if (strcmp(optarg, "always") == 0)
                relay.echo = RelaySettings::EchoAlways;
            else if (strcmp(optarg, "never") == 0)
                relay.echo = RelaySettings::EchoNever;
            else
                return usageError(_("unsupported echo mode: '%s' (auto, always or never)"), optarg);
            break;
        case 'c':
            commandLine = optarg;
            commandOption = true;
            break;
        case 'o':
            if (!parseBytes(optarg, &record.outputLimit))
                return usageError(_("invalid output limit: '%s'"), optarg);
            break;
        case SizeOption:
            if (!parseSize(optarg, &relay.cols, &relay.rows))
                return usageError(_("invalid size: '%s' (COLSxROWS, for example 100x30)"), optarg);
            break;
        case RecordOption:
            record.recording = optarg;
            break;
        case RecordInputOption:
            record.recordInput = true;
            break;
        case ReplayOption:
            play.path = QString::fromLocal8Bit(optarg);
            break;
        case SpeedOption:
            if (!parsePositive(optarg, &play.speed))
                return usageError(_("invalid speed: '%s'"), optarg);
            break;
        case MaxIdleOption:
            if (!parsePositive(optarg, &play.maxIdle))
                return usageError(_("invalid pause: '%s'"), optarg);
            break;
        case 'h':
            printUsage();
            return 0;
        case 'V':
            printf("%s (libvopty) %s\n", toolName, PROJECT_VERSION);
            return 0;
        case ':':
            if (isLong)
                return usageError(_("option '%s' requires an argument"), argv[current]);
            return usageError(_("option requires an argument -- '%s'"), shortName);
        default:
            if (!isLong)
                return usageError(_("invalid option -- '%s'"), shortName);
            // A known option given an argument it does not take ("--help=x")
            // comes back with its own letter.
            for (const struct option *known = options; known->name && optopt; ++known) {
                if (known->val == optopt)
                    return usageError(_("option '--%s' doesn't allow an argument"), known->name);
            }
            const QByteArray given = QByteArray(argv[current]).split('=').first();
            // More than one option starts so.
            QByteArray possibilities;
            for (const struct option *known = options; known->name; ++known) {
                if (strncmp(known->name, given.constData() + 2, size_t(given.size() - 2)) == 0)
                    possibilities += " '--" + QByteArray(known->name) + '\'';
            }
            if (possibilities.count('\'') > 2) {
                fprintf(stderr, "%s: ", toolName);
                fprintf(stderr, _("option '%s' is ambiguous; possibilities:"), given.constData());
                fprintf(stderr, "%s", possibilities.constData());
                fprintf(stderr, _("\nTry '%s --help' for more information.\n"), toolName);
                return 2;
            }
            return usageError(_("unrecognized option '%s'"), given.constData());
        }
    }

    // A reader of our output that goes away must show as EPIPE, not end the
    // tool with the caller's terminal still raw.
    ::signal(SIGPIPE, SIG_IGN);

    if (!play.path.isEmpty()) {
        if (optind < argc || commandOption)
            return usageError("%s", _("--replay takes no command"));
        return replay(play);
    }
    if (commandOption && optind < argc)
        return usageError("%s", _("a command is given both with -c and after the options"));
    if (!commandOption && optind >= argc)
        return usageError("%s", _("no command given"));
    QByteArray problem;
    if (!Recorder::check(record, &problem))
        return usageError("%s", problem.constData());

    QByteArray program;
    if (commandOption) {
        // As script runs it.
        program = qgetenv("SHELL");
        if (program.isEmpty())
            program = "/bin/sh";
        relay.arguments << QStringLiteral("-c") << QString::fromLocal8Bit(commandLine);
        record.command = QString::fromLocal8Bit(commandLine);
    } else {
        program = argv[optind];
        QStringList words{shellWord(QString::fromLocal8Bit(program))};
        for (int i = optind + 1; i < argc; ++i) {
            relay.arguments << QString::fromLocal8Bit(argv[i]);
            words << shellWord(relay.arguments.last());
        }
        record.command = words.join(QLatin1Char(' '));
    }
    relay.program = QString::fromLocal8Bit(program);

    const int missing = lookUp(program);
    if (missing) {
        warn(_("cannot run %s: %s"), program.constData(), strerror(errno));
        return missing;
    }

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        warn(_("cannot create a pipe: %s"), strerror(errno));
        return 1;
    }

    // The command's own arguments are none of Qt's business.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    Recorder recorder;
    Relay run(relay, &recorder);
    int cols = 0;
    int rows = 0;
    run.initialSize(&cols, &rows);
    if (!recorder.open(record, cols, rows))
        return 1;

    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGTSTP, SIGCONT})
        catchSignal(signo);
    const int code = run.run(signalPipe[0], [&run](int signo) {
        switch (signo) {
        case SIGWINCH:
            run.windowChanged();
            break;
        case SIGTSTP:
            run.aboutToStop();
            stopSelf();
            run.continued();
            break;
        case SIGCONT:
            run.continued();
            break;
        default:
            run.stopCommand(signo, 128 + signo);
        }
    });
    recorder.finish(code);
    return code;
}
