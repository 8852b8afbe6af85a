#!/bin/bash
# Waits until the window manager has worked through every event queued so far,
# such as the maps and destructions of the previous run's windows: switching
# desktops is a request that it handles only after them. Without this a new run
# can reuse the window ids of windows that the window manager is still managing.

set -eu

# Succeeds when _NET_CURRENT_DESKTOP is $1.
current_is() {
    xprop -root -notype _NET_CURRENT_DESKTOP | grep -qx "_NET_CURRENT_DESKTOP = $1"
}

for desktop in 1 0; do
    wmctrl -s "$desktop"
    for ((i = 0; ; i++)); do
        current_is "$desktop" && break
        [ "$i" -lt 600 ] || { echo "settle.sh: the window manager did not switch to desktop $desktop" >&2; exit 1; }
        sleep 0.05
    done
done
