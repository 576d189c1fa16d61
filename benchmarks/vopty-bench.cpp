// SPDX-License-Identifier: LGPL-2.1-or-later

// Side-by-side benchmark of libvopty and a hand-written POSIX loop.
//
//   vopty-bench run [--rounds N] [--markdown FILE] [--vopty-run PATH] [--smoke]
//                   [--only a,c,run-a,...]
//   vopty-bench smoke
//   vopty-bench cell WORKLOAD READER [--smoke] [--verify]
//
// "run" is the driver: round by round it starts itself once per cell
// (workload x reader), in a rotating order, so that every cell gets a fresh
// process whose peak RSS is its own. A cell times only the workload itself:
// wall clock and the parent's CPU time (user + sys, every thread), with the
// children's CPU left out. "smoke" is the test suite's run: tiny sizes, one
// round, every byte checked, no timing judged.

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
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

struct Sizes
{
    qint64 throughput = qint64(256) << 20; // (a)
    qint64 upload = qint64(64) << 20;      // (b)
    int roundTrips = 20000;                // (c)
    int spawns = 500;                      // (d)
    int fanProcesses = 100;                // (e)
    qint64 fanBytes = qint64(1) << 20;
    int bursts = 200;                      // (f)
    qint64 burstBytes = 8192;
    int runTrues = 20;                     // vopty-run -- true, per cell
    qint64 backlog = qint64(64) << 20;     // (g)
};

Sizes smokeSizes()
{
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
    return s;
}

Sizes g_sizes;
bool g_verify = false;
std::string g_failure;

constexpr int WaitMs = 60000;
constexpr size_t RawBufferSize = 65536;
const QByteArray RoundTripLine("ping\n");
const QByteArray RoundTripEcho("ping\r\n");

bool fail(const std::string &why)
{
    if (g_failure.empty())
        g_failure = why;
    return false;
}

qint64 nowNs(clockid_t clock)
{
    struct timespec ts;
    ::clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool allZero(const char *p, qint64 n)
{
    for (qint64 i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}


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
    int slave = -1;
    if (::openpty(&c.master, &slave, nullptr, tio, nullptr) != 0) {
        fail("openpty failed");
        return RawChild();
    }
    ::fcntl(c.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    c.pid = ::fork();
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
    if (nonBlocking)
        ::fcntl(c.master, F_SETFL, O_NONBLOCK);
    return c;
}

bool rawReap(RawChild &c)
{
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(c.pid, &status, 0);
    while (r < 0 && errno == EINTR);
    ::close(c.master);
    c.master = -1;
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
    const size_t want = available > 0 ? std::min<size_t>(size_t(available), RawBufferSize) : RawBufferSize;
    ssize_t n;
    do
        n = ::read(fd, buf, want);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
    return n;
}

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
        return n < 0 ? 0 : n;
    }
}

// Reads a master to its end; blocking or poll + FIONREAD.
bool rawDrain(int fd, bool usePoll, qint64 *total, char *buf)
{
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

std::vector<std::string> headArgs(qint64 bytes)
{
    return {"head", "-c", std::to_string(bytes), "/dev/zero"};
}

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
    if (!rawDrain(c.master, usePoll, &total, buf))
        return false;
    if (!rawReap(c))
        return false;
    return total == g_sizes.throughput || fail("lost bytes: " + std::to_string(total));
}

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
        const size_t len = size_t(std::min<qint64>(RawBufferSize, g_sizes.upload - sent));
        const ssize_t n = ::write(c.master, buf, len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return fail("write failed");
        }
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
    qint64 rest = 0;
    g_verify = false;
    rawDrain(c.master, usePoll, &rest, buf);
    return rawReap(c) && (rest == 0 || fail("unexpected output"));
}

bool rawSpawnMany(bool)
{
    for (int i = 0; i < g_sizes.spawns; ++i) {
        RawChild c = rawSpawn({"true"}, nullptr, false);
        if (c.pid < 0 || !rawReap(c))
            return false;
    }
    return true;
}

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
                const ssize_t n = rawPollRead(pfds[i].fd, buf);
                if (n < 0)
                    continue;
                if (n == 0) {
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


QStringList toArgs(const std::vector<std::string> &v)
{
    QStringList r;
    for (size_t i = 1; i < v.size(); ++i)
        r << QString::fromStdString(v[i]);
    return r;
}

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
        if (!pty->waitForReadyRead(WaitMs)) {
            if (pty->isSuspended())
                break;
            return fail("waitForReadyRead: " + pty->errorString().toStdString());
        }
        const QByteArray bytes = pty->readAll();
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
    if (done())
        return true;
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    guard.start(WaitMs * 2);
    QCoreApplication::exec();
    return !timedOut || fail("event loop timed out");
}

// One process read to its end in the event loop: readyRead + readAll.
struct LoopReader
{
    VoPtyProcess *process;
    qint64 total = 0;
    bool eof = false;
    bool finished = false;
    QByteArray kept;
    bool keep = false;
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
    const QByteArray piece(int(RawBufferSize), '\0');
    auto p = newProcess({VOPTY_BENCH_SINK, std::to_string(g_sizes.upload)});
    VoPtyDevice *pty = p->pty();
    struct termios tio = rawMode();
    pty->tcSetAttr(&tio);
    qint64 sent = 0;
    // Keeps at most two pieces queued, as a streaming writer does, rather
    // than the whole upload in memory.
    auto topUp = [&] {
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
        topUp();
        if (!runLoop([&] { return reader.done(); }))
            return false;
        reply = reader.kept;
    } else {
        startProcess(p.get());
        topUp();
        while (pty->bytesToWrite() > 0) {
            if (!pty->waitForBytesWritten(WaitMs))
                return fail("waitForBytesWritten: " + pty->errorString().toStdString());
            topUp();
        }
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
    pty->setEcho(false);
    int count = 0;
    QByteArray got;
    if (loop) {
        LoopReader reader(p.get());
        reader.onDone = [] { QCoreApplication::exit(0); };
        bool wrong = false;
        QObject::disconnect(pty, &QIODevice::readyRead, nullptr, nullptr);
        QObject::connect(pty, &QIODevice::readyRead, [&] {
            got += pty->readAll();
            if (got.size() < RoundTripEcho.size())
                return;
            if (got != RoundTripEcho)
                wrong = true;
            got.clear();
            if (++count == g_sizes.roundTrips)
                pty->write("\x04", 1);
            else
                pty->write(RoundTripLine);
        });
        startProcess(p.get());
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
    std::function<void()> next = [&] {
        VoPtyProcess *p = newProcess({"true"}).release();
        QObject::connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [&, p](int code, QProcess::ExitStatus status) {
                             if (code != 0 || status != QProcess::NormalExit)
                                 bad = true;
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
    for (auto &p : processes)
        startProcess(p.get());
    std::vector<qint64> totals(processes.size(), 0);
    if (loop) {
        if (!runLoop([&] { return done == g_sizes.fanProcesses; }))
            return false;
        for (size_t i = 0; i < readers.size(); ++i)
            totals[i] = readers[i]->total;
    } else {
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


struct Workload
{
    const char *id;
    const char *title;
    bool (*raw)(bool usePoll);
    bool (*device)(bool loop);
};

const Workload workloads[] = {
    {"a", "(a) child -> parent", rawThroughput, deviceThroughput},
    {"b", "(b) parent -> child", rawUpload, deviceUpload},
    {"c", "(c) round trip", rawRoundTrip, deviceRoundTrip},
    {"d", "(d) spawn", rawSpawnMany, deviceSpawnMany},
    {"e", "(e) fan-out", rawFanOut, deviceFanOut},
    {"f", "(f) burst", rawBurst, deviceBurst},
    {"g", "(g) backlog", rawBacklog, deviceBacklog},
};

// The "-unix" readers run with QT_NO_GLIB=1: Qt's own event dispatcher in
// place of glib's, which the library cannot choose for its user.
const char *const readers[] = {"raw-blocking", "raw-poll", "device-loop", "device-loop-unix", "device-wait",
                               "device-wait-unix"};

bool isUnixDispatcher(const std::string &reader)
{
    return reader.size() > 5 && reader.compare(reader.size() - 5, 5, "-unix") == 0;
}

int runCell(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string workload = argv[2];
    const std::string reader = argv[3];
    for (int i = 4; i < argc; ++i) {
        if (!strcmp(argv[i], "--smoke"))
            g_sizes = smokeSizes();
        else if (!strcmp(argv[i], "--verify"))
            g_verify = true;
    }
    const Workload *w = nullptr;
    for (const Workload &candidate : workloads)
        if (workload == candidate.id)
            w = &candidate;
    if (!w)
        return 2;

    std::unique_ptr<QCoreApplication> app;
    const bool device = reader.compare(0, 6, "device") == 0;
    if (device) {
        static int fakeArgc = 1;
        app.reset(new QCoreApplication(fakeArgc, argv));
    }

    const qint64 wall0 = nowNs(CLOCK_MONOTONIC);
    const qint64 cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    bool ok;
    if (device)
        ok = w->device(reader.compare(0, 11, "device-wait") != 0);
    else
        ok = w->raw(reader == "raw-poll");
    const qint64 wall = nowNs(CLOCK_MONOTONIC) - wall0;
    const qint64 cpu = nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;

    if (!ok) {
        printf("FAIL %s\n", g_failure.c_str());
        return 1;
    }
    printf("OK %lld %lld\n", static_cast<long long>(wall), static_cast<long long>(cpu));
    return 0;
}


struct Sample
{
    double wall = 0; // seconds
    double cpu = 0;  // seconds
    double rssMiB = 0;
};

struct Run
{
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
    if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0)
        return result;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const qint64 t0 = nowNs(CLOCK_MONOTONIC);
    const pid_t pid = ::fork();
    if (pid == 0) {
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
    while (::wait4(pid, &status, 0, &result.usage) < 0 && errno == EINTR) {
    }
    result.wall = double(nowNs(CLOCK_MONOTONIC) - t0) / 1e9;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

double tvSeconds(const struct timeval &tv)
{
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
    std::string what;   // "wall", "cpu", "cpu-poll"
    double limit;
};

int runDriver(int argc, char **argv)
{
    int rounds = 5;
    bool smoke = false;
    std::string markdown;
    std::string voptyRun;
    std::string only;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--markdown" && i + 1 < argc)
            markdown = argv[++i];
        else if (a == "--vopty-run" && i + 1 < argc)
            voptyRun = argv[++i];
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
    const unsigned limitSeconds = smoke ? 60 : 600;
    const std::string self = "/proc/self/exe";
    char exe[4096];
    const ssize_t exeLen = ::readlink(self.c_str(), exe, sizeof(exe) - 1);
    if (exeLen <= 0)
        return 2;
    exe[exeLen] = 0;

    // The two rows of the relay tool against util-linux script.
    struct External
    {
        std::string id, title, reader;
        std::vector<std::string> args;
        int repeat;
        std::vector<std::string> env;
    };
    std::vector<External> externals;
    if (!voptyRun.empty()) {
        const std::string head = "head -c " + std::to_string(sizes.throughput) + " /dev/zero";
        externals.push_back({"run-a", "vopty-run (a)", "script", {"script", "-q", "-c", head, "/dev/null"}, 1, {}});
        const std::vector<std::string> runHead = {voptyRun, "--", "head", "-c", std::to_string(sizes.throughput), "/dev/zero"};
        externals.push_back({"run-a", "vopty-run (a)", "vopty-run", runHead, 1, {}});
        externals.push_back({"run-a", "vopty-run (a)", "vopty-run-unix", runHead, 1, {"QT_NO_GLIB=1"}});
        externals.push_back({"run-true", "vopty-run true", "script", {"script", "-q", "-c", "true", "/dev/null"}, sizes.runTrues, {}});
        externals.push_back({"run-true", "vopty-run true", "vopty-run", {voptyRun, "--", "true"}, sizes.runTrues, {}});
        externals.push_back({"run-true", "vopty-run true", "vopty-run-unix", {voptyRun, "--", "true"}, sizes.runTrues,
                             {"QT_NO_GLIB=1"}});
    }

    // samples[workload][reader] = per-round values
    std::map<std::string, std::map<std::string, std::vector<Sample>>> samples;
    int failures = 0;

    for (int round = 0; round < rounds; ++round) {
        fprintf(stderr, "round %d/%d\n", round + 1, rounds);
        for (const Workload &w : workloads) {
            if (!only.empty() && only.find("," + std::string(w.id) + ",") == std::string::npos)
                continue;
            const size_t n = sizeof(readers) / sizeof(readers[0]);
            for (size_t k = 0; k < n; ++k) {
                const std::string reader = readers[(k + size_t(round)) % n];
                std::vector<std::string> args = {exe, "cell", w.id, reader};
                if (smoke)
                    args.push_back("--smoke");
                if (smoke)
                    args.push_back("--verify");
                std::vector<std::string> env;
                if (isUnixDispatcher(reader))
                    env.push_back("QT_NO_GLIB=1");
                const Run r = runProgram(args, env, true, limitSeconds);
                long long wallNs = 0, cpuNs = 0;
                if (!r.ok || sscanf(r.output.c_str(), "OK %lld %lld", &wallNs, &cpuNs) != 2) {
                    fprintf(stderr, "  %s %s: %s\n", w.id, reader.c_str(),
                            r.output.empty() ? "no result" : r.output.c_str());
                    ++failures;
                    continue;
                }
                Sample s;
                s.wall = double(wallNs) / 1e9;
                s.cpu = double(cpuNs) / 1e9;
                s.rssMiB = double(r.usage.ru_maxrss) / 1024.0;
                samples[w.id][reader].push_back(s);
            }
        }
        for (size_t k = 0; k < externals.size(); ++k) {
            // Groups of three rows of one workload; which goes first rotates.
            const size_t group = k / 3 * 3;
            const External &e = externals[group + (k - group + size_t(round)) % 3];
            if (!only.empty() && only.find("," + e.id + ",") == std::string::npos)
                continue;
            Sample s;
            bool ok = true;
            for (int i = 0; i < e.repeat; ++i) {
                const Run r = runProgram(e.args, e.env, false, limitSeconds);
                ok = ok && r.ok;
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

    const std::vector<Target> targets = {
        {"a", "device-loop", "wall", 1.05}, {"a", "device-wait", "wall", 1.05},
        {"a", "device-loop", "cpu-poll", 1.10}, {"a", "device-wait", "cpu-poll", 1.05},
        {"b", "device-loop", "wall", 1.10}, {"b", "device-wait", "wall", 1.10},
        {"c", "device-loop", "wall", 1.20}, {"c", "device-wait", "wall", 1.10},
        {"d", "device-loop", "wall", 2.0}, {"d", "device-wait", "wall", 2.0},
        {"e", "device-loop", "wall", 1.10},
        {"f", "device-loop", "wall", 1.5}, {"f", "device-wait", "wall", 1.5},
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
            if (y > 0)
                r.push_back(x / y);
        }
        return median(r);
    };

    struct Row
    {
        std::string workload, reader;
        double wall, cpu, rss, wallRatio, cpuRatio, cpuPollRatio, rssDelta;
        std::string verdict;
    };
    std::vector<Row> rows;
    std::vector<std::pair<std::string, std::string>> order;
    for (const Workload &w : workloads)
        for (const char *r : readers)
            order.push_back({w.id, r});
    for (const External &e : externals)
        if (std::find(order.begin(), order.end(), std::make_pair(e.id, e.reader)) == order.end())
            order.push_back({e.id, e.reader});

    int missed = 0;
    int missedUnix = 0;
    for (const auto &cell : order) {
        const auto &v = samples[cell.first][cell.second];
        if (v.empty())
            continue;
        const bool external = cell.first.compare(0, 4, "run-") == 0;
        const std::string ref = external ? "script" : "raw-blocking";
        Row row;
        row.workload = cell.first;
        row.reader = cell.second;
        std::vector<double> wall, cpu, rss;
        for (const Sample &s : v) {
            wall.push_back(s.wall);
            cpu.push_back(s.cpu);
            rss.push_back(s.rssMiB);
        }
        row.wall = median(wall);
        row.cpu = median(cpu);
        row.rss = median(rss);
        row.wallRatio = ratio(cell.first, cell.second, ref, false);
        row.cpuRatio = ratio(cell.first, cell.second, ref, true);
        row.cpuPollRatio = external ? 0 : ratio(cell.first, cell.second, "raw-poll", true);
        std::vector<double> refRss;
        for (const Sample &s : samples[cell.first][ref])
            refRss.push_back(s.rssMiB);
        row.rssDelta = row.rss - median(refRss);
        for (const Target &t : targets) {
            // At smoke sizes the times say nothing; only the bytes count.
            // The "-unix" rows are held to the same targets, counted apart:
            // the default dispatcher is the one users get.
            const bool unix = isUnixDispatcher(cell.second);
            if (smoke || t.workload != cell.first
                || (t.reader != cell.second && !(unix && t.reader + "-unix" == cell.second)))
                continue;
            const double value = t.what == "wall" ? row.wallRatio : t.what == "cpu" ? row.cpuRatio : row.cpuPollRatio;
            const bool met = value <= t.limit;
            if (!met)
                ++(unix ? missedUnix : missed);
            if (!row.verdict.empty())
                row.verdict += ", ";
            row.verdict += std::string(met ? "ok" : "MISSED") + " " + t.what + " <= " + fmt("%.2f", t.limit);
        }
        if (!smoke && !external && cell.first != "g" && cell.second.compare(0, 6, "device") == 0) {
            const bool met = row.rssDelta <= 8.0;
            if (!met)
                ++(isUnixDispatcher(cell.second) ? missedUnix : missed);
            row.verdict += std::string(row.verdict.empty() ? "" : ", ") + (met ? "ok" : "MISSED") + " rss <= +8";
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
    const int usableCpus = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::string os = readFileLine("/etc/os-release", "PRETTY_NAME=");
    if (os.size() > 13)
        os = os.substr(13);
    os.erase(std::remove(os.begin(), os.end(), '"'), os.end());
    const std::string facts = std::string(date) + "; " + os + ", Linux " + uts.release + ", " + cpuModel + ", "
        + std::to_string(usableCpus) + " of " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN))
        + " CPUs usable; Qt " + qVersion() + "; "
        + std::to_string(rounds) + " rounds" + (smoke ? " (smoke sizes)" : "");

    std::string md;
    md += "| workload | reader | wall s | CPU s | RSS MiB | wall x | CPU x | CPU x raw-poll | RSS +MiB | target |\n";
    md += "|---|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
    printf("%s\n", facts.c_str());
    printf("%-22s %-17s %9s %9s %8s %7s %7s %8s %8s  %s\n", "workload", "reader", "wall s", "CPU s", "RSS MiB",
           "wall x", "CPU x", "CPU xpoll", "RSS +MiB", "target");
    for (const Row &r : rows) {
        const bool external = r.workload.compare(0, 4, "run-") == 0;
        const std::string pollCol = external ? "-" : fmt("%.3f", r.cpuPollRatio);
        printf("%-22s %-17s %9.4f %9.4f %8.1f %7.3f %7.3f %8s %8.1f  %s\n", titleOf(r.workload).c_str(),
               r.reader.c_str(), r.wall, r.cpu, r.rss, r.wallRatio, r.cpuRatio, pollCol.c_str(), r.rssDelta,
               r.verdict.c_str());
        md += "| " + titleOf(r.workload) + " | " + r.reader + " | " + fmt("%.4f", r.wall) + " | " + fmt("%.4f", r.cpu)
            + " | " + fmt("%.1f", r.rss) + " | " + fmt("%.3f", r.wallRatio) + " | " + fmt("%.3f", r.cpuRatio) + " | "
            + pollCol + " | " + fmt("%+.1f", r.rssDelta) + " | " + r.verdict + " |\n";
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
        fprintf(f, "Ratios are medians of per-round ratios to raw-blocking (vopty-run rows: to `script -q -c CMD "
                   "/dev/null`), measured in the same round. CPU is the parent's user + sys time; RSS is the "
                   "cell's peak.\n\n");
        fputs(md.c_str(), f);
        fprintf(f, "\n%d cell(s) failed, %d target(s) missed; with QT_NO_GLIB=1 %d.%s\n", failures, missed, missedUnix,
                voptyRun.empty() ? " The vopty-run rows were skipped." : "");
        fprintf(f, "\nReproduce with `./scripts/bench`.\n");
        fclose(f);
    }
    // Smoke runs judge bytes only; a full run also reports missed targets,
    // but only lost bytes make it fail.
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && !strcmp(argv[1], "cell"))
        return runCell(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "run"))
        return runDriver(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "smoke")) {
        char arg0[] = "vopty-bench", arg1[] = "run", arg2[] = "--smoke", arg3[] = "--rounds", arg4[] = "1";
        char *args[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
        return runDriver(5, args);
    }
    fprintf(stderr,
            "usage: %s run [--rounds N] [--markdown FILE] [--vopty-run PATH] [--smoke] [--only a,b,...]\n"
            "       %s smoke\n"
            "       %s cell WORKLOAD READER [--smoke] [--verify]\n",
            argv[0], argv[0], argv[0]);
    return 2;
}
