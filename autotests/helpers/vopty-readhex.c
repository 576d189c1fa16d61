/* SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * Helper child for the terminal window's tests: what the terminal sends,
 * byte for byte.
 *
 *   vopty-readhex [--until HEX] [--write TEXT]
 *
 * Puts its terminal in raw mode without echo, writes TEXT (\e ESC, \a BEL,
 * \n, \r, \\; typically the modes to ask for, or queries), then "ready" on a
 * line, reads until the byte HEX (default 04, Ctrl+D; it is printed too
 * when it is not 04), restores the terminal and prints what it read as
 * two-digit hex numbers, space-separated, on one line. Exits 0, or 1 when
 * its input ends first.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static void write_escaped(const char *s)
{
    for (; *s; ++s) {
        char c = *s;
        if (c == '\\' && s[1]) {
            ++s;
            switch (*s) {
            case 'e': c = 033; break;
            case 'a': c = 007; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            default: c = *s; break;
            }
        }
        putchar(c);
    }
}

int main(int argc, char **argv)
{
    int until = 0x04;
    const char *text = "";
    struct termios saved, raw;
    unsigned char buffer[65536];
    size_t used = 0;
    int ended = 0;
    size_t i;

    for (int a = 1; a + 1 < argc; a += 2) {
        if (strcmp(argv[a], "--until") == 0)
            until = (int)strtol(argv[a + 1], NULL, 16);
        else if (strcmp(argv[a], "--write") == 0)
            text = argv[a + 1];
    }
    if (tcgetattr(0, &saved) != 0) {
        perror("vopty-readhex: tcgetattr");
        return 1;
    }
    raw = saved;
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
    write_escaped(text);
    fputs("ready\r\n", stdout);
    fflush(stdout);
    while (!ended && used < sizeof(buffer)) {
        const ssize_t n = read(0, buffer + used, 1);
        if (n <= 0)
            break;
        if (buffer[used] == until)
            ended = 1;
        if (!ended || until != 0x04)
            ++used;
    }
    tcsetattr(0, TCSANOW, &saved);
    for (i = 0; i < used; ++i)
        printf(i ? " %02x" : "%02x", buffer[i]);
    printf("\n");
    fflush(stdout);
    return ended ? 0 : 1;
}
