#!/bin/bash
# The library's readers of property replies against a server whose replies
# claim more value bytes than they carry. LYING_SERVER_CLIENT, built with the
# library's sources and AddressSanitizer, maps one window with ORVEL_DESKTOP
# set; the library then reads the manager's check window, its name, the
# window's class and process, herbstluftwm's hook and the current workspace
# (for the activation the client then asks for), each from a reply the case
# makes lie. The client must end cleanly (a sanitizer report, Xlib's abort or a
# crash fails it), the lying reply must have been served, and what the library
# then does must be what the truthful part of the replies calls for.
#
#   lying_server.sh     (LYING_SERVER_CLIENT, LYING_X_SERVER in the environment)

set -u
work=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# Starts the server for one case on a free display number; sets display.
start_server() {
    local case=$1 try
    for try in 1 2 3 4 5 6 7 8; do
        display=$((6000 + RANDOM % 3000))
        rm -f "$work/log"
        /usr/bin/python3 "$LYING_X_SERVER" "$display" "$case" "$work/log" &
        server_pid=$!
        for _ in $(seq 100); do
            grep -q '^listening$' "$work/log" 2>/dev/null && return 0
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.05
        done
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
        server_pid=
    done
    echo "FAIL $case: the fake server did not start" >&2
    return 1
}

# case | the lying reply the server must have served ("-": none) | lines the
# client's debug output must have, ";" between them | a pattern no line may match
cases=(
    "honest-bspwm|-|rule bspwm window=WINDOW desktop=1 outcome=unreachable;held activation window=WINDOW desktop=1|-"
    "check-window-claims-one-window|0x300 _NET_SUPPORTING_WM_CHECK lying|XCB window=WINDOW desktop=1|: rule "
    "name-claims-twelve-bytes|0x300 _NET_WM_NAME lying|XCB window=WINDOW desktop=1|: rule "
    "class-claims-more-than-carried|WINDOW WM_CLASS lying|rule bspwm window=WINDOW desktop=1 outcome=unreachable|-"
    "class-without-nul-claims-more|WINDOW WM_CLASS lying|rule bspwm window=WINDOW desktop=1 outcome=unreachable|-"
    "pid-claims-one-cardinal|WINDOW _NET_WM_PID lying|rule herbstluftwm window=WINDOW desktop=1 outcome=no-answer|-"
    "hook-claims-one-atom|0x100 __HERBST_HOOK_WIN_ID lying|rule herbstluftwm window=WINDOW desktop=1 outcome=unreachable|-"
    "current-desktop-claims-one-cardinal|0x100 _NET_CURRENT_DESKTOP lying|XCB window=WINDOW desktop=1|held activation"
)

failures=0
for row in "${cases[@]}"; do
    IFS='|' read -r case served lines absent <<<"$row"
    start_server "$case" || { failures=$((failures + 1)); continue; }
    DISPLAY=:$display ORVEL_DESKTOP=1 ORVEL_DEBUG=1 BSPWM_SOCKET=$work/no-bspwm \
        ASAN_OPTIONS=detect_leaks=0 timeout 20 "$LYING_SERVER_CLIENT" >"$work/out" 2>&1
    status=$?
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
    window=$(sed -n 's/.*XCB window=\(0x[0-9a-f]*\) .*/\1/p' "$work/out" | head -n1)
    problem=
    if [ "$status" -ne 0 ]; then
        problem="the client ended with status $status"
    elif [ -z "$window" ]; then
        problem="the window was not placed"
    elif [ "$served" != - ] && ! grep -qxF "${served/WINDOW/$window}" "$work/log"; then
        problem="the server never served '$served'"
    elif [ "$absent" != - ] && grep -q "$absent" "$work/out"; then
        problem="a line matches '$absent': $(grep "$absent" "$work/out" | head -n1)"
    else
        IFS=';' read -ra expected <<<"$lines"
        for line in "${expected[@]}"; do
            grep -qF ": ${line//WINDOW/$window}" "$work/out" || problem="no line '$line'"
        done
    fi
    if [ -n "$problem" ]; then
        failures=$((failures + 1))
        echo "FAIL $case: $problem"
        sed 's/^/    /' "$work/out" | head -n 40
        sed 's/^/    server: /' "$work/log"
    else
        echo "ok   $case"
    fi
done
exit $((failures > 0))
