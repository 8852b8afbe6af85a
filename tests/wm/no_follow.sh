# Managers that take the user to a new window's workspace when the window may
# be focused (KWin when no window is active, sawfish always) must leave the
# user where they are: the window lands on desktop 3, the current desktop
# stays 0, and the window gets the focus once the user goes to desktop 3. A
# window placed on the current desktop is focused as it would be without tavo.
# The window is placed at once: wm_watch sees it first listed on its desktop,
# never moved, and never shown while desktop 0 is current (under a compositing
# manager: never made NormalState again after IconicState).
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
# Asks for desktop $1 until it is current: gnome-shell on a loaded machine
# has been seen to leave one request unanswered.
switch_to() {
    desktop_is "$1" && return 0
    wmctrl -s "$1"
    sleep 0.2
    desktop_is "$1"
}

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

x_client_start watch "$WM_WATCH"
x_client_wait_ready watch
watch_out=$(x_client_out watch)

x_client_start placed "$TAVO" -w "$target" -- "$XLIB_CLIENT" map
x_client_wait_ready placed
window=$(x_client_field placed map window)
x_expect_desktop "$window" "$target"
sleep 0.5 # a manager that follows the window does so by now
x_expect_eq "$(current_desktop)" 0 "current desktop after the window was placed"
x_client_stop watch || x_fail "wm_watch ended with status $?"
# FIRST MOVED SHOWN-ELSEWHERE of the window, from the watcher's lines read twice
# (the frame is known from the final line only).
read -r first moved shown < <(awk -v id="$(printf '0x%x' $((window)))" -v want="$target" '
    function value(field, name) { sub("^" name "=", "", field); return field }
    FNR == NR {
        if ($1 == "composited=1") composited = 1
        if ($1 == "final" && $2 == "window=" id) frame = value($6, "frame")
        next
    }
    !composited && ($1 == "mapped" && ($2 == "window=" id || $2 == "window=" frame) ||
        $1 == "shown" && $2 == "window=" id) && value($3, "current") != want { shown = 1 }
    composited && $1 == "state" && $2 == "window=" id {
        if (value($3, "state") == "iconic") hidden = 1
        else if (hidden && value($4, "current") != want) shown = 1
    }
    $2 != "window=" id { next }
    $1 == "listed" && first == "" { first = value($3, "desktop") }
    $1 == "desktop" { moved = 1 }
    END { printf "%s %d %d\n", first == "" ? "unlisted" : first, moved, shown }
' "$watch_out" "$watch_out")
if [ "$first" != "$target" ] || [ "$moved" != 0 ] || [ "$shown" != 0 ]; then
    sed 's/^/  wm_watch: /' "$watch_out" >&2
    x_fail "window $window not placed at once: first listed on $first, moved=$moved, shown elsewhere=$shown"
fi

if [ "$case" = current ]; then
    x_wait "window $window to be active" is_active "$window"
else
    x_wait "desktop $target to be current" switch_to "$target"
    if [ $focus_on_switch = 1 ]; then
        x_wait "window $window to be active once its desktop is current" is_active "$window"
    fi
fi
echo PASS
