// SPDX-License-Identifier: LGPL-2.1-or-later

// Many terminals in one event loop, beside a plain Qt notifier loop and a
// raw poll() loop over the same kind of children.
//
//   vopty-bench many [--rounds R] [--markdown FILE] [--smoke] [--ns 1,16,100,1000]
//                    [--build LABEL=BINARY[,LIBDIR[,VAR=VALUE]...]]...
//   vopty-bench many-cell KIND READER N [--smoke]
//
// KIND is "flood" (N children write their share of 64 MiB of zeros as fast as
// they can, a 1 ms timer runs in the same loop) or "idle" (N children run
// cat: the time to start them, the host's descriptors per terminal, the
// loop's CPU while all idle, round trips to one of them, and the end).
// READER is raw-poll (openpty + fork + exec, one poll() over every master,
// the timer as poll()'s time-out), qt-loop (the same children, a
// QSocketNotifier per master that reads once per activation) or device-loop
// (a VoPtyProcess per terminal, readyRead + readAll). The idle kind also has
// qprocess-loop: a plain QProcess per terminal whose three channels are
// files opened on the slave's path, read as qt-loop reads: what QProcess's
// own start and end cost, the floor under any QProcess subclass.
//
// The driver runs every cell in a process of its own, round by round in a
// rotating order, each Qt build given with --build (the default is this
// program) once with Qt's default event dispatcher and once with
// QT_NO_GLIB=1; a LIBDIR runs that build against another copy of the
// library (the "before" rows), and VAR=VALUE entries after it (LIBDIR may be
// empty) set the environment of its cells (VOPTY_POLLER=notifiers: the
// masters on notifiers of their own rather than in one epoll set). Figures are the medians of the rounds;
// ratios are medians of the per-round ratios to the qt-loop cell of the
// same build and dispatcher (and, for the round trip and the start, to
// raw-poll).

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Measures what it costs one process to serve many pseudo-terminals, and sets the library's device
// beside a Qt notifier loop and a bare poll() loop. runMany() is the driver: it builds the list of
// cells, starts the chosen binary again for each cell in each round, and turns the collected
// figures into Markdown tables. runManyCell() is the other end: it runs one cell in that fresh
// process and prints a single line, "OK " with name=value pairs or "FAIL" with a reason. That line
// on standard output is the whole protocol between the two, so the names printed by the cells and
// those looked up by the driver must agree.
int runMany(int argc, char **argv);
// Returns 2 for unusable arguments, 1 after a FAIL line and 0 after an OK line.
int runManyCell(int argc, char **argv);

namespace {

// Divided among the children of a cell, so the cells of different N move about the same amount of
// data.
constexpr qint64 FloodTotal = qint64(64) << 20;
constexpr int RoundTrips = 200;
// The CPU time measured over this span is scaled up to 10 s when reported, here by a factor of 10.
constexpr int IdleMsecs = 1000;
// The limit on one wait for an event, not on a whole cell; the driver sets an alarm for that.
constexpr int WaitMsecs = 120000;
// The newline completes the line, so the terminal in its default line mode hands it to cat. On
// output it becomes "\r\n", which makes the echo 6 bytes and cat's copy 6 more: the 12 of
// PingReply.
const char Ping[] = "ping\n";
// The terminal's echo and cat's copy.
const int PingReply = 12;

// Set from the command line before a cell starts. The driver passes it on as an argument, since
// each cell is a new process.
bool g_smoke = false;

// Callers pass CLOCK_MONOTONIC for elapsed time and CLOCK_PROCESS_CPUTIME_ID for the CPU time of
// this process, which leaves out that of the children.
qint64 nowNs(clockid_t clock)
{
    struct timespec ts;
    ::clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 floodBytes(int n)
{
    // The same value goes to head as its byte count and is later compared with what arrived, so
    // the division's remainder does no harm. For 100 children it is 67108864 / 100 = 671088; a
    // smoke run with 1000 gets 1048576 / 1000 = 1048, raised to 4096.
    return std::max<qint64>((g_smoke ? FloodTotal / 64 : FloodTotal) / n, 4096);
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 3, 1, 2, 10 gives
// 2.5. No values give 0, which is also what the tables then show.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Until every child has exec'd cat and waits for input.
int settleMsecs(int n)
{
    return 300 + n;
}

// Callers use the difference between two counts, so whatever was open at the start cancels out.
// Returns -1 when the directory cannot be opened.
int countFds()
{
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    // opendir() holds a descriptor while the entries are read, and that one is listed too.
    return n - 1; // the directory's own
}

// Lifts the soft limit to the hard one, as a cell with 1000 terminals can pass a usual soft limit.
// If that fails the cell goes on, and opening a terminal fails instead.
void raiseFdLimit()
{
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

struct RawTerm
{
    pid_t pid = -1;
    int master = -1;
    // Bytes read so far. The flood compares the total with floodBytes(); the idle cells set it to
    // 0 before each round trip.
    qint64 got = 0;
    bool ended = false;
};

// openpty + fork + exec, the child on the slave as its controlling
// terminal: what a hand-written host does.
bool rawStart(RawTerm *t, const std::vector<std::string> &args)
{
    int slave = -1;
    // Both ends are made close-on-exec below, so that later children do not inherit them. A stray
    // copy of a slave in another child would keep its master from reaching the end of input.
    if (::openpty(&t->master, &slave, nullptr, nullptr, nullptr) != 0)
        return false;
    ::fcntl(t->master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Built before fork(), so the child has nothing to allocate. The pointers borrow from args,
    // which outlives the exec.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // In the child, setsid() must come before TIOCSCTTY, which only a session leader may use. The
    // dup2() copies on 0, 1 and 2 are not close-on-exec and survive, while the original
    // descriptors close. The parent closes its slave, otherwise the master would never report the
    // end.
    t->pid = ::fork();
    if (t->pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    ::fcntl(t->master, F_SETFL, O_NONBLOCK);
    // Tells only whether the fork worked. A program that cannot be executed shows up later, as
    // exit status 127 in rawReap().
    return t->pid > 0;
}

// Blocks until the child has exited, so the caller must first have read its output to the end or
// sent it ^D. The master is closed after the wait, since closing it earlier would hang up the
// terminal under a running child. True only for a normal exit with status 0.
bool rawReap(RawTerm *t)
{
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(t->pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (t->master >= 0)
        ::close(t->master);
    t->master = -1;
    return r == t->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One read; false at the end of input.
bool rawReadOnce(RawTerm *t)
{
    // Shared by all terminals: the contents are only counted, and everything runs in one thread.
    static char buf[65536];
    ssize_t n;
    do
        n = ::read(t->master, buf, sizeof(buf));
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        t->got += n;
        return true;
    }
    // The master is non-blocking, so having nothing to read now is not the end.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    // Reached on 0 or on any other error. Linux reports EIO on a master once the last descriptor
    // of its slave is closed, so that is the usual end here.
    t->ended = true;
    return false;
}

// The plain Qt loop's reader: one read per activation, and the loop ends
// once the round trip's reply is in (*waiting).
void readOnActivation(QSocketNotifier *sn, RawTerm *term, RawTerm *target, bool *waiting)
{
    // The connection lives as long as the notifier; term, target and waiting must outlive it.
    QObject::connect(sn, &QSocketNotifier::activated, [term, sn, waiting, target] {
        // A hung-up master stays readable, and a notifier left enabled would fire without pause.
        if (!rawReadOnce(term))
            sn->setEnabled(false);
        // The reply may come in pieces, for example the 6-byte echo and then the 6-byte copy, so
        // the loop ends on the sum. Without the waiting flag, output outside a round trip could
        // end a timed run early.
        if (term == target && *waiting && term->got >= PingReply) {
            *waiting = false;
            QCoreApplication::exit(0);
        }
    });
}

std::vector<std::string> floodArgs(int n)
{
    // head exits with 0 after exactly this many bytes. Zeros pass the terminal's output processing
    // unchanged, where newlines would grow to two bytes, so the count can be checked exactly.
    return {"head", "-c", std::to_string(floodBytes(n)), "/dev/zero"};
}

// The 1 ms timer's ticks.
struct Ticks
{
    // Times in nanoseconds. They are only stored during the run and evaluated in report(), which
    // keeps the work per tick small.
    std::vector<qint64> at;
    void tick() { at.push_back(nowNs(CLOCK_MONOTONIC)); }
    void report(double wall) const
    {
        std::vector<double> gaps;
        // N ticks make N - 1 gaps, in milliseconds; fewer than two ticks make none, and both gap
        // figures are then 0.
        for (size_t i = 1; i < at.size(); ++i)
            gaps.push_back(double(at[i] - at[i - 1]) / 1e6);
        std::sort(gaps.begin(), gaps.end());
        // The index is rounded down: 150 gaps give 148.5, thus the element at 148 of the sorted
        // list.
        const double p99 = gaps.empty() ? 0 : gaps[std::min(gaps.size() - 1, size_t(double(gaps.size()) * 0.99))];
        const double longest = gaps.empty() ? 0 : gaps.back();
        // Starts with a space and ends without a newline, because it continues the line begun by
        // cellFlood().
        printf(" hz=%.1f p99ms=%.3f maxms=%.3f", double(at.size()) / wall, p99, longest);
    }
};

struct Cell
{
    std::string kind;
    std::string reader;
    int n = 0;
};

// Called from slots as a counter reaches its goal. exit() acts only on a running loop, so
// runLoop() tests the condition itself before it enters one.
void exitLoopWhen(bool done)
{
    if (done)
        QCoreApplication::exit(0);
}

// Runs the event loop until a slot calls exit(), or until WaitMsecs have passed, which returns
// false. The condition is tested only once, at the start; after that it is up to the slots to end
// the loop when it becomes true.
bool runLoop(const std::function<bool()> &done)
{
    // The goal may have been met already, by signals emitted before the loop runs. Nothing would
    // then end the loop but the guard.
    if (done())
        return true;
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    guard.start(WaitMsecs);
    QCoreApplication::exec();
    return !timedOut;
}

// Runs for the whole time only if no slot calls exit() meanwhile, so it is used when no reply,
// start or finish is due.
void runLoopFor(int msecs)
{
    QTimer::singleShot(msecs, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// ---- flood -----------------------------------------------------------------

bool floodRaw(int n, Ticks *ticks)
{
    // Sized once and never resized, as the slots in the Qt variants keep pointers to the elements.
    std::vector<RawTerm> terms(static_cast<size_t>(n));
    for (RawTerm &t : terms)
        if (!rawStart(&t, floodArgs(n)))
            return false;
    // Entry i belongs to terms[i]; an ended terminal keeps its place, so that the indexes stay in
    // step.
    std::vector<struct pollfd> pfds;
    for (const RawTerm &t : terms)
        pfds.push_back({t.master, POLLIN, 0});
    int open = n;
    qint64 next = nowNs(CLOCK_MONOTONIC) + 1000000;
    while (open > 0) {
        const qint64 now = nowNs(CLOCK_MONOTONIC);
        if (now >= next) {
            ticks->tick();
            // Counted from now and not from the missed time, so a late tick is not made up by a
            // burst.
            next = now + 1000000;
        }
        // Rounded up to whole milliseconds: 400000 ns left gives (400000 + 999999) / 1000000 = 1.
        // Rounding down would give 0 and make the loop spin until the tick is due.
        const int timeout = int(std::max<qint64>(0, (next - now + 999999) / 1000000));
        const int r = ::poll(pfds.data(), pfds.size(), timeout);
        if (r < 0 && errno != EINTR)
            return false;
        // One read per ready master and pass, so a busy terminal cannot hold up the others or the
        // timer check for long. After an interrupted poll() r is negative and the pass is skipped.
        for (size_t i = 0; r > 0 && i < pfds.size(); ++i) {
            if (pfds[i].fd < 0 || !pfds[i].revents)
                continue;
            if (!rawReadOnce(&terms[i])) {
                // poll() ignores negative descriptors, so a hung-up master no longer wakes the
                // loop.
                pfds[i].fd = -1;
                --open;
            }
        }
    }
    // ok comes last in the condition below, so every child is reaped and its master closed even
    // after one has failed.
    bool ok = true;
    for (RawTerm &t : terms)
        ok = rawReap(&t) && t.got == floodBytes(n) && ok;
    return ok;
}

bool floodQt(int n)
{
    std::vector<RawTerm> terms(static_cast<size_t>(n));
    // Owns the notifiers; the raw pointers taken below are valid until clear().
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    // Terminals that have not reached their end. The slots count it down, and the last one ends
    // the loop.
    int open = n;
    for (RawTerm &t : terms) {
        if (!rawStart(&t, floodArgs(n)))
            return false;
        notifiers.emplace_back(new QSocketNotifier(t.master, QSocketNotifier::Read));
        QSocketNotifier *sn = notifiers.back().get();
        RawTerm *term = &t;
        QObject::connect(sn, &QSocketNotifier::activated, [sn, term, &open] {
            if (!rawReadOnce(term)) {
                sn->setEnabled(false);
                exitLoopWhen(--open == 0);
            }
        });
    }
    if (!runLoop([&] { return open == 0; }))
        return false;
    // The notifiers must go before rawReap() closes the descriptors they watch.
    notifiers.clear();
    bool ok = true;
    for (RawTerm &t : terms)
        ok = rawReap(&t) && t.got == floodBytes(n) && ok;
    return ok;
}

// One terminal of the device flood. The end of the output and the end of the process arrive as
// separate signals in either order, so each slot sets its own flag and the second of them counts
// the terminal as done.
struct DeviceTerm
{
    std::unique_ptr<VoPtyProcess> process;
    qint64 got = 0;
    bool eof = false;
    bool finished = false;
};

// The caller owns the result. args must not be empty: the first entry is the program, the rest its
// arguments.
VoPtyProcess *newTerm(const std::vector<std::string> &args)
{
    VoPtyProcess *p = new VoPtyProcess;
    p->setPtyChannels(VoPtyProcess::AllChannels);
    QStringList rest;
    for (size_t i = 1; i < args.size(); ++i)
        rest << QString::fromStdString(args[i]);
    p->setProgram(QString::fromStdString(args[0]), rest);
    return p;
}

bool floodDevice(int n)
{
    std::vector<DeviceTerm> terms(static_cast<size_t>(n));
    int done = 0;
    for (DeviceTerm &t : terms) {
        t.process.reset(newTerm(floodArgs(n)));
        VoPtyDevice *pty = t.process->pty();
        DeviceTerm *term = &t;
        QObject::connect(pty, &QIODevice::readyRead, [pty, term] { term->got += pty->readAll().size(); });
        // Reads what is still buffered before the terminal is marked, so that the byte count is
        // complete when the loop ends.
        QObject::connect(pty, &VoPtyDevice::readEof, [pty, term, &done, n] {
            term->got += pty->readAll().size();
            term->eof = true;
            if (term->finished)
                exitLoopWhen(++done == n);
        });
        QObject::connect(t.process.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [term, &done, n] {
                             term->finished = true;
                             if (term->eof)
                                 exitLoopWhen(++done == n);
                         });
    }
    // A second pass, so that every slot is connected before the first child can send anything.
    for (DeviceTerm &t : terms) {
        t.process->start();
        // A master reports its end only when nobody holds the slave open any more, the host
        // included.
        t.process->pty()->closeSlave();
    }
    if (!runLoop([&] { return done == n; }))
        return false;
    bool ok = true;
    for (DeviceTerm &t : terms)
        ok = t.got == floodBytes(n) && t.process->exitCode() == 0 && ok;
    return ok;
}

// Wall and CPU time include starting the children and, for the raw readers, reaping them. The
// reader is one of three names, and what is neither raw-poll nor qt-loop runs as device-loop.
int cellFlood(const Cell &c)
{
    Ticks ticks;
    std::unique_ptr<QTimer> timer;
    // The raw loop makes its own ticks from the poll() time-out.
    if (c.reader != "raw-poll") {
        timer.reset(new QTimer);
        // Qt's default timer type may shift a timeout to save wake-ups, which would blur gaps of 1
        // ms.
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(1);
        QObject::connect(timer.get(), &QTimer::timeout, [&ticks] { ticks.tick(); });
        timer->start();
    }
    const qint64 wall0 = nowNs(CLOCK_MONOTONIC);
    const qint64 cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    bool ok;
    if (c.reader == "raw-poll")
        ok = floodRaw(c.n, &ticks);
    else if (c.reader == "qt-loop")
        ok = floodQt(c.n);
    else
        ok = floodDevice(c.n);
    const double wall = double(nowNs(CLOCK_MONOTONIC) - wall0) / 1e9;
    const double cpu = double(nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e9;
    // The line does not begin with "OK ", so the driver counts the cell as failed and shows this
    // text.
    if (!ok) {
        printf("FAIL lost bytes or a child failed\n");
        return 1;
    }
    printf("OK wall=%.4f cpu=%.4f", wall, cpu);
    ticks.report(wall);
    printf("\n");
    return 0;
}

// ---- idle: start, descriptors, idle CPU, round trips, end --------------------

struct IdleFigures
{
    double startMs = 0; // per terminal
    double fds = 0;     // per terminal
    // Measured over IdleMsecs and scaled.
    double idleCpuMs = 0; // per 10 s
    // Microseconds, the median over RoundTrips.
    double rttUs = 0;
    double endMs = 0;   // per terminal
};

void printIdle(const IdleFigures &f)
{
    // These names are the keys by which runMany() looks up the figures.
    printf("OK start=%.4f fds=%.3f idle=%.3f rtt=%.2f end=%.4f\n", f.startMs, f.fds, f.idleCpuMs, f.rttUs,
           f.endMs);
}

// Writes all of the data or returns false. A full non-blocking master is tried again at once,
// without waiting in poll(), which suits the few bytes written here.
bool writeAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t w = ::write(fd, data, len);
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (w <= 0)
            return false;
        data += w;
        len -= size_t(w);
    }
    return true;
}

int idleRawOrQt(const Cell &c)
{
    const bool qt = c.reader == "qt-loop";
    // Taken before the first terminal is opened, so that the difference is theirs alone: 6 before
    // and 106 after 100 terminals make 1.00 each.
    const int base = countFds();
    std::vector<RawTerm> terms(static_cast<size_t>(c.n));
    IdleFigures f;
    qint64 t0 = nowNs(CLOCK_MONOTONIC);
    // The comma expression prints the reason and returns 1; the other checks of the idle cells do
    // the same.
    for (RawTerm &t : terms)
        if (!rawStart(&t, {"cat"}))
            return printf("FAIL start\n"), 1;
    f.startMs = double(nowNs(CLOCK_MONOTONIC) - t0) / 1e6 / c.n;
    f.fds = double(countFds() - base) / c.n;

    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    RawTerm *target = &terms[0];
    bool waiting = false;
    if (qt) {
        for (RawTerm &t : terms) {
            notifiers.emplace_back(new QSocketNotifier(t.master, QSocketNotifier::Read));
            readOnActivation(notifiers.back().get(), &t, target, &waiting);
        }
    }
    std::vector<struct pollfd> pfds;
    for (const RawTerm &t : terms)
        pfds.push_back({t.master, POLLIN, 0});
    // Waits for what is due from the target, serving every master.
    auto serve = [&](int msecs, bool untilReply) -> bool {
        if (qt) {
            // The time given is not used here, as runLoop() has its own limit. The caller passes
            // the same WaitMsecs, so both readers wait equally long.
            if (untilReply) {
                waiting = true;
                return runLoop([&] { return target->got >= PingReply; });
            }
            runLoopFor(msecs);
            return true;
        }
        const qint64 end = nowNs(CLOCK_MONOTONIC) + qint64(msecs) * 1000000;
        for (;;) {
            if (untilReply && target->got >= PingReply)
                return true;
            const qint64 left = end - nowNs(CLOCK_MONOTONIC);
            // Running out of time is the normal end of a timed wait, but a failure when a reply
            // was due.
            if (left <= 0)
                return !untilReply;
            // The division rounds down, so 1 ms is added: with 300000 ns left the time-out is 1
            // and not 0, which would spin.
            const int r = ::poll(pfds.data(), pfds.size(), int(left / 1000000) + 1);
            for (size_t i = 0; r > 0 && i < pfds.size(); ++i)
                if (pfds[i].fd >= 0 && pfds[i].revents && !rawReadOnce(&terms[i]))
                    pfds[i].fd = -1;
        }
    };
    // Settle: the children have exec'd and wait for input.
    serve(settleMsecs(c.n), false);
    // Taken after settling, so the cost of starting the children is not part of the idle figure.
    const qint64 cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    serve(IdleMsecs, false);
    // 2.5 ms of CPU in the 1000 ms measured is reported as 25 ms per 10 s.
    f.idleCpuMs = double(nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e6 * (10000.0 / IdleMsecs);

    std::vector<double> trips;
    for (int i = 0; i < RoundTrips; ++i) {
        // Must come before the write. The previous trip has read its 12 bytes in full, so nothing
        // of it can count for this one.
        target->got = 0;
        t0 = nowNs(CLOCK_MONOTONIC);
        if (!writeAll(target->master, Ping, strlen(Ping)) || !serve(WaitMsecs, true))
            return printf("FAIL round trip\n"), 1;
        trips.push_back(double(nowNs(CLOCK_MONOTONIC) - t0) / 1e3);
    }
    f.rttUs = median(trips);

    t0 = nowNs(CLOCK_MONOTONIC);
    // No loop runs from here on, and rawReap() closes the masters that the notifiers watch.
    notifiers.clear();
    // ^D at the start of a line makes cat read an end of input and exit with 0. All children get
    // it before the first is waited for, so they end side by side.
    for (RawTerm &t : terms)
        writeAll(t.master, "\x04", 1);
    bool ok = true;
    for (RawTerm &t : terms)
        ok = rawReap(&t) && ok;
    f.endMs = double(nowNs(CLOCK_MONOTONIC) - t0) / 1e6 / c.n;
    if (!ok)
        return printf("FAIL end\n"), 1;
    printIdle(f);
    return 0;
}

int idleDevice(const Cell &c)
{
    const int base = countFds();
    std::vector<std::unique_ptr<VoPtyProcess>> terms;
    // Indexed like terms and sized beforehand. Only the first entry decides the round trips, but
    // every terminal is read.
    std::vector<qint64> got(static_cast<size_t>(c.n), 0);
    int running = 0;
    int finished = 0;
    bool waiting = false;
    IdleFigures f;
    for (int i = 0; i < c.n; ++i) {
        terms.emplace_back(newTerm({"cat"}));
        VoPtyProcess *p = terms.back().get();
        VoPtyDevice *pty = p->pty();
        QObject::connect(pty, &QIODevice::readyRead, [pty, i, &got, &waiting] {
            got[size_t(i)] += pty->readAll().size();
            if (i == 0 && waiting && got[0] >= PingReply) {
                waiting = false;
                QCoreApplication::exit(0);
            }
        });
        // Counts the children that run, and the last one ends the loop below; finished does the
        // same at the end of the cell.
        QObject::connect(p, &QProcess::started, [&running, &c] { exitLoopWhen(++running == c.n); });
        QObject::connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [&finished, &c] { exitLoopWhen(++finished == c.n); });
    }
    qint64 t0 = nowNs(CLOCK_MONOTONIC);
    for (auto &p : terms) {
        p->start();
        p->pty()->closeSlave();
        // Catches a start that failed at once, which would otherwise be noticed only when the loop
        // times out.
        if (p->state() == QProcess::NotRunning)
            return printf("FAIL start: %s\n", qPrintable(p->errorString())), 1;
    }
    if (!runLoop([&] { return running == c.n; }))
        return printf("FAIL started\n"), 1;
    f.startMs = double(nowNs(CLOCK_MONOTONIC) - t0) / 1e6 / c.n;
    runLoopFor(settleMsecs(c.n));
    // Counted after settling, so descriptors needed only during the start can be gone by then.
    f.fds = double(countFds() - base) / c.n;

    const qint64 cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    runLoopFor(IdleMsecs);
    f.idleCpuMs = double(nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e6 * (10000.0 / IdleMsecs);

    VoPtyDevice *target = terms[0]->pty();
    std::vector<double> trips;
    for (int i = 0; i < RoundTrips; ++i) {
        got[0] = 0;
        // Set before the write, so that the slot knows a reply is due. The slot clears it when it
        // ends the loop.
        waiting = true;
        t0 = nowNs(CLOCK_MONOTONIC);
        target->write(Ping, qint64(strlen(Ping)));
        if (!runLoop([&] { return got[0] >= PingReply; }))
            return printf("FAIL round trip\n"), 1;
        trips.push_back(double(nowNs(CLOCK_MONOTONIC) - t0) / 1e3);
    }
    f.rttUs = median(trips);

    t0 = nowNs(CLOCK_MONOTONIC);
    for (auto &p : terms)
        p->pty()->write("\x04", 1);
    // Waits for the signal of every process, so the end time includes Qt's own handling of it.
    if (!runLoop([&] { return finished == c.n; }))
        return printf("FAIL end\n"), 1;
    f.endMs = double(nowNs(CLOCK_MONOTONIC) - t0) / 1e6 / c.n;
    // Checked after the clock is read, to keep it out of the end figure.
    for (auto &p : terms)
        if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0)
            return printf("FAIL exit\n"), 1;
    printIdle(f);
    return 0;
}

// A plain QProcess per terminal, its channels redirected to the slave's path
// (no controlling terminal: cat needs none), the master read as qt-loop does.
int idleQProcess(const Cell &c)
{
    // Kept together in a vector of fixed size, since the notifier slots hold pointers to raw. Here
    // raw.pid is not used; the process belongs to QProcess.
    struct Term
    {
        RawTerm raw;
        std::unique_ptr<QProcess> process;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    const int base = countFds();
    std::vector<Term> terms(static_cast<size_t>(c.n));
    int running = 0;
    int finished = 0;
    bool waiting = false;
    IdleFigures f;
    for (Term &t : terms) {
        int slave = -1;
        if (::openpty(&t.raw.master, &slave, nullptr, nullptr, nullptr) != 0)
            return printf("FAIL openpty\n"), 1;
        ::fcntl(t.raw.master, F_SETFD, FD_CLOEXEC);
        ::fcntl(t.raw.master, F_SETFL, O_NONBLOCK);
        // ptsname() returns a static buffer that the next call overwrites, so the path is copied.
        // The slave opened here can then be closed, as each channel opens the path anew.
        const QString path = QString::fromLocal8Bit(::ptsname(t.raw.master));
        ::close(slave);
        t.process.reset(new QProcess);
        t.process->setProgram(QStringLiteral("cat"));
        t.process->setStandardInputFile(path);
        t.process->setStandardOutputFile(path, QIODevice::Append);
        t.process->setStandardErrorFile(path, QIODevice::Append);
        QObject::connect(t.process.get(), &QProcess::started, [&running, &c] { exitLoopWhen(++running == c.n); });
        QObject::connect(t.process.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [&finished, &c] { exitLoopWhen(++finished == c.n); });
    }
    RawTerm *target = &terms[0].raw;
    qint64 t0 = nowNs(CLOCK_MONOTONIC);
    for (Term &t : terms) {
        t.process->start();
        if (t.process->state() == QProcess::NotRunning)
            return printf("FAIL start: %s\n", qPrintable(t.process->errorString())), 1;
    }
    if (!runLoop([&] { return running == c.n; }))
        return printf("FAIL started\n"), 1;
    f.startMs = double(nowNs(CLOCK_MONOTONIC) - t0) / 1e6 / c.n;
    // Only now, with all children running and holding their slaves open. A master whose slave
    // nobody has open reads as ended, and readOnActivation() would switch its notifier off for
    // good.
    for (Term &t : terms) {
        t.notifier.reset(new QSocketNotifier(t.raw.master, QSocketNotifier::Read));
        readOnActivation(t.notifier.get(), &t.raw, target, &waiting);
    }
    runLoopFor(settleMsecs(c.n));
    f.fds = double(countFds() - base) / c.n;

    const qint64 cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    runLoopFor(IdleMsecs);
    f.idleCpuMs = double(nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e6 * (10000.0 / IdleMsecs);

    std::vector<double> trips;
    for (int i = 0; i < RoundTrips; ++i) {
        target->got = 0;
        waiting = true;
        t0 = nowNs(CLOCK_MONOTONIC);
        if (!writeAll(target->master, Ping, strlen(Ping)) || !runLoop([&] { return target->got >= PingReply; }))
            return printf("FAIL round trip\n"), 1;
        trips.push_back(double(nowNs(CLOCK_MONOTONIC) - t0) / 1e3);
    }
    f.rttUs = median(trips);

    t0 = nowNs(CLOCK_MONOTONIC);
    for (Term &t : terms)
        writeAll(t.raw.master, "\x04", 1);
    if (!runLoop([&] { return finished == c.n; }))
        return printf("FAIL end\n"), 1;
    f.endMs = double(nowNs(CLOCK_MONOTONIC) - t0) / 1e6 / c.n;
    for (Term &t : terms) {
        if (t.process->exitStatus() != QProcess::NormalExit || t.process->exitCode() != 0)
            return printf("FAIL exit\n"), 1;
        // The notifier goes before the descriptor it watches is closed.
        t.notifier.reset();
        ::close(t.raw.master);
    }
    printIdle(f);
    return 0;
}

// ---- the driver --------------------------------------------------------------

struct Build
{
    std::string label;
    std::string binary;
    std::string libDir;
    // VAR=VALUE entries, set only in the processes of this build's cells.
    std::vector<std::string> env;
};

// Each name reaches back from the '=' to the space before it. In "OK wall=1.5 cpu=0.25" the first
// '=' is at 7 and the space at 2, which gives "wall"; atof() stops at the next space. The leading
// "OK" has no '=' and is passed over.
std::map<std::string, double> parseFigures(const std::string &line)
{
    std::map<std::string, double> r;
    size_t pos = 0;
    while ((pos = line.find('=', pos)) != std::string::npos) {
        size_t start = line.rfind(' ', pos);
        start = start == std::string::npos ? 0 : start + 1;
        r[line.substr(start, pos - start)] = atof(line.c_str() + pos + 1);
        ++pos;
    }
    return r;
}

// Runs one cell to its end and returns its figures. An empty map means failure, with the cell's
// output in *error when there was one.
std::map<std::string, double> runCellProcess(const Build &b, bool unix, const Cell &c, std::string *error)
{
    // Close-on-exec on both ends; only the copy that dup2() puts on descriptor 1 reaches the cell.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    // A variable of its own, because argv keeps a pointer to its text until the exec.
    const std::string n = std::to_string(c.n);
    std::vector<const char *> argv = {b.binary.c_str(), "many-cell", c.kind.c_str(), c.reader.c_str(), n.c_str()};
    if (g_smoke)
        argv.push_back("--smoke");
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The environment is changed after the fork and so stays out of the driver and of later cells.
    // The alarm outlasts the exec and kills a cell that hangs for 600 s, which also ends the read
    // below.
    if (pid == 0) {
        // Set or removed explicitly, so a value inherited from the caller's shell cannot decide
        // the dispatcher.
        if (unix)
            ::setenv("QT_NO_GLIB", "1", 1);
        else
            ::unsetenv("QT_NO_GLIB");
        if (!b.libDir.empty())
            ::setenv("LD_LIBRARY_PATH", b.libDir.c_str(), 1);
        for (const std::string &e : b.env) {
            // Split at the first '=', so the value may contain more of them.
            const size_t eq = e.find('=');
            if (eq != std::string::npos)
                ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
        ::dup2(fds[1], 1);
        ::alarm(600);
        ::execv(argv[0], const_cast<char **>(argv.data()));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t r;
    // Reads until the cell's end of the pipe is closed. The parent has closed its own write end,
    // without which this would never end.
    while ((r = ::read(fds[0], buf, sizeof(buf))) > 0 || (r < 0 && errno == EINTR))
        if (r > 0)
            out.append(buf, size_t(r));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Success is judged by the line alone and not by the exit status; the wait above is there to
    // reap the process.
    if (out.compare(0, 3, "OK ") != 0) {
        *error = out.empty() ? std::string("no output") : out;
        return {};
    }
    return parseFigures(out);
}

std::string fmt(const char *f, double v)
{
    // f must hold exactly one conversion for a double; longer text is cut to fit.
    char buf[64];
    snprintf(buf, sizeof(buf), f, v);
    return buf;
}

} // namespace

int runManyCell(int argc, char **argv)
{
    // argv[1] is the subcommand, followed by kind, reader and N.
    if (argc < 5)
        return 2;
    Cell c;
    c.kind = argv[2];
    c.reader = argv[3];
    c.n = atoi(argv[4]);
    for (int i = 5; i < argc; ++i)
        if (!strcmp(argv[i], "--smoke"))
            g_smoke = true;
    // Also rejects an N that is not a number, for which atoi() gives 0. The figures are divided by
    // N.
    if (c.n < 1)
        return 2;
    raiseFdLimit();
    // QCoreApplication keeps a reference to the count, so it must live as long as the application.
    // With 1, Qt sees only the program name and none of the cell's arguments.
    static int fakeArgc = 1;
    QCoreApplication app(fakeArgc, argv);
    if (c.kind == "flood")
        return cellFlood(c);
    if (c.reader == "device-loop")
        return idleDevice(c);
    if (c.reader == "qprocess-loop")
        return idleQProcess(c);
    // Takes raw-poll, and any other name not handled above.
    return idleRawOrQt(c);
}

int runMany(int argc, char **argv)
{
    int rounds = 3;
    std::string markdown;
    std::vector<int> ns = {1, 16, 100, 1000};
    std::vector<Build> builds;
    // Starts after the program name and the subcommand. Unknown arguments are passed over, as is
    // an option that lacks its value.
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--markdown") && i + 1 < argc) {
            markdown = argv[++i];
        } else if (!strcmp(argv[i], "--smoke")) {
            g_smoke = true;
        } else if (!strcmp(argv[i], "--ns") && i + 1 < argc) {
            ns.clear();
            // atoi() stops at the comma, and the inner loop moves on to it: "1,16" gives 1 and
            // then 16.
            for (const char *p = argv[++i]; *p;) {
                ns.push_back(atoi(p));
                while (*p && *p != ',')
                    ++p;
                if (*p)
                    ++p;
            }
        } else if (!strcmp(argv[i], "--build") && i + 1 < argc) {
            const std::string entry = argv[++i];
            const size_t eq = entry.find('=');
            // Searched from the '=' on, so a comma inside the label does not split it.
            const size_t comma = entry.find(',', eq);
            Build b;
            b.label = entry.substr(0, eq);
            b.binary = entry.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
            if (comma != std::string::npos) {
                std::string rest = entry.substr(comma + 1);
                size_t next = rest.find(',');
                b.libDir = rest.substr(0, next);
                // Each pass cuts off the part before the next comma. For "new=./b,,A=1" rest is
                // ",A=1", which gives an empty libDir, and the one pass that follows adds "A=1".
                while (next != std::string::npos) {
                    rest = rest.substr(next + 1);
                    next = rest.find(',');
                    b.env.push_back(rest.substr(0, next));
                }
            }
            builds.push_back(b);
        }
    }
    if (builds.empty()) {
        char self[4096];
        const ssize_t len = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        // readlink() does not end the text with a zero; the size passed above leaves room for it.
        // On failure the path becomes empty.
        self[len > 0 ? len : 0] = 0;
        builds.push_back({QT_VERSION_MAJOR == 5 ? "Qt 5" : "Qt 6", self, std::string(), {}});
    }

    // Every cell: (kind, n, build, dispatcher, reader). raw-poll runs once per
    // round, with the first build's binary.
    struct Key
    {
        std::string kind;
        int n;
        std::string build;
        bool unix;
        std::string reader;
        // Identifies the cell in the results and in error messages, so it must be unique for every
        // combination.
        std::string id() const
        {
            return kind + "/" + std::to_string(n) + "/" + build + "/" + (unix ? "unix" : "glib") + "/" + reader;
        }
    };
    std::vector<Key> keys;
    // Runs parallel to keys. The pointers lead into builds, which must not change from here on.
    std::vector<const Build *> keyBuild;
    for (const char *kind : {"flood", "idle"}) {
        for (int n : ns) {
            if (std::string(kind) == "idle" && n < 16)
                continue;
            // The "-" and false are placeholders that the rawRef key in the tables repeats; both
            // must give the same id.
            keys.push_back({kind, n, "-", false, "raw-poll"});
            keyBuild.push_back(&builds[0]);
            for (const Build &b : builds) {
                for (bool unix : {false, true}) {
                    for (const char *reader : {"qt-loop", "qprocess-loop", "device-loop"}) {
                        // The plain QProcess's start and end: the idle kind's.
                        if (std::string(kind) == "flood" && std::string(reader) == "qprocess-loop")
                            continue;
                        keys.push_back({kind, n, b.label, unix, reader});
                        keyBuild.push_back(&b);
                    }
                }
            }
        }
    }
    std::map<std::string, std::vector<std::map<std::string, double>>> results;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        // A rotating order, so that no cell always runs after the same one.
        for (size_t k = 0; k < keys.size(); ++k) {
            // k runs over all cells, so each runs once per round; only the starting point moves.
            // With the default sizes and one build there are 41 cells, and the third round starts
            // at 14.
            const size_t idx = (k + size_t(round) * 7) % keys.size();
            const Key &key = keys[idx];
            std::string error;
            const auto figures = runCellProcess(*keyBuild[idx], key.unix, {key.kind, key.reader, key.n}, &error);
            if (figures.empty()) {
                ++failures;
                fprintf(stderr, "many: %s failed: %s\n", key.id().c_str(), error.c_str());
            }
            // A failed cell adds its empty map too, so that entry i is round i for every cell and
            // ratio() pairs runs of the same round.
            results[key.id()].push_back(figures);
        }
        fprintf(stderr, "many: round %d of %d done\n", round + 1, rounds);
    }

    // The median of one figure, and of its per-round ratio to another cell.
    auto med = [&](const Key &k, const char *fig) {
        // Rounds in which the cell failed lack the figure and are left out.
        std::vector<double> v;
        for (const auto &r : results[k.id()])
            if (r.count(fig))
                v.push_back(r.at(fig));
        return median(v);
    };
    // Divides round by round and takes the median afterwards, so a load that slows a whole round
    // largely cancels out. Figures 3, 4, 8 against 2, 4, 2 give 1.5, 1 and 4, thus 1.5. A round is
    // left out if either side is missing or the reference is 0.
    auto ratio = [&](const Key &k, const Key &ref, const char *fig) {
        std::vector<double> v;
        const auto &a = results[k.id()];
        const auto &b = results[ref.id()];
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (a[i].count(fig) && b[i].count(fig) && b[i].at(fig) > 0)
                v.push_back(a[i].at(fig) / b[i].at(fig));
        return median(v);
    };

    std::string out;
    out += "# Many terminals in one event loop\n\n";
    out += std::to_string(rounds) + " interleaved rounds on a machine shared with other builds; every figure is the "
           "median of the rounds, every ratio the median of the per-round ratios.\n\n";
    out += "## Flood: N children write 64 MiB of zeros between them, a 1 ms timer in the same loop\n\n";
    out += "Ratios (x) are to the plain Qt notifier loop (qt-loop) of the same build and event dispatcher; "
           "raw-poll's timer is its poll() time-out. Hz: timer runs per second of wall time; p99 and "
           "longest: the gaps between two runs.\n\n";
    out += "| N | build | dispatcher | reader | wall s | wall x | CPU s | CPU x | timer Hz | Hz x | p99 ms | p99 x | "
           "longest ms |\n|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::string idle;
    idle += "\n## Idle: N children run cat; start, descriptors, idle CPU, round trips to one, end\n\n";
    idle += "start: ms per terminal until every child runs; fds: the host's descriptors per terminal "
            "(after closeSlave()); idle: the host's CPU ms per 10 s while all idle; rtt: one round trip "
            "(\"ping\\n\", echo and cat's copy; the median of 200) to the first terminal while the others idle; end: ms per "
            "terminal from ^D to every child reaped. Ratios (x) to raw-poll in the same round.\n\n";
    idle += "| N | build | dispatcher | reader | start ms | start x | fds | idle CPU ms/10 s | rtt us | rtt x | "
            "end ms |\n|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Key &k : keys) {
        const std::string disp = k.reader == "raw-poll" ? "-" : (k.unix ? "QT_NO_GLIB=1" : "default");
        const std::string head = "| " + std::to_string(k.n) + " | " + k.build + " | " + disp + " | " + k.reader + " | ";
        if (k.kind == "flood") {
            const Key ref{k.kind, k.n, k.build, k.unix, "qt-loop"};
            // qt-loop is the reference itself, and raw-poll belongs to no build or dispatcher, so
            // both show "-".
            const bool hasRef = k.reader == "device-loop";
            auto x = [&](const char *fig) {
                return hasRef ? fmt("%.2f", ratio(k, ref, fig)) : std::string("-");
            };
            out += head + fmt("%.3f", med(k, "wall")) + " | " + x("wall") + " | " + fmt("%.3f", med(k, "cpu")) +
                " | " + x("cpu") + " | " + fmt("%.0f", med(k, "hz")) + " | " + x("hz") + " | " +
                fmt("%.2f", med(k, "p99ms")) + " | " + x("p99ms") + " | " + fmt("%.1f", med(k, "maxms")) + " |\n";
        } else {
            // Must equal the key pushed for raw-poll above, or its results would not be found.
            const Key rawRef{k.kind, k.n, "-", false, "raw-poll"};
            const bool hasRef = k.reader != "raw-poll";
            auto x = [&](const char *fig) {
                return hasRef ? fmt("%.2f", ratio(k, rawRef, fig)) : std::string("-");
            };
            idle += head + fmt("%.3f", med(k, "start")) + " | " + x("start") + " | " + fmt("%.2f", med(k, "fds")) +
                " | " + fmt("%.1f", med(k, "idle")) + " | " + fmt("%.1f", med(k, "rtt")) + " | " + x("rtt") +
                " | " + fmt("%.3f", med(k, "end")) + " |\n";
        }
    }
    // The rows were collected apart because both tables are filled in one pass over keys.
    out += idle;
    out += "\n" + std::to_string(failures) + " cell run(s) failed.\n";
    printf("%s", out.c_str());
    if (!markdown.empty()) {
        FILE *f = fopen(markdown.c_str(), "w");
        if (f) {
            fputs(out.c_str(), f);
            fclose(f);
        }
    }
    // One failed cell run in any round is enough for a non-zero exit status, though the tables are
    // still printed.
    return failures ? 1 : 0;
}
