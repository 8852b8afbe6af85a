# What a window manager does with a workspace number beyond its last desktop:
# an Xlib window launched with "tavo -w 9" while the manager has 4 desktops
# (0 to 3) and desktop 0 is current. Prints "beyond outcome=OUTCOME desktop=D
# desktops=N viewable=0|1", OUTCOME one of
#
#   clamped   the window is on the last desktop (3), not shown
#   ignored   the window is on the current desktop (0), shown
#   created   the manager made desktops up to 9, and the window is on 9
#   other     anything else (described by the other fields)
#
#   beyond_last.sh      (inside xenv.sh --desktops 4 --wm WM)

source "$X_LIB"

x_client_start beyond "$TAVO" -w 9 -- "$XLIB_CLIENT" map
x_client_wait_ready beyond
window=$(x_client_field beyond map window)
x_wait_managed "$window"
sleep 1 # a manager that moves the window does so at once
desktop=$(x_wm_desktop "$window")
desktops=$(xprop -root -notype _NET_NUMBER_OF_DESKTOPS | sed -n 's/.* = \([0-9]*\)$/\1/p')
# Shown: viewable, and not marked iconic (a compositing manager keeps a window
# of another desktop mapped and marks it iconic).
viewable=0
[ "$(x_map_state "$window")" = IsViewable ] &&
    ! xprop -id "$window" WM_STATE 2>/dev/null | grep -q 'window state: Iconic' && viewable=1
if [ "${desktops:-4}" -gt 4 ] && [ "$desktop" = 9 ]; then
    outcome=created
elif [ "$desktop" = 3 ] && [ $viewable = 0 ]; then
    outcome=clamped
elif [ "$desktop" = 0 ] && [ $viewable = 1 ]; then
    outcome=ignored
else
    outcome=other
fi
echo "beyond outcome=$outcome desktop=$desktop desktops=$desktops viewable=$viewable"
x_client_stop beyond || x_fail "the client ended with status $?"
