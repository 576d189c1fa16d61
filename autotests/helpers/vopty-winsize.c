// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Prints the window size of its standard input: "rows cols xpixel ypixel".
#include <stdio.h>
#include <sys/ioctl.h>

int main(void)
{
    struct winsize ws;
    if (ioctl(0, TIOCGWINSZ, &ws) != 0)
        return 1;
    printf("%u %u %u %u\n", ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel);
    return 0;
}
