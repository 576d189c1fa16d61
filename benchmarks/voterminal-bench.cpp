// SPDX-License-Identifier: LGPL-2.1-or-later

// libvoterminal's benchmark: the parsers and the screen on the same bytes,
// an expectation after a flood against the device's own rate, and a
// terminal's start against a bare process's. Each run prints one line of
// "key=value" fields; benchmarks/voterminal-bench.sh runs the rounds and
// makes the table.
//
//   voterminal-bench generate short-lines BYTES     the input with short coloured lines, to stdout
//   voterminal-bench parse vterm|tsm|screen FILE    feeds FILE in 4 KiB reads, as a terminal reads
//   voterminal-bench parse pair FILE [LINES]        libvterm alone and the screen (LINES of scrollback,
//                                                   default 5000), a MiB to each in turn
//   voterminal-bench flood BYTES                    (the child) BYTES of lines, then "MATCH-HERE"
//   voterminal-bench expect device|expect|screen BYTES
//                                                   reads a flood: the bare device, an expectation,
//                                                   an expectation with the screen
//   voterminal-bench start bare|terminal ROUNDS     median start of a child running true

#include <voterminal.h>
#include <voterminalscreen.h>

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <libtsm.h>
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <termios.h>
#include <unistd.h>
#include <vector>

// CPU time of the whole process, its threads included and its children left out. A single value
// means little: callers take one before and one after, and use the difference.
static double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Reads one number out of /proc/self/status. `field` carries its colon, as in "VmHWM:"; the result
// is -1 when the file cannot be opened or the field is not there.
static long statusKib(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray all = f.readAll();
    const int at = all.indexOf(field);
    if (at < 0)
        return -1;
    // What follows the field is blanks, the number, a space and the unit, then the rest of the
    // file. With "VmHWM:\t    5120 kB" the trim drops the blanks and the first piece before a
    // space is "5120".
    return all.mid(at + int(strlen(field))).trimmed().split(' ').first().toLong();
}

// Writes exactly `bytes` bytes, so the last line may be cut anywhere, even inside an escape. Zero
// or less writes nothing. The content depends on the line counter alone, so the same size gives
// the same input each time.
static int generateShortLines(qint64 bytes)
{
    // Short lines with colour escapes: every line scrolls the screen.
    QByteArray out;
    qint64 written = 0;
    static const char *const colours[] = {"31", "32", "33", "34", "35", "36", "1;37", "38;5;208"};
    for (qint64 n = 0; written < bytes; ++n) {
        char line[128];
        // The counter is taken modulo 1000000 to stay at six digits. The longest colour makes a
        // line of 39 bytes, far below the buffer, so `len` is the true length and not a truncated
        // one.
        const int len = std::snprintf(line, sizeof line, "\x1b[%sm%06lld\x1b[0m ok \x1b[1mline\x1b[0m\r\n",
                                      colours[n % 8], static_cast<long long>(n % 1000000));
        // For 40 bytes, the first line takes 33 and the second only its first 7: the colour escape
        // and "00".
        const qint64 take = std::min<qint64>(len, bytes - written);
        out.append(line, int(take));
        written += take;
        // Written out about every MiB, so that memory stays flat however large the input is.
        if (out.size() > 1 << 20) {
            fwrite(out.constData(), 1, size_t(out.size()), stdout);
            out.clear();
        }
    }
    fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return 0;
}

// These callbacks do no work, so that libvterm's figure is its own cost. They return 1 for
// "handled", but vtPop returns 0: no scrollback is kept, so there is no line to give back.
static int vtDamage(VTermRect, void *) { return 1; }
static int vtMoveRect(VTermRect, VTermRect, void *) { return 1; }
static int vtMoveCursor(VTermPos, VTermPos, int, void *) { return 1; }
static int vtProp(VTermProp, VTermValue *, void *) { return 1; }
static int vtBell(void *) { return 1; }
static int vtResize(int, int, void *) { return 1; }
static int vtPush(int, const VTermScreenCell *, void *) { return 1; }
static int vtPop(int, VTermScreenCell *, void *) { return 0; }
// Drops what libtsm would send back to the program, such as answers to queries.
static void tsmWrite(tsm_vte *, const char *, size_t, void *) {}

// Times one engine over the whole file; a name other than "vterm" or "tsm" gets VoTerminalScreen.
// The file is read and the engine set up before the clock starts, so neither disk nor construction
// counts.
static int parse(const QString &engine, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }
    const QByteArray input = file.readAll();
    const int chunk = 4096;
    double wall0, cpu0;
    QElapsedTimer timer;

    if (engine == QLatin1String("vterm")) {
        // Rows come first here, whereas tsm_screen_resize takes columns first: both are 80 by 24.
        VTerm *vt = vterm_new(24, 80);
        vterm_set_utf8(vt, 1);
        VTermScreen *screen = vterm_obtain_screen(vt);
        static const VTermScreenCallbacks callbacks = {vtDamage, vtMoveRect, vtMoveCursor, vtProp,
                                                       vtBell, vtResize, vtPush, vtPop};
        vterm_screen_set_callbacks(screen, &callbacks, nullptr);
        vterm_screen_enable_altscreen(screen, 1);
        // Damage is merged and held back until it is flushed, hence the flush after each chunk
        // below.
        vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
        vterm_screen_reset(screen, 1);
        timer.start();
        // `cpu0` holds the starting value here and the difference once the loop is done.
        cpu0 = cpuSeconds();
        for (qint64 at = 0; at < input.size(); at += chunk) {
            vterm_input_write(vt, input.constData() + at, size_t(std::min<qint64>(chunk, input.size() - at)));
            vterm_screen_flush_damage(screen);
        }
        wall0 = timer.nsecsElapsed() / 1e9;
        cpu0 = cpuSeconds() - cpu0;
        vterm_free(vt);
    } else if (engine == QLatin1String("tsm")) {
        tsm_screen *screen = nullptr;
        tsm_vte *vte = nullptr;
        if (tsm_screen_new(&screen, nullptr, nullptr) < 0 || tsm_vte_new(&vte, screen, tsmWrite, nullptr, nullptr, nullptr) < 0)
            return 1;
        tsm_screen_resize(screen, 80, 24);
        // The same scrollback limit as the screen's below, so that both carry the same load.
        tsm_screen_set_max_sb(screen, 5000);
        timer.start();
        cpu0 = cpuSeconds();
        for (qint64 at = 0; at < input.size(); at += chunk)
            tsm_vte_input(vte, input.constData() + at, size_t(std::min<qint64>(chunk, input.size() - at)));
        // Both clocks are read before the teardown, so freeing the scrollback is not in the
        // figures.
        wall0 = timer.nsecsElapsed() / 1e9;
        cpu0 = cpuSeconds() - cpu0;
        // libtsm 4.0.2 does not free the scrollback's lines with the screen;
        // a limit of 0 drops them first.
        tsm_screen_set_max_sb(screen, 0);
        tsm_vte_unref(vte);
        tsm_screen_unref(screen);
    } else {
        VoTerminalScreen screen(80, 24);
        screen.setScrollbackLimit(5000);
        timer.start();
        cpu0 = cpuSeconds();
        for (qint64 at = 0; at < input.size(); at += chunk)
            screen.feed(input.constData() + at, std::min<qint64>(chunk, input.size() - at));
        wall0 = timer.nsecsElapsed() / 1e9;
        cpu0 = cpuSeconds() - cpu0;
    }
    // The peak is that of the process's whole life and includes the input held in memory, so it
    // compares only between runs on the same file. 64 MiB in 0.5 s gives mibs=128.00.
    std::printf("engine=%s bytes=%lld wall=%.4f cpu=%.4f mibs=%.2f peak_kib=%ld\n", qPrintable(engine),
                static_cast<long long>(input.size()), wall0, cpu0, input.size() / 1048576.0 / wall0,
                statusKib("VmHWM:"));
    return 0;
}

// CPU time of the calling thread alone: work done on another thread would not show in a difference
// of two values.
static double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// libvterm alone and the screen on the same bytes, a MiB to each in turn,
// so that whatever else the machine runs weighs on both alike.
static int parsePair(const QString &path, int scrollback)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray input = file.readAll();
    // A block is 256 whole chunks, so the chunks fall where they would without blocks. A file of
    // 2.5 MiB makes turns of 1, 1 and 0.5 MiB.
    const qint64 chunk = 4096, block = 1 << 20;
    VTerm *vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen *raw = vterm_obtain_screen(vt);
    static const VTermScreenCallbacks callbacks = {vtDamage, vtMoveRect, vtMoveCursor, vtProp,
                                                   vtBell, vtResize, vtPush, vtPop};
    vterm_screen_set_callbacks(raw, &callbacks, nullptr);
    vterm_screen_enable_altscreen(raw, 1);
    vterm_screen_set_damage_merge(raw, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(raw, 1);
    // Both parsers live across all blocks, so an escape cut at the end of one block is completed
    // by the next.
    VoTerminalScreen screen(80, 24);
    screen.setScrollbackLimit(scrollback);
    double vtermCpu = 0, screenCpu = 0;
    for (qint64 from = 0; from < input.size(); from += block) {
        const qint64 to = std::min<qint64>(from + block, input.size());
        double t = threadCpuSeconds();
        for (qint64 at = from; at < to; at += chunk) {
            vterm_input_write(vt, input.constData() + at, size_t(std::min<qint64>(chunk, to - at)));
            vterm_screen_flush_damage(raw);
        }
        vtermCpu += threadCpuSeconds() - t;
        t = threadCpuSeconds();
        for (qint64 at = from; at < to; at += chunk)
            screen.feed(input.constData() + at, std::min<qint64>(chunk, to - at));
        screenCpu += threadCpuSeconds() - t;
    }
    vterm_free(vt);
    // Above 1 the screen used less CPU than libvterm alone, below 1 more: 0.8 s against 1.0 s
    // prints 0.800.
    std::printf("engine=pair bytes=%lld vterm_cpu=%.4f screen_cpu=%.4f ratio=%.3f\n", static_cast<long long>(input.size()),
                vtermCpu, screenCpu, vtermCpu / screenCpu);
    return 0;
}

// The child's side of expectFlood: writes the filler as fast as the reader takes it, then the
// marker, which the filler of 'x' and newlines cannot match.
static int flood(qint64 bytes)
{
    termios t;
    // Without OPOST the terminal does not turn each "\n" into "\r\n", so the reader gets the bytes
    // as written. When stdout is no terminal, tcgetattr fails and this is skipped.
    if (tcgetattr(1, &t) == 0) {
        t.c_oflag &= ~OPOST;
        tcsetattr(1, TCSANOW, &t);
    }
    QByteArray line(63, 'x');
    line += '\n';
    QByteArray block;
    // 1024 lines of 64 bytes fill the block exactly, so it ends on a whole line.
    while (block.size() < 65536)
        block += line;
    qint64 left = bytes;
    while (left > 0) {
        const qint64 n = std::min<qint64>(left, block.size());
        const ssize_t w = ::write(1, block.constData(), size_t(n));
        if (w <= 0)
            return 1;
        // A write may be short. The next one starts again at the head of the block, which can
        // break a line but keeps the total exact.
        left -= w;
    }
    const char marker[] = "MATCH-HERE\n";
    // The size less one leaves out the closing NUL.
    return ::write(1, marker, sizeof marker - 1) > 0 ? 0 : 1;
}

// Runs this same program as the flooding child and times the reading up to the child's end. A
// `how` other than "device" goes through VoTerminal, with the screen only for "screen".
static int expectFlood(const QString &how, qint64 bytes)
{
    const QString self = QCoreApplication::applicationFilePath();
    const QStringList args{QStringLiteral("flood"), QString::number(bytes)};
    // Memory in use before the run; the peak is reported as growth over it.
    const long baseline = statusKib("VmRSS:");
    QElapsedTimer timer;
    double cpu0;
    qint64 got = 0;
    bool ok = false;
    if (how == QLatin1String("device")) {
        VoPtyProcess proc;
        proc.setPtyChannels(VoPtyProcess::AllChannels);
        proc.setProgram(self, args);
        timer.start();
        cpu0 = cpuSeconds();
        proc.start();
        proc.waitForStarted();
        // The parent's own slave end would keep the terminal open after the child is gone, and the
        // end of the child would not show as a hangup.
        proc.pty()->closeSlave();
        VoPtyDevice *dev = proc.pty();
        QByteArray buf(65536, Qt::Uninitialized);
        // The device's own rate: read and look for the marker in each read,
        // as the cheapest reader that still sees the bytes would.
        QByteArray tail;
        while (!ok && dev->waitForReadyRead(60000)) {
            qint64 n;
            while ((n = dev->read(buf.data(), buf.size())) > 0) {
                got += n;
                // The marker ends the stream, so the end of each read is enough to search. The 16
                // bytes carried over join a split marker: "MATCH-" in one read and "HERE" in the
                // next still match. The concatenation copies, so `tail` does not point into `buf`.
                tail = tail.right(16) + QByteArray::fromRawData(buf.constData(), int(n)).right(32);
                if (tail.contains("MATCH-HERE"))
                    ok = true;
            }
        }
        proc.waitForFinished();
    } else {
        VoTerminal terminal;
        terminal.setScreenEnabled(how == QLatin1String("screen"));
        timer.start();
        cpu0 = cpuSeconds();
        terminal.start(self, args);
        ok = terminal.expect("MATCH-HERE", 600000) == 0;
        got = terminal.bytesRead();
        terminal.waitForFinished();
    }
    const double wall = timer.nsecsElapsed() / 1e9;
    // The flooding child's CPU time is not in here, only the reader's.
    const double cpu = cpuSeconds() - cpu0;
    std::printf("how=%s ok=%d bytes=%lld wall=%.4f cpu=%.4f mibs=%.2f peak_delta_kib=%ld\n", qPrintable(how), ok ? 1 : 0,
                static_cast<long long>(got), wall, cpu, got / 1048576.0 / wall, statusKib("VmHWM:") - baseline);
    return ok ? 0 : 1;
}

// Times each start on its own, in milliseconds. "bare" is the process on a terminal without
// VoTerminal, "noscreen" is VoTerminal without its screen, and other names leave the screen on.
static int startRounds(const QString &how, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (how == QLatin1String("bare")) {
            VoPtyProcess proc;
            proc.setPtyChannels(VoPtyProcess::AllChannels);
            proc.pty()->setWinSize(24, 80);
            proc.setProgram(QStringLiteral("true"), QStringList());
            proc.start();
            if (!proc.waitForStarted())
                return 1;
            proc.pty()->closeSlave();
            times.push_back(timer.nsecsElapsed() / 1e6);
            // Outside the timed part, but needed so that one round's child is gone before the next
            // starts.
            proc.waitForFinished();
        } else {
            VoTerminal terminal;
            terminal.setScreenEnabled(how != QLatin1String("noscreen"));
            if (!terminal.start(QStringLiteral("true")))
                return 1;
            times.push_back(timer.nsecsElapsed() / 1e6);
            terminal.waitForFinished();
        }
    }
    std::sort(times.begin(), times.end());
    // With an even count this is the upper of the two middle values: of 4 rounds, the third
    // smallest.
    std::printf("how=%s rounds=%d median_ms=%.3f\n", qPrintable(how), rounds, times[times.size() / 2]);
    return 0;
}

int main(int argc, char **argv)
{
    // Handled before QCoreApplication exists, so the flooding child does not spend its start on
    // setting up Qt.
    if (argc >= 3 && !std::strcmp(argv[1], "flood"))
        return flood(std::atoll(argv[2]));
    if (argc >= 4 && !std::strcmp(argv[1], "generate") && !std::strcmp(argv[2], "short-lines"))
        return generateShortLines(std::atoll(argv[3]));
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    // Has to come before the plain "parse" below, which would take "pair" for an engine name and
    // run the screen alone.
    if (a.size() >= 4 && a.at(1) == QLatin1String("parse") && a.at(2) == QLatin1String("pair"))
        return parsePair(a.at(3), a.size() >= 5 ? a.at(4).toInt() : 5000);
    if (a.size() >= 4 && a.at(1) == QLatin1String("parse"))
        return parse(a.at(2), a.at(3));
    if (a.size() >= 4 && a.at(1) == QLatin1String("expect"))
        return expectFlood(a.at(2), a.at(3).toLongLong());
    if (a.size() >= 4 && a.at(1) == QLatin1String("start"))
        return startRounds(a.at(2), a.at(3).toInt());
    std::fprintf(stderr, "usage: see the top of voterminal-bench.cpp\n");
    return 2;
}
