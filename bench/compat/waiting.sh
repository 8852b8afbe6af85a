#!/bin/bash
# Programs that wait for their window after mapping it, under each window
# manager: the SDL2 and GLFW programs of tests/compat started plainly and with
# "tavo -w 3" while desktop 0 is current, under watch_clients. Prints a
# markdown table: the time SDL_CreateWindow + SDL_CreateRenderer and
# glfwCreateWindow took (median of RUNS runs), and whether the window was ever
# viewable on the screen while desktop 0 was current. A run that does not go
# on within 20 s is counted as a hang.
#
#   bench/compat/waiting.sh BUILD_DIR [RUNS] [WM...]
#                          (default: 5 runs, every manager xenv.sh knows)

set -u
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: waiting.sh BUILD_DIR [RUNS] [WM...]}" && pwd)
runs=${2:-5}
shift 2 2>/dev/null || shift $#
xenv=$source_dir/tests/x/xenv.sh
if [ $# -eq 0 ]; then
    set -- $("$xenv" --list | cut -d' ' -f1)
fi
export BENCH_TAVO=$build/launcher/tavo BENCH_WATCH=$build/tests/compat/watch_clients
export BENCH_SDL=$build/tests/compat/sdl_window BENCH_GLFW=$build/tests/compat/glfw_window
export BENCH_RUNS=$runs SDL_VIDEODRIVER=x11
for program in "$BENCH_TAVO" "$BENCH_WATCH" "$BENCH_SDL" "$BENCH_GLFW"; do
    [ -x "$program" ] || { echo "waiting.sh: $program is missing; build first" >&2; exit 1; }
done

# One manager's session: prints "PROGRAM LAUNCH MS SHOWN" per run (MS the
# create time, or "hang"; SHOWN 1 when the window was viewable on desktop 0).
session() {
    local program launch i out ms shown prefix
    for program in sdl glfw; do
        for launch in plain tavo; do
            for ((i = 0; i < BENCH_RUNS; i++)); do
                out=$(mktemp)
                prefix=()
                [ $launch = tavo ] && prefix=("$BENCH_TAVO" -w 3 --)
                if [ $program = sdl ]; then binary=$BENCH_SDL; else binary=$BENCH_GLFW; fi
                # watch_clients reports the window; the program's own lines go
                # to the watcher's standard error.
                timeout -s KILL 25 "$BENCH_WATCH" --clients 1 -- timeout -s KILL 20 \
                    "${prefix[@]}" "$binary" 0 >"$out" 2>"$out.err" </dev/null
                ms=$(sed -n 's/^created .*create_window_ms=\([0-9]*\).*/\1/p' "$out.err")
                if [ $program = sdl ] && [ -n "$ms" ]; then
                    ms=$((ms + $(sed -n 's/.*create_renderer_ms=\([0-9]*\).*/\1/p' "$out.err")))
                fi
                shown=0
                grep -q '^shown ' "$out" && shown=1
                [ $launch = plain ] && shown=-
                echo "$program $launch ${ms:-hang} $shown"
                rm -f "$out" "$out.err"
            done
        done
    done
}
export -f session

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| window manager | SDL2 create, plain | SDL2 create, tavo -w 3 | SDL2 shown on desktop 0 | GLFW create, plain | GLFW create, tavo -w 3 | GLFW shown on desktop 0 |"
echo "|:---|---:|---:|:---|---:|---:|:---|"
for wm; do
    results=$("$xenv" --wm "$wm" --desktops 4 -- bash -c session 2>/dev/null)
    cells=()
    for program in sdl glfw; do
        for launch in plain tavo; do
            values=$(awk -v p=$program -v l=$launch '$1 == p && $2 == l { print $3 }' <<<"$results")
            hangs=$(grep -c hang <<<"$values")
            cell="$(grep -v hang <<<"$values" | median) ms"
            [ "$hangs" -gt 0 ] && cell="$cell ($hangs of $BENCH_RUNS hung)"
            cells+=("$cell")
        done
        shown=$(awk -v p=$program '$1 == p && $2 == "tavo" && $4 == 1' <<<"$results" | wc -l)
        cells+=("$([ "$shown" -gt 0 ] && echo "yes, $shown of $BENCH_RUNS" || echo never)")
    done
    echo "| $wm | ${cells[0]} | ${cells[1]} | ${cells[2]} | ${cells[3]} | ${cells[4]} | ${cells[5]} |"
done
