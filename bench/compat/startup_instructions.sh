#!/bin/bash
# What the preload library adds to a real program's start, in instructions,
# which do not depend on how busy the machine is: each program starts, maps its
# window, and ends, under callgrind, plainly and with the library and
# ORVEL_DESKTOP=0 (the current desktop, so that the window manager does the
# same work), RUNS times each, alternately, after one warm-up run. Prints a
# markdown row per program: the median instruction counts of all its processes
# and their ratio.
#
#   bench/compat/startup_instructions.sh BUILD_DIR [RUNS]     (default: 3 runs)
#
# Runs inside tests/x/xenv.sh (Xvfb, openbox). Programs: xterm (runs true and
# ends), wish (a label, one update, exit) and zenity (GTK 3, a dialog that ends
# after a second), each skipped when not installed. chromium is too large to
# run under callgrind here.

set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: startup_instructions.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-3}
if [ "${STARTUP_IR_INSIDE:-}" != 1 ]; then
    STARTUP_IR_INSIDE=1 exec "$here/../../tests/x/xenv.sh" --desktops 4 -- "$0" "$build" "$runs"
fi
command -v valgrind >/dev/null || { echo "startup_instructions.sh: needs valgrind" >&2; exit 1; }
library=$build/shim/gnu/mapsling.so
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'wm title . tavo-startup\nlabel .l -text tavo-startup\npack .l\nupdate\nexit\n' >"$work/label.tcl"

# name|command
programs=(
    "xterm|xterm -geometry 40x10 -e true"
    "wish|wish $work/label.tcl"
    "zenity|zenity --info --text tavo-startup --timeout=1"
)

# instructions ENV... -- COMMAND...: instructions of all the command's processes.
instructions() {
    local environment=()
    while [ "$1" != -- ]; do environment+=("$1"); shift; done
    shift
    rm -f "$work"/callgrind.*
    # zenity ends with status 5 at its timeout: the exit status says nothing here.
    env "${environment[@]}" valgrind --tool=callgrind --trace-children=yes \
        --callgrind-out-file="$work/callgrind.%p" "$@" >/dev/null 2>"$work/valgrind.log" || true
    compgen -G "$work/callgrind.*" >/dev/null ||
        { echo "startup_instructions.sh: $* did not run under valgrind" >&2; exit 1; }
    cat "$work"/callgrind.* | awk '/^summary:/ { total += $2 } END { print total }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| program | plain (median) | library, ORVEL_DESKTOP=0 (median) | added | ratio |"
echo "|:---|---:|---:|---:|---:|"
for entry in "${programs[@]}"; do
    name=${entry%%|*}
    read -ra command <<<"${entry#*|}"
    command -v "${command[0]}" >/dev/null || { echo "| $name | not installed | | | |"; continue; }
    instructions -u LD_PRELOAD -- "${command[@]}" >/dev/null # warm-up, for the caches
    plain=() placed=()
    for ((i = 0; i < runs; i++)); do
        plain+=("$(instructions -u LD_PRELOAD -- "${command[@]}")")
        placed+=("$(instructions LD_PRELOAD="$library" ORVEL_DESKTOP=0 -- "${command[@]}")")
    done
    a=$(printf '%s\n' "${plain[@]}" | median)
    b=$(printf '%s\n' "${placed[@]}" | median)
    awk -v n="$name" -v a="$a" -v b="$b" 'BEGIN {
        printf "| %s | %d | %d | %+d | %.4f |\n", n, a, b, b - a, b / a }'
done
