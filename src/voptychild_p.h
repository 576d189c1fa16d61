// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYCHILD_P_H
#define VOPTYCHILD_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for the process
// class, the pair and the autotests, and may change without notice.
//

#include "voptyutempter_p.h"

#include <sys/types.h>

// A descriptor named to be inherited, with the file it was when it was named:
// a number closed or reused since is not that file any more.
struct VoPtyInheritedFd
{
    int fd;
    dev_t device;
    ino_t inode;
};

// What a child started on a terminal needs between the fork and the exec,
// beside the pair's own descriptors. Plain values only, kept current by the
// process object's setters, so that the child reads them from the record as
// they are at the fork, whatever signal of the object's a host has blocked.
struct VoPtyChildPlan
{
    int channels = 0;                           // VoPtyProcess::PtyChannels' bits
    // Owned by the process object's record; rebuilt by its setter only.
    const VoPtyInheritedFd *inherited = nullptr;
    int inheritedCount = 0;
    // Owned by the process object's record while login records are on, null
    // otherwise: a terminal without them keeps no path buffers, which every
    // fork of a Qt 5 host would copy once per terminal it has.
    const VoUtempterChildRun *helper = nullptr;
};

// The channel bits of VoPtyProcess::PtyChannelFlag, which this unit may not
// take from the public header.
enum VoPtyChildChannel {
    VoPtyChildStdin = 1,
    VoPtyChildStdout = 2,
    VoPtyChildStderr = 4
};

// Runs in the child between the fork and the exec; system calls only. Resets
// every signal and the mask, marks every descriptor above 2 close-on-exec
// but the inherited ones that are still the file they were, makes the slave
// the controlling terminal, runs the login-record helper when asked, and
// joins the chosen channels to the slave. Results are ignored: a child whose
// terminal could not be set up still runs its program.
// The pair's descriptors come as they are at the fork.
void voPtySetUpChild(const VoPtyChildPlan &plan, int masterFd, int slaveFd, bool controllingTerminal);

// setsid(), then the slave as the controlling terminal with the calling
// process's group in the foreground. Async-signal-safe; results ignored.
void voPtyMakeControllingTerminal(int slaveFd);

// The child-side helpers, also used by the login-record run.
void voPtyCloseOnExecFrom(int first);
bool voPtyDupOnto(int fd, int target);
void voPtyResetSignals();

#endif // VOPTYCHILD_P_H
