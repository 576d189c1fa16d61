/* SPDX-License-Identifier: LGPL-2.1-or-later */

/*
 * vopty-chunks [-p PAUSE_MS] [-r REPEAT] TEXT...
 *
 * Writes each TEXT to standard output with write(2), REPEAT times over
 * (default 1), pausing PAUSE_MS milliseconds (default 0) after every write
 * but the last, and exits 0 at once after the last write: whatever it wrote
 * is still in the terminal when it is gone. Exits 1 when a write fails.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int writeAll(const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(1, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        text += n;
        len -= (size_t)n;
    }
    return 0;
}

int main(int argc, char **argv)
{
    long pause = 0;
    long repeat = 1;
    int opt;
    while ((opt = getopt(argc, argv, "p:r:")) != -1) {
        if (opt == 'p')
            pause = strtol(optarg, NULL, 10);
        else if (opt == 'r')
            repeat = strtol(optarg, NULL, 10);
        else
            return 2;
    }

    for (long r = 0; r < repeat; ++r) {
        for (int i = optind; i < argc; ++i) {
            if (writeAll(argv[i], strlen(argv[i])) != 0)
                return 1;
            if (pause > 0 && !(r == repeat - 1 && i == argc - 1)) {
                struct timespec ts = {pause / 1000, (pause % 1000) * 1000000L};
                while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
                }
            }
        }
    }
    return 0;
}
