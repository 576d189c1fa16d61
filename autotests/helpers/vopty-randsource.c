/* SPDX-License-Identifier: LGPL-2.1-or-later */

/*
 * vopty-randsource SEED COUNT
 *
 * Writes COUNT pseudo-random bytes, a pure function of SEED, to standard
 * output and exits. Every byte value occurs, '\n' and the terminal's
 * special characters included, so a terminal that rewrites or drops any of
 * them shows in the checksum.
 */

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static uint64_t next(uint64_t *state)
{
    /* xorshift64*: cheap, and the tests compute the same stream. */
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * UINT64_C(2685821657736338717);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s SEED COUNT\n", argv[0]);
        return 2;
    }
    uint64_t state = strtoull(argv[1], NULL, 0);
    if (state == 0)
        state = 1;
    unsigned long long left = strtoull(argv[2], NULL, 0);

    unsigned char block[65536];
    while (left > 0) {
        size_t n = left < sizeof(block) ? (size_t)left : sizeof(block);
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = next(&state);
            for (size_t j = 0; j < 8 && i + j < n; ++j)
                block[i + j] = (unsigned char)(v >> (8 * j));
        }
        size_t done = 0;
        while (done < n) {
            ssize_t w = write(1, block + done, n - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                perror("vopty-randsource: write");
                return 1;
            }
            done += (size_t)w;
        }
        left -= n;
    }
    return 0;
}
