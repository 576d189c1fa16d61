// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Reports the terminal of this process, one "key value" line each:
//   fd0 / fd1 / fd2   the terminal behind the descriptor, or "-"
//   leader            "yes" when the process leads its session
//   ctty              the terminal that /dev/tty opens, or "-"
//   foreground        "yes" when that terminal's foreground group is ours
// With an argument the report goes to that file instead of standard output,
// so that it is readable whatever the standard descriptors are joined to.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void describe(char *line, size_t size, const char *key, int fd)
{
    const char *name = fd >= 0 && isatty(fd) ? ttyname(fd) : NULL;
    snprintf(line, size, "%s %s\n", key, name ? name : "-");
}

int main(int argc, char **argv)
{
    char report[4096];
    char line[1024];
    report[0] = '\0';

    for (int fd = 0; fd <= 2; ++fd) {
        char key[8];
        snprintf(key, sizeof(key), "fd%d", fd);
        describe(line, sizeof(line), key, fd);
        strncat(report, line, sizeof(report) - strlen(report) - 1);
    }

    snprintf(line, sizeof(line), "leader %s\n", getsid(0) == getpid() ? "yes" : "no");
    strncat(report, line, sizeof(report) - strlen(report) - 1);

    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    describe(line, sizeof(line), "ctty", tty);
    strncat(report, line, sizeof(report) - strlen(report) - 1);
    snprintf(line, sizeof(line), "foreground %s\n",
             tty >= 0 && tcgetpgrp(tty) == getpgrp() ? "yes" : "no");
    strncat(report, line, sizeof(report) - strlen(report) - 1);
    if (tty >= 0)
        close(tty);

    FILE *out = argc > 1 ? fopen(argv[1], "we") : stdout;
    if (!out)
        return 1;
    fputs(report, out);
    return fclose(out) == 0 ? 0 : 1;
}
