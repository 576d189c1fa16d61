// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYSESSION_P_H
#define VOPTYSESSION_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for the process
// class and the autotests, and may change without notice.
//

#include <sys/types.h>

class QProcess;

// How long a hung-up session has to end before its child is killed: enough
// for a shell to save its history or an editor its recovery file, short
// enough for a closing tab.
constexpr int VoPtyHangUpGraceMsecs = 1000;
// How long a killed child may take to be reaped before it is given up.
constexpr int VoPtyKillWaitMsecs = 5000;

// What the kernel does when a terminal hangs up: SIGHUP, then SIGCONT, to the
// terminal's foreground group and to the session's leader `leader`. The
// group is read once, before the first signal: once the leader has died of
// its SIGHUP the terminal has no foreground group any more, and a stopped
// job that missed the SIGCONT would keep its SIGHUP pending for ever. Only
// a group of the leader's own session is signalled: a second process on the
// same master must not hang up another's session.
void voPtyHangUpSession(int masterFd, pid_t leader);

// The end of a session for a process object being destroyed: hang-up, the
// grace, a bounded kill and the reap. The object's part comes through the
// virtuals, which a process class's record implements.
class VoPtySessionEnd
{
public:
    virtual ~VoPtySessionEnd() = default;

    // Hangs the session of `leader` up and waits for its end: the grace,
    // then a kill and a bounded wait; a child that cannot be reaped in time
    // is forgotten rather than waited for without end.
    void stop(int masterFd, pid_t leader);

    // Waits up to msecs for the child to end and be reaped, also when the
    // host's SIGCHLD handling keeps QProcess from ever hearing of it.
    // Returns true once the process object no longer counts it as running.
    bool waitForEnd(pid_t pid, int msecs);

protected:
    virtual QProcess *process() const = 0;
    // QProcess::setProcessState(NotRunning), which only the class may call.
    virtual void forgetChild() = 0;
};

#endif // VOPTYSESSION_P_H
