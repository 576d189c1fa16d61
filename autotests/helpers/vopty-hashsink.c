/* SPDX-License-Identifier: LGPL-2.1-or-later */

/*
 * vopty-hashsink COUNT [DELAY_MS]
 *
 * Sleeps DELAY_MS milliseconds (default 0) before it reads anything, then
 * reads standard input until COUNT bytes have arrived or input ends, and
 * prints "<bytes read> <fnv1a-64 of them in hex>\n" on standard output.
 * COUNT is needed because a terminal in raw mode has no end-of-file
 * character.
 */

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s COUNT [DELAY_MS]\n", argv[0]);
        return 2;
    }
    const unsigned long long want = strtoull(argv[1], NULL, 0);
    const long delay = argc == 3 ? strtol(argv[2], NULL, 0) : 0;

    if (delay > 0) {
        struct timespec ts = { delay / 1000, (delay % 1000) * 1000000L };
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }

    uint64_t hash = UINT64_C(14695981039346656037);
    unsigned long long got = 0;
    unsigned char block[65536];
    while (got < want) {
        size_t n = want - got < sizeof(block) ? (size_t)(want - got) : sizeof(block);
        ssize_t r = read(0, block, n);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (r == 0)
            break;
        for (ssize_t i = 0; i < r; ++i) {
            hash ^= block[i];
            hash *= UINT64_C(1099511628211);
        }
        got += (unsigned long long)r;
    }

    printf("%llu %016" PRIx64 "\n", got, hash);
    return fflush(stdout) == 0 ? 0 : 1;
}
