# bspwm and herbstluftwm place new windows by their rules, not by
# _NET_WM_DESKTOP: the library gives them a rule for each window before its map
# request goes out. Cases, each with Xlib clients started by "tavo -w 3":
#
#   added      the rule's debug line, the window on desktop 3, and no rule of
#              ours left once the window is managed
#   same-class two windows of one class at once, from two processes and from
#              one: all on desktop 3
#   restart    the manager restarts between two maps of one process: the
#              second window is placed too
#   silent     the manager is stopped: the program still maps its window, the
#              rule is given up after a bounded wait ("no-answer"); once the
#              manager runs again, no rule of ours is left behind after the
#              next placement (bspwm handles the stopped request late, after
#              the window: the next placement removes that rule), while the
#              user's own rule for the same class and instance stays
#
# and under bspwm only, each ending with the same client started without tavo,
# whose window must land on the current desktop (no rule of ours takes it):
#
#   stopped-plain  bspwm is stopped from before the map until after it, with
#                  other commands queued ahead of ours
#   users-one-shot the user's own one-shot rule for the class comes first: the
#                  launched window still lands on desktop 3, floating as the
#                  user's rule says, and neither rule is left
#   garbage        BSPWM_SOCKET names a socket that answers garbage: not
#                  reported as added
#
#   manager_rules.sh CASE      (inside xenv.sh --wm bspwm|herbstluftwm --desktops 4)

source "$X_LIB"

case_name=${1:?usage: manager_rules.sh CASE}
desktop=3
manager=$(xprop -id "$(xprop -root _NET_SUPPORTING_WM_CHECK | awk '{print $NF}')" _NET_WM_NAME |
    sed -n 's/.* = "\(.*\)"$/\1/p')
case "$manager" in
bspwm) ours() { bspc rule -l | grep -c ' tavo=0x'; } ;;
herbstluftwm) ours() { herbstclient list_rules | grep -c 'label=tavo-'; } ;;
*) x_fail "this test runs under bspwm or herbstluftwm, not '$manager'" ;;
esac

# start NAME STEP...: an Xlib client launched with tavo -w 3 and debug lines.
start() {
    local name=$1
    shift
    x_client_start "$name" "$TAVO" --debug -w "$desktop" -- "$XLIB_CLIENT" "$@"
}

# expect_rule_line NAME N OUTCOME: the client's Nth map has the rule line.
expect_rule_line() {
    local window pid
    window=$(printf '0x%x' $(($(x_client_field "$1" map window "$2"))))
    pid=$(x_client_pid "$1")
    grep -qxF "zeziveriz[$pid]: rule $manager window=$window desktop=$desktop outcome=$3" \
        "$(x_client_err "$1")" || x_fail "no '$3' rule line for $window: $(cat "$(x_client_err "$1")")"
}

# Our rules are gone once the windows are managed; waits for the manager to
# take the windows first.
expect_no_rules_left() {
    x_wait "no rule of ours left" test "$(ours)" = 0
}

# The same client started without tavo, once bspwm has handled what came
# before: its window lands on the current desktop, and no rule of ours is left.
expect_plain_window_stays() {
    local turn
    for turn in 1 2 3; do
        bspc rule -l >/dev/null || x_fail "bspwm does not answer"
    done
    x_client_start plain "$XLIB_CLIENT" map
    x_client_wait_ready plain
    x_expect_desktop "$(x_client_field plain map window)" \
        "$(xprop -root _NET_CURRENT_DESKTOP | awk '{print $NF}')"
    expect_no_rules_left
}

case "$case_name" in
added)
    start one map
    x_client_wait_ready one
    x_expect_desktop "$(x_client_field one map window)" "$desktop"
    expect_rule_line one 1 added
    expect_no_rules_left
    ;;
same-class)
    start first map
    start second map
    start both map map
    for name in first second both; do
        x_client_wait_ready "$name"
    done
    for name in first second; do
        x_expect_desktop "$(x_client_field "$name" map window)" "$desktop"
    done
    x_expect_desktop "$(x_client_field both map window 1)" "$desktop"
    x_expect_desktop "$(x_client_field both map window 2)" "$desktop"
    expect_no_rules_left
    ;;
restart)
    start again map pause map
    x_wait "the first map" grep -q '^paused' "$(x_client_out again)"
    x_expect_desktop "$(x_client_field again map window 1)" "$desktop"
    case "$manager" in
    bspwm) bspc wm -r ;;
    herbstluftwm) herbstclient wmexec ;;
    esac
    # The restarted manager has its check window and desktops again.
    x_wait "the manager back" sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window &&
        xprop -root _NET_NUMBER_OF_DESKTOPS | grep -q '= 4'"
    sleep 0.5
    echo >&"${x_client_fd[again]}"
    x_client_wait_ready again
    x_expect_desktop "$(x_client_field again map window 2)" "$desktop"
    expect_rule_line again 2 added
    expect_no_rules_left
    ;;
silent)
    # The user's own rule, with the pattern our rules have: it must survive.
    case "$manager" in
    bspwm)
        bspc rule -a TavoXlib:tavo-xlib border=on
        users() { bspc rule -l | grep -c 'TavoXlib:tavo-xlib.*border=on'; }
        ;;
    herbstluftwm)
        herbstclient rule class=TavoXlib instance=tavo-xlib label=users-own pseudotile=off
        users() { herbstclient list_rules | grep -c 'label=users-own'; }
        ;;
    esac
    [ "$(users)" = 1 ] || x_fail "the user's rule was not made"
    kill -STOP "$XENV_WM_PID"
    start stopped map
    # The map call returns and the client goes on: ready follows the map.
    if ! (x_client_wait_ready stopped); then
        kill -CONT "$XENV_WM_PID"
        x_fail "the client did not go on while the manager was stopped"
    fi
    kill -CONT "$XENV_WM_PID"
    expect_rule_line stopped 1 no-answer
    x_wait_managed "$(x_client_field stopped map window)"
    # A later placement in another process leaves no rule of ours behind: under
    # bspwm the stopped manager took the rule after the window, and a placement
    # removes such a rule once it is two seconds old.
    sleep 2.2
    start later map
    x_client_wait_ready later
    x_expect_desktop "$(x_client_field later map window)" "$desktop"
    expect_no_rules_left
    [ "$(users)" = 1 ] || x_fail "the user's rule is gone: $(bspc rule -l 2>/dev/null; herbstclient list_rules 2>/dev/null)"
    ;;
stopped-plain)
    kill -STOP "$XENV_WM_PID"
    # Other clients' commands wait ahead of ours, as a panel's do: bspwm takes
    # one connection per turn and the X events after it, so it handles the
    # window before a rule sent for it.
    queued=()
    for turn in 1 2 3; do
        bspc query -D >/dev/null &
        queued+=($!)
    done
    command -v ss >/dev/null || x_fail "no ss to see the queued commands connect (Debian: iproute2)"
    x_wait "the queued commands to connect" sh -c \
        "[ \$(ss -xp 2>/dev/null | grep -c '\"bspc\"') -ge 3 ]"
    start stopped map
    if ! (x_client_wait_ready stopped); then
        kill -CONT "$XENV_WM_PID"
        x_fail "the client did not go on while the manager was stopped"
    fi
    kill -CONT "$XENV_WM_PID"
    wait "${queued[@]}"
    x_wait_managed "$(x_client_field stopped map window)"
    expect_plain_window_stays
    ;;
users-one-shot)
    bspc rule -a TavoXlib:tavo-xlib -o state=floating
    start launched map
    x_client_wait_ready launched
    launched=$(x_client_field launched map window)
    # Both rules' effects: on the desktop, and floating as the user asked.
    x_expect_desktop "$launched" "$desktop"
    bspc query -N -n "$(printf '0x%x' $((launched))).floating" >/dev/null ||
        x_fail "the launched window is not floating: the user's rule went elsewhere"
    expect_plain_window_stays
    [ "$(bspc rule -l | grep -c 'TavoXlib:tavo-xlib')" = 0 ] ||
        x_fail "rules left after the windows: $(bspc rule -l)"
    expect_rule_line launched 1 added
    ;;
garbage)
    x_client_start fake /usr/bin/python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(8)
while True:
    client, _ = server.accept()
    client.recv(4096)
    client.sendall(b"garbage\n")
    client.close()
' "$x_tmp/fake-bspwm.sock"
    x_wait "the fake socket" test -S "$x_tmp/fake-bspwm.sock"
    x_client_start fooled env BSPWM_SOCKET="$x_tmp/fake-bspwm.sock" \
        "$TAVO" --debug -w "$desktop" -- "$XLIB_CLIENT" map
    x_client_wait_ready fooled
    expect_rule_line fooled 1 garbled
    x_client_kill fake
    ;;
*) x_fail "unknown case '$case_name'" ;;
esac
for name in "${!x_client_pid[@]}"; do
    x_client_stop "$name" || x_fail "client $name ended with status $?"
done
echo PASS
