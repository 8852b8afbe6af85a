# An X protocol error caused by the preload library's own request on the
# program's connection never reaches the program: the library asks over XCB
# (under Xlib, the display's XCB connection) and takes the error with the
# reply, so the program's error handler or event loop sees only the errors of
# its own requests. The program goes on: a window it maps afterwards is placed
# as usual. Here the program maps a window id that names no window, so the
# library's tree query fails (BadWindow) before the program's own MapWindow
# fails the same way.
#
#   errors.sh        (inside xenv.sh)

source "$(dirname "$0")/lib.sh"

readonly bad_window=3 map_window=8

# check CLIENT LABEL EXPECTED_ERRORS: the errors the client saw, in order, are
# exactly EXPECTED_ERRORS; the bogus window got a skip line; the window mapped
# after it is placed.
check() {
    local client=$1 label=$2 want=$3 bogus err
    bogus=$(x_client_field "$client" bogus window)
    err=$(x_client_err "$client")
    x_expect_eq "$(grep '^xerror' "$(x_client_out "$client")")" "${want//BOGUS/$bogus}" \
        "errors reported to the $label client"
    grep -qxF "zeziveriz[$(x_client_pid "$client")]: skip $label window=$bogus reason=not-top-level" "$err" ||
        x_fail "no not-top-level skip line for $bogus:$(sed 's/^/\n  /' "$err")"
    x_expect_desktop "$(x_client_field "$client" map window)" 4
    x_client_stop "$client" || x_fail "the $label client ended with status $?"
}

x_client_start xlib env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=4 ORVEL_DEBUG=1 \
    "$XLIB_CLIENT" --errors record bogus map
x_client_start xcb env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=4 ORVEL_DEBUG=1 "$XCB_CLIENT" bogus map

x_note "Xlib: only the program's own MapWindow error reaches its error handler"
x_client_wait_ready xlib
check xlib Xlib "xerror request=$map_window error=$bad_window resource=BOGUS"

x_note "XCB: only the program's own MapWindow error reaches it"
x_client_wait_ready xcb
check xcb XCB "xerror request=$map_window error=$bad_window resource=BOGUS"
echo PASS
