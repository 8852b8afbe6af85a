#!/bin/bash
# Shows tavo at work: starts a virtual X server (Xvfb) with a real window
# manager (openbox, 4 desktops), runs `tavo -w 2 -- xterm`, prints the window
# manager's desktops and windows, and saves screenshots of the current desktop
# and of desktop 2. As root it first installs the Debian packages it needs.
#
#   scripts/demo.sh [OUTPUT_DIR]       (default: demo-output, in the current directory)

set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVO_BUILD_DIR:-$source_dir/build}
output=$(mkdir -p "${1:-demo-output}" && cd "${1:-demo-output}" && pwd)

"$source_dir/scripts/deps.sh" demo

echo "== Building tavo ($build_dir)"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target tavo >/dev/null
tavo=$build_dir/launcher/tavo

# The part that runs inside the virtual session.
session() {
    set -eu
    echo "== Virtual display $DISPLAY with openbox; runtime directory $XDG_RUNTIME_DIR"
    echo "\$ tavo -w 2 -- xterm"
    "$tavo" -w 2 -- xterm -fa Monospace -fs 20 -geometry 36x7+260+330 -title "tavo -w 2 -- xterm" \
        -e sh -c 'echo "This xterm was started with"; echo; echo "    tavo -w 2 -- xterm"; echo;
                  echo "and mapped straight onto desktop 2."; exec sleep 3600' &
    local pid=$! window= i
    for ((i = 0; i < 200; i++)); do
        window=$(xdotool search --pid "$pid" --class XTerm 2>/dev/null | head -n 1) || true
        [ -n "$window" ] && wmctrl -l | grep -qi "$(printf '0x%08x' "$window")" && break
        sleep 0.05
    done
    [ -n "$window" ] || { echo "xterm did not appear" >&2; return 1; }
    sleep 0.5 # let xterm draw its text
    echo
    echo "\$ wmctrl -d      (desktops; * marks the current one)"
    wmctrl -d
    echo
    echo "\$ wmctrl -l      (windows; the second column is the desktop)"
    wmctrl -l
    echo
    echo "\$ xprop -id $(printf '0x%x' "$window") _NET_WM_DESKTOP"
    xprop -id "$window" _NET_WM_DESKTOP
    import -window root "$output/current-desktop.png"
    wmctrl -s 2
    sleep 0.5
    import -window root "$output/desktop-2.png"
    montage -font DejaVu-Sans -pointsize 18 \
        -label 'desktop 0, the current one: empty' "$output/current-desktop.png" \
        -label 'desktop 2: the xterm landed here' "$output/desktop-2.png" \
        -tile 2x1 -geometry 480x384+10+10 -background '#dddddd' "$output/tavo-demo.png" 2>/dev/null ||
        montage "$output/current-desktop.png" "$output/desktop-2.png" -tile 2x1 \
            -geometry 480x384+10+10 "$output/tavo-demo.png"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo
    echo "Screenshots: $output/current-desktop.png, $output/desktop-2.png, $output/tavo-demo.png"
}
export -f session
export tavo output
"$source_dir/tests/x/xenv.sh" --desktops 4 -- bash -c session
