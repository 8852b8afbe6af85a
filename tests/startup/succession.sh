# Launches close together of one single-instance application: its instance runs (started
# plainly, on desktop 0, which stays current), and "tavo -w N -- APP" for desktops 1, 2
# and 3 goes out 0.1 s apart. Each hands its request to the instance, the later ones a
# little later (APP is a script of that name that waits 0.8 s more each time before it
# runs the application), so the instance opens each window while the later launches'
# sequences are still open. Each window must carry its own launch's identifier
# (_NET_STARTUP_ID) and land on that launch's desktop: a window of one launch never ends
# the sequence of another. When a window lacks its identifier and the application, given
# one plainly, leaves it off its window too, the application does not hand the
# identifier on, and the test skips.
#
#   succession.sh terminal    (inside xenv.sh --desktops 4, with a session bus)

source "$X_LIB"

app=${1:?usage: succession.sh terminal}
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11

case "$app" in
terminal)
    command -v xfce4-terminal >/dev/null || {
        echo "SKIP: xfce4-terminal is not installed (Debian: xfce4-terminal)"
        exit 77
    }
    program=xfce4-terminal
    # launch_command N: a window titled "launch-N" that keeps its title.
    launch_command() {
        echo "$program" --geometry 30x5 --title "launch-$1" -x sleep 600
    }
    ;;
*) x_fail "unknown application '$app'" ;;
esac
real_program=$(command -v "$program")
app_version() {
    "$real_program" --version | head -n 1
}
# The application under its own name, after WAIT_BEFORE seconds.
mkdir "$x_tmp/bin"
printf '#!/bin/sh\nsleep "${WAIT_BEFORE:-0}"\nexec %s "$@"\n' "$real_program" >"$x_tmp/bin/$program"
chmod +x "$x_tmp/bin/$program"

x_note "starting the instance"
before=$(x_client_list | wc -l)
# shellcheck disable=SC2046 # the command's words
x_client_start instance $(launch_command 0)
x_timeout=60 x_wait "the instance's window" eval '[ "$(x_client_list | wc -l)" -gt "$before" ]'
sleep 1 # the instance settles into waiting for requests

x_client_start sn "$SN_WATCH"
x_client_wait_ready sn
sn_out=$(x_client_out sn)
x_client_start watch "$WM_WATCH"
x_client_wait_ready watch
watch_out=$(x_client_out watch)

# The window of _NET_CLIENT_LIST whose WM_NAME is TITLE.
window_titled() {
    x_client_with WM_NAME "= \"$1\"\$"
}

# wait_quietly COMMAND [ARG...]: runs COMMAND every 50 ms until it succeeds, for at most
# $x_timeout seconds; returns 1 when it never did.
wait_quietly() {
    local deadline=$(($(x_now_ms) + x_timeout * 1000))
    until "$@"; do
        [ "$(x_now_ms)" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# The _NET_STARTUP_ID that window ID had when it was listed (some programs take it off
# again later).
startup_id_at_listing() {
    awk -v w="$1" '$1 == "listed" && $2 == "window=" w { sub("startup_id=", "", $5); print $5; exit }' "$watch_out"
}

# Succeeds when the application, without tavo, puts an identifier given to the request in
# DESKTOP_STARTUP_ID on the window its instance opens.
hands_on_identifier() {
    local probe_id="probe/$app/$$-0-test_TIME$(date +%s)" window
    "$SN_WATCH" send "new: ID=$probe_id NAME=$app SCREEN=0 BIN=$app" || x_fail "sn_watch send failed"
    # shellcheck disable=SC2046 # the command's words
    DESKTOP_STARTUP_ID=$probe_id timeout 60 $(launch_command probe) >/dev/null 2>&1 </dev/null &
    x_timeout=30 x_wait "probe: its window" eval "window_titled launch-probe >/dev/null"
    window=$(window_titled launch-probe)
    x_wait "probe: its window listed" grep -q "^listed window=$window " "$watch_out"
    x_note "probe: window $window carries '$(startup_id_at_listing "$window")'"
    [ "$(startup_id_at_listing "$window")" = "$probe_id" ]
}

desktops=(1 2 3)
wait_before=([1]=0 [2]=0.8 [3]=1.6)
declare -a window=()
for desktop in "${desktops[@]}"; do
    # shellcheck disable=SC2046 # the command's words
    x_client_start "launch-$desktop" env PATH="$x_tmp/bin:$PATH" WAIT_BEFORE="${wait_before[desktop]}" \
        "$TAVO" --debug -w "$desktop" -- $(launch_command "$desktop")
    sleep 0.1
done

# Each launch's window and the identifier it carries; then, once the window manager has
# settled them, their desktops.
failed=()
lost=0
for desktop in "${desktops[@]}"; do
    err=$(x_client_err "launch-$desktop")
    x_timeout=30 x_wait "launch $desktop: its window" eval "window_titled launch-$desktop >/dev/null"
    window[desktop]=$(window_titled "launch-$desktop")
    id=$(sed -n 's/^tavo: startup notification [a-z]*: ID=\([^ ]*\) .*/\1/p' "$err")
    [ -n "$id" ] || {
        sed 's/^/  /' "$err" >&2
        x_fail "launch $desktop: tavo announced no sequence"
    }
    x_wait "launch $desktop: its listing" grep -q "^listed window=${window[desktop]} " "$watch_out"
    carried=$(startup_id_at_listing "${window[desktop]}")
    x_note "launch $desktop: window ${window[desktop]} carries '$carried', announced '$id'"
    [ "$carried" = "$id" ] || failed+=("launch $desktop: its window carries '$carried', not '$id'")
    [ "$carried" = "$id" ] || lost=1
done
sleep 0.5
for desktop in "${desktops[@]}"; do
    x_timeout=5 wait_quietly x_desktops_are "${window[desktop]}" "$desktop" ||
        failed+=("launch $desktop: its window is on desktop $(x_window_desktop "${window[desktop]}")")
done
if [ $lost = 1 ] && ! hands_on_identifier; then
    echo "SKIP: $app: $(app_version) does not put the identifier handed to its running instance on the window it opens (_NET_STARTUP_ID)"
    exit 77
fi
if [ ${#failed[@]} -gt 0 ]; then
    sed 's/^/  sn_watch: /' "$sn_out" >&2
    sed 's/^/  wm_watch: /' "$watch_out" >&2
    printf '%s\n' "${failed[@]}" >&2
    x_fail "the launches went wrong (${#failed[@]} faults, above)"
fi

for desktop in "${desktops[@]}"; do
    x_client_stop "launch-$desktop" || x_fail "launch $desktop ended with status $?"
done
x_client_kill instance
x_client_stop sn || x_fail "sn_watch ended with status $?"
x_client_stop watch || x_fail "wm_watch ended with status $?"
echo "PASS: $app"
