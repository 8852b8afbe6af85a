# Managers that take the user to a new window's workspace when the window may
# be focused (KWin when no window is active, sawfish always) must leave the
# user where they are: the window lands on desktop 3, the current desktop
# stays 0, and the window gets the focus once the user goes to desktop 3. A
# window placed on the current desktop is focused as it would be without tavo.
#
#   no_follow.sh idle|active|current [unfocused]
#                (inside xenv.sh --desktops 4 --wm WM)
#
# idle     nothing is active when the window is mapped (as at login)
# active   a plain window on desktop 0 is active first
# current  the window is placed on desktop 0, the current one
#
# "unfocused": the manager focuses no window when the user goes to another
# desktop (sawfish's default, with or without tavo); only the desktop the user
# ends on is checked there.

source "$X_LIB"

case=${1:?usage: no_follow.sh idle|active|current [unfocused]}
focus_on_switch=1
[ "${2:-}" = unfocused ] && focus_on_switch=0

active_window() {
    xprop -root -notype _NET_ACTIVE_WINDOW 2>/dev/null | grep -o '0x[0-9a-f]*' | head -n1
}
current_desktop() {
    xprop -root -notype _NET_CURRENT_DESKTOP 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p'
}
is_active() { [ "$(($(active_window)))" -eq $(($1)) ]; }
desktop_is() { [ "$(current_desktop)" = "$1" ]; }

target=3
case "$case" in
idle) ;;
active)
    x_client_start plain "$XLIB_CLIENT" map
    x_client_wait_ready plain
    first=$(x_client_field plain map window)
    x_wait_managed "$first"
    x_wait "window $first to be active" is_active "$first"
    ;;
current) target=0 ;;
*) x_fail "unknown case '$case'" ;;
esac

x_client_start placed "$TAVO" -w "$target" -- "$XLIB_CLIENT" map
x_client_wait_ready placed
window=$(x_client_field placed map window)
x_expect_desktop "$window" "$target"
sleep 0.5 # a manager that follows the window does so by now
x_expect_eq "$(current_desktop)" 0 "current desktop after the window was placed"

if [ "$case" = current ]; then
    x_wait "window $window to be active" is_active "$window"
else
    wmctrl -s "$target"
    x_wait "desktop $target to be current" desktop_is "$target"
    if [ $focus_on_switch = 1 ]; then
        x_wait "window $window to be active once its desktop is current" is_active "$window"
    fi
fi
echo PASS
