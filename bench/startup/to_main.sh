#!/bin/bash
# What a launch adds before the program's own code begins, inside tests/x/xenv.sh
# (Xvfb, openbox: the startup-notification announcement happens): the time from the
# launch to main for a probe started plainly, with the library alone (LD_PRELOAD in
# its environment), through env (a launcher that does nothing but exec) and through
# "tavo -w 0"; for a plain probe and for one that loads a terminal's X libraries.
# Prints a markdown table of medians and quartiles in microseconds.
#
#   bench/startup/to_main.sh BUILD_DIR [ROUNDS] [OTHER_TAVO]    (default 60 rounds)
#
# OTHER_TAVO, when given, is one more launcher measured the same way (an older build,
# with a runtime directory of its own).
set -eu
build=$(cd "${1:?usage: to_main.sh BUILD_DIR [ROUNDS] [OTHER_TAVO]}" && pwd)
rounds=${2:-60}
other=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${XENV_DIR:-}" ]; then
    exec "$here/../../tests/x/xenv.sh" --desktops 4 -- bash "$0" "$build" "$rounds" "$other"
fi
library=$build/shim/gnu/mapsling.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/other-runtime"
echo "| program | launch | to main: median (quartiles) |"
echo "|:---|:---|---:|"
for probe in main_probe main_probe_x; do
    p=$build/bench/startup/$probe
    "$build/launcher/tavo" -w 0 -- "$p" >/dev/null # the library materialized once
    extra=()
    [ -n "$other" ] && extra=(:: XDG_RUNTIME_DIR="$work/other-runtime" "$other" -w 0 -- "$p")
    "$build/bench/startup/to_main" "$rounds" 600 :: "$p" :: LD_PRELOAD="$library" ORVEL_DESKTOP=0 "$p" \
        :: env "$p" :: "$build/launcher/tavo" -w 0 -- "$p" "${extra[@]}" |
        while read -r index median first third; do
            names=("plain" "library alone" "env" "tavo -w 0" "other tavo -w 0")
            launch=${names[index]}
            printf '| %s | %s | %s µs (%s–%s) |\n' "$probe" "$launch" "$median" "$first" "$third"
        done
done
