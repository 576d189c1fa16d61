#!/bin/sh
# The bash scenario of vopty-drive-bench with tmux, as CI scripts do it: a
# server, a client per call, and capture-pane polled (every 10 ms, more
# eagerly than most scripts) until the text expected is on the pane.
#   benchmarks/vopty-drive-tmux.sh     exit status 0 when every step was seen
set -eu
t="tmux -L vopty-drive-bench-$$ -f /dev/null"
work=$(mktemp -d)
trap '$t kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

wait_for() { # regex, polled for up to 10 s
    i=0
    until $t capture-pane -p -t 0 | grep -q "$1"; do
        i=$((i + 1)); [ "$i" -le 1000 ] || exit 124
        sleep 0.01
    done
}
$t new-session -d -x 80 -y 24 "env PS1='\$ ' INPUTRC=/dev/null HISTFILE= bash --norc --noprofile; echo \$? > '$work/status'"
wait_for '^\$'                                            # 1
$t send-keys -t 0 -l 'echo one'                          # 2
$t send-keys -t 0 Enter                                  # 3
wait_for '^one$'                                         # 4
$t send-keys -t 0 -l 'echo two'                          # 5
$t send-keys -t 0 Enter                                  # 6
wait_for '^two$'                                         # 7
$t capture-pane -p -t 0 > /dev/null                      # 8
$t send-keys -t 0 -l 'exit'                              # 9
$t send-keys -t 0 Enter                                  # 10
# The end and the status come through a file of the script's own: tmux 3.3
# sometimes marks a pane dead without its status.
i=0
until [ -s "$work/status" ]; do
    i=$((i + 1)); [ "$i" -le 1000 ] || exit 124
    sleep 0.01
done
exit "$(cat "$work/status")"
