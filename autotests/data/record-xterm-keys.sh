#!/bin/sh
# Records the bytes xterm sends for every key x modifier combination of
# vopty-term-keys.txt's table, so that the window's key encoding can be
# tested against it without xterm. Run once, by hand; the output is kept in
# the tree:
#   autotests/data/record-xterm-keys.sh > autotests/data/xterm-keys.txt
# Needs xterm, xdotool and Xvfb (Debian: xterm xdotool xvfb). xterm runs with
# Debian's settings but for one resource: metaSendsEscape, so that Alt sends
# ESC before the key as readline, emacs and the window expect (by default it
# sets the eighth bit of the character instead).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
display=:${VOPTY_RECORD_DISPLAY:-77}
cleanup() {
    [ -n "${xterm_pid:-}" ] && kill "$xterm_pid" 2>/dev/null || true
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
i=0
until xdotool getmouselocation >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "no Xvfb" >&2; exit 1; }; sleep 0.1
done

# In xterm: the terminal raw, every read written out as one line of hex.
cat > "$work/rec.py" <<'PY'
import os, sys, termios, tty
out = open(sys.argv[1], "w", buffering=1)
tty.setraw(0)
out.write("ready\n")
while True:
    data = os.read(0, 256)
    out.write(data.hex() + "\n")
PY
: > "$work/bytes"
LC_ALL=C.UTF-8 xterm -xrm '*metaSendsEscape: true' -title vopty-record -e python3 "$work/rec.py" "$work/bytes" &
xterm_pid=$!
i=0
until grep -q ready "$work/bytes" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "no xterm" >&2; exit 1; }; sleep 0.1
done
window=$(xdotool search --sync --name vopty-record | head -n 1)
xdotool windowfocus --sync "$window" 2>/dev/null || true
sleep 0.5

echo "# What xterm $(xterm -version | sed 's/[^0-9]*\([0-9]*\).*/\1/') sends under Xvfb (US keymap, Debian's settings, metaSendsEscape: true),"
echo "# recorded by record-xterm-keys.sh. Columns: X keysym, modifiers (- for none), bytes in hex (- for none)."
grep -v '^#' "$here/vopty-term-keys.txt" | while read -r key mods; do
    [ -n "$key" ] || continue
    combo=$key
    [ "$mods" = - ] || combo="$mods+$key"
    before=$(wc -l < "$work/bytes")
    xdotool key --clearmodifiers "$combo"
    bytes=-
    i=0
    while [ $i -lt 20 ]; do
        sleep 0.05
        now=$(wc -l < "$work/bytes")
        if [ "$now" -gt "$before" ]; then
            sleep 0.1
            bytes=$(tail -n +$((before + 1)) "$work/bytes" | tr -d '\n')
            break
        fi
        i=$((i + 1))
    done
    printf '%s\t%s\t%s\n' "$key" "$mods" "$bytes"
done
