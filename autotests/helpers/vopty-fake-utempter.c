// Stands in for the utempter login-record helper. Appends what it was given
// to the file named by VOPTY_FAKE_UTEMPTER_LOG:
//   pid <pid>
//   arg <argument>                         one line per argument after argv[0]
//   fd <n> <st_dev> <st_ino> <rw|ro|wo> <pts path or ->   for each of fds 0-3
//   fd <n> closed
//   sigblk <hex> / sigign <hex>            its signal mask and ignored signals
// With VOPTY_FAKE_UTEMPTER_HANG set it then waits for a signal forever, like
// a helper that never finishes.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *logPath = getenv("VOPTY_FAKE_UTEMPTER_LOG");
    if (!logPath)
        return 2;

    // Opened above descriptor 3, so the file itself never hides what the
    // library put on 0-3.
    int logFd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0)
        return 3;
    int highFd = fcntl(logFd, F_DUPFD_CLOEXEC, 10);
    close(logFd);
    FILE *log = highFd >= 0 ? fdopen(highFd, "a") : NULL;
    if (!log)
        return 3;

    fprintf(log, "pid %ld\n", (long)getpid());
    for (int i = 1; i < argc; ++i)
        fprintf(log, "arg %s\n", argv[i]);
    for (int fd = 0; fd <= 3; ++fd) {
        struct stat st;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fstat(fd, &st) != 0) {
            fprintf(log, "fd %d closed\n", fd);
            continue;
        }
        const int mode = flags & O_ACCMODE;
        char name[256];
        if (ptsname_r(fd, name, sizeof(name)) != 0)
            snprintf(name, sizeof(name), "-");
        fprintf(log, "fd %d %lu %lu %s %s\n", fd, (unsigned long)st.st_dev, (unsigned long)st.st_ino,
                mode == O_RDWR ? "rw" : mode == O_WRONLY ? "wo" : "ro", name);
    }
    // The mask and the ignored set as the kernel reports them.
    FILE *status = fopen("/proc/self/status", "re");
    if (status) {
        char line[256];
        while (fgets(line, sizeof(line), status)) {
            if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0)
                fprintf(log, "%s %s", strncmp(line, "SigBlk:", 7) == 0 ? "sigblk" : "sigign", line + 8);
        }
        fclose(status);
    }
    fclose(log);

    if (getenv("VOPTY_FAKE_UTEMPTER_HANG")) {
        for (;;)
            pause();
    }
    return 0;
}
