#!/bin/sh
# The same as python3.sh with tmux: a server, a client per call, and a loop
# that captures the pane until the text is there. The end and the exit
# status have to be passed back by the script itself.
set -eu
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }
command -v tmux >/dev/null || { echo "skipped: tmux is not installed"; exit 77; }
t="tmux -L drive-example-$$ -f /dev/null"
work=$(mktemp -d)
trap '$t kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

wait_for() { # regex: poll the pane for up to 10 s
    i=0
    until $t capture-pane -p -t 0 | grep -q "$1"; do
        i=$((i + 1)); [ "$i" -le 1000 ] || { $t capture-pane -p -t 0 >&2; exit 124; }
        sleep 0.01
    done
}
$t new-session -d -x 80 -y 24 "python3 -q; echo \$? > '$work/status'"
wait_for '^>>>'
$t send-keys -t 0 -l '6*7'; $t send-keys -t 0 Enter
wait_for '^42$'
wait_for '^>>> *$'
$t capture-pane -p -t 0
$t send-keys -t 0 C-d
# The end and the status come through a file of the script's own: tmux 3.3
# sometimes marks a pane dead without its status.
i=0
until [ -s "$work/status" ]; do
    i=$((i + 1)); [ "$i" -le 1000 ] || exit 124
    sleep 0.01
done
exit "$(cat "$work/status")"
