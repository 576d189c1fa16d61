#!/bin/sh
# python3's interactive interpreter driven from a shell script: 6*7 gives 42,
# Ctrl-D ends it, and the exit status is python3's. One process, no polling.
# The same with tmux is python3-tmux.sh.
#   VOPTY_DRIVE=/path/to/vopty-drive examples/driving/python3.sh
set -eu
drive=${VOPTY_DRIVE:-vopty-drive}
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }

"$drive" --wait-text '^>>>' --type '6*7' --keys Enter --wait-text '^42$' --wait-text '^>>>$' --print --keys C-d -- python3 -q
