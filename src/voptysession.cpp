// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptysession_p.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>

void voPtyHangUpSession(int masterFd, pid_t leader)
{
    pid_t group = -1;
    pid_t session = 0;
    if (masterFd >= 0 && ::ioctl(masterFd, TIOCGPGRP, &group) == 0 && group > 0
        && ::ioctl(masterFd, TIOCGSID, &session) == 0 && session == leader) {
        ::kill(-group, SIGHUP);
        ::kill(leader, SIGHUP);
        ::kill(-group, SIGCONT);
    } else {
        ::kill(leader, SIGHUP);
    }
    ::kill(leader, SIGCONT);
}

bool VoPtySessionEnd::waitForEnd(pid_t pid, int msecs)
{
    QProcess *q = process();
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        if (q->state() == QProcess::NotRunning)
            return true;
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        const int looked = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (looked < 0 && errno == ECHILD) {
            // Reaped by someone else (SIGCHLD ignored, a handler that waits
            // for any child): there is nothing left to wait for.
            forgetChild();
            return true;
        }
        if (looked == 0 && info.si_pid == pid) {
            // Ended and waiting to be reaped. QProcess hears of it at once
            // unless the host took SIGCHLD from it; then it is reaped here.
            if (q->waitForFinished(100) || q->state() == QProcess::NotRunning)
                return true;
            int status;
            ::waitpid(pid, &status, WNOHANG);
            forgetChild();
            return true;
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        if (q->waitForFinished(int(std::min<qint64>(left, 20))))
            return true;
    }
}

void VoPtySessionEnd::stop(int masterFd, pid_t leader)
{
    if (leader <= 0 || waitForEnd(leader, 0))
        return;
    voPtyHangUpSession(masterFd, leader);
    if (waitForEnd(leader, VoPtyHangUpGraceMsecs))
        return;
    process()->kill();
    if (waitForEnd(leader, VoPtyKillWaitMsecs))
        return;
    // Unkillable in time: forgotten rather than waited for without end.
    forgetChild();
}
