#!/bin/bash
# Start-up time of real programs with and without tavo: the time from the
# launch to the program's first window in the window manager's list
# (watch_clients), for PROGRAM and for "tavo -w 0 -- PROGRAM" (the current
# desktop, so that both windows are shown and the window manager does the same
# work), run alternately, pair after pair. Prints a markdown row per program:
# the medians and the median of the pairs' ratios.
#
#   bench/compat/startup.sh BUILD_DIR [PAIRS]     (default: 15 pairs)
#
# Runs inside tests/x/xenv.sh (Xvfb, openbox). Programs: xterm, zenity (GTK 3),
# wish (Tk) and chromium, each skipped when not installed; STARTUP_PROGRAMS
# narrows them (for example STARTUP_PROGRAMS="wish xterm").

set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: startup.sh BUILD_DIR [PAIRS]}" && pwd)
pairs=${2:-15}
if [ "${STARTUP_BENCH_INSIDE:-}" != 1 ]; then
    STARTUP_BENCH_INSIDE=1 exec "$here/../../tests/x/xenv.sh" --desktops 4 -- "$0" "$build" "$pairs"
fi
tavo=$build/launcher/tavo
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

# listed_ms COMMAND...: milliseconds from the launch to the first window listed.
listed_ms() {
    local out=$work/watch.out pid i ms=
    "$watch" --clients 1 -- "$@" >"$out" 2>/dev/null <"$work/input" &
    pid=$!
    for ((i = 0; i < 600; i++)); do
        ms=$(sed -n 's/^seen window=[^ ]* desktop=[^ ]* ms=\([0-9.]*\)$/\1/p' "$out" | head -n 1)
        [ -n "$ms" ] && break
        sleep 0.05
    done
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
    echo "${ms:-NaN}"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| program | plain (median) | tavo -w 0 (median) | median ratio |"
echo "|:---|---:|---:|---:|"
for entry in "${programs[@]}"; do
    name=${entry%%|*}
    read -ra command <<<"${entry#*|}"
    case " ${STARTUP_PROGRAMS:-$name} " in *" $name "*) ;; *) continue ;; esac
    command -v "${command[0]}" >/dev/null || { echo "| $name | not installed | | |"; continue; }
    plain=() placed=() ratios=()
    listed_ms "${command[@]}" >/dev/null # a warm-up run, for the disk caches
    for ((i = 0; i < pairs; i++)); do
        a=$(listed_ms "${command[@]}")
        b=$(listed_ms "$tavo" -w 0 -- "${command[@]}")
        plain+=("$a") placed+=("$b")
        ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
    done
    printf '| %s | %s ms | %s ms | %.3f |\n' "$name" "$(printf '%s\n' "${plain[@]}" | median)" \
        "$(printf '%s\n' "${placed[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)"
done
