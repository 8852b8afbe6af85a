#!/bin/bash
# Start-up time of real programs with and without tavo: the time from the
# launch to the program's first window in the window manager's list
# (watch_clients), for PROGRAM, for PROGRAM with the library alone
# (LD_PRELOAD and ORVEL_DESKTOP=0 set by the watcher in PROGRAM's environment: no
# launcher, no program started in front of it), for "env PROGRAM" (a launcher
# that does nothing but exec: what starting any program in front costs) and for
# "tavo -w 0 -- PROGRAM" (the launcher too: its checks, its startup-notification
# announcement, a second exec), on the current desktop, so that every window is
# shown and the window manager does the same work; run in turn, round after
# round, in one order and then the reverse one, each run 0.6 s after the last
# one's end, when the launcher's helper of an earlier launch has ended its
# sequence. Prints a markdown row per program: the medians and the medians of
# each round's ratios to the plain run.
#
#   bench/compat/startup.sh BUILD_DIR [ROUNDS]     (default: 15 rounds)
#
# Runs inside tests/x/xenv.sh (Xvfb, openbox). Programs: xterm, zenity (GTK 3),
# wish (Tk) and chromium, each skipped when not installed; STARTUP_PROGRAMS
# narrows them (for example STARTUP_PROGRAMS="wish xterm").

set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: startup.sh BUILD_DIR [PAIRS]}" && pwd)
rounds=${2:-15}
if [ "${STARTUP_BENCH_INSIDE:-}" != 1 ]; then
    STARTUP_BENCH_INSIDE=1 exec "$here/../../tests/x/xenv.sh" --desktops 4 -- "$0" "$build" "$rounds"
fi
tavo=$build/launcher/tavo
library=$build/shim/gnu/mapsling.so
watch=$build/tests/compat/watch_clients
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'wm title . tavo-startup\nlabel .l -text tavo-startup\npack .l\n' >"$work/label.tcl"
# The watcher ends at the end of its input: give it one that stays open.
mkfifo "$work/input"
exec {keep_open}<>"$work/input"

# name|command
programs=(
    "xterm|xterm -geometry 40x10"
    "zenity|zenity --info --text tavo-startup"
    "wish|wish $work/label.tcl"
    "chromium|chromium --user-data-dir=$work/chromium --no-first-run --no-default-browser-check --password-store=basic --disable-background-networking --disable-component-update --disable-sync --disable-quic --no-sandbox about:blank"
)

# listed_ms [WATCHER_OPTION...] -- COMMAND...: milliseconds from the launch to the first
# window listed.
listed_ms() {
    local out=$work/watch.out pid i ms=
    "$watch" --clients 1 "$@" >"$out" 2>/dev/null <"$work/input" &
    pid=$!
    for ((i = 0; i < 600; i++)); do
        ms=$(sed -n 's/^seen window=[^ ]* desktop=[^ ]* ms=\([0-9.]*\)$/\1/p' "$out" | head -n 1)
        [ -n "$ms" ] && break
        sleep 0.05
    done
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
    sleep 0.6
    echo "${ms:-NaN}"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b / a }'; }

echo "| program | plain (median) | library alone (median) | env (median) | tavo -w 0 (median) | ratio, library alone | ratio, env | ratio, tavo -w 0 |"
echo "|:---|---:|---:|---:|---:|---:|---:|---:|"
for entry in "${programs[@]}"; do
    name=${entry%%|*}
    read -ra command <<<"${entry#*|}"
    case " ${STARTUP_PROGRAMS:-$name} " in *" $name "*) ;; *) continue ;; esac
    command -v "${command[0]}" >/dev/null || { echo "| $name | not installed | | | | | | |"; continue; }
    plain=() alone=() floor=() placed=() alone_ratios=() floor_ratios=() placed_ratios=()
    listed_ms -- "${command[@]}" >/dev/null # a warm-up run, for the disk caches
    for ((i = 0; i < rounds; i++)); do
        order="a b e c"
        ((i % 2)) && order="c e b a"
        for side in $order; do
            case $side in
            a) a=$(listed_ms -- "${command[@]}") ;;
            b) b=$(listed_ms --env LD_PRELOAD="$library" --env ORVEL_DESKTOP=0 -- "${command[@]}") ;;
            e) e=$(listed_ms -- env "${command[@]}") ;;
            c) c=$(listed_ms -- "$tavo" -w 0 -- "${command[@]}") ;;
            esac
        done
        plain+=("$a") alone+=("$b") floor+=("$e") placed+=("$c")
        alone_ratios+=("$(ratio "$a" "$b")") floor_ratios+=("$(ratio "$a" "$e")")
        placed_ratios+=("$(ratio "$a" "$c")")
    done
    printf '| %s | %s ms | %s ms | %s ms | %s ms | %.3f | %.3f | %.3f |\n' "$name" \
        "$(printf '%s\n' "${plain[@]}" | median)" "$(printf '%s\n' "${alone[@]}" | median)" \
        "$(printf '%s\n' "${floor[@]}" | median)" "$(printf '%s\n' "${placed[@]}" | median)" \
        "$(printf '%s\n' "${alone_ratios[@]}" | median)" \
        "$(printf '%s\n' "${floor_ratios[@]}" | median)" \
        "$(printf '%s\n' "${placed_ratios[@]}" | median)"
done
