// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptyutempter_p.h"
#include "voptychild_p.h"
#include "vopty_debug.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#ifndef VOPTY_UTEMPTER_PATH
#  define VOPTY_UTEMPTER_PATH "/usr/lib/utempter/utempter"
#endif
// Where the build looked, ':'-separated.
#ifndef VOPTY_UTEMPTER_CANDIDATES
#  define VOPTY_UTEMPTER_CANDIDATES VOPTY_UTEMPTER_PATH
#endif

extern char **environ;

namespace {

bool isRunnable(const QString &path)
{
    const QFileInfo file(path);
    return file.isFile() && file.isExecutable();
}

qint64 monotonicMsecs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMicros(long usec)
{
    struct timespec pause;
    pause.tv_sec = usec / 1000000;
    pause.tv_nsec = (usec % 1000000) * 1000;
    ::nanosleep(&pause, nullptr);
}

bool copyInto(char *target, size_t size, const QByteArray &value)
{
    if (size_t(value.size()) >= size || value.contains('\0'))
        return false;
    memcpy(target, value.constData(), size_t(value.size()));
    target[value.size()] = '\0';
    return true;
}

} // namespace

QStringList voUtempterCandidates()
{
    QStringList candidates{QStringLiteral(VOPTY_UTEMPTER_PATH)};
    const QStringList found = QString::fromLocal8Bit(VOPTY_UTEMPTER_CANDIDATES).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &candidate : found) {
        if (!candidates.contains(candidate))
            candidates << candidate;
    }
    return candidates;
}

QString voUtempterResolve(const QString &configured, const QStringList &candidates)
{
    // No helper configured means login records are not wanted.
    if (configured.isEmpty())
        return QString();
    const QString path = configured.contains(QLatin1Char('/')) ? configured : QStandardPaths::findExecutable(configured);
    if (!path.isEmpty() && isRunnable(path)) {
        qCDebug(VOPTY_LOG, "login-record helper: %s", qPrintable(path));
        return path;
    }
    // A cache that names a helper the machine lacks (configured elsewhere,
    // or before the package was installed) would otherwise silently leave
    // every terminal without its record.
    for (const QString &candidate : candidates) {
        if (candidate != configured && isRunnable(candidate)) {
            qCDebug(VOPTY_LOG, "login-record helper: %s (the configured %s cannot run)",
                    qPrintable(candidate), qPrintable(configured));
            return candidate;
        }
    }
    qCDebug(VOPTY_LOG, "login-record helper: none (the configured %s cannot run)", qPrintable(configured));
    return QString();
}

QByteArrayList voUtempterArguments(bool add, const QByteArray &host)
{
    if (!add)
        return {QByteArrayLiteral("del")};
    // An unset host gives an empty argument: the helper counts them.
    return {QByteArrayLiteral("add"), host.isNull() ? QByteArray("") : host};
}

bool voUtempterPrepare(VoUtempterChildRun *run, const QString &path, const QByteArray &host)
{
    run->enabled = !path.isEmpty()
        && copyInto(run->path, sizeof(run->path), QFile::encodeName(path))
        && copyInto(run->host, sizeof(run->host), voUtempterArguments(true, host).at(1));
    return run->enabled;
}

void voUtempterRunInChild(const VoUtempterChildRun &run, int masterFd)
{
    char add[] = "add";
    char *argv[] = {const_cast<char *>(run.path), add, const_cast<char *>(run.host), nullptr};

    // _Fork(), not fork(): no atfork handler, nor a lock of the C library's,
    // may run in a child of a child that was itself forked from threads.
    const pid_t helper = ::_Fork();
    if (helper == 0) {
        // The set-up blocks every signal while it runs; the helper starts as
        // it would from the parent.
        voPtyResetSignals();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int target : {0, 1, 3})
            voPtyDupOnto(masterFd, target);
        voPtyCloseOnExecFrom(4);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    if (helper < 0)
        return;

    const qint64 deadline = monotonicMsecs() + VoUtempterWaitMsecs;
    long pause = 100;
    for (;;) {
        int status;
        const pid_t done = ::waitpid(helper, &status, WNOHANG);
        if (done == helper || (done < 0 && errno != EINTR))
            return;
        if (monotonicMsecs() >= deadline)
            break;
        sleepMicros(pause);
        pause = std::min(pause * 2, 10000L);
    }
    ::kill(helper, SIGKILL);
    int status;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
}
