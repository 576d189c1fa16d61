/* SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * Helper child for the terminal window's tests and screenshot.
 *
 *   vopty-sequences            a fixed screen: a title, colours (256 and
 *                              true colour), bold/underline/reverse, cursor
 *                              moves, erasing, the alternate screen and wide
 *                              characters; then exits 0
 *   vopty-sequences --flood N  exactly N bytes of mixed text (words, numbers,
 *                              colours, UTF-8) with output post-processing
 *                              off, so that the terminal delivers exactly N;
 *                              the last line reads "flood done"
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static void put(const char *s)
{
    fputs(s, stdout);
}

static int fixed_screen(void)
{
    int i;

    put("\033]2;vopty sequences\007");
    put("\033[2J\033[H");
    put("plain \033[1mbold\033[0m \033[4munder\033[0m \033[7mreverse\033[0m \033[3mitalic\033[0m\r\n");
    put("\033[38;5;196mred256\033[0m \033[48;5;21mblue256\033[0m \033[38;2;255;128;0mtrue-orange\033[0m"
        " \033[48;2;0;96;48mtrue-bg\033[0m\r\n");
    /* The 16 basic colours and a 24-step grey ramp as background blocks. */
    for (i = 0; i < 16; i++)
        printf("\033[48;5;%dm  ", i);
    put("\033[0m\r\n");
    for (i = 232; i < 256; i++)
        printf("\033[48;5;%dm ", i);
    put("\033[0m\r\n");
    /* A true-colour gradient. */
    for (i = 0; i < 48; i++)
        printf("\033[48;2;%d;%d;%dm ", i * 5, 64 + i * 3, 255 - i * 5);
    put("\033[0m\r\n");
    put("wide: \xe6\xbc\xa2\xe5\xad\x97 end\r\n");
    /* Overwritten by a cursor move back: "axc". */
    put("abc\033[2Dx\r\n");
    /* Erased to the end of the line: "keep". */
    put("keepXXXXXXXX\033[8D\033[K\r\n");
    /* Absolute moves, out of order. */
    put("\033[12;20Hat 12,20\033[11;5Hat 11,5");
    /* A line erased whole. */
    put("\033[13;1Hthis line is erased\033[2K");
    /* The alternate screen: written to, then left; none of it remains. */
    put("\033[?1049h\033[2J\033[Hon the alternate screen\033[5;5Hmore of it\033[?1049l");
    put("\033[14;1Hback on the main screen\r\n");
    fflush(stdout);
    return 0;
}

static int flood(long long total)
{
    static const char *const words[] = {
        "lorem", "ipsum", "dolor", "sit", "amet", "\033[1;32mok\033[0m", "\033[38;5;208mwarn\033[0m",
        "gr\xc3\xbc\xc3\x9f" "e", "\xe2\x86\x92", "0x7f3a", "build", "\033[38;2;10;200;250mrgb\033[0m",
        "tests", "\xce\xbb", "passed", "[12345]",
    };
    static char buf[65536];
    static const char last[] = "flood done\r\n";
    struct termios t;
    unsigned int seed = 12345;
    long long left;
    size_t fill = 0;

    if (tcgetattr(STDOUT_FILENO, &t) == 0) {
        t.c_oflag &= ~OPOST;
        tcsetattr(STDOUT_FILENO, TCSANOW, &t);
    }
    if (total < (long long)sizeof last - 1)
        total = sizeof last - 1;
    left = total - (long long)(sizeof last - 1);
    while (left > 0) {
        /* One line of a few words, a number and the line's end. */
        char line[512];
        int len = 0;
        int n = 3 + (int)(seed % 9);
        int w;
        for (w = 0; w < n; w++) {
            seed = seed * 1103515245u + 12345u;
            len += snprintf(line + len, sizeof line - (size_t)len, "%s ",
                            words[(seed >> 16) % (sizeof words / sizeof words[0])]);
        }
        len += snprintf(line + len, sizeof line - (size_t)len, "%u\r\n", seed % 100000);
        /* The last piece is plain filler: a line cut inside an escape
         * sequence would swallow the start of the closing line. */
        if (len > left) {
            len = (int)left;
            memset(line, '.', (size_t)len);
        }
        if (fill + (size_t)len > sizeof buf) {
            if (fwrite(buf, 1, fill, stdout) != fill)
                return 1;
            fill = 0;
        }
        memcpy(buf + fill, line, (size_t)len);
        fill += (size_t)len;
        left -= len;
    }
    if (fwrite(buf, 1, fill, stdout) != fill)
        return 1;
    put(last);
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--flood") == 0)
        return flood(atoll(argv[2]));
    if (argc != 1) {
        fputs("usage: vopty-sequences [--flood BYTES]\n", stderr);
        return 2;
    }
    return fixed_screen();
}
