/* SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * vopty-jobs [--background] PIDFILE PROGRAM [ARG...]
 *
 * The job control of a shell, reduced to what a test needs, on the
 * controlling terminal this program runs on (fd 0): PROGRAM runs as a job in
 * a process group of its own, in the terminal's foreground unless
 * --background is given, and its pid is written to PIDFILE. The group has a
 * parent in the session (this program), so it is not orphaned and stop
 * signals stop it as under a shell.
 *   SIGUSR1: "fg": the job gets the terminal and SIGCONT.
 *   SIGUSR2: the terminal comes back to this program, as a shell takes it
 *            back when a job stops.
 * Exits with the job's exit status (128+N for a signal).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t foreground;
static volatile sig_atomic_t takeBack;

static void onUsr1(int signo)
{
    (void)signo;
    foreground = 1;
}

static void onUsr2(int signo)
{
    (void)signo;
    takeBack = 1;
}

static void onChild(int signo)
{
    (void)signo;
}

int main(int argc, char **argv)
{
    int arg = 1;
    int background = 0;
    if (arg < argc && strcmp(argv[arg], "--background") == 0) {
        background = 1;
        ++arg;
    }
    if (argc - arg < 2) {
        fprintf(stderr, "usage: vopty-jobs [--background] PIDFILE PROGRAM [ARG...]\n");
        return 2;
    }
    const char *pidFile = argv[arg++];

    /* A shell ignores these for itself, so that it may hand the terminal
     * around from the background. */
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    action.sa_handler = onUsr1;
    sigaction(SIGUSR1, &action, NULL);
    action.sa_handler = onUsr2;
    sigaction(SIGUSR2, &action, NULL);
    action.sa_handler = onChild;
    sigaction(SIGCHLD, &action, NULL);
    /* Held until sigsuspend(), so that none comes between a check and the
     * wait. */
    sigset_t held;
    sigset_t previous;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigaddset(&held, SIGUSR2);
    sigaddset(&held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &held, &previous);

    const pid_t job = fork();
    if (job < 0)
        return 1;
    if (job == 0) {
        setpgid(0, 0);
        if (!background)
            tcsetpgrp(0, getpid());
        signal(SIGTTOU, SIG_DFL);
        signal(SIGTTIN, SIG_DFL);
        signal(SIGTSTP, SIG_DFL);
        signal(SIGUSR1, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, NULL);
        execvp(argv[arg], argv + arg);
        _exit(127);
    }
    setpgid(job, job);
    if (!background)
        tcsetpgrp(0, job);
    FILE *file = fopen(pidFile, "w");
    if (!file)
        return 1;
    fprintf(file, "%d\n", (int)job);
    fclose(file);

    for (;;) {
        if (foreground) {
            foreground = 0;
            tcsetpgrp(0, job);
            kill(-job, SIGCONT);
        }
        if (takeBack) {
            takeBack = 0;
            tcsetpgrp(0, getpgrp());
        }
        int status = 0;
        const pid_t done = waitpid(job, &status, WNOHANG | WUNTRACED);
        if (done < 0 && errno != EINTR)
            return 1;
        if (done != job || WIFSTOPPED(status)) {
            sigsuspend(&previous);
            continue;
        }
        tcsetpgrp(0, getpgrp());
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }
}
