# Whether the window manager honours the placement: an Xlib, an XCB and a
# raw-protocol window launched with "tavo -w 3", followed from the server by
# wm_watch, and each judged
#
#   at-once     the window manager lists it in _NET_CLIENT_LIST on desktop 3,
#               it is never shown while another desktop is current, and it is
#               on desktop 3 at the end
#   later       first listed elsewhere or shown on another desktop, but on
#               desktop 3 within a few seconds
#   not-at-all  anything else, a window that is never managed included
#
# "On desktop 3" means its _NET_WM_DESKTOP is 3 and it is not viewable while
# another desktop is current: a window manager that shows the window where it
# pleases and leaves the property alone does not count. Under a compositing
# manager (mutter, gnome-shell, muffin, budgie) a window of another desktop
# stays mapped and is left out of the drawing; there "shown" means its WM_STATE
# is NormalState (they make a window they hide IconicState), and "viewable"
# the same. They write NormalState as they take the window on, before they
# have worked out whether it shows, and IconicState a moment later when it does
# not: only a NormalState that follows an IconicState counts as shown, and a
# window shown where it was first put is one first listed on that desktop.
#
#   placement.sh [--launch tavo|plain|moved] [--expect OUTCOME]
#                (inside xenv.sh --desktops 4 --wm WM)
#
# --launch plain starts the clients without tavo, and moved does the same and
# then moves each window with wmctrl once it is listed: the two show that the
# judging tells a window that never got there, and one that got there late,
# from one placed at once. Prints "result path=PATH outcome=OUTCOME first=D
# final=D shown-elsewhere=0|1" for each of xlib, xcb and raw: the desktop at
# the first listing ("unlisted" for a window never managed), the desktop at the
# end, and whether the window was shown while another desktop was current. With
# --expect, fails unless every outcome is OUTCOME. What wm_watch saw goes to
# standard error.

source "$X_LIB"

desktop=3
settle_seconds=5 # how long a window may take to reach the desktop "later"
launch=tavo
expect=
while [ $# -gt 0 ]; do
    case "$1" in
    --launch)
        launch=$2
        shift 2
        ;;
    --expect)
        expect=$2
        shift 2
        ;;
    *) x_fail "usage: placement.sh [--launch tavo|plain|moved] [--expect OUTCOME]" ;;
    esac
done
case "$launch" in
tavo) prefix=("$TAVO" -w "$desktop" --) ;;
plain | moved) prefix=() ;;
*) x_fail "unknown launch '$launch'" ;;
esac

x_client_start watch "$WM_WATCH"
x_client_wait_ready watch
watch_out=$(x_client_out watch)
composited=$(sed -n 's/^composited=\([01]\)$/\1/p' "$watch_out")

x_client_start xlib "${prefix[@]}" "$XLIB_CLIENT" map
x_client_start xcb "${prefix[@]}" "$XCB_CLIENT" map
x_client_start raw "${prefix[@]}" "$RAW_CLIENT" single
declare -A window=()
for path in xlib xcb raw; do
    x_client_wait_ready "$path"
done
# The watcher prints ids without zero padding.
window[xlib]=$(printf '0x%x' $(($(x_client_field xlib map window))))
window[xcb]=$(printf '0x%x' $(($(x_client_field xcb map window))))
window[raw]=$(printf '0x%x' $(($(x_client_field raw A window))))

listed() {
    grep -q "^listed window=$1 " "$watch_out" "$watch_out"
}

all_listed() {
    local path
    for path in xlib xcb raw; do
        listed "${window[$path]}" || return 1
    done
}

# Succeeds when window ID is shown, as the server tells now.
shown() {
    if [ "$composited" = 1 ]; then
        xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Normal'
    else
        [ "$(x_map_state "$1")" = IsViewable ]
    fi
}

# Succeeds when window ID is on the desktop, as the server shows it now.
on_desktop() {
    local current
    [ "$(x_window_desktop "$1")" = "$desktop" ] || return 1
    current=$(xprop -root -notype _NET_CURRENT_DESKTOP 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p')
    [ "$current" = "$desktop" ] || ! shown "$1"
}

all_on_desktop() {
    local path
    for path in xlib xcb raw; do
        on_desktop "${window[$path]}" || return 1
    done
}

# Waits up to DEADLINE (milliseconds clock) for COMMAND to succeed; fails when it has not.
wait_until() {
    local deadline=$1
    shift
    while [ "$(x_now_ms)" -lt "$deadline" ]; do
        "$@" && return 0
        sleep 0.05
    done
    "$@"
}

# A window that is never listed is a fact to report, not a reason to stop.
wait_until $(($(x_now_ms) + x_timeout * 1000)) all_listed || x_note "not every window was listed"
if [ "$launch" = moved ]; then
    for path in xlib xcb raw; do
        listed "${window[$path]}" && wmctrl -i -r "${window[$path]}" -t "$desktop"
    done
fi
wait_until $(($(x_now_ms) + settle_seconds * 1000)) all_on_desktop
# A little longer, to see a window that the manager moves away again.
sleep 0.5

x_client_stop watch || x_fail "wm_watch ended with status $?"
for path in xlib xcb raw; do
    x_client_stop "$path" || x_fail "client $path ended with status $?"
done

# judge ID: prints "OUTCOME first=D final=D shown-elsewhere=0|1" for window ID
# from the watcher's lines.
judge() {
    awk -v id="$1" -v want="$desktop" -v composited="${composited:-0}" '
        function value(field, name) { sub("^" name "=", "", field); return field }
        # The frame is known from the final line only: read the lines twice.
        FNR == NR {
            if ($1 == "final" && $2 == "window=" id) frame = value($6, "frame")
            next
        }
        !composited && ($1 == "mapped" && ($2 == "window=" id || $2 == "window=" frame) ||
         $1 == "shown" && $2 == "window=" id) && value($3, "current") != want { shown_elsewhere = 1 }
        composited && $1 == "state" && $2 == "window=" id {
            if (value($3, "state") == "iconic") hidden_once = 1
            else if (value($3, "state") == "normal" && hidden_once && value($4, "current") != want)
                shown_elsewhere = 1
        }
        $2 != "window=" id { next }
        $1 == "listed" { listed = 1; first = value($3, "desktop") }
        $1 == "desktop" && value($3, "desktop") != want { left = 1 }
        $1 == "final" {
            final = value($3, "desktop")
            viewable = composited ? value($7, "state") == "normal" : value($4, "viewable")
            on = final == want && (viewable == 0 || value($5, "current") == want)
        }
        END {
            if (!listed) outcome = "not-at-all"
            else if (!on) outcome = "not-at-all"
            else if (first == want && !left && !shown_elsewhere) outcome = "at-once"
            else outcome = "later"
            printf "%s first=%s final=%s shown-elsewhere=%d\n", outcome,
                listed ? first : "unlisted", listed ? final : "unlisted", shown_elsewhere
        }' "$watch_out" "$watch_out"
}

status=0
for path in xlib xcb raw; do
    read -r outcome rest < <(judge "${window[$path]}")
    echo "result path=$path outcome=$outcome $rest"
    if [ -n "$expect" ] && [ "$outcome" != "$expect" ]; then
        echo "FAIL: $path window ${window[$path]}: $outcome, expected $expect" >&2
        status=1
    fi
done
sed 's/^/  wm_watch: /' "$watch_out" >&2
exit $status
