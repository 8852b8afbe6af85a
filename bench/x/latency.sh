#!/bin/bash
# Time from a map call to the window on its workspace, over a display whose
# link delays each direction by DELAY_MS: map_latency maps windows through
# delay_proxy (a Unix socket under /tmp/.X11-unix/, so the raw path applies as
# it does locally) while a watcher on a direct connection waits for the window
# manager to list each window. Each path runs without the library, with it,
# and, when OTHER_LIBRARY names another build of mapsling.so, with that one.
# Runs inside its own Xvfb with openbox, 4 desktops, desktop 0 current.
#
#   bench/x/latency.sh [BUILD_DIR] [DELAY_MS] [WINDOWS] [first]   (defaults: build, 10, 9)
#
# Prints one markdown row per path and library: medians over the windows of the
# map call's own time and of the time until the window is listed, and the
# desktop the windows were listed on. With "first", each window is the first
# of a process of its own (WINDOWS processes), and the library runs twice: with
# the window manager handed down as tavo hands it (ORVEL_WM, from a launched
# probe, for the delayed display), and without it ("this, unnamed").

set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
export BENCH_DELAY=${2:-10} BENCH_WINDOWS=${3:-9} BENCH_FIRST=${4:-}
export BENCH_TAVO=$build/launcher/tavo
export BENCH_LIBRARY=$build/shim/gnu/mapsling.so BENCH_OTHER=${OTHER_LIBRARY:-}
export BENCH_PROXY=$build/bench/x/delay_proxy BENCH_MAP=$build/bench/x/map_latency
export X_LIB=$source_dir/tests/x/lib.sh

session() {
    source "$X_LIB"
    x_reserve_display >"$x_tmp/display"
    local far=:$(cat "$x_tmp/display") near=$DISPLAY
    x_client_start proxy "$BENCH_PROXY" "${far#:}" "$BENCH_DELAY"
    x_wait "the proxy" grep -q ready "$(x_client_out proxy)"
    median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    echo "| path | library | map call (median) | map call to listed (median) | listed on desktop |"
    echo "|:---|:---|---:|---:|:---|"
    local path label library out handed= labels=(none this other) run
    if [ -n "$BENCH_FIRST" ]; then
        handed=$("$BENCH_TAVO" -w 3 -- sh -c 'printf %s "$ORVEL_WM"')
        handed="ORVEL_WM=$(cut -d: -f1-6 <<<"$handed"):$far"
        labels=(none this this-unnamed other)
    fi
    for path in xlib xcb raw; do
        for label in "${labels[@]}"; do
            local named=()
            case $label in
            none) library= ;;
            this) library=$BENCH_LIBRARY named=(${handed:+"$handed"}) ;;
            this-unnamed) library=$BENCH_LIBRARY ;;
            other) library=$BENCH_OTHER; [ -n "$library" ] || continue ;;
            esac
            out=$x_tmp/$path-$label
            if [ -n "$BENCH_FIRST" ]; then
                : >"$out"
                for run in $(seq "$BENCH_WINDOWS"); do
                    env DISPLAY="$far" ${library:+LD_PRELOAD=$library ORVEL_DESKTOP=3} "${named[@]}" \
                        "$BENCH_MAP" "$path" "$near" 1 >>"$out"
                done
            else
                env DISPLAY="$far" ${library:+LD_PRELOAD=$library ORVEL_DESKTOP=3} \
                    "$BENCH_MAP" "$path" "$near" "$BENCH_WINDOWS" >"$out"
            fi
            printf '| %s | %s | %s ms | %s ms | %s |\n' "$path" "$label" \
                "$(sed 's/.*call_ms=\([0-9.]*\).*/\1/' "$out" | median)" \
                "$(sed 's/.*listed_ms=\([0-9.]*\).*/\1/' "$out" | median)" \
                "$(sed 's/.*desktop=//' "$out" | sort -u | paste -sd,)"
        done
    done
}
export -f session
"$source_dir/tests/x/xenv.sh" --desktops 4 -- bash -c session
