// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Reports the terminal of this process, one "key value" line each:
//   fd0 / fd1 / fd2   the terminal behind the descriptor, or "-"
//   leader            "yes" when the process leads its session
//   ctty              the controlling terminal the kernel records, or "-"
//   devtty            "yes" when /dev/tty opens and is that same terminal
//   foreground        "yes" when its foreground group is ours
// With an argument the report goes to that file instead of standard output,
// so that it is readable whatever the standard descriptors are joined to.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static void describe(char *line, size_t size, const char *key, int fd)
{
    const char *name = fd >= 0 && isatty(fd) ? ttyname(fd) : NULL;
    snprintf(line, size, "%s %s\n", key, name ? name : "-");
}

// The tty_nr field of /proc/self/stat; ttyname() of a /dev/tty descriptor
// only says "/dev/tty".
static unsigned long controllingTerminal(void)
{
    char stat[1024];
    FILE *file = fopen("/proc/self/stat", "re");
    if (!file)
        return 0;
    const size_t n = fread(stat, 1, sizeof(stat) - 1, file);
    fclose(file);
    stat[n] = '\0';
    // The command name in parentheses may contain anything.
    const char *rest = strrchr(stat, ')');
    unsigned long tty = 0;
    if (!rest || sscanf(rest + 1, " %*c %*d %*d %*d %lu", &tty) != 1)
        return 0;
    return tty;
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

    // tty_nr packs the device number: minor in bits 0-7 and 20-31, major
    // in bits 8-19. Pseudo-terminal slaves have majors 136 to 143.
    const unsigned long nr = controllingTerminal();
    const unsigned int major = (nr >> 8) & 0xfff;
    const unsigned int minor = (nr & 0xff) | ((nr >> 12) & 0xfff00);
    if (nr == 0)
        snprintf(line, sizeof(line), "ctty -\n");
    else if (major >= 136 && major <= 143)
        snprintf(line, sizeof(line), "ctty /dev/pts/%u\n", (major - 136) * 256 + minor);
    else
        snprintf(line, sizeof(line), "ctty device %u:%u\n", major, minor);
    strncat(report, line, sizeof(report) - strlen(report) - 1);

    // /dev/tty is a device of its own; fstat() of an opened one shows the
    // node, so the check is that it accepts a terminal call as the same
    // session's terminal: its foreground group is readable and its session
    // is ours.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    snprintf(line, sizeof(line), "devtty %s\n",
             tty >= 0 && nr != 0 && tcgetsid(tty) == getsid(0) ? "yes" : "no");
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
