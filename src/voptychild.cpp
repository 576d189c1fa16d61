// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptychild_p.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#  define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Everything here runs in a child between the fork and the exec: system calls
// only, no allocation, no lock. On Qt 6.4 the child shares the parent's
// memory and has a small stack, so nothing here keeps much on it either.

namespace {

void setCloseOnExec(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
        return;
    ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

// Whether `fd` is still the file it was when it was named.
bool isSameFile(const VoPtyInheritedFd &named)
{
    struct stat st;
    return ::fstat(named.fd, &st) == 0 && st.st_dev == named.device && st.st_ino == named.inode;
}

} // namespace

void voPtyCloseOnExecFrom(int first)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, unsigned(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    // Kernels before 5.11: one call per possible descriptor.
    struct rlimit limit;
    rlim_t last = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = limit.rlim_cur;
    for (rlim_t fd = rlim_t(first); fd < last; ++fd)
        setCloseOnExec(int(fd), true);
}

// dup2() that leaves the target inheritable also when it already was the
// source, where dup2() does nothing and would keep close-on-exec.
bool voPtyDupOnto(int fd, int target)
{
    if (fd < 0 || ::dup2(fd, target) != target)
        return false;
    if (fd == target)
        setCloseOnExec(target, false);
    return true;
}

void voPtyResetSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP)
            ::sigaction(signo, &action, nullptr);   // fails harmlessly on the C library's own
    }
}

void voPtyMakeControllingTerminal(int slaveFd)
{
    ::setsid();
    if (slaveFd < 0)
        return;
    ::ioctl(slaveFd, TIOCSCTTY, 0);
    ::tcsetpgrp(slaveFd, ::getpid());
}

void voPtySetUpChild(const VoPtyChildPlan &plan, int masterFd, int slaveFd, bool controllingTerminal)
{
    // Nothing of the host's handlers may run here, and the program starts
    // with every signal at its default and none blocked.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    voPtyResetSignals();

    voPtyCloseOnExecFrom(3);

    if (controllingTerminal)
        voPtyMakeControllingTerminal(slaveFd);

    if (plan.helper && plan.helper->enabled && masterFd >= 0)
        voUtempterRunInChild(*plan.helper, masterFd);

    // The pair keeps its descriptors at 3 or above, so no duplication covers
    // the slave or another target.
    if (plan.channels & VoPtyChildStdin)
        voPtyDupOnto(slaveFd, 0);
    if (plan.channels & VoPtyChildStdout)
        voPtyDupOnto(slaveFd, 1);
    if (plan.channels & VoPtyChildStderr)
        voPtyDupOnto(slaveFd, 2);

    // A number closed since it was named may be one of QProcess's own pipes
    // by now (its start-up pipe held open would keep started() back until
    // the program ends), or another file of the host's.
    for (int i = 0; i < plan.inheritedCount; ++i) {
        if (isSameFile(plan.inherited[i]))
            setCloseOnExec(plan.inherited[i].fd, false);
    }

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
