# cwm shows a new window on the current group whatever its _NET_WM_DESKTOP,
# unless the window starts iconic. The library gives WM_HINTS the initial
# state IconicState under cwm, merged into the program's own hints, and leaves
# a program's own initial state alone.
#
#   initial_state.sh input|normal   (inside xenv.sh --wm cwm)
#
# input    the program sets the input hint alone: the window keeps it, starts
#          iconic in group 3, is not shown, and is shown once group 3 is current
# normal   the program asks for NormalState: cwm shows it on the current group

source "$X_LIB"

case=${1:?usage: initial_state.sh input|normal}
current_desktop() {
    xprop -root -notype _NET_CURRENT_DESKTOP 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p'
}
desktop_is() { [ "$(current_desktop)" = "$1" ]; }
shown() { [ "$(x_map_state "$1")" = IsViewable ]; }

x_client_start placed "$TAVO" -w 3 -- "$XLIB_CLIENT" "hints-$case"
x_client_wait_ready placed
window=$(x_client_field placed "hints-$case" window)
x_wait_managed "$window"
hints=$(xprop -id "$window" WM_HINTS)
grep -q 'Client accepts input or input focus: True' <<<"$hints" ||
    x_fail "the program's input hint was lost: $hints"
case "$case" in
input)
    grep -q 'Initial state is Iconic State' <<<"$hints" || x_fail "not iconic: $hints"
    x_expect_desktop "$window" 3
    sleep 0.5
    shown "$window" && x_fail "window $window is shown on group $(current_desktop)"
    x_expect_eq "$(current_desktop)" 0 "current desktop"
    wmctrl -s 3
    x_wait "group 3 to be current" desktop_is 3
    x_wait "window $window to be shown on its group" shown "$window"
    ;;
normal)
    grep -q 'Initial state is Normal State' <<<"$hints" || x_fail "initial state changed: $hints"
    x_wait "window $window to be shown" shown "$window"
    ;;
*) x_fail "unknown case '$case'" ;;
esac
echo PASS
