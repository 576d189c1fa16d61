// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Lists the descriptors this process was started with, one "fd target" line
// each, the target read from /proc/self/fd. With an argument the list goes
// to that file, opened only after the listing so that it does not show.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char report[16384];
    report[0] = '\0';

    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return 1;
    const int own = dirfd(dir);
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = atoi(entry->d_name);
        if (fd == own)
            continue;
        char path[64];
        char target[1024];
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(path, target, sizeof(target) - 1);
        target[n > 0 ? n : 0] = '\0';
        char line[1100];
        snprintf(line, sizeof(line), "%d %s\n", fd, target);
        strncat(report, line, sizeof(report) - strlen(report) - 1);
    }
    closedir(dir);

    FILE *out = argc > 1 ? fopen(argv[1], "we") : stdout;
    if (!out)
        return 1;
    fputs(report, out);
    return fclose(out) == 0 ? 0 : 1;
}
