// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef PTYTESTUTIL_H
#define PTYTESTUTIL_H

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtTest/QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <limits>

namespace PtyTest {

// The descriptors this process holds, as "fd -> target" lines, so that a
// leak shows what leaked.
//
// Only those below the soft descriptor limit count: nothing the program
// opens can be above it, but valgrind keeps its own descriptors there (its
// gdbserver FIFOs, the files behind the /proc entries it emulates, its log)
// and opens and closes them on its own schedule, which made the memcheck
// runs see one descriptor more or fewer now and then.
inline QStringList openDescriptors()
{
    struct rlimit limit;
    const qint64 ceiling = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? qint64(limit.rlim_cur) : std::numeric_limits<qint64>::max();
    QStringList result;
    // readlink() rather than QFile::symLinkTarget(): the latter turns
    // "pipe:[N]" and "socket:[N]" into paths below /proc, which would hide
    // leaked pipes, sockets and eventfds.
    const QDir dir(QStringLiteral("/proc/self/fd"));
    const QStringList entries = dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.toLongLong() >= ceiling)
            continue;
        char target[4096];
        const ssize_t n = ::readlink(qPrintable(dir.filePath(entry)), target, sizeof(target) - 1);
        if (n < 0)
            continue;   // the descriptor QDir used for the listing, gone by now
        target[n] = '\0';
        // A listing in progress holds a descriptor on this directory.
        if (QByteArray(target).startsWith("/proc/"))
            continue;
        result << entry + QLatin1String(" -> ") + QString::fromLocal8Bit(target);
    }
    result.sort();
    return result;
}

// Gives a signal its earlier action back once the timer that raised it has
// stopped. A signal raised just before the timer stopped may still be
// pending (valgrind, for one, delivers late); going through SIG_IGN discards
// it, where restoring a default action first would let it end the run.
inline void restoreSignalAction(int signo, const struct sigaction &previous)
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(signo, &ignore, nullptr);
    ::sigaction(signo, &previous, nullptr);
}

// SIGALRM aimed at the calling thread (never at one of Qt's) every
// intervalUsec microseconds (below a second), with a handler installed
// without SA_RESTART: every blocking call of the thread keeps failing with
// EINTR while it lives.
class SignalStorm
{
public:
    explicit SignalStorm(long intervalUsec)
    {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = &SignalStorm::tick;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGALRM, &action, &m_previous);

        struct sigevent event;
        memset(&event, 0, sizeof(event));
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = ::gettid();
        m_armed = ::timer_create(CLOCK_MONOTONIC, &event, &m_timer) == 0;
        if (m_armed) {
            struct itimerspec period;
            period.it_interval.tv_sec = 0;
            period.it_interval.tv_nsec = intervalUsec * 1000;
            period.it_value = period.it_interval;
            m_armed = ::timer_settime(m_timer, 0, &period, nullptr) == 0;
        }
    }
    ~SignalStorm()
    {
        // The timer goes first: a signal that arrived after the default
        // action came back would end the test run.
        ::timer_delete(m_timer);
        restoreSignalAction(SIGALRM, m_previous);
    }

    bool isArmed() const { return m_armed; }
    static int count() { return s_count; }

private:
    Q_DISABLE_COPY(SignalStorm)
    static void tick(int) { s_count = s_count + 1; }

    static inline volatile sig_atomic_t s_count = 0;
    struct sigaction m_previous;
    timer_t m_timer = timer_t();
    bool m_armed = false;
};


inline bool hasCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// Counts descriptors in init() and compares in cleanup(): every test of a
// class then checks for leaks without a line of its own.
//
// Deferred deletions of the test before are done first, so that what they
// still hold does not count for this one; the comparison gets a few seconds
// of event loop for closings that are legitimately late (a child's pipes go
// once the event loop has seen it end), which a slow run under load needs.
class FdLeakGuard
{
public:
    void start()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_before = openDescriptors();
    }
    void check() const
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), m_before, 5000);
    }

private:
    QStringList m_before;
};

// The children of this process, zombies included, found through /proc so
// that nobody reaps one behind QProcess's back.
inline int childProcessCount()
{
    int count = 0;
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    const QDir proc(QStringLiteral("/proc"));
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(proc.filePath(entry) + QLatin1String("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self)
            ++count;
    }
    return count;
}

// The byte stream of helpers/vopty-randsource.c for the same seed.
inline QByteArray randomStream(quint64 seed, int count)
{
    QByteArray result(count, Qt::Uninitialized);
    quint64 state = seed ? seed : 1;
    for (int i = 0; i < count; i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const quint64 v = state * Q_UINT64_C(2685821657736338717);
        for (int j = 0; j < 8 && i + j < count; ++j)
            result[i + j] = char(v >> (8 * j));
    }
    return result;
}

// FNV-1a, 64 bits: what helpers/vopty-hashsink.c prints.
class StreamHash
{
public:
    void add(const char *data, qint64 len)
    {
        for (qint64 i = 0; i < len; ++i) {
            m_hash ^= quint8(data[i]);
            m_hash *= Q_UINT64_C(1099511628211);
        }
        m_count += len;
    }
    void add(const QByteArray &bytes) { add(bytes.constData(), bytes.size()); }
    qint64 count() const { return m_count; }
    // The helper's line: "<count> <hash in 16 hex digits>".
    QByteArray line() const
    {
        return QByteArray::number(m_count) + ' ' + QByteArray::number(m_hash, 16).rightJustified(16, '0');
    }

private:
    quint64 m_hash = Q_UINT64_C(14695981039346656037);
    qint64 m_count = 0;
};

// Runs the event loop until done() holds, for at most msecs. A ticking
// timer wakes the loop, so the bound holds even when nothing else happens.
inline bool spinUntil(const std::function<bool()> &done, int msecs)
{
    const QDeadlineTimer deadline(msecs);
    QTimer tick;
    tick.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace PtyTest

#endif // PTYTESTUTIL_H
