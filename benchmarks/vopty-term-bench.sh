#!/bin/sh
# The terminal window's parser path against tmux: the same mixed text (words,
# numbers, colours, UTF-8; made by the tests' vopty-sequences helper) is cat
# on an 80x24 terminal in each, both headless, and each runs until all of it
# has been read and parsed. Prints MiB/s and the peak RSS of the terminal
# process (vopty-term: its own; tmux: the server's), medians of the rounds.
#   benchmarks/vopty-term-bench.sh              100 MiB, 3 rounds, Qt 5, build dir build-term-bench-qt5
#   VOPTY_QT_MAJOR=6 benchmarks/vopty-term-bench.sh
#   VOPTY_TERM_BENCH_MIB=50 VOPTY_TERM_BENCH_ROUNDS=5 benchmarks/vopty-term-bench.sh
# Both keep 5000 lines of scrollback. tmux is done when a command after cat
# has reached its server; what the pty still holds then (a few KiB) is not
# waited for.
set -eu
cd "$(dirname "$0")/.."

qt=${VOPTY_QT_MAJOR:-5}
build=${VOPTY_TERM_BENCH_BUILD_DIR:-build-term-bench-qt$qt}
mib=${VOPTY_TERM_BENCH_MIB:-100}
rounds=${VOPTY_TERM_BENCH_ROUNDS:-3}

VOPTY_QT_MAJOR=$qt ./scripts/install-deps
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOPTY_BUILD_EXAMPLES=ON -DVOPTY_QT_MAJOR="$qt" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vopty-term vopty-sequences >/dev/null
term=$(ls "$build"/examples/vopty-term/vopty-term "$build"/examples/vopty-term/vopty-term6 2>/dev/null | head -n 1)
helper=$build/autotests/vopty-sequences

work=$(mktemp -d)
socket=vopty-term-bench-$$
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

input=$work/mixed.txt
"$helper" --flood $((mib * 1024 * 1024)) > "$input"
bytes=$(stat -c %s "$input")

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="$work"
: > "$work/term.mibs"; : > "$work/term.rss"; : > "$work/tmux.mibs"; : > "$work/tmux.rss"
round=1
while [ "$round" -le "$rounds" ]; do
    start=$(now)
    "$term" --stats --size 80x24 --scrollback 5000 -e cat "$input" 2> "$work/stats"
    end=$(now)
    parsed=$(sed -n 's/^bytes parsed: //p' "$work/stats")
    echo "$bytes $start $end" | awk '{ printf "%.1f\n", $1 / 1048576 / ($3 - $2) }' >> "$work/term.mibs"
    sed -n 's/^peak rss kib: //p' "$work/stats" >> "$work/term.rss"

    start=$(now)
    tmux -L "$socket" -f /dev/null start-server \; set -g history-limit 5000 \; \
        new-session -d -x 80 -y 24 "cat '$input'; tmux -L $socket wait-for -S done; sleep 30"
    tmux -L "$socket" wait-for done
    end=$(now)
    pid=$(tmux -L "$socket" display-message -p '#{pid}')
    sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status" >> "$work/tmux.rss"
    tmux -L "$socket" kill-server
    echo "$bytes $start $end" | awk '{ printf "%.1f\n", $1 / 1048576 / ($3 - $2) }' >> "$work/tmux.mibs"
    round=$((round + 1))
done

# Under output post-processing every "\n" the file holds arrives as "\r\n".
echo "input: $mib MiB of mixed text, $rounds rounds; vopty-term parsed $parsed bytes of the last round"
echo "| terminal | MiB/s | peak RSS MiB |"
echo "|---|---:|---:|"
printf '| vopty-term (libvterm, Qt %s) | %s | %s |\n' "$qt" \
    "$(median < "$work/term.mibs")" "$(median < "$work/term.rss" | awk '{ printf "%.1f", $1 / 1024 }')"
printf '| tmux %s | %s | %s |\n' "$(tmux -V | cut -d' ' -f2)" \
    "$(median < "$work/tmux.mibs")" "$(median < "$work/tmux.rss" | awk '{ printf "%.1f", $1 / 1024 }')"
