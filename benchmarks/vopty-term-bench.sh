#!/bin/sh
# The terminal window against the screen it draws and against tmux, ratios in
# one run: 100 MiB of short lines with colour escapes (nearly every byte
# scrolls; voterminal-bench generate) and 100 MiB of the project's mixed text
# (the tests' vopty-sequences helper) are cat on an 80x24 terminal with 5000
# lines of scrollback
# - into libvoterminal's screen fed directly, in one thread (voterminal-bench
#   parse screen: no terminal, no window, nothing painted);
# - in vopty-term headless (Qt's offscreen platform: read, parsed, painted
#   into an image);
# - in vopty-term as an X window under Xvfb;
# - in tmux, headless.
# Prints MiB/s (wall time until all of it has been read and parsed) and the
# peak RSS of the terminal process (vopty-term: its own; tmux: the server's),
# medians of the rounds.
#   benchmarks/vopty-term-bench.sh              100 MiB, 3 rounds, Qt 5, build dir build-term-bench-qt5
#   VOPTY_QT_MAJOR=6 benchmarks/vopty-term-bench.sh
#   VOPTY_TERM_BENCH_MIB=50 VOPTY_TERM_BENCH_ROUNDS=5 benchmarks/vopty-term-bench.sh
# tmux is done when a command after cat has reached its server; what the pty
# still holds then (a few KiB) is not waited for. At the full size the table
# goes to benchmarks/RESULTS-term(-qt6).md, and the Qt 5 one into the README.
set -eu
cd "$(dirname "$0")/.."

qt=${VOPTY_QT_MAJOR:-5}
build=${VOPTY_TERM_BENCH_BUILD_DIR:-build-term-bench-qt$qt}
mib=${VOPTY_TERM_BENCH_MIB:-100}
rounds=${VOPTY_TERM_BENCH_ROUNDS:-3}
suffix=
[ "$qt" = 6 ] && suffix=-qt6

VOPTY_QT_MAJOR=$qt ./scripts/install-deps
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOPTY_BUILD_EXAMPLES=ON -DVOPTY_BUILD_BENCHMARKS=ON \
    -DVOPTY_QT_MAJOR="$qt" >/dev/null
cmake --build "$build" -j "${VOPTY_BUILD_JOBS:-$(nproc)}" --target vopty-term vopty-sequences voterminal-bench >/dev/null
term=$(ls "$build"/examples/vopty-term/vopty-term "$build"/examples/vopty-term/vopty-term6 2>/dev/null | head -n 1)
bench=$build/benchmarks/voterminal-bench

work=$(mktemp -d)
socket=vopty-term-bench-$$
display=:$((90 + $$ % 100))
xvfb_pid=
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

bytes=$((mib * 1024 * 1024))
"$bench" generate short-lines "$bytes" > "$work/short.txt"
"$build/autotests/vopty-sequences" --flood "$bytes" > "$work/mixed.txt"

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
rate() { echo "$bytes $1 $2" | awk '{ printf "%.2f\n", $1 / 1048576 / ($3 - $2) }'; }

export XDG_RUNTIME_DIR="$work"
have_x=no
if command -v Xvfb >/dev/null; then
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    sleep 1
    kill -0 "$xvfb_pid" 2>/dev/null && have_x=yes
fi

window() { # platform input name
    start=$(now)
    if [ "$1" = xcb ]; then
        DISPLAY=$display QT_QPA_PLATFORM=xcb "$term" --stats --size 80x24 --scrollback 5000 -e cat "$2" 2> "$work/stats"
    else
        QT_QPA_PLATFORM=offscreen "$term" --stats --size 80x24 --scrollback 5000 -e cat "$2" 2> "$work/stats"
    fi
    end=$(now)
    rate "$start" "$end" >> "$work/$3.mibs"
    sed -n 's/^peak rss kib: //p' "$work/stats" >> "$work/$3.rss"
}

round=1
while [ "$round" -le "$rounds" ]; do
    for input in short mixed; do
        "$bench" parse screen "$work/$input.txt" | field mibs >> "$work/$input.screen.mibs"
        window offscreen "$work/$input.txt" "$input.headless"
        [ "$have_x" = no ] || window xcb "$work/$input.txt" "$input.x"

        start=$(now)
        tmux -L "$socket" -f /dev/null start-server \; set -g history-limit 5000 \; \
            new-session -d -x 80 -y 24 "cat '$work/$input.txt'; tmux -L $socket wait-for -S done; sleep 30"
        tmux -L "$socket" wait-for done
        end=$(now)
        pid=$(tmux -L "$socket" display-message -p '#{pid}')
        sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status" >> "$work/$input.tmux.rss"
        tmux -L "$socket" kill-server
        rate "$start" "$end" >> "$work/$input.tmux.mibs"
    done
    round=$((round + 1))
done

m() { [ -s "$work/$1" ] && median < "$work/$1" || echo -; }
mib_of() { [ -s "$work/$1" ] && median < "$work/$1" | awk '{ printf "%.1f", $1 / 1024 }' || echo -; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f", a / b }'; }

out=$work/table.md
{
    echo "# vopty-term benchmark (Qt $qt)"
    echo
    echo "$mib MiB inputs cat on 80x24, 5000 lines of scrollback; MiB/s of wall time, peak RSS of the terminal's process; medians of $rounds rounds."
    echo
    echo "| input | screen fed directly MiB/s | vopty-term headless MiB/s | headless / screen | RSS MiB | vopty-term X window (Xvfb) MiB/s | X / headless | RSS MiB | tmux $(tmux -V | cut -d' ' -f2) MiB/s | headless / tmux | tmux RSS MiB |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for input in short mixed; do
        name="short coloured lines"
        [ "$input" = mixed ] && name="mixed text"
        printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$(m $input.screen.mibs)" \
            "$(m $input.headless.mibs)" "$(ratio "$(m $input.headless.mibs)" "$(m $input.screen.mibs)")" \
            "$(mib_of $input.headless.rss)" "$(m $input.x.mibs)" \
            "$(ratio "$(m $input.x.mibs)" "$(m $input.headless.mibs)")" "$(mib_of $input.x.rss)" \
            "$(m $input.tmux.mibs)" "$(ratio "$(m $input.headless.mibs)" "$(m $input.tmux.mibs)")" \
            "$(mib_of $input.tmux.rss)"
    done
} > "$out"
cat "$out"
if [ "$mib" = 100 ]; then
    cp "$out" "benchmarks/RESULTS-term$suffix.md"
    # The README carries the latest Qt 5 table between its markers.
    if [ "$qt" = 5 ] && grep -q '^<!-- vopty-term-bench-begin -->$' README.md; then
        awk -v results="$out" '
            $0 == "<!-- vopty-term-bench-begin -->" {
                print
                while ((getline line < results) > 0)
                    if (line ~ /^\|/)
                        print line
                skip = 1
                next
            }
            $0 == "<!-- vopty-term-bench-end -->" { skip = 0 }
            !skip { print }
        ' README.md > README.md.new && mv README.md.new README.md
    fi
fi
exit 0
