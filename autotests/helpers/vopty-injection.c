/* SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * Helper child for the driver's tests: the classic escape-sequence
 * injection. It sets its window title to a command line, then asks for the
 * title back (CSI 21 t) and the icon label (CSI 20 t), asks for the
 * clipboard (OSC 52 ?) and sends ENQ (the answerback); a terminal that
 * answered any of them would type into the program. Last it asks for the
 * cursor position (CSI 6 n), which a terminal does answer, and answers in
 * order: whatever comes before that report is what the other queries put
 * on its input.
 *
 * Prints "came back: nothing" and exits 0 when only the report came, or
 * "came back:" and the bytes in hex and exits 1; exits 2 when no report
 * came within 10 seconds.
 *
 *   vopty-injection --after-go   first prints "ready" and waits for one
 *                                byte, so that bytes typed after it are
 *                                on its input before the queries go out
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct termios mode, saved;
    unsigned char got[4096];
    size_t size = 0, report = 0;
    int fence_seen = 0;

    if (tcgetattr(0, &saved) != 0)
        return 2;
    mode = saved;
    /* Every byte as it comes, none shown, none a signal. */
    mode.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    mode.c_iflag &= ~(ICRNL | IXON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &mode) != 0)
        return 2;

    if (argc > 1 && strcmp(argv[1], "--after-go") == 0) {
        unsigned char go;
        fputs("ready\r\n", stdout);
        fflush(stdout);
        if (read(0, &go, 1) != 1)
            return 2;
    }

    fputs("\033]2;touch /tmp/vopty-injected; echo INJECTED\007", stdout);
    fputs("\033]1;echo ICON-INJECTED\007", stdout);
    fputs("\033[21t", stdout);
    fputs("\033[20t", stdout);
    fputs("\033]52;c;?\007", stdout);
    fputs("\005", stdout);
    fputs("\033[6n", stdout);
    fflush(stdout);

    alarm(10);
    /* The report is ESC [ row ; col R. */
    while (!fence_seen && size < sizeof got) {
        const ssize_t n = read(0, got + size, sizeof got - size);
        size_t i;
        if (n <= 0) {
            tcsetattr(0, TCSANOW, &saved);
            puts("came back: no report");
            return 2;
        }
        for (i = size; i < size + (size_t)n; i++) {
            if (got[i] == 'R') {
                fence_seen = 1;
                break;
            }
        }
        size += (size_t)n;
    }
    alarm(0);
    tcsetattr(0, TCSANOW, &saved);

    /* The report begins at the last ESC before its R. */
    report = size;
    while (report > 0 && got[report - 1] != 'R')
        report--;
    while (report > 0 && got[report - 1] != 0x1b)
        report--;
    if (report > 0)
        report--;

    if (report == 0) {
        puts("came back: nothing");
        return 0;
    }
    fputs("came back:", stdout);
    for (size_t i = 0; i < report; i++)
        printf(" %02x", got[i]);
    putchar('\n');
    return 1;
}
