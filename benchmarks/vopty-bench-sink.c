// SPDX-License-Identifier: LGPL-2.1-or-later

// Reads exactly the byte count given as its argument from standard input and
// discards it, then prints "OK <count>\n" and exits 0. An early end of input
// prints "SHORT <count>\n" and exits 1, so the writer learns of every lost
// byte from the reader's side.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static char buf[65536];
    if (argc != 2)
        return 2;
    const long long want = atoll(argv[1]);
    long long got = 0;
    while (got < want) {
        const ssize_t n = read(0, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    printf("%s %lld\n", got == want ? "OK" : "SHORT", got);
    fflush(stdout);
    return got == want ? 0 : 1;
}
