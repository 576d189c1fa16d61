#!/bin/sh
# libvoterminal's targets, ratios in one run (medians of the rounds; the
# parse rows compare CPU seconds, as the screen and the parser alone run in
# one thread with no waiting):
# - the screen fed 64 MiB of short coloured lines (voterminal-bench generate)
#   and 64 MiB of the project's mixed text (the tests' vopty-sequences
#   helper) against libvterm fed directly with empty callbacks, libtsm beside
#   it (the parser not chosen) and tmux's rate for the same bytes;
# - an expectation whose match comes after 64 MiB of output against the
#   device read bare, with its peak memory;
# - a terminal (process, terminal and screen) ready against a bare
#   VoPtyProcess start.
#   benchmarks/voterminal-bench.sh             Qt 5, 3 rounds, build dir build-terminal-bench-qt5
#   VOPTY_QT_MAJOR=6 benchmarks/voterminal-bench.sh
#   VOPTY_TERMINAL_BENCH_MIB=8 VOPTY_TERMINAL_BENCH_ROUNDS=5 benchmarks/voterminal-bench.sh
# Writes the table to benchmarks/RESULTS-terminal(-qt6).md at the full size.
set -eu
cd "$(dirname "$0")/.."

qt=${VOPTY_QT_MAJOR:-5}
build=${VOPTY_TERMINAL_BENCH_BUILD_DIR:-build-terminal-bench-qt$qt}
mib=${VOPTY_TERMINAL_BENCH_MIB:-64}
rounds=${VOPTY_TERMINAL_BENCH_ROUNDS:-3}
suffix=
[ "$qt" = 6 ] && suffix=-qt6

VOPTY_QT_MAJOR=$qt ./scripts/install-deps
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOPTY_QT_MAJOR="$qt" -DVOPTY_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "${VOPTY_BUILD_JOBS:-$(nproc)}" --target voterminal-bench vopty-sequences >/dev/null
bench=$build/benchmarks/voterminal-bench

work=$(mktemp -d)
socket=voterminal-bench-$$
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
bytes=$((mib * 1024 * 1024))
"$bench" generate short-lines "$bytes" > "$work/short.txt"
"$build/autotests/vopty-sequences" --flood "$bytes" > "$work/mixed.txt"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }

tmux_rate() { # file -> MiB/s, until cat has ended and tmux has read it all
    start=$(now)
    tmux -L "$socket" -f /dev/null start-server \; set -g history-limit 5000 \; \
        new-session -d -x 80 -y 24 "cat '$1'; tmux -L $socket wait-for -S done; sleep 30"
    tmux -L "$socket" wait-for done
    end=$(now)
    tmux -L "$socket" kill-server
    echo "$bytes $start $end" | awk '{ printf "%.2f\n", $1 / 1048576 / ($3 - $2) }'
}

round=1
while [ "$round" -le "$rounds" ]; do
    for input in short mixed; do
        for engine in vterm tsm screen; do
            line=$("$bench" parse "$engine" "$work/$input.txt")
            echo "$line" | field cpu >> "$work/$input.$engine.cpu"
            echo "$line" | field mibs >> "$work/$input.$engine.mibs"
        done
        "$bench" parse pair "$work/$input.txt" | field ratio >> "$work/$input.pair.ratio"
        tmux_rate "$work/$input.txt" >> "$work/$input.tmux.mibs"
    done
    for how in device expect screen; do
        line=$("$bench" expect "$how" "$bytes")
        echo "$line" | field mibs >> "$work/expect.$how.mibs"
        echo "$line" | field cpu >> "$work/expect.$how.cpu"
        echo "$line" | field peak_delta_kib >> "$work/expect.$how.kib"
    done
    for how in bare terminal; do
        "$bench" start "$how" 50 | field median_ms >> "$work/start.$how.ms"
    done
    round=$((round + 1))
done

m() { median < "$work/$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

out=$work/table.md
{
    echo "# libvoterminal benchmark (Qt $qt)"
    echo
    echo "$mib MiB inputs, 80x24, 5000 lines of scrollback, 4 KiB reads; medians of $rounds rounds."
    echo "\"Interleaved\": libvterm and the screen in one process, a MiB to each in turn (CPU time)."
    echo
    echo "| input | libvterm alone MiB/s | libtsm alone MiB/s | VoTerminalScreen MiB/s | screen / libvterm (CPU) | the same, interleaved | tmux $(tmux -V | cut -d' ' -f2) MiB/s |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    for input in short mixed; do
        name="short coloured lines"
        [ "$input" = mixed ] && name="mixed text"
        printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$(m $input.vterm.mibs)" "$(m $input.tsm.mibs)" \
            "$(m $input.screen.mibs)" "$(ratio "$(m $input.vterm.cpu)" "$(m $input.screen.cpu)")" \
            "$(m $input.pair.ratio)" "$(m $input.tmux.mibs)"
    done
    echo
    echo "| expectation after $mib MiB | MiB/s | CPU s | / device rate | peak RSS growth KiB |"
    echo "|---|---:|---:|---:|---:|"
    for how in device expect screen; do
        name="device read bare"
        [ "$how" = expect ] && name="VoTerminal::expect, no screen"
        [ "$how" = screen ] && name="VoTerminal::expect with the screen"
        printf '| %s | %s | %s | %s | %s |\n' "$name" "$(m expect.$how.mibs)" "$(m expect.$how.cpu)" \
            "$(ratio "$(m expect.$how.mibs)" "$(m expect.device.mibs)")" "$(m expect.$how.kib)"
    done
    echo
    echo "| start of \`true\`, median of 50 | ms | / bare |"
    echo "|---|---:|---:|"
    printf '| bare VoPtyProcess | %s | 1.00 |\n' "$(m start.bare.ms)"
    printf '| VoTerminal (process, terminal, screen) | %s | %s |\n' "$(m start.terminal.ms)" \
        "$(ratio "$(m start.terminal.ms)" "$(m start.bare.ms)")"
} > "$out"
cat "$out"
if [ "$mib" = 64 ]; then
    cp "$out" "benchmarks/RESULTS-terminal$suffix.md"
    # The README carries the latest Qt 5 table between its markers.
    if [ "$qt" = 5 ] && grep -q '^<!-- voterminal-bench-begin -->$' README.md; then
        awk -v results="$out" '
            $0 == "<!-- voterminal-bench-begin -->" {
                print
                while ((getline line < results) > 0)
                    if (line !~ /^# /)
                        print line
                skip = 1
                next
            }
            $0 == "<!-- voterminal-bench-end -->" { skip = 0 }
            !skip { print }
        ' README.md > README.md.new && mv README.md.new README.md
    fi
fi
