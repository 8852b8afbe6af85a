# A top-level window mapped one way, with the preload library put in
# LD_PRELOAD by hand and ORVEL_DESKTOP set, ends on that desktop as the window
# manager sees it.
#
#   place.sh CASE        (inside xenv.sh --desktops 24)
#
# Test clients run twice: once with "--type=" on their command line, which
# keeps the library from opening connections of its own, so that only the
# client-library path can have placed the window; and once as any program runs.
# Each run uses a desktop of its own, never 0, the current one.

source "$(dirname "$0")/lib.sh"

# name          desktop  path  own  program
cases='
xlib-map        1        Xlib  1    xlib map
xlib-raise      2        Xlib  2    xlib raise
xcb-map         3        XCB   1    xcb map
xcb-checked     4        XCB   1    xcb checked
xcb-send        5        XCB   1    xcb send
xcb-send64      6        XCB   1    xcb send64
xcb-sendfds     7        XCB   1    xcb sendfds
xcb-sendfds64   8        XCB   1    xcb sendfds64
xcffib          9        XCB   1    xcffib
xterm           10       Xlib  -    xterm
xeyes           11       Xlib  -    xeyes
'
# path: label of the placement line the client-library path must write.
# own: requests the map call sends by itself; a placement adds at least a
# QueryTree and a ChangeProperty on the program's own connection.

want=${1:?usage: place.sh CASE}
read -r name desktop path own program step < <(awk -v c="$want" '$1 == c' <<<"$cases")
[ "${name:-}" = "$want" ] || x_fail "unknown case '$want'"

# Prints the first window of _NET_CLIENT_LIST whose WM_CLASS contains CLASS.
find_client_by_class() {
    local id
    for id in $(x_client_list); do
        if xprop -id "$id" WM_CLASS 2>/dev/null | grep -q "\"$1\""; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

# check_placed CLIENT WINDOW DESKTOP: the window is on DESKTOP for the window
# manager, and the client-library path wrote its placement line for it.
check_placed() {
    local client=$1 window=$2 want=$3 line
    x_expect_desktop "$window" "$want"
    line="zeziveriz[$(x_client_pid "$client")]: $path window=0x$(printf %x $((window))) desktop=$want"
    grep -qxF "$line" "$(x_client_err "$client")" ||
        x_fail "$client: no line '$line' in its standard error:$(sed 's/^/\n  /' "$(x_client_err "$client")")"
}

# start_client NAME DESKTOP [ROLE]: starts one run of a test client.
start_client() {
    local client=$1 want=$2 role=${3:-}
    local -a command
    case "$program" in
    xlib) command=("$XLIB_CLIENT" --errors abort ${role:+"$role"} "$step") ;;
    xcb) command=("$XCB_CLIENT" ${role:+"$role"} "$step") ;;
    xcffib) command=(/usr/bin/python3 "$XCFFIB_CLIENT" ${role:+"$role"}) ;;
    esac
    x_client_start "$client" env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP="$want" ORVEL_DEBUG=1 "${command[@]}"
}

# check_client NAME DESKTOP: its window is placed, through its own connection.
check_client() {
    local client=$1 want=$2 window requests
    x_client_wait_ready "$client"
    window=$(x_client_field "$client" "${step:-map}" window)
    requests=$(x_client_field "$client" "${step:-map}" requests)
    check_placed "$client" "$window" "$want"
    [ "$requests" -ge $((own + 2)) ] ||
        x_fail "$client: the map sent $requests requests; the property was not set on its own connection"
    ! grep -q '^xerror' "$(x_client_out "$client")" ||
        x_fail "$client: X errors: $(grep '^xerror' "$(x_client_out "$client")")"
    x_client_stop "$client" || x_fail "$client ended with status $?"
}

case "$program" in
xterm | xeyes)
    class=$([ "$program" = xterm ] && echo XTerm || echo XEyes)
    args=()
    [ "$program" = xterm ] && args=(-e cat)
    x_note "$program on desktop $desktop"
    x_client_start "$program" env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP="$desktop" ORVEL_DEBUG=1 \
        "$program" "${args[@]}"
    x_wait "a window of class $class" find_client_by_class "$class" >/dev/null
    check_placed "$program" "$(find_client_by_class "$class")" "$desktop"
    x_client_kill "$program"
    ;;
*)
    # Both at once, so that their window ids differ.
    start_client alone "$desktop" --type=renderer
    start_client plain $((desktop + 11))
    x_note "$name, library's own connections off, desktop $desktop"
    check_client alone "$desktop"
    grep -qx "zeziveriz\[[0-9]*\]: loaded side=0" "$(x_client_err alone)" ||
        x_fail "the client did not run with side=0"
    x_note "$name, as any program, desktop $((desktop + 11))"
    check_client plain $((desktop + 11))
    ;;
esac
echo "PASS: $name"
