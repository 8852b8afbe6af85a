# flwm reads GNOME's _WIN_WORKSPACE of a new window, not _NET_WM_DESKTOP, and
# names no EWMH check window: a window launched with "tavo -w 3" is managed
# and hidden on workspace 3 (flwm makes the workspaces up to it), while a
# window started without tavo is shown on the current one.
#
#   gnome_workspace.sh   (inside xenv.sh --wm flwm)

source "$X_LIB"

managed() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: '; }
shown() { [ "$(x_map_state "$1")" = IsViewable ]; }

x_client_start plain "$XLIB_CLIENT" map
x_client_start placed "$TAVO" -w 3 -- "$XLIB_CLIENT" map
x_client_wait_ready plain
x_client_wait_ready placed
plain=$(x_client_field plain map window)
placed=$(x_client_field placed map window)
x_wait "window $plain to be managed" managed "$plain"
x_wait "window $placed to be managed" managed "$placed"
x_wait "window $plain to be shown" shown "$plain"
sleep 0.5 # a window shown on the current workspace is shown by now
x_expect_eq "$(x_map_state "$placed")" IsUnMapped "map state of the placed window"
x_expect_eq "$(xprop -id "$placed" -notype _WIN_WORKSPACE | sed -n 's/.* = //p')" 3 \
    "_WIN_WORKSPACE of the placed window"
x_expect_eq "$(xprop -root -notype _WIN_WORKSPACE_COUNT | sed -n 's/.* = //p')" 4 \
    "workspaces flwm has made"
echo PASS
