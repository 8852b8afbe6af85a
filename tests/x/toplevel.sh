# The client-library paths place top-level windows only: a child window gets a
# "not-top-level" skip line and no property, and is still mapped; an
# override-redirect window that is a child of the root is placed like any other.
#
#   toplevel.sh xlib|xcb        (inside xenv.sh)
#
# The clients run with "--type=" on their command line, so the library opens no
# connection of its own and whatever property a window carries came from the
# client-library path.

source "$(dirname "$0")/lib.sh"

path=${1:?usage: toplevel.sh xlib|xcb}
desktop=3
case "$path" in
xlib)
    label=Xlib
    x_client_start client env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=$desktop ORVEL_DEBUG=1 \
        "$XLIB_CLIENT" --errors abort --type=renderer map sync child override
    ;;
xcb)
    label=XCB
    x_client_start client env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=$desktop ORVEL_DEBUG=1 \
        "$XCB_CLIENT" --type=renderer map sync child
    ;;
*) x_fail "unknown path '$path'" ;;
esac
child_is_mapped() {
    local state
    state=$(x_map_state "$child")
    [ "$state" = IsViewable ] || [ "$state" = IsUnviewable ]
}

x_client_wait_ready client
pid=$(x_client_pid client)
err=$(x_client_err client)
top=$(x_client_field client map window)
child=$(x_client_field client child window)
child_hex=$(printf %x $((child)))

x_note "the top-level window is placed"
x_expect_desktop "$top" $desktop

x_note "the child window is skipped and mapped"
grep -qxF "zeziveriz[$pid]: skip $label window=0x$child_hex reason=not-top-level" "$err" ||
    x_fail "no not-top-level skip line for child $child:$(sed 's/^/\n  /' "$err")"
! grep -qF "$label window=0x$child_hex desktop=" "$err" || x_fail "child $child was placed"
x_expect_eq "$(x_window_desktop "$child")" none "_NET_WM_DESKTOP of child $child"
# The frame of a window on another desktop is hidden, so a mapped child is
# IsUnviewable there; IsUnMapped would mean that the map was lost.
x_wait "child $child to be mapped" child_is_mapped
if [ "$path" = xlib ]; then
    # The tree query is all a skipped window costs on the program's connection.
    x_expect_eq "$(x_client_field client child requests)" 2 "requests sent to map the child"
fi

if [ "$path" = xlib ]; then
    x_note "an override-redirect window is placed"
    override=$(x_client_field client override window)
    x_expect_eq "$(x_window_desktop "$override")" $desktop "_NET_WM_DESKTOP of override-redirect $override"
    x_expect_eq "$(x_map_state "$override")" IsViewable "map state of override-redirect $override"
fi

! grep -q '^xerror' "$(x_client_out client)" || x_fail "X errors: $(grep '^xerror' "$(x_client_out client)")"
x_client_stop client || x_fail "the client ended with status $?"
echo "PASS: $path"
