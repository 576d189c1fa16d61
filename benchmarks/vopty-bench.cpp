// SPDX-License-Identifier: LGPL-2.1-or-later

// Side-by-side benchmark of libvopty and a hand-written POSIX loop.
//
//   vopty-bench run [--rounds N] [--markdown FILE] [--vopty-run PATH] [--smoke]
//                   [--only a,c,run-a,...] [--syscalls FILE] [--other-qt PATH]
//   vopty-bench smoke
//   vopty-bench cell WORKLOAD READER [--smoke] [--verify] [--scale N]
//                   [--count-syscalls FILE]
//   vopty-bench many ...      many terminals in one loop (vopty-bench-many.cpp)
//
// "run" is the driver: round by round it starts itself once per cell
// (workload x reader), in a rotating order, so that every cell gets a fresh
// process whose peak RSS is its own. A cell times only the workload itself:
// wall clock and the parent's CPU time (user + sys, every thread), with the
// children's CPU left out. "smoke" is the test suite's run: tiny sizes, one
// round, every byte checked, no timing judged.
//
// With --syscalls the driver also runs every cell once more, untimed and at
// an eighth of its sizes, with strace attached to the cell's own thread for
// the workload alone (no -f: only the parent's calls count), and writes the
// breakdown to FILE. With --other-qt it runs the spawn workloads of the
// other Qt major's build of this program in the same rounds.

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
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

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#ifndef VOPTY_BENCH_SINK
#error "VOPTY_BENCH_SINK must name the sink helper"
#endif

namespace {

// The amounts each workload moves or repeats; the defaults are the full run. The driver and every
// cell process build their own Sizes from the same flags, and the driver divides counted calls by
// its own copy (unitsOf). Both must therefore go through smokeSizes and scaled, or the per-unit
// figures would no longer match what the cell did.
struct Sizes
{
    // The value is widened before the shift: qint64(256) << 20 is 268435456 bytes, 256 MiB. An int
    // shift would overflow as soon as a size reached 2 GiB.
    qint64 throughput = qint64(256) << 20; // (a)
    qint64 upload = qint64(64) << 20;      // (b)
    int roundTrips = 20000;                // (c)
    int spawns = 500;                      // (d)
    int fanProcesses = 100;                // (e)
    // Bytes per process, not in all: 100 processes of 1 MiB move 100 MiB.
    qint64 fanBytes = qint64(1) << 20;
    int bursts = 200;                      // (f)
    // Left alone by scaled and by smokeSizes: fewer bursts are run, but one burst is the same 8
    // KiB in every mode.
    qint64 burstBytes = 8192;
    int runTrues = 20;                     // vopty-run -- true, per cell
    qint64 backlog = qint64(64) << 20;     // (g)
    qint64 slowBytes = qint64(64) << 20;   // (h)
    // 32 KiB per tick of 1 ms is at most about 32 MiB/s, so the full 64 MiB takes at least 2048
    // ticks, some two seconds, however fast the child writes.
    qint64 slowChunk = qint64(32) << 10;   // taken per millisecond tick
    qint64 slowLimit = qint64(1) << 20;    // the read-buffer limit
    int queries = 2000;                    // foreground queries per cell
};

// The counting run's sizes: an eighth, the number of fan-out processes kept.
Sizes scaled(Sizes s, int by)
{
    // Also covers a --scale value that atoi turns into 0, so the divisions below never see a zero.
    if (by <= 1)
        return s;
    // Each size has a floor so that a scaled run still does some work: 256 MiB / 8 gives 32 MiB,
    // while 1 MiB / 16 would land exactly on the 65536 floor. The template argument is spelled out
    // because the two operands have different types.
    s.throughput = std::max<qint64>(s.throughput / by, 1 << 16);
    s.upload = std::max<qint64>(s.upload / by, 1 << 16);
    s.roundTrips = std::max(s.roundTrips / by, 10);
    s.spawns = std::max(s.spawns / by, 5);
    s.fanBytes = std::max<qint64>(s.fanBytes / by, 1 << 14);
    s.bursts = std::max(s.bursts / by, 5);
    // The counting run starts strace with -o once per repeat and each start rewrites the file, so
    // only the last summary would be left. One repeat keeps the counted calls and the unit count
    // from unitsOf in step.
    s.runTrues = 1;
    s.backlog = std::max<qint64>(s.backlog / by, 1 << 16);
    // The floor is higher here because slowLimit is not scaled: with the smoke sizes 1 MiB / 8 =
    // 131072 is lifted back to 1 MiB, well above the 64 KiB limit, so the limited reader still has
    // more to read than its buffer may hold.
    s.slowBytes = std::max<qint64>(s.slowBytes / by, 1 << 20);
    s.queries = std::max(s.queries / by, 10);
    return s;
}

Sizes smokeSizes()
{
    // Starts from the defaults, so a field not set below (burstBytes, slowChunk) keeps its
    // full-run value. With a chunk of 32 KiB the slow reader needs at least 32 ticks for its 1
    // MiB.
    Sizes s;
    s.throughput = qint64(1) << 20;
    s.upload = qint64(1) << 20;
    s.roundTrips = 200;
    s.spawns = 10;
    s.fanProcesses = 10;
    s.fanBytes = qint64(64) << 10;
    s.bursts = 10;
    s.runTrues = 2;
    s.backlog = qint64(1) << 20;
    s.slowBytes = qint64(1) << 20;
    // Must stay well below slowBytes, or the child would finish before the limit ever held it
    // back.
    s.slowLimit = qint64(64) << 10;
    s.queries = 20;
    return s;
}

// State of a cell process: runCell fills it from the arguments before the workload starts, and the
// workload functions read it. runDriver keeps its sizes in locals and passes flags on to the cells
// instead.
Sizes g_sizes;
bool g_verify = false;
// The reason runCell prints after "FAIL"; written through fail, which keeps the first one.
std::string g_failure;
// What a foreground-query cell reports besides its window: the median time
// of one call.
qint64 g_perCallNs = -1;

// Limit of one wait, not of a workload: a cell that keeps making progress can run longer. The end
// of a whole cell is set by the alarm in runProgram.
constexpr int WaitMs = 60000;
constexpr size_t RawBufferSize = 65536;
const QByteArray RoundTripLine("ping\n");
// One byte longer than what was sent: only ECHO is switched off for the round trip, so the
// terminal's output processing still turns cat's "\n" into "\r\n".
const QByteArray RoundTripEcho("ping\r\n");

// Returns false so that a check can be written as "return condition || fail(reason)".
bool fail(const std::string &why)
{
    // Later failures are often consequences of the first, so they do not replace it.
    if (g_failure.empty())
        g_failure = why;
    return false;
}

// CLOCK_MONOTONIC serves as the wall clock; CLOCK_PROCESS_CPUTIME_ID adds up user and system time
// of all threads of this process and leaves children out.
qint64 nowNs(clockid_t clock)
{
    struct timespec ts;
    ::clock_gettime(clock, &ts);
    // Widening before the multiplication keeps the product in 64 bits even where time_t is 32 bits
    // wide.
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The children's bulk output comes from /dev/zero, so any other byte means that the data changed
// on the way. An empty range counts as zero.
bool allZero(const char *p, qint64 n)
{
    for (qint64 i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// strace attached to this thread for a window of the cell: "-c -p" without
// -f counts this thread's calls only, none of the children's (not even a
// vfork-like child's before its exec). The attach leaves a few calls of its
// own in the count; the driver takes out those it knows (see harnessCalls).
struct SyscallWindow
{
    // Where strace writes its summary. Empty means no counting, and begin and end then do nothing.
    std::string file;
    // Positive from a successful fork in begin until end has collected the tracer; end uses it to
    // tell whether there is anything to stop.
    pid_t tracer = -1;
    // Makes the window a one-shot: a second begin would start another strace on the same file and
    // overwrite the first summary, so it returns true without attaching.
    bool done = false;

    // Asks the kernel whether someone is tracing this process. Its own open, read and close are
    // part of what strace may see, which is why harnessCalls lists one of each.
    static bool traced()
    {
        char buf[4096];
        const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // One byte is left free for the terminator that strstr needs.
        const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
        ::close(fd);
        if (n <= 0)
            return false;
        buf[n] = 0;
        const char *t = strstr(buf, "TracerPid:");
        // The label is ten characters long; atoi skips the tab after it. An untraced process shows
        // 0 there.
        return t && atoi(t + 10) > 0;
    }

    // Forks a strace that attaches to its own parent. Where the kernel lets a process trace only
    // its descendants, this direction is refused unless the parent allows it, hence the prctl
    // before the fork. Returns true both when attached and when no window is wanted, so callers
    // treat false as a failure.
    bool begin()
    {
        if (file.empty() || tracer > 0 || done)
            return true;
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string self = std::to_string(::getpid());
        tracer = ::fork();
        if (tracer == 0) {
            // Keeps strace's own messages out of the cell's stdout, which the driver captures and
            // parses.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("strace", "strace", "-c", "-o", file.c_str(), "-p", self.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (tracer < 0)
            return fail("cannot start strace");
        // Polls once per millisecond, for ten seconds or a little more. Measuring before the
        // tracer is attached would lose the first calls from the count.
        bool attached = false;
        for (int i = 0; i < 10000 && !(attached = traced()); ++i) {
            struct timespec ms = {0, 1000000};
            ::nanosleep(&ms, nullptr);
        }
        // tracer keeps its value here, so the end() that runCell calls on its way out still stops
        // and collects the strace process.
        if (!attached)
            return fail("strace did not attach");
        // Lets the tracer's first stop and restart happen before the window.
        struct timespec settle = {0, 20000000};
        ::nanosleep(&settle, nullptr);
        return true;
    }

    void end()
    {
        if (tracer <= 0)
            return;
        ::kill(tracer, SIGINT);
        int status;
        // SIGINT makes strace detach and write its summary. Waiting for its exit means the file is
        // complete before the cell ends and the driver opens it.
        while (::waitpid(tracer, &status, 0) < 0 && errno == EINTR) {
        }
        tracer = -1;
        done = true;
    }
};

SyscallWindow g_window;


// A child and the master side of its terminal. A pid below 0 marks a failed start, which callers
// test for; after a good start rawReap has to be called to collect the child and close the master.
struct RawChild
{
    pid_t pid = -1;
    int master = -1;
};

// openpty + fork, the child on the slave as its controlling terminal with
// the slave on fds 0-2, exactly what a hand-written program does.
RawChild rawSpawn(const std::vector<std::string> &args, const struct termios *tio, bool nonBlocking)
{
    RawChild c;
    // The parent closes its copy right after the fork. As long as any slave descriptor is open, a
    // read of the master waits for more output instead of reporting the end, so a copy left open
    // here would make every drain hang.
    int slave = -1;
    // The terminal gets its modes at creation, so the child never runs, even briefly, with the
    // default ones. A null tio leaves the kernel's defaults.
    if (::openpty(&c.master, &slave, nullptr, tio, nullptr) != 0) {
        fail("openpty failed");
        return RawChild();
    }
    ::fcntl(c.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Built before the fork. The pointers lead into the strings of args, which outlive the call,
    // and the list ends with the null that execvp requires.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    c.pid = ::fork();
    // setsid comes first because only a session leader can take a controlling terminal. dup2
    // clears close-on-exec on the copies, so fds 0-2 survive the exec while the original master
    // and slave close. _exit skips the stdio buffers inherited from the parent, which would
    // otherwise be written twice.
    if (c.pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    if (c.pid < 0) {
        ::close(c.master);
        fail("fork failed");
        return RawChild();
    }
    // For the poll readers: after POLLOUT a terminal has room for some bytes, not for 64 KiB, and
    // a blocking write would then wait for all of them to fit.
    if (nonBlocking)
        ::fcntl(c.master, F_SETFL, O_NONBLOCK);
    return c;
}

// Waits before it closes the master: closing it first would hang up the terminal and could kill a
// child that is still running. Call it after the output has been drained, since a child blocked on
// a full terminal never exits.
bool rawReap(RawChild &c)
{
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(c.pid, &status, 0);
    while (r < 0 && errno == EINTR);
    ::close(c.master);
    c.master = -1;
    // A child ended by a signal counts as failed too; a failed execvp arrives here as exit code
    // 127.
    if (r != c.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("child did not exit with 0");
    return true;
}

// One read of what the master holds; returns bytes read, 0 at the end of
// input, -1 for "nothing now".
ssize_t rawPollRead(int fd, char *buf)
{
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0)
        return 0;
    // FIONREAD gives 0 both when nothing has arrived and at the end of input. Asking for 0 bytes
    // would make read return 0 and look like the end, so a full buffer is requested and the read
    // itself tells the two apart.
    const size_t want = available > 0 ? std::min<size_t>(size_t(available), RawBufferSize) : RawBufferSize;
    ssize_t n;
    do
        n = ::read(fd, buf, want);
    while (n < 0 && errno == EINTR);
    // On Linux a master whose last slave was closed fails with EIO rather than returning 0. That
    // and other errors are reported as the end of input; callers then notice missing data by their
    // byte counts.
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
    return n;
}

// After an interrupting signal the full WaitMs starts over. A hang-up also wakes the poll with a
// positive result, so the end of input is not mistaken for a time-out.
bool rawPollWait(int fd, short events)
{
    struct pollfd pfd = {fd, events, 0};
    int r;
    do
        r = ::poll(&pfd, 1, WaitMs);
    while (r < 0 && errno == EINTR);
    return r > 0 || fail("poll timed out");
}

// One read of a master, blocking or poll + FIONREAD: the bytes read, 0 at
// the end of input, -1 when the poll timed out.
ssize_t rawReadSome(int fd, bool usePoll, char *buf)
{
    // Goes round again only when the poll woke up but the read found nothing; every other outcome
    // returns.
    for (;;) {
        ssize_t n;
        if (usePoll) {
            if (!rawPollWait(fd, POLLIN))
                return -1;
            n = rawPollRead(fd, buf);
            if (n < 0)
                continue;
        } else {
            do
                n = ::read(fd, buf, RawBufferSize);
            while (n < 0 && errno == EINTR);
        }
        // The blocking read gets the same meaning as rawPollRead: the EIO of a closed terminal
        // becomes 0, leaving negative values for time-outs.
        return n < 0 ? 0 : n;
    }
}

// Reads a master to its end; blocking or poll + FIONREAD.
bool rawDrain(int fd, bool usePoll, qint64 *total, char *buf)
{
    // Adds to *total without resetting it, so the caller has to start from zero. The result says
    // only whether the stream ended properly; whether enough bytes came is for the caller to
    // compare.
    for (;;) {
        const ssize_t n = rawReadSome(fd, usePoll, buf);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (g_verify && !allZero(buf, n))
            return fail("a byte changed on the way");
        *total += n;
    }
}

// Used by the raw and the device readers alike, so both measure the same child. Its output is all
// zero bytes, which the verify checks rely on.
std::vector<std::string> headArgs(qint64 bytes)
{
    return {"head", "-c", std::to_string(bytes), "/dev/zero"};
}

// Takes the kernel's default settings from a throwaway terminal and clears one bit, so the child's
// terminal differs from a default one in nothing else. With echo on, each "ping" would come back
// twice in the round trip: once from the terminal and once from cat.
struct termios echoOffMode()
{
    struct termios t;
    int m, s;
    ::openpty(&m, &s, nullptr, nullptr, nullptr);
    ::tcgetattr(s, &t);
    ::close(m);
    ::close(s);
    t.c_lflag &= ~tcflag_t(ECHO);
    return t;
}

// The upload sends zero bytes with no newline. In line mode the terminal would hold them back
// waiting for the end of a line, and the sink would read nothing. Raw mode also leaves the sink's
// "\n" as it is, which the comparison of its reply depends on.
struct termios rawMode()
{
    struct termios t = echoOffMode();
    ::cfmakeraw(&t);
    return t;
}

bool rawThroughput(bool usePoll)
{
    static char buf[RawBufferSize];
    RawChild c = rawSpawn(headArgs(g_sizes.throughput), nullptr, usePoll);
    if (c.pid < 0)
        return false;
    qint64 total = 0;
    // The drain has to come before the reap: head can exit only after its last bytes have fitted
    // into the terminal.
    if (!rawDrain(c.master, usePoll, &total, buf))
        return false;
    if (!rawReap(c))
        return false;
    return total == g_sizes.throughput || fail("lost bytes: " + std::to_string(total));
}

// Writes everything first and reads the reply afterwards. That cannot deadlock, because the sink
// prints nothing until it has read the announced count.
bool rawUpload(bool usePoll)
{
    static char buf[RawBufferSize];
    const struct termios tio = rawMode();
    RawChild c = rawSpawn({VOPTY_BENCH_SINK, std::to_string(g_sizes.upload)}, &tio, usePoll);
    if (c.pid < 0)
        return false;
    memset(buf, 0, sizeof(buf));
    qint64 sent = 0;
    while (sent < g_sizes.upload) {
        if (usePoll && !rawPollWait(c.master, POLLOUT))
            return false;
        // The last piece may be shorter. Sending more than announced would leave bytes that the
        // sink never reads.
        const size_t len = size_t(std::min<qint64>(RawBufferSize, g_sizes.upload - sent));
        const ssize_t n = ::write(c.master, buf, len);
        if (n < 0) {
            // EAGAIN means that the room seen by the poll is gone; the loop goes back to waiting
            // for POLLOUT.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return fail("write failed");
        }
        // A write may take less than len; the next turn continues from the new position. The
        // content needs no offset because every byte is the same.
        sent += n;
    }
    std::string reply;
    for (;;) {
        const ssize_t n = rawReadSome(c.master, usePoll, buf);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        reply.append(buf, size_t(n));
    }
    if (!rawReap(c))
        return false;
    // The sink reports the count it really read, so for 64 MiB only "OK 67108864\n" passes; a lost
    // byte would show as "SHORT" with a smaller number.
    return reply == "OK " + std::to_string(g_sizes.upload) + "\n" || fail("sink said: " + reply);
}

bool rawRoundTrip(bool usePoll)
{
    static char buf[RawBufferSize];
    const struct termios tio = echoOffMode();
    RawChild c = rawSpawn({"cat"}, &tio, usePoll);
    if (c.pid < 0)
        return false;
    for (int i = 0; i < g_sizes.roundTrips; ++i) {
        if (::write(c.master, RoundTripLine.constData(), size_t(RoundTripLine.size())) != RoundTripLine.size())
            return fail("short write");
        int got = 0;
        // The six bytes of an echo may arrive in several reads, so they are gathered before they
        // are compared.
        while (got < RoundTripEcho.size()) {
            ssize_t n;
            if (usePoll) {
                if (!rawPollWait(c.master, POLLIN))
                    return false;
                n = rawPollRead(c.master, buf + got);
                if (n < 0)
                    continue;
            } else {
                do
                    n = ::read(c.master, buf + got, RawBufferSize - size_t(got));
                while (n < 0 && errno == EINTR);
            }
            if (n <= 0)
                return fail("cat ended early");
            got += int(n);
        }
        if (QByteArray(buf, got) != RoundTripEcho)
            return fail("wrong echo");
    }
    ::write(c.master, "\x04", 1);
    // In line mode the character 4 written just before, at the start of a line, makes cat's read
    // return 0, so cat ends normally with exit code 0. Anything read from here on is output nobody
    // asked for.
    qint64 rest = 0;
    // Stray output is then reported by its length as "unexpected output", not as a changed byte.
    // The flag stays off, which affects nothing later since a cell runs a single workload.
    g_verify = false;
    rawDrain(c.master, usePoll, &rest, buf);
    return rawReap(c) && (rest == 0 || fail("unexpected output"));
}

// The reader kind is ignored: "true" prints nothing, so there is nothing to read and no drain is
// needed before the reap. Both raw rows run the same code.
bool rawSpawnMany(bool)
{
    for (int i = 0; i < g_sizes.spawns; ++i) {
        RawChild c = rawSpawn({"true"}, nullptr, false);
        if (c.pid < 0 || !rawReap(c))
            return false;
    }
    return true;
}

// Starts every child before reading from any. The index in children, totals and pfds refers to the
// same process throughout.
bool rawFanOut(bool usePoll)
{
    static char buf[RawBufferSize];
    std::vector<RawChild> children;
    std::vector<qint64> totals(size_t(g_sizes.fanProcesses), 0);
    for (int i = 0; i < g_sizes.fanProcesses; ++i) {
        children.push_back(rawSpawn(headArgs(g_sizes.fanBytes), nullptr, usePoll));
        if (children.back().pid < 0)
            return false;
    }
    if (!usePoll) {
        // One after another: the others wait on their full terminals.
        for (size_t i = 0; i < children.size(); ++i)
            if (!rawDrain(children[i].master, false, &totals[i], buf))
                return false;
    } else {
        std::vector<struct pollfd> pfds;
        for (const RawChild &c : children)
            pfds.push_back({c.master, POLLIN, 0});
        // Masters that have not reached their end yet; the loop stops when it falls to 0.
        size_t open = pfds.size();
        while (open > 0) {
            int r;
            do
                r = ::poll(pfds.data(), pfds.size(), WaitMs);
            while (r < 0 && errno == EINTR);
            if (r <= 0)
                return fail("poll timed out");
            for (size_t i = 0; i < pfds.size(); ++i) {
                if (pfds[i].fd < 0 || !pfds[i].revents)
                    continue;
                // One read per ready master and turn, so a fast child cannot keep the others
                // waiting.
                const ssize_t n = rawPollRead(pfds[i].fd, buf);
                if (n < 0)
                    continue;
                if (n == 0) {
                    // poll ignores entries with a negative descriptor, so a finished master no
                    // longer wakes it, and the indices of the others do not shift. The descriptor
                    // itself stays open in children until rawReap closes it.
                    pfds[i].fd = -1;
                    --open;
                    continue;
                }
                if (g_verify && !allZero(buf, n))
                    return fail("a byte changed on the way");
                totals[i] += n;
            }
        }
    }
    // Reached only when every master has been read to its end, so none of the waits can hang on a
    // blocked child.
    for (size_t i = 0; i < children.size(); ++i) {
        if (!rawReap(children[i]))
            return false;
        if (totals[i] != g_sizes.fanBytes)
            return fail("lost bytes in process " + std::to_string(i));
    }
    return true;
}

bool rawBurst(bool usePoll)
{
    static char buf[RawBufferSize];
    // One child at a time, each started, drained and reaped before the next. With 8 KiB of output
    // the start and the end of the process weigh more than the transfer.
    for (int i = 0; i < g_sizes.bursts; ++i) {
        RawChild c = rawSpawn(headArgs(g_sizes.burstBytes), nullptr, usePoll);
        if (c.pid < 0)
            return false;
        qint64 total = 0;
        if (!rawDrain(c.master, usePoll, &total, buf) || !rawReap(c))
            return false;
        if (total != g_sizes.burstBytes)
            return fail("lost bytes: " + std::to_string(total));
    }
    return true;
}

// All output kept, and looked at only once the child is done.
bool rawBacklog(bool usePoll)
{
    static char buf[RawBufferSize];
    RawChild c = rawSpawn(headArgs(g_sizes.backlog), nullptr, usePoll);
    if (c.pid < 0)
        return false;
    // Grows to the full backlog, 64 MiB by default, so that the peak memory of this cell can be
    // set against a device that queues the same amount.
    std::string all;
    for (;;) {
        const ssize_t n = rawReadSome(c.master, usePoll, buf);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        all.append(buf, size_t(n));
    }
    if (!rawReap(c))
        return false;
    if (g_verify && !allZero(all.data(), qint64(all.size())))
        return fail("a byte changed on the way");
    return qint64(all.size()) == g_sizes.backlog || fail("lost bytes: " + std::to_string(all.size()));
}


// Skips the first element: the program name goes to setProgram separately, and Qt adds it to the
// argument list on its own.
QStringList toArgs(const std::vector<std::string> &v)
{
    QStringList r;
    for (size_t i = 1; i < v.size(); ++i)
        r << QString::fromStdString(v[i]);
    return r;
}

// The caller owns the process. It is not started yet, so terminal modes, buffer limits and
// connections can still be set up without missing any output.
std::unique_ptr<VoPtyProcess> newProcess(const std::vector<std::string> &args)
{
    std::unique_ptr<VoPtyProcess> p(new VoPtyProcess);
    p->setPtyChannels(VoPtyProcess::AllChannels);
    p->setProgram(QString::fromStdString(args[0]), toArgs(args));
    return p;
}

bool startProcess(VoPtyProcess *p)
{
    p->start();
    // So that readEof comes once the child's copies are gone.
    p->pty()->closeSlave();
    return true;
}

bool processOk(VoPtyProcess *p)
{
    // The state is tested first because waitForFinished returns false for a process that has
    // already ended, which would look like a time-out. After an event-loop run the process has
    // normally finished by now.
    if (p->state() != QProcess::NotRunning && !p->waitForFinished(WaitMs))
        return fail("process did not finish");
    if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0)
        return fail("child did not exit with 0");
    return true;
}

bool checkBytes(const QByteArray &bytes)
{
    return !g_verify || allZero(bytes.constData(), bytes.size()) || fail("a byte changed on the way");
}

// Reads a device to its end with waitForReadyRead + readAll.
bool waitDrain(VoPtyDevice *pty, qint64 *total, QByteArray *keep = nullptr)
{
    for (;;) {
        // A false result has two meanings: a suspended device has reached its end of input, which
        // ends the loop normally; anything else is a time-out or an error.
        if (!pty->waitForReadyRead(WaitMs)) {
            if (pty->isSuspended())
                break;
            return fail("waitForReadyRead: " + pty->errorString().toStdString());
        }
        const QByteArray bytes = pty->readAll();
        // Kept data is not checked for zeros, since it may be text such as the sink's reply.
        if (!keep && !checkBytes(bytes))
            return false;
        *total += bytes.size();
        if (keep)
            keep->append(bytes);
    }
    // What the last handler queued before end of input was reported.
    const QByteArray bytes = pty->readAll();
    *total += bytes.size();
    if (keep)
        keep->append(bytes);
    return true;
}

// Runs the event loop until done() or a generous time-out.
bool runLoop(const std::function<bool()> &done)
{
    // The condition may already hold before the loop starts. An exit() called before exec() has no
    // effect, so entering the loop then would wait for the guard.
    if (done())
        return true;
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    // The lambda refers to locals of this function. That holds because guard is one of them too,
    // and its connection goes when it is destroyed.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    // Twice WaitMs, 120 seconds, for the whole loop. A handler of the workload has to call exit()
    // before that; the loop does not call done() again.
    guard.start(WaitMs * 2);
    QCoreApplication::exec();
    return !timedOut || fail("event loop timed out");
}

// One process read to its end in the event loop: readyRead + readAll.
struct LoopReader
{
    // Not owned. The connections below capture this and have no context object, so they last as
    // long as the process and its device. A reader must therefore stay alive until the last of
    // these signals has been delivered.
    VoPtyProcess *process;
    qint64 total = 0;
    // The end of output and the end of the process are reported separately and in no fixed order,
    // so both are recorded and done() requires both. Leaving after finished alone could miss the
    // last bytes.
    bool eof = false;
    bool finished = false;
    QByteArray kept;
    // To be set before the process starts: data that arrived earlier would be counted but not
    // kept.
    bool keep = false;
    // Called from check by whichever of the two events comes second; the workloads use it to leave
    // the event loop or to count finished processes.
    std::function<void()> onDone;

    explicit LoopReader(VoPtyProcess *p)
        : process(p)
    {
        VoPtyDevice *pty = p->pty();
        QObject::connect(pty, &QIODevice::readyRead, [this, pty] {
            const QByteArray bytes = pty->readAll();
            if (!keep)
                checkBytes(bytes);
            total += bytes.size();
            if (keep)
                kept.append(bytes);
        });
        // Takes what is still queued before setting eof, so total is complete when onDone runs.
        QObject::connect(pty, &VoPtyDevice::readEof, [this, pty] {
            const QByteArray bytes = pty->readAll();
            total += bytes.size();
            if (keep)
                kept.append(bytes);
            eof = true;
            check();
        });
        QObject::connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), [this] {
            finished = true;
            check();
        });
    }
    bool done() const { return eof && finished; }
    void check()
    {
        if (done() && onDone)
            onDone();
    }
};

// Event-loop and waiting mode share the process setup and the final checks and differ only in how
// they read. The reader is created before the start so that no signal can come before its
// connections exist.
bool deviceThroughput(bool loop)
{
    auto p = newProcess(headArgs(g_sizes.throughput));
    qint64 total = 0;
    if (loop) {
        LoopReader reader(p.get());
        reader.onDone = [] { QCoreApplication::exit(0); };
        startProcess(p.get());
        if (!runLoop([&] { return reader.done(); }))
            return false;
        total = reader.total;
    } else {
        startProcess(p.get());
        if (!waitDrain(p->pty(), &total))
            return false;
    }
    if (!processOk(p.get()))
        return false;
    return total == g_sizes.throughput || fail("lost bytes: " + std::to_string(total));
}

bool deviceUpload(bool loop)
{
    // One block of zeros used for every write; only its length varies, for the last piece.
    const QByteArray piece(int(RawBufferSize), '\0');
    auto p = newProcess({VOPTY_BENCH_SINK, std::to_string(g_sizes.upload)});
    VoPtyDevice *pty = p->pty();
    struct termios tio = rawMode();
    // Set before the start, so the sink finds a raw terminal from its first read. The reason is
    // the same as in rawUpload: zeros without a newline would not get through in line mode.
    pty->tcSetAttr(&tio);
    qint64 sent = 0;
    // Keeps at most two pieces queued, as a streaming writer does, rather
    // than the whole upload in memory.
    auto topUp = [&] {
        // Refills as long as less than one piece is queued. At 65535 queued bytes another 65536
        // are still added, which gives the highest level, 131071.
        while (sent < g_sizes.upload && pty->bytesToWrite() < qint64(RawBufferSize)) {
            const qint64 len = std::min<qint64>(piece.size(), g_sizes.upload - sent);
            sent += pty->write(piece.constData(), len);
        }
    };
    QByteArray reply;
    qint64 total = 0;
    if (loop) {
        LoopReader reader(p.get());
        reader.keep = true;
        reader.onDone = [] { QCoreApplication::exit(0); };
        QObject::connect(pty, &QIODevice::bytesWritten, topUp);
        startProcess(p.get());
        // The first call is made by hand: bytesWritten, which triggers the others, comes only
        // after something has been queued.
        topUp();
        if (!runLoop([&] { return reader.done(); }))
            return false;
        reply = reader.kept;
    } else {
        startProcess(p.get());
        topUp();
        // topUp runs at the end of each turn, so the queue is empty here only once the whole
        // upload has been handed over and written.
        while (pty->bytesToWrite() > 0) {
            if (!pty->waitForBytesWritten(WaitMs))
                return fail("waitForBytesWritten: " + pty->errorString().toStdString());
            topUp();
        }
        // Output that arrived during the waits for writing is taken first; waitDrain then waits
        // for new data and appends it. Passing reply as the kept buffer also exempts the text from
        // the zero check.
        reply = pty->readAll();
        if (!waitDrain(pty, &total, &reply))
            return false;
    }
    if (!processOk(p.get()))
        return false;
    return reply == QByteArray("OK ") + QByteArray::number(g_sizes.upload) + "\n"
        || fail("sink said: " + reply.toStdString());
}

bool deviceRoundTrip(bool loop)
{
    auto p = newProcess({"cat"});
    VoPtyDevice *pty = p->pty();
    // Without this the terminal itself would answer every line in addition to cat, as explained at
    // echoOffMode.
    pty->setEcho(false);
    int count = 0;
    QByteArray got;
    if (loop) {
        LoopReader reader(p.get());
        reader.onDone = [] { QCoreApplication::exit(0); };
        bool wrong = false;
        // Removes the reader's own readyRead handler, which would empty the device before the
        // handler below saw the echo. The reader's readEof and finished handlers remain and still
        // end the loop.
        QObject::disconnect(pty, &QIODevice::readyRead, nullptr, nullptr);
        QObject::connect(pty, &QIODevice::readyRead, [&] {
            got += pty->readAll();
            // An incomplete echo stays in got until the rest arrives.
            if (got.size() < RoundTripEcho.size())
                return;
            if (got != RoundTripEcho)
                wrong = true;
            got.clear();
            // The answer to one line sends the next, so exactly one line is under way at any time.
            // After the last echo the end-of-file character is sent instead, and cat exits.
            if (++count == g_sizes.roundTrips)
                pty->write("\x04", 1);
            else
                pty->write(RoundTripLine);
        });
        startProcess(p.get());
        // Starts the chain; without a first line no echo would ever arrive.
        pty->write(RoundTripLine);
        if (!runLoop([&] { return reader.done(); }))
            return false;
        if (wrong || !got.isEmpty())
            return fail("wrong echo");
    } else {
        startProcess(p.get());
        for (; count < g_sizes.roundTrips; ++count) {
            pty->write(RoundTripLine);
            while (got.size() < RoundTripEcho.size()) {
                if (!pty->waitForReadyRead(WaitMs))
                    return fail("waitForReadyRead: " + pty->errorString().toStdString());
                got += pty->readAll();
            }
            if (got != RoundTripEcho)
                return fail("wrong echo");
            got.clear();
        }
        pty->write("\x04", 1);
        qint64 rest = 0;
        if (!waitDrain(pty, &rest) || rest != 0)
            return fail("unexpected output");
    }
    // The count also catches a cat that ended early with exit code 0: the loop would then stop
    // normally, but with fewer echoes than asked for.
    return processOk(p.get()) && (count == g_sizes.roundTrips || fail("round trips missing"));
}

bool deviceSpawnMany(bool loop)
{
    if (!loop) {
        for (int i = 0; i < g_sizes.spawns; ++i) {
            auto p = newProcess({"true"});
            startProcess(p.get());
            if (!processOk(p.get()))
                return false;
        }
        return true;
    }
    int done = 0;
    bool bad = false;
    // A std::function, so that the lambda can call itself through its name. Each finished handler
    // starts the following process, so they run one after another as in the waiting mode. It is
    // captured by reference and has to outlive the event loop.
    std::function<void()> next = [&] {
        // Ownership leaves the unique_ptr here, because the object has to live beyond this call
        // and is released by its own finished handler.
        VoPtyProcess *p = newProcess({"true"}).release();
        QObject::connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [&, p](int code, QProcess::ExitStatus status) {
                             if (code != 0 || status != QProcess::NormalExit)
                                 bad = true;
                             // The handler runs inside the process's own signal; deleting the
                             // object directly would destroy it while it is still emitting.
                             // deleteLater waits until control is back in the event loop.
                             p->deleteLater();
                             if (++done == g_sizes.spawns)
                                 QCoreApplication::exit(0);
                             else
                                 next();
                         });
        startProcess(p);
    };
    next();
    if (!runLoop([&] { return done == g_sizes.spawns; }))
        return false;
    // The last object's deferred delete.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return !bad || fail("child did not exit with 0");
}

bool deviceFanOut(bool loop)
{
    std::vector<std::unique_ptr<VoPtyProcess>> processes;
    // Declared after processes and so destroyed before them: a reader points to a process, never
    // the other way round.
    std::vector<std::unique_ptr<LoopReader>> readers;
    int done = 0;
    for (int i = 0; i < g_sizes.fanProcesses; ++i) {
        processes.push_back(newProcess(headArgs(g_sizes.fanBytes)));
        if (loop) {
            readers.emplace_back(new LoopReader(processes.back().get()));
            readers.back()->onDone = [&] {
                if (++done == g_sizes.fanProcesses)
                    QCoreApplication::exit(0);
            };
        }
    }
    // A second pass, so that creation and connection of all processes are done before the first
    // child can produce output.
    for (auto &p : processes)
        startProcess(p.get());
    std::vector<qint64> totals(processes.size(), 0);
    if (loop) {
        if (!runLoop([&] { return done == g_sizes.fanProcesses; }))
            return false;
        for (size_t i = 0; i < readers.size(); ++i)
            totals[i] = readers[i]->total;
    } else {
        // Reads them in order, like the blocking raw variant: the later children fill their
        // terminals and wait until their turn comes.
        for (size_t i = 0; i < processes.size(); ++i)
            if (!waitDrain(processes[i]->pty(), &totals[i]))
                return false;
    }
    for (size_t i = 0; i < processes.size(); ++i) {
        if (!processOk(processes[i].get()))
            return false;
        if (totals[i] != g_sizes.fanBytes)
            return fail("lost bytes in process " + std::to_string(i));
    }
    return true;
}

bool deviceBurst(bool loop)
{
    // A new process and device per burst, so setup and teardown are part of the measured time.
    for (int i = 0; i < g_sizes.bursts; ++i) {
        auto p = newProcess(headArgs(g_sizes.burstBytes));
        qint64 total = 0;
        if (loop) {
            LoopReader reader(p.get());
            reader.onDone = [] { QCoreApplication::exit(0); };
            startProcess(p.get());
            if (!runLoop([&] { return reader.done(); }))
                return false;
            total = reader.total;
        } else {
            startProcess(p.get());
            if (!waitDrain(p->pty(), &total))
                return false;
        }
        if (!processOk(p.get()))
            return false;
        if (total != g_sizes.burstBytes)
            return fail("lost bytes: " + std::to_string(total));
    }
    return true;
}

bool deviceBacklog(bool loop)
{
    auto p = newProcess(headArgs(g_sizes.backlog));
    VoPtyDevice *pty = p->pty();
    // Nothing is connected to readyRead and no LoopReader is used, since that would empty the
    // device along the way. The whole output stays queued in the device and is fetched with a
    // single readAll at the end.
    QByteArray all;
    if (loop) {
        bool eof = false;
        bool finished = false;
        auto check = [&] {
            if (eof && finished)
                QCoreApplication::exit(0);
        };
        QObject::connect(pty, &VoPtyDevice::readEof, [&] {
            all = pty->readAll();
            eof = true;
            check();
        });
        QObject::connect(p.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), [&] {
            finished = true;
            check();
        });
        startProcess(p.get());
        if (!runLoop([&] { return eof && finished; }))
            return false;
    } else {
        startProcess(p.get());
        // Waits without taking anything. The loop ends on the first false result, and isSuspended
        // then tells the end of input from a time-out.
        while (pty->waitForReadyRead(WaitMs)) {
        }
        if (!pty->isSuspended())
            return fail("waitForReadyRead: " + pty->errorString().toStdString());
        all = pty->readAll();
    }
    if (!processOk(p.get()) || !checkBytes(all))
        return false;
    return all.size() == g_sizes.backlog || fail("lost bytes: " + std::to_string(all.size()));
}

bool endsWith(const std::string &s, const char *tail)
{
    const size_t n = strlen(tail);
    // The length is tested first: size() - n would wrap around for a string shorter than the tail.
    // For "device-loop-unix" and "-unix" the comparison starts at 16 - 5 = 11.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A caller slower than the terminal: one read of slowChunk bytes per
// millisecond tick, readyRead ignored. Without a limit the queue holds what
// the caller has not taken yet; with one, the child waits in its write.
bool deviceSlowReader(const std::string &reader)
{
    auto p = newProcess(headArgs(g_sizes.slowBytes));
    VoPtyDevice *pty = p->pty();
    // "device-loop" and "device-loop-limit" differ in this call alone, so the gap between their
    // rows is the effect of the limit.
    if (endsWith(reader, "-limit"))
        pty->setReadBufferSize(g_sizes.slowLimit);
    QByteArray buf(int(g_sizes.slowChunk), '\0');
    qint64 total = 0;
    bool eof = false;
    bool finished = false;
    bool changed = false;
    // The end of input and of the process may be reported while the queue is still full, so an
    // empty queue is required as well; otherwise the remainder would be counted as lost.
    auto done = [&] { return eof && finished && pty->bytesAvailable() == 0; };
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // Takes at most one chunk, however much is waiting. A result of 0 or below means there was
        // nothing to take at this tick.
        const qint64 n = pty->read(buf.data(), buf.size());
        if (n > 0) {
            if (g_verify && !allZero(buf.constData(), n))
                changed = true;
            total += n;
        }
        // Only the tick leaves the loop. The two handlers below just set flags, and the next tick
        // sees them at most about a millisecond later.
        if (done())
            QCoreApplication::exit(0);
    });
    QObject::connect(pty, &VoPtyDevice::readEof, [&] { eof = true; });
    QObject::connect(p.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [&] { finished = true; });
    startProcess(p.get());
    tick.start();
    if (!runLoop(done))
        return false;
    if (changed)
        return fail("a byte changed on the way");
    if (!processOk(p.get()))
        return false;
    return total == g_sizes.slowBytes || fail("lost bytes: " + std::to_string(total));
}

// The cost of one foreground query as a tab bar's timer makes it: an idle
// child ("sleep") or a job the child's shell put in the foreground. Only the
// calls themselves are timed and counted.
bool foregroundQuery(const std::string &reader)
{
    // The reader name carries two choices: "job-process" is a job asked for with
    // foregroundProcess(), "idle-name" the idle child asked for with foregroundProcessName().
    const bool job = reader.compare(0, 4, "job-") == 0;
    const bool full = endsWith(reader, "-process");
    // -m turns on the shell's job control, so the pipeline gets a process group of its own and
    // becomes the terminal's foreground. Without it sleep and cat would stay in the shell's group,
    // and the case would not differ from the idle child as intended.
    auto p = newProcess(job ? std::vector<std::string>{"sh", "-mc", "sleep 30 | cat"}
                            : std::vector<std::string>{"sleep", "30"});
    startProcess(p.get());
    if (!p->waitForStarted(WaitMs))
        return fail("child did not start");
    const qint64 child = p->processId();
    // Right after the start the foreground may still be the shell, or a forked child that has not
    // reached its exec. Both the name and the id are checked: a job must have another id than the
    // started child, the idle program the same one.
    auto settled = [&] {
        const qint64 pid = p->foregroundProcessId();
        const QString name = p->foregroundProcessName();
        const bool program = name == QLatin1String("sleep") || name == QLatin1String("cat");
        return program && (job ? pid != child : pid == child);
    };
    QElapsedTimer waited;
    waited.start();
    while (!settled()) {
        if (waited.elapsed() > WaitMs)
            return fail("the foreground never became the expected process");
        ::usleep(1000);
    }
    const qint64 group = p->foregroundProcessId();
    auto query = [&] {
        return full ? p->foregroundProcess().isValid() : !p->foregroundProcessName().isEmpty();
    };
    // Ten calls ahead of the window, so that one-time costs of the first query are neither timed
    // nor counted.
    for (int i = 0; i < 10; ++i)
        query();
    std::vector<qint64> ns;
    // Reserved before the window opens, so that a growing vector does not add memory calls to the
    // count.
    ns.reserve(size_t(g_sizes.queries));
    bool ok = true;
    // Opened here and not in runCell, which leaves this workload out: starting and settling the
    // child must not be counted.
    if (!g_window.begin())
        return false;
    for (int i = 0; i < g_sizes.queries; ++i) {
        const qint64 t0 = nowNs(CLOCK_MONOTONIC);
        // query() stands first, so it runs on every turn even after one has failed; the other way
        // round the remaining samples would time nothing.
        ok = query() && ok;
        ns.push_back(nowNs(CLOCK_MONOTONIC) - t0);
    }
    g_window.end();
    std::sort(ns.begin(), ns.end());
    // The upper of the two middle values when the count is even: index 1000 of 2000 sorted times.
    g_perCallNs = ns[ns.size() / 2];
    // No foreground (0) would make this kill(0): the benchmark's own group.
    if (job && group > 1)
        ::kill(pid_t(-group), SIGKILL);
    // By now the job's group has been killed separately, because killing the shell alone would
    // leave its sleep and cat running. For the idle case this ends the child directly.
    p->kill();
    p->waitForFinished(WaitMs);
    return ok || fail("a query found nothing");
}

struct Workload
{
    // The id is used in several places: on the command line, in --only, in unitsOf, in the targets
    // and as a key of the sample maps. A new workload needs an entry in unitsOf too, or its calls
    // are divided by 0.
    const char *id;
    const char *title;
    // raw and device are both set or both null; null means that custom handles all readers of the
    // workload.
    bool (*raw)(bool usePoll);
    bool (*device)(bool loop);
    // Workloads with readers of their own, which the first of them is the
    // reference for.
    bool (*custom)(const std::string &reader);
    // The first entry is the one the others are compared with (refOf), so the order matters.
    std::vector<std::string> readers;
};

// The "-unix" readers run with QT_NO_GLIB=1: Qt's own event dispatcher in
// place of glib's, which the library cannot choose for its user.
const std::vector<std::string> readers = {"raw-blocking", "raw-poll", "device-loop", "device-loop-unix",
                                          "device-wait", "device-wait-unix"};

// The foreground query has to stay the last entry: runDriver takes the readers of its separate
// table from the end of this array.
const Workload workloads[] = {
    {"a", "(a) child -> parent", rawThroughput, deviceThroughput, nullptr, readers},
    {"b", "(b) parent -> child", rawUpload, deviceUpload, nullptr, readers},
    {"c", "(c) round trip", rawRoundTrip, deviceRoundTrip, nullptr, readers},
    {"d", "(d) spawn", rawSpawnMany, deviceSpawnMany, nullptr, readers},
    {"e", "(e) fan-out", rawFanOut, deviceFanOut, nullptr, readers},
    {"f", "(f) burst", rawBurst, deviceBurst, nullptr, readers},
    {"g", "(g) backlog", rawBacklog, deviceBacklog, nullptr, readers},
    {"h", "(h) slow reader", nullptr, nullptr, deviceSlowReader, {"device-loop", "device-loop-limit"}},
    {"q", "(q) foreground query", nullptr, nullptr, foregroundQuery,
     {"idle-name", "idle-process", "job-name", "job-process"}},
};

// The other Qt build's rows: spawn cost is what differs between the two.
bool crossQt(const std::string &workload)
{
    return workload == "d" || workload == "f";
}

const char *otherQtPrefix()
{
    // Names the other build, not this one: a Qt 5 program labels the rows it gets from the other
    // binary "qt6-".
    return QT_VERSION_MAJOR == 5 ? "qt6-" : "qt5-";
}

bool isUnixDispatcher(const std::string &reader)
{
    return endsWith(reader, "-unix");
}

int runCell(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string workload = argv[2];
    const std::string reader = argv[3];
    // Applied after all arguments have been read, so --smoke and --scale may come in either order.
    int scale = 1;
    for (int i = 4; i < argc; ++i) {
        if (!strcmp(argv[i], "--smoke"))
            g_sizes = smokeSizes();
        else if (!strcmp(argv[i], "--verify"))
            g_verify = true;
        else if (!strcmp(argv[i], "--scale") && i + 1 < argc)
            scale = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--count-syscalls") && i + 1 < argc)
            g_window.file = argv[++i];
    }
    g_sizes = scaled(g_sizes, scale);
    const Workload *w = nullptr;
    for (const Workload &candidate : workloads)
        if (workload == candidate.id)
            w = &candidate;
    if (!w)
        return 2;

    std::unique_ptr<QCoreApplication> app;
    // The custom workloads need Qt as well, although reader names such as "idle-name" do not start
    // with "device". The raw readers run without an application object, so its memory does not
    // show in their figures.
    const bool device = w->custom || reader.compare(0, 6, "device") == 0;
    if (device) {
        // Static because QCoreApplication keeps a reference to the count. With a count of 1 Qt
        // sees the program name and none of the cell's own arguments.
        static int fakeArgc = 1;
        app.reset(new QCoreApplication(fakeArgc, argv));
    }

    // A workload that opens its own window (the queries) does so inside.
    bool ok = w->custom == foregroundQuery || g_window.begin();
    // Read after the application object exists and strace is attached, so neither is part of the
    // measured time.
    const qint64 wall0 = nowNs(CLOCK_MONOTONIC);
    const qint64 cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    if (ok) {
        if (w->custom)
            ok = w->custom(reader);
        else if (device)
            ok = w->device(reader.compare(0, 11, "device-wait") != 0);
        else
            ok = w->raw(reader == "raw-poll");
    }
    // Taken before the window is closed: end() waits for strace to exit, which would otherwise
    // count as workload time.
    const qint64 wall = nowNs(CLOCK_MONOTONIC) - wall0;
    const qint64 cpu = nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    // Does nothing when no window is open, as after a query cell that has closed its own.
    g_window.end();

    if (!ok) {
        printf("FAIL %s\n", g_failure.c_str());
        return 1;
    }
    // runDriver parses this line with sscanf. The third number is -1 except for the foreground
    // queries.
    printf("OK %lld %lld %lld\n", static_cast<long long>(wall), static_cast<long long>(cpu),
           static_cast<long long>(g_perCallNs));
    return 0;
}


struct Sample
{
    double wall = 0; // seconds
    double cpu = 0;  // seconds
    // Linux gives ru_maxrss in KiB, so it is divided by 1024.
    double rssMiB = 0;
    double perCallUs = -1;
};

struct Run
{
    // True only for a normal exit with code 0. A program ended by the alarm's signal therefore
    // counts as failed.
    bool ok = false;
    std::string output;
    struct rusage usage;
    double wall = 0;
};

// Starts a program with stdin and stdout as given, waits for it and returns
// its own rusage (its waited-for descendants included) and what it printed
// when stdout is captured.
Run runProgram(const std::vector<std::string> &args, const std::vector<std::string> &env, bool capture,
               unsigned limitSeconds)
{
    Run result;
    int pipefd[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the started program, apart from the copy that dup2
    // puts on fd 1.
    if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0)
        return result;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const qint64 t0 = nowNs(CLOCK_MONOTONIC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // putenv stores the pointer instead of copying the string. The strings belong to env,
        // which exists in the forked child until the exec.
        for (const std::string &e : env)
            ::putenv(const_cast<char *>(e.c_str()));
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(capture ? pipefd[1] : null, 1);
        // Survives the exec: a cell that hangs ends as a failed cell, not as
        // a stalled run.
        ::alarm(limitSeconds);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent's write end has to go first, or the read below would never see the end. Reading
    // comes before waiting because a child with more output than the pipe holds would block and
    // never exit.
    if (capture) {
        ::close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                result.output.append(buf, size_t(n));
        ::close(pipefd[0]);
    }
    int status = 0;
    // wait4 gives the usage of this one child. getrusage for all children would add up the cells
    // run so far, and its peak memory would be the largest of them.
    while (::wait4(pid, &status, 0, &result.usage) < 0 && errno == EINTR) {
    }
    // Includes fork and exec. The cells report their own time instead; this value is used for the
    // external commands.
    result.wall = double(nowNs(CLOCK_MONOTONIC) - t0) / 1e9;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

double tvSeconds(const struct timeval &tv)
{
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Takes a copy because it sorts. An even count averages the middle pair, so 1, 2, 3, 10 gives 2.5;
// an empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns the first line that starts with prefix, or the first line of all when prefix is null,
// without the newline and leading blanks. A file that cannot be opened gives an empty string.
std::string readFileLine(const char *path, const char *prefix)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return std::string();
    char line[512];
    std::string result;
    while (fgets(line, sizeof(line), f)) {
        if (!prefix || !strncmp(line, prefix, strlen(prefix))) {
            result = line;
            break;
        }
    }
    fclose(f);
    // For "model name : X" only "X" is left. A line with no colon stays whole, label included,
    // which is how the os-release line reaches the caller.
    if (prefix) {
        const size_t colon = result.find(':');
        if (colon != std::string::npos)
            result = result.substr(colon + 1);
    }
    while (!result.empty() && result.back() == '\n')
        result.pop_back();
    const size_t start = result.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : result.substr(start);
}

std::string fmt(const char *format, double v)
{
    char buf[64];
    snprintf(buf, sizeof(buf), format, v);
    return buf;
}

struct Target
{
    std::string workload;
    std::string reader;
    // "wall" and "cpu" are ratios to the workload's reference reader, the "-poll" forms ratios to
    // raw-poll, and "sys" is the number of system calls per unit.
    std::string what; // "wall", "cpu", "cpu-poll", "wall-poll", "sys"
    double limit;
};

// What a workload's counted calls are divided by, and the bytes it moves.
struct Units
{
    double count = 0;
    const char *name = "";
    double mib = 0; // 0: no per-MiB figure
};

// The sizes passed in must be those the measured run used: the full ones for throughput, the
// scaled ones for the counting run.
Units unitsOf(const std::string &id, const Sizes &s)
{
    const double MiB = 1048576.0;
    // 256 MiB gives 65536 units of 4 KiB and 256 for the per-MiB figure.
    auto bytes = [&](qint64 n) { return Units{double(n) / 4096.0, "4 KiB", double(n) / MiB}; };
    if (id == "a" || id == "run-a")
        return bytes(s.throughput);
    if (id == "b")
        return bytes(s.upload);
    if (id == "c")
        return {double(s.roundTrips), "round trip", 0};
    if (id == "d")
        return {double(s.spawns), "start", 0};
    // Bytes of all processes together; widened first, since the product of two larger settings
    // might not fit an int.
    if (id == "e")
        return bytes(qint64(s.fanProcesses) * s.fanBytes);
    // Counted per start, but with the bytes for a rate as well: 200 bursts of 8192 bytes are
    // 1638400 bytes, 1.5625 MiB.
    if (id == "f")
        return {double(s.bursts), "start", double(qint64(s.bursts) * s.burstBytes) / MiB};
    if (id == "g")
        return bytes(s.backlog);
    if (id == "h")
        return bytes(s.slowBytes);
    if (id == "q")
        return {double(s.queries), "query", 0};
    if (id == "run-true")
        return {double(s.runTrues), "start", 0};
    return {};
}

struct Counted
{
    // Set once at least one line of the summary has been parsed; an absent or empty file leaves it
    // false.
    bool ok = false;
    long long total = 0;
    // name -> (calls, failed)
    std::map<std::string, std::pair<long long, long long>> calls;
    Units units;
};

// What a cell's window holds besides the workload: the sleep the attach
// interrupts and the settling one, the check of /proc/self/status that saw
// the tracer, the CPU clock read at both ends of a whole-cell window (not a
// vDSO call) and the kill that ends the window. The wait for the tracer
// ends after it has detached. Where the attach lands another way, a count
// is off by one.
std::vector<std::pair<const char *, int>> harnessCalls(const std::string &workload)
{
    std::vector<std::pair<const char *, int>> calls = {{"clock_nanosleep", 1}, {"restart_syscall", 1}, {"openat", 1},
                                                       {"read", 1},            {"close", 1},           {"kill", 1}};
    // The query workload opens its window between the two readings of the CPU clock, so they are
    // not in its count.
    if (workload != "q")
        calls.push_back({"clock_gettime", 2});
    return calls;
}

// Reads strace -c's summary, a cell window's harness calls taken out.
Counted readStraceSummary(const std::string &file, const std::vector<std::pair<const char *, int>> &harness)
{
    Counted c;
    FILE *f = fopen(file.c_str(), "r");
    if (!f)
        return c;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        char *tok[8];
        int n = 0;
        for (char *t = strtok(line, " \t\n"); t && n < 8; t = strtok(nullptr, " \t\n"))
            tok[n++] = t;
        // Leaves out the header, the dashed lines and strace's own total, which would still
        // contain the harness calls.
        if (n < 5 || tok[0][0] == '%' || tok[0][0] == '-' || !strcmp(tok[n - 1], "total"))
            continue;
        const long long calls = atoll(tok[3]);
        // strace leaves the errors column blank when nothing failed, so a row has five fields or
        // six. "50.00 0.001 10 100 3 read" gives 100 calls of which 3 failed; without the 3, the
        // name is the fifth field.
        const long long failed = n >= 6 ? atoll(tok[4]) : 0;
        c.calls[tok[n - 1]] = {calls, failed};
        c.ok = true;
    }
    fclose(f);
    for (const auto &h : harness) {
        auto it = c.calls.find(h.first);
        if (it == c.calls.end())
            continue;
        it->second.first -= h.second;
        // Keeps the failed calls from exceeding what is left after the subtraction.
        it->second.second = std::min(it->second.second, std::max(it->second.first, 0LL));
        // A call made only by the harness vanishes from the table: one kill minus one leaves
        // nothing to report.
        if (it->second.first <= 0)
            c.calls.erase(it);
    }
    // Added up last, so the total covers the workload's calls alone.
    for (const auto &e : c.calls)
        c.total += e.second.first;
    return c;
}

// "read 1.002, poll 1.000 (3 failed) ...; rare: clone 1" per unit.
std::string breakdown(const Counted &c)
{
    std::vector<std::pair<long long, std::string>> byCount;
    for (const auto &e : c.calls)
        byCount.push_back({e.second.first, e.first});
    // Most frequent first; equal counts go by name, so two runs with the same counts print the
    // same text.
    std::sort(byCount.begin(), byCount.end(), [](const auto &x, const auto &y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    std::string common, rare;
    for (const auto &e : byCount) {
        const long long failed = c.calls.at(e.second).second;
        const double per = c.units.count > 0 ? double(e.first) / c.units.count : 0;
        std::string item;
        // Below this, three decimals would show next to nothing. With 8192 units, 8 calls are
        // 0.00098 each and go to the list of whole-run counts; 9 calls are 0.0011 and stay here.
        if (per >= 0.001) {
            item = e.second + " " + fmt("%.3f", per);
            if (failed)
                item += " (" + fmt("%.3f", double(failed) / c.units.count) + " failed)";
            common += (common.empty() ? "" : ", ") + item;
        } else {
            item = e.second + " " + std::to_string(e.first);
            if (failed)
                item += " (" + std::to_string(failed) + " failed)";
            rare += (rare.empty() ? "" : ", ") + item;
        }
    }
    return common + (rare.empty() ? "" : "; in the whole run: " + rare);
}

std::string startsOf(const std::string &reader, const std::string &prefix)
{
    // "qt6-device-loop" with "qt6-" gives "device-loop". An empty result means the prefix is
    // absent, which callers read as a row of this build.
    return reader.compare(0, prefix.size(), prefix) == 0 ? reader.substr(prefix.size()) : std::string();
}

int runDriver(int argc, char **argv)
{
    int rounds = 5;
    bool smoke = false;
    std::string markdown;
    std::string syscallsFile;
    std::string voptyRun;
    std::string otherQt;
    std::string only;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches none of these branches and ends as
        // an unknown argument.
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--markdown" && i + 1 < argc)
            markdown = argv[++i];
        else if (a == "--syscalls" && i + 1 < argc)
            syscallsFile = argv[++i];
        else if (a == "--vopty-run" && i + 1 < argc)
            voptyRun = argv[++i];
        else if (a == "--other-qt" && i + 1 < argc)
            otherQt = argv[++i];
        else if (a == "--smoke")
            smoke = true;
        else if (a == "--only" && i + 1 < argc)
            only = "," + std::string(argv[++i]) + ",";
        else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    const Sizes sizes = smoke ? smokeSizes() : Sizes();
    const int countScale = 8;
    // The cells work out the same sizes from --scale, so the counted calls are divided by the work
    // that was really done.
    const Sizes countSizes = scaled(sizes, countScale);
    // Seconds until the alarm ends a single program, whichever of its own waits it is in.
    const unsigned limitSeconds = smoke ? 60 : 600;
    const std::string self = "/proc/self/exe";
    char exe[4096];
    const ssize_t exeLen = ::readlink(self.c_str(), exe, sizeof(exe) - 1);
    if (exeLen <= 0)
        return 2;
    // readlink does not terminate its result; the buffer size given above leaves room for this
    // byte.
    exe[exeLen] = 0;
    const std::string otherPrefix = otherQtPrefix();
    // The list was wrapped in commas when it was read, so only whole ids match: ",run-a," does not
    // contain ",a,".
    auto selected = [&](const std::string &id) { return only.empty() || only.find("," + id + ",") != std::string::npos; };

    // The two rows of the relay tool against util-linux script.
    struct External
    {
        std::string id, title, reader;
        std::vector<std::string> args;
        int repeat;
        std::vector<std::string> env;
    };
    // A function of the sizes because the list is needed twice, for the timed rounds and for the
    // counting run. Each workload has to contribute exactly three rows in a row; the rotation
    // below relies on it.
    auto makeExternals = [&](const Sizes &sz) {
        std::vector<External> externals;
        if (voptyRun.empty())
            return externals;
        const std::string bytes = std::to_string(sz.throughput);
        const std::string head = "head -c " + bytes + " /dev/zero";
        externals.push_back({"run-a", "vopty-run (a)", "script", {"script", "-q", "-c", head, "/dev/null"}, 1, {}});
        const std::vector<std::string> runHead = {voptyRun, "--", "head", "-c", bytes, "/dev/zero"};
        externals.push_back({"run-a", "vopty-run (a)", "vopty-run", runHead, 1, {}});
        externals.push_back({"run-a", "vopty-run (a)", "vopty-run-unix", runHead, 1, {"QT_NO_GLIB=1"}});
        externals.push_back({"run-true", "vopty-run true", "script", {"script", "-q", "-c", "true", "/dev/null"}, sz.runTrues, {}});
        externals.push_back({"run-true", "vopty-run true", "vopty-run", {voptyRun, "--", "true"}, sz.runTrues, {}});
        externals.push_back({"run-true", "vopty-run true", "vopty-run-unix", {voptyRun, "--", "true"}, sz.runTrues,
                             {"QT_NO_GLIB=1"}});
        return externals;
    };
    const std::vector<External> externals = makeExternals(sizes);

    // A workload's readers: its own, then the other Qt build's device rows.
    auto readersOf = [&](const Workload &w) {
        std::vector<std::string> r = w.readers;
        if (!otherQt.empty() && crossQt(w.id))
            for (const std::string &reader : w.readers)
                if (reader.compare(0, 6, "device") == 0)
                    r.push_back(otherPrefix + reader);
        return r;
    };
    auto cellCommand = [&](const Workload &w, const std::string &reader, std::vector<std::string> *env) {
        // The prefix decides which binary runs. It is removed from the argument because the other
        // build knows its readers by their plain names.
        const std::string other = startsOf(reader, otherPrefix);
        std::vector<std::string> args = {other.empty() ? std::string(exe) : otherQt, "cell", w.id,
                                         other.empty() ? reader : other};
        if (smoke) {
            args.push_back("--smoke");
            args.push_back("--verify");
        }
        if (isUnixDispatcher(reader))
            env->push_back("QT_NO_GLIB=1");
        return args;
    };

    // samples[workload][reader] = per-round values
    std::map<std::string, std::map<std::string, std::vector<Sample>>> samples;
    int failures = 0;

    for (int round = 0; round < rounds; ++round) {
        fprintf(stderr, "round %d/%d\n", round + 1, rounds);
        for (const Workload &w : workloads) {
            if (!selected(w.id))
                continue;
            const std::vector<std::string> rs = readersOf(w);
            const size_t n = rs.size();
            for (size_t k = 0; k < n; ++k) {
                // Shifts the start by one per round: with six readers round 0 begins at index 0,
                // round 1 at index 1 and ends with index 0. Slow drifts of the machine are thus
                // spread over the readers.
                const std::string reader = rs[(k + size_t(round)) % n];
                std::vector<std::string> env;
                const std::vector<std::string> args = cellCommand(w, reader, &env);
                const Run r = runProgram(args, env, true, limitSeconds);
                long long wallNs = 0, cpuNs = 0, perCallNs = -1;
                // Two numbers are enough; the third keeps its -1 if absent. A cell that failed
                // leaves no sample for the round and is counted in failures.
                if (!r.ok || sscanf(r.output.c_str(), "OK %lld %lld %lld", &wallNs, &cpuNs, &perCallNs) < 2) {
                    fprintf(stderr, "  %s %s: %s\n", w.id, reader.c_str(),
                            r.output.empty() ? "no result" : r.output.c_str());
                    ++failures;
                    continue;
                }
                Sample s;
                s.wall = double(wallNs) / 1e9;
                s.cpu = double(cpuNs) / 1e9;
                s.rssMiB = double(r.usage.ru_maxrss) / 1024.0;
                s.perCallUs = double(perCallNs) / 1e3;
                samples[w.id][reader].push_back(s);
            }
        }
        for (size_t k = 0; k < externals.size(); ++k) {
            // Groups of three rows of one workload; which goes first rotates.
            const size_t group = k / 3 * 3;
            // For k = 4 in round 1 the group starts at 3 and the row is 3 + (1 + 1) % 3 = 5.
            const External &e = externals[group + (k - group + size_t(round)) % 3];
            if (!selected(e.id))
                continue;
            Sample s;
            bool ok = true;
            for (int i = 0; i < e.repeat; ++i) {
                const Run r = runProgram(e.args, e.env, false, limitSeconds);
                ok = ok && r.ok;
                // Time adds up over the repeats, while memory is the highest of them, as the
                // repeats do not run at the same time.
                s.wall += r.wall;
                s.cpu += tvSeconds(r.usage.ru_utime) + tvSeconds(r.usage.ru_stime);
                s.rssMiB = std::max(s.rssMiB, double(r.usage.ru_maxrss) / 1024.0);
            }
            if (!ok) {
                fprintf(stderr, "  %s %s: failed\n", e.id.c_str(), e.reader.c_str());
                ++failures;
                continue;
            }
            samples[e.id][e.reader].push_back(s);
        }
    }

    // One more, untimed run per cell with the calls counted.
    std::map<std::string, std::map<std::string, Counted>> counted;
    if (!syscallsFile.empty()) {
        fprintf(stderr, "counting system calls\n");
        const std::string tmp = syscallsFile + ".strace";
        for (const Workload &w : workloads) {
            if (!selected(w.id))
                continue;
            // The old summary is deleted before each cell; otherwise a cell whose strace wrote
            // nothing would be given the numbers of the one before it.
            for (const std::string &reader : readersOf(w)) {
                ::unlink(tmp.c_str());
                std::vector<std::string> env;
                std::vector<std::string> args = cellCommand(w, reader, &env);
                args.insert(args.end(), {"--scale", std::to_string(countScale), "--count-syscalls", tmp});
                const Run r = runProgram(args, env, true, limitSeconds);
                Counted c = readStraceSummary(tmp, harnessCalls(w.id));
                if (!r.ok || !c.ok) {
                    fprintf(stderr, "  counting %s %s: %s\n", w.id, reader.c_str(),
                            r.output.empty() ? "no result" : r.output.c_str());
                    ++failures;
                    continue;
                }
                c.units = unitsOf(w.id, countSizes);
                counted[w.id][reader] = c;
            }
        }
        for (const External &e : makeExternals(countSizes)) {
            if (!selected(e.id))
                continue;
            ::unlink(tmp.c_str());
            // strace starts these commands itself instead of attaching, so no harness calls have
            // to be taken out. The "--" keeps the command's own options away from strace.
            std::vector<std::string> args = {"strace", "-c", "-o", tmp, "--"};
            args.insert(args.end(), e.args.begin(), e.args.end());
            bool ok = true;
            for (int i = 0; i < e.repeat; ++i)
                ok = runProgram(args, e.env, false, limitSeconds).ok && ok;
            Counted c = readStraceSummary(tmp, {});
            if (!ok || !c.ok) {
                fprintf(stderr, "  counting %s %s: failed\n", e.id.c_str(), e.reader.c_str());
                ++failures;
                continue;
            }
            c.units = unitsOf(e.id, countSizes);
            counted[e.id][e.reader] = c;
        }
        ::unlink(tmp.c_str());
    }

    // Limits are upper bounds: 1.05 allows 5 percent more than the reference, and 0.5 for
    // "run-true" asks for at most half of script's time. Workloads and readers without an entry
    // are measured but not judged here.
    const std::vector<Target> targets = {
        {"a", "device-loop", "wall", 1.05}, {"a", "device-wait", "wall", 1.05},
        {"a", "device-loop", "cpu-poll", 1.10}, {"a", "device-wait", "cpu-poll", 1.05},
        // One read per activation: the read and the event loop's poll per
        // chunk, and the child's start spread over the run.
        {"a", "device-loop", "sys", 2.05},
        {"b", "device-loop", "wall", 1.10}, {"b", "device-wait", "wall", 1.10},
        {"c", "device-loop", "wall", 1.20}, {"c", "device-wait", "wall", 1.10},
        {"d", "device-loop", "wall-poll", 1.3}, {"d", "device-wait", "wall-poll", 1.3},
        {"e", "device-loop", "wall", 1.10},
        {"f", "device-loop", "wall-poll", 1.3}, {"f", "device-wait", "wall-poll", 1.3},
        {"run-a", "vopty-run", "wall", 1.0}, {"run-a", "vopty-run", "cpu", 1.0},
        {"run-true", "vopty-run", "wall", 0.5},
    };

    // Per-round ratio of a reader to the reference reader, then the median.
    auto ratio = [&](const std::string &w, const std::string &reader, const std::string &ref, bool cpu) {
        const auto &a = samples[w][reader];
        const auto &b = samples[w][ref];
        std::vector<double> r;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
            const double x = cpu ? a[i].cpu : a[i].wall;
            const double y = cpu ? b[i].cpu : b[i].wall;
            // A reference time of zero is skipped, not divided by; with no usable pair the median
            // is 0.
            if (y > 0)
                r.push_back(x / y);
        }
        return median(r);
    };
    auto medianOf = [&](const std::string &w, const std::string &reader, double Sample::*field) {
        std::vector<double> v;
        for (const Sample &s : samples[w][reader])
            v.push_back(s.*field);
        return median(v);
    };

    struct Row
    {
        std::string workload, reader;
        double wall, cpu, rss, wallRatio, cpuRatio, cpuPollRatio, rssDelta;
        std::string mbs, sysMiB, sysUnit;
        std::string verdict;
    };
    std::vector<Row> rows;
    // Fixes the order of the output and keeps each workload's rows together, which the headings of
    // the system-call report need.
    std::vector<std::pair<std::string, std::string>> order;
    for (const Workload &w : workloads)
        for (const std::string &r : readersOf(w))
            order.push_back({w.id, r});
    for (const External &e : externals)
        if (std::find(order.begin(), order.end(), std::make_pair(e.id, e.reader)) == order.end())
            order.push_back({e.id, e.reader});
    // What the ratio columns refer to: script for the relay tool, otherwise the first reader in
    // the workload's list, which for the slow reader is the device without a limit.
    auto refOf = [&](const std::string &id) -> std::string {
        if (id.compare(0, 4, "run-") == 0)
            return "script";
        for (const Workload &w : workloads)
            if (id == w.id)
                return w.readers.front();
        return "raw-blocking";
    };

    int missed = 0;
    int missedUnix = 0;
    auto judge = [&](Row &row, bool met, const std::string &what) {
        if (!met)
            ++(isUnixDispatcher(row.reader) ? missedUnix : missed);
        row.verdict += std::string(row.verdict.empty() ? "" : ", ") + (met ? "ok " : "MISSED ") + what;
    };
    for (const auto &cell : order) {
        const auto &v = samples[cell.first][cell.second];
        // The queries are left out because their figure is the time of one call; they get a table
        // of their own further down.
        if (v.empty() || cell.first == "q")
            continue;
        const bool external = cell.first.compare(0, 4, "run-") == 0;
        // False for the slow reader and the external commands, whose raw-poll column then shows
        // "-".
        const bool hasRaw = !samples[cell.first]["raw-poll"].empty();
        const std::string ref = refOf(cell.first);
        Row row;
        row.workload = cell.first;
        row.reader = cell.second;
        row.wall = medianOf(cell.first, cell.second, &Sample::wall);
        row.cpu = medianOf(cell.first, cell.second, &Sample::cpu);
        row.rss = medianOf(cell.first, cell.second, &Sample::rssMiB);
        row.wallRatio = ratio(cell.first, cell.second, ref, false);
        row.cpuRatio = ratio(cell.first, cell.second, ref, true);
        row.cpuPollRatio = hasRaw ? ratio(cell.first, cell.second, "raw-poll", true) : 0;
        row.rssDelta = row.rss - medianOf(cell.first, ref, &Sample::rssMiB);
        const Units u = unitsOf(cell.first, sizes);
        // Converts MiB to MB: 256 MiB are 268.4 MB, so 0.5 seconds gives 536.9 MB/s.
        row.mbs = u.mib > 0 && row.wall > 0 ? fmt("%.1f", u.mib * 1.048576 / row.wall) : "-";
        row.sysMiB = row.sysUnit = "-";
        const auto cit = counted[cell.first].find(cell.second);
        const bool hasCount = cit != counted[cell.first].end();
        if (hasCount) {
            if (cit->second.units.mib > 0)
                row.sysMiB = fmt("%.0f", double(cit->second.total) / cit->second.units.mib);
            row.sysUnit = fmt("%.2f", double(cit->second.total) / cit->second.units.count);
        }
        const bool unix = isUnixDispatcher(cell.second);
        for (const Target &t : targets) {
            // At smoke sizes the times say nothing; only the bytes count.
            // The "-unix" rows are held to the same targets, counted apart:
            // the default dispatcher is the one users get.
            if (smoke || t.workload != cell.first
                || (t.reader != cell.second && !(unix && t.reader + "-unix" == cell.second)))
                continue;
            double value;
            if (t.what == "sys") {
                if (!hasCount)
                    continue;
                value = double(cit->second.total) / cit->second.units.count;
            } else if (t.what == "wall-poll") {
                value = ratio(cell.first, cell.second, "raw-poll", false);
            } else {
                value = t.what == "wall" ? row.wallRatio : t.what == "cpu" ? row.cpuRatio : row.cpuPollRatio;
            }
            judge(row, value <= t.limit, t.what + " " + fmt("%.2f", value) + " <= " + fmt("%.2f", t.limit));
        }
        // Qt 6 against Qt 5, the same reader in the same rounds.
        if (!smoke && !otherQt.empty() && crossQt(cell.first)) {
            // The verdict goes to the Qt 6 row whichever build is driving. A Qt 5 driver finds it
            // by its prefix, a Qt 6 driver takes its own device row and looks for the "qt5-"
            // counterpart.
            const std::string base = startsOf(cell.second, otherPrefix);
            const bool selfIs6 = QT_VERSION_MAJOR == 6;
            std::string qt6, qt5;
            if (!base.empty() && !selfIs6) {
                qt6 = cell.second;
                qt5 = base;
            } else if (base.empty() && selfIs6 && cell.second.compare(0, 6, "device") == 0) {
                qt6 = cell.second;
                qt5 = otherPrefix + cell.second;
            }
            if (!qt6.empty() && !samples[cell.first][qt5].empty()) {
                const double value = ratio(cell.first, qt6, qt5, false);
                judge(row, value <= 1.05, "wall to Qt 5 " + fmt("%.2f", value) + " <= 1.05");
            }
        }
        if (!smoke && hasRaw && !external && cell.first != "g" && cell.second.compare(0, 6, "device") == 0)
            judge(row, row.rssDelta <= 8.0, "rss <= +8");
        if (!smoke && cell.first == "h" && endsWith(cell.second, "-limit") && !samples["a"]["device-loop"].empty()) {
            // Taken from the same run, so this row is judged only if workload (a) was selected
            // too. With 40 MiB measured there and the 1 MiB limit, the bound is 49.
            const double bound = medianOf("a", "device-loop", &Sample::rssMiB) + double(sizes.slowLimit) / 1048576.0 + 8;
            judge(row, row.rss <= bound, "rss <= (a) device-loop + limit + 8 = " + fmt("%.1f", bound));
        }
        rows.push_back(row);
    }

    auto titleOf = [&](const std::string &id) -> std::string {
        for (const Workload &w : workloads)
            if (id == w.id)
                return w.title;
        for (const External &e : externals)
            if (id == e.id)
                return e.title;
        return id;
    };

    struct utsname uts;
    ::uname(&uts);
    char date[64];
    const time_t now = ::time(nullptr);
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", gmtime(&now));
    const std::string cpuModel = readFileLine("/proc/cpuinfo", "model name");
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // CPUs this process may run on, which can be fewer than are online, for example under taskset
    // or in a container; 0 if the query fails.
    const int usableCpus = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::string os = readFileLine("/etc/os-release", "PRETTY_NAME=");
    // Cuts the twelve characters of "PRETTY_NAME=" and the opening quote; the closing quote is
    // removed by the next statement.
    if (os.size() > 13)
        os = os.substr(13);
    os.erase(std::remove(os.begin(), os.end(), '"'), os.end());
    const std::string facts = std::string(date) + "; " + os + ", Linux " + uts.release + ", " + cpuModel + ", "
        + std::to_string(usableCpus) + " of " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN))
        + " CPUs usable; Qt " + qVersion() + "; "
        + std::to_string(rounds) + " rounds" + (smoke ? " (smoke sizes)" : "");

    // The Markdown table is built alongside the printed one from the same rows. The cells added in
    // the loop must keep the order and number of this header's columns.
    std::string md;
    md += "| workload | reader | wall s | MB/s | CPU s | RSS MiB | wall x | CPU x | CPU x raw-poll | RSS +MiB "
          "| sys/MiB | sys/unit | target |\n";
    md += "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    printf("%s\n", facts.c_str());
    printf("%-22s %-21s %9s %7s %9s %8s %7s %7s %8s %8s %7s %8s  %s\n", "workload", "reader", "wall s", "MB/s",
           "CPU s", "RSS MiB", "wall x", "CPU x", "CPU xpoll", "RSS +MiB", "sys/MiB", "sys/unit", "target");
    for (const Row &r : rows) {
        const std::string pollCol = r.cpuPollRatio > 0 ? fmt("%.3f", r.cpuPollRatio) : "-";
        printf("%-22s %-21s %9.4f %7s %9.4f %8.1f %7.3f %7.3f %8s %8.1f %7s %8s  %s\n", titleOf(r.workload).c_str(),
               r.reader.c_str(), r.wall, r.mbs.c_str(), r.cpu, r.rss, r.wallRatio, r.cpuRatio, pollCol.c_str(),
               r.rssDelta, r.sysMiB.c_str(), r.sysUnit.c_str(), r.verdict.c_str());
        md += "| " + titleOf(r.workload) + " | " + r.reader + " | " + fmt("%.4f", r.wall) + " | " + r.mbs + " | "
            + fmt("%.4f", r.cpu) + " | " + fmt("%.1f", r.rss) + " | " + fmt("%.3f", r.wallRatio) + " | "
            + fmt("%.3f", r.cpuRatio) + " | " + pollCol + " | " + fmt("%+.1f", r.rssDelta) + " | " + r.sysMiB
            + " | " + r.sysUnit + " | " + r.verdict + " |\n";
    }

    // The foreground queries: one call's time, not a workload's.
    std::string queries;
    // Relies on the query workload being the last entry of the array.
    for (const std::string &reader : workloads[sizeof(workloads) / sizeof(workloads[0]) - 1].readers) {
        if (samples["q"][reader].empty())
            continue;
        const bool job = reader.compare(0, 4, "job-") == 0;
        const std::string call = endsWith(reader, "-process") ? "foregroundProcess()" : "foregroundProcessName()";
        const auto cit = counted["q"].find(reader);
        const std::string sys = cit == counted["q"].end() ? "-"
                                                          : fmt("%.1f", double(cit->second.total) / cit->second.units.count);
        const double us = medianOf("q", reader, &Sample::perCallUs);
        printf("query %-24s %-34s %8.1f us %6s calls\n", call.c_str(),
               job ? "job (sh -mc 'sleep 30 | cat')" : "idle child (sleep 30)", us, sys.c_str());
        // The pipe of the shell command is escaped, or Markdown would take it for a column border.
        queries += "| `" + call + "` | " + (job ? "a job: `sh -mc 'sleep 30 \\| cat'`" : "the idle child: `sleep 30`")
            + " | " + fmt("%.1f", us) + " | " + sys + " |\n";
    }
    if (voptyRun.empty())
        printf("vopty-run rows skipped: no --vopty-run given\n");
    if (smoke)
        printf("%d cell(s) failed; targets are not judged at smoke sizes\n", failures);
    else
        printf("%d cell(s) failed, %d target(s) missed; with QT_NO_GLIB=1 %d\n", failures, missed, missedUnix);

    if (!markdown.empty()) {
        FILE *f = fopen(markdown.c_str(), "w");
        if (!f) {
            fprintf(stderr, "cannot write %s\n", markdown.c_str());
            return 1;
        }
        fprintf(f, "# Benchmark results\n\n%s\n\n", facts.c_str());
        fprintf(f, "Ratios are medians of per-round ratios to the workload's first reader (raw-blocking; (h): the "
                   "unlimited device; vopty-run rows: `script -q -c CMD /dev/null`), measured in the same round. "
                   "CPU is the parent's user + sys time; RSS is the cell's peak. sys/MiB and sys/unit are the "
                   "parent's system calls per MiB delivered and per unit of the workload (4 KiB, round trip, "
                   "start), counted on one more, untimed run per cell at an eighth of the sizes");
        const std::string countedWhere = syscallsFile.empty()
            ? std::string(" (not counted in this run)")
            : ", broken down in `" + syscallsFile + "`";
        const std::string otherRows = otherQt.empty() ? std::string()
                                                      : " The \"" + otherPrefix + "\" rows run the other Qt build in the same rounds.";
        fprintf(f, "%s.%s\n\n", countedWhere.c_str(), otherRows.c_str());
        fputs(md.c_str(), f);
        if (!queries.empty()) {
            fprintf(f, "\nOne foreground query (median of the rounds' medians over %d calls each):\n\n"
                       "| call | foreground | µs | system calls |\n|---|---|---:|---:|\n",
                    sizes.queries);
            fputs(queries.c_str(), f);
        }
        fprintf(f, "\n%d cell(s) failed, %d target(s) missed; with QT_NO_GLIB=1 %d.%s\n", failures, missed, missedUnix,
                voptyRun.empty() ? " The vopty-run rows were skipped." : "");
        fprintf(f, "\nReproduce with `%s./scripts/bench`.\n", QT_VERSION_MAJOR == 6 ? "VOPTY_QT_MAJOR=6 " : "");
        fclose(f);
    }
    if (!syscallsFile.empty()) {
        FILE *f = fopen(syscallsFile.c_str(), "w");
        if (!f) {
            fprintf(stderr, "cannot write %s\n", syscallsFile.c_str());
            return 1;
        }
        fprintf(f, "# System calls per unit\n\n%s\n\n", facts.c_str());
        fprintf(f, "The parent's calls (its main thread; no child's), counted by `strace -c` attached to the cell "
                   "for the workload alone, on one untimed run per cell at an eighth of the sizes; the vopty-run "
                   "rows count the whole tool's main process, start-up included. Calls are per unit; a call made "
                   "less than once per thousand units is given as its count in the whole run. The harness's own "
                   "calls in a window (the attach's two sleeps and its check of /proc/self/status, two reads of "
                   "the CPU clock, the kill that ends it) are taken out; where the attach lands otherwise, a count "
                   "is off by one.\n");
        std::string lastWorkload;
        for (const auto &cell : order) {
            const auto cit = counted[cell.first].find(cell.second);
            if (cit == counted[cell.first].end())
                continue;
            const Counted &c = cit->second;
            // A new heading whenever the workload changes. Cells without a count are skipped
            // before this, so a workload with no counts gets no empty section.
            if (cell.first != lastWorkload) {
                const Units u = unitsOf(cell.first, countSizes);
                fprintf(f, "\n## %s, per %s (%.0f units counted)\n\n| reader | calls | per %s | calls per %s |\n"
                           "|---|---:|---:|---|\n",
                        titleOf(cell.first).c_str(), u.name, u.count, u.name, u.name);
                lastWorkload = cell.first;
            }
            fprintf(f, "| %s | %lld | %.3f | %s |\n", cell.second.c_str(), c.total, double(c.total) / c.units.count,
                    breakdown(c).c_str());
        }
        fclose(f);
    }
    // Smoke runs judge bytes only; a full run also reports missed targets,
    // but only lost bytes make it fail.
    return failures ? 1 : 0;
}

} // namespace

// Declared outside the unnamed namespace, because a name inside it would be local to this source
// file and could not refer to a function defined elsewhere.
int runMany(int argc, char **argv);
int runManyCell(int argc, char **argv);

int main(int argc, char **argv)
{
    if (argc >= 2 && !strcmp(argv[1], "many"))
        return runMany(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "many-cell"))
        return runManyCell(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "cell"))
        return runCell(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "run"))
        return runDriver(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "smoke")) {
        // Arrays instead of literals because argv elements are writable char pointers. runDriver
        // starts reading at index 2, so the first two only fill their places, and the null at the
        // end is not part of the count of 5.
        char arg0[] = "vopty-bench", arg1[] = "run", arg2[] = "--smoke", arg3[] = "--rounds", arg4[] = "1";
        char *args[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
        return runDriver(5, args);
    }
    fprintf(stderr,
            "usage: %s run [--rounds N] [--markdown FILE] [--vopty-run PATH] [--smoke] [--only a,b,...]\n"
            "              [--syscalls FILE] [--other-qt PATH]\n"
            "       %s smoke\n"
            "       %s cell WORKLOAD READER [--smoke] [--verify] [--scale N] [--count-syscalls FILE]\n",
            argv[0], argv[0], argv[0]);
    return 2;
}
