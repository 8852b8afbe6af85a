#!/bin/bash
# Window soak: one long-lived client per path (Xlib, XCB, raw requests), all
# three at once, each mapping windows in rounds with the preload library in
# LD_PRELOAD and ORVEL_DESKTOP set; each checks every window from the server's
# side and its own descriptors and memory (see soak_windows.h). Then the
# windows of the last round, still mapped, are checked again from outside,
# with wmctrl and xwininfo.
#
#   windows.sh      (inside xenv.sh; paths from CTest: X_LIB, MAPSLING,
#                    SOAK_XLIB, SOAK_XCB, SOAK_RAW)
#
# 84 rounds of 20 windows per path, 5040 windows in all (TAVO_SOAK_FACTOR
# times as many rounds).

# shellcheck source=../x/lib.sh
source "$X_LIB"

factor=${TAVO_SOAK_FACTOR:-1}
rounds=$((84 * factor))
batch=20
desktop=5 # not the current desktop: placed windows must stay hidden

current=$(xprop -root -notype _NET_CURRENT_DESKTOP | sed -n 's/.* = //p')
[ "$current" = 0 ] || x_fail "the current desktop is '$current', not 0"

declare -A client=([xlib]=$SOAK_XLIB [xcb]=$SOAK_XCB [raw]=$SOAK_RAW)
paths="xlib xcb raw"
for path in $paths; do
    x_client_start "$path" env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=$desktop "${client[$path]}" \
        --desktop $desktop --rounds $rounds --batch $batch
done

# Each client bounds every round itself; this wait only guards against a hang.
x_timeout=$((600 * factor))
for path in $paths; do
    x_client_wait_ready "$path"
done
x_timeout=${X_TIMEOUT:-10}

for path in $paths; do
    grep '^figures ' "$(x_client_out "$path")"
done
# From outside: the window manager's list (wmctrl -l) puts every window of
# the last round on the desktop, and none of them is shown.
listing=$(wmctrl -l) || x_fail "wmctrl -l failed"
declare -A listed_desktop=()
while read -r id listed rest; do
    listed_desktop[$((id))]=$listed
done <<<"$listing"
for path in $paths; do
    for window in $(sed -n 's/^kept window=//p' "$(x_client_out "$path")"); do
        listed=${listed_desktop[$((window))]:-none}
        [ "$listed" = $desktop ] || x_fail "$path window $window: wmctrl -l says desktop '$listed'"
        state=$(x_map_state "$window")
        [ "$state" != IsViewable ] || x_fail "$path window $window is shown on the current desktop"
    done
    x_note "$path: the last $batch windows are on desktop $desktop according to wmctrl, and hidden"
done
for path in $paths; do
    x_client_stop "$path" || x_fail "$path client ended with status $?"
done
