#!/bin/bash
# Runs one command inside a private X session: a fresh Xvfb on a free display
# and an EWMH window manager that has taken over the screen.
#
#   xenv.sh [--desktops N] [--wm NAME] -- COMMAND [ARG...]
#
# COMMAND runs with DISPLAY set to the new server, with HOME and the XDG
# directories pointing into a private temporary directory (also exported as
# XENV_DIR for the command's own scratch files), and with the process ids of
# the server and the window manager in XENV_XVFB_PID and XENV_WM_PID. The exit
# status is COMMAND's. When the server or the window manager has not started
# within XENV_STARTUP_TIMEOUT seconds (default 15) each, the status is 1 and a
# line beginning "xenv: " says why. Only the processes started here (server,
# window manager, COMMAND) are stopped at the end, whatever way the run ends.
#
# Window managers: "openbox", or "none" for a bare server.

set -u

# Seconds to wait for the server, and then for the window manager.
startup_timeout=${XENV_STARTUP_TIMEOUT:-15}

desktops=8
wm=openbox

usage() {
    echo "usage: xenv.sh [--desktops N] [--wm openbox|none] -- COMMAND [ARG...]" >&2
    exit 2
}

die() {
    echo "xenv: $*" >&2
    exit 1
}

while [ $# -gt 0 ]; do
    case "$1" in
    --desktops)
        [ $# -ge 2 ] || usage
        desktops=$2
        shift 2
        ;;
    --wm)
        [ $# -ge 2 ] || usage
        wm=$2
        shift 2
        ;;
    --)
        shift
        break
        ;;
    *) usage ;;
    esac
done
[ $# -ge 1 ] || usage
[[ "$desktops" =~ ^[1-9][0-9]{0,2}$ ]] || die "--desktops wants a number from 1 to 999, not '$desktops'"

case "$wm" in
openbox | none) ;;
*) die "unknown window manager '$wm' (known: openbox, none)" ;;
esac

command -v Xvfb >/dev/null || die "Xvfb not found (Debian: xvfb)"
command -v xprop >/dev/null || die "xprop not found (Debian: x11-utils)"

XENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/xenv.XXXXXX") || die "cannot make a temporary directory"
xvfb_pid=
wm_pid=
command_pid=

# Stops what this script started, newest first, and removes its directory.
cleanup() {
    local pid
    for pid in $command_pid $wm_pid $xvfb_pid; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in $command_pid $wm_pid $xvfb_pid; do
        wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$XENV_DIR"
}

# Prints the wall-clock time in milliseconds.
now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}

# Polls until process $1 has ended, at most $2 tenths of a second; fails if it has not.
wait_gone() {
    local i
    for ((i = 0; i < $2; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null
}

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Private home and XDG directories: nothing of the user's is read or written.
mkdir -p "$XENV_DIR/home" "$XENV_DIR/config" "$XENV_DIR/cache" "$XENV_DIR/data" \
    "$XENV_DIR/state" "$XENV_DIR/runtime" || die "cannot fill $XENV_DIR"
chmod 700 "$XENV_DIR/runtime"
export HOME=$XENV_DIR/home
export XDG_CONFIG_HOME=$XENV_DIR/config
export XDG_CACHE_HOME=$XENV_DIR/cache
export XDG_DATA_HOME=$XENV_DIR/data
export XDG_STATE_HOME=$XENV_DIR/state
export XDG_RUNTIME_DIR=$XENV_DIR/runtime
export XENV_DIR
unset XAUTHORITY SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY DESKTOP_STARTUP_ID XENV_WM_PID

# The server writes its display number to the file when it accepts connections.
: >"$XENV_DIR/displayfd" || die "cannot write in $XENV_DIR"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 \
    3>"$XENV_DIR/displayfd" >"$XENV_DIR/xvfb.log" 2>&1 </dev/null &
xvfb_pid=$!
export XENV_XVFB_PID=$xvfb_pid

display=
deadline=$(($(now_ms) + startup_timeout * 1000))
while [ "$(now_ms)" -lt "$deadline" ]; do
    if read -r display 2>/dev/null <"$XENV_DIR/displayfd" && [ -n "$display" ]; then
        break
    fi
    display=
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$display" ]; then
    tail -n 20 "$XENV_DIR/xvfb.log" >&2
    die "Xvfb did not start within ${startup_timeout}s"
fi
export DISPLAY=:$display

# Prints the first window id of root property $1, or nothing.
root_window_property() {
    xprop -root -notype "$1" 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p'
}

# Succeeds when an EWMH window manager runs and shows $desktops desktops: the
# check window named on the root names itself, and the desktop count is set.
wm_ready() {
    local check self count
    check=$(root_window_property _NET_SUPPORTING_WM_CHECK)
    [ -n "$check" ] || return 1
    self=$(xprop -id "$check" -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null |
        sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p')
    [ -n "$self" ] && [ $((self)) -eq $((check)) ] || return 1
    count=$(xprop -root -notype _NET_NUMBER_OF_DESKTOPS 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p')
    [ "$count" = "$desktops" ]
}

start_openbox() {
    command -v openbox >/dev/null || die "openbox not found (Debian: openbox)"
    local rc=$XENV_DIR/openbox-rc.xml
    cat >"$rc" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>$desktops</number><firstdesk>1</firstdesk><popupTime>0</popupTime></desktops>
  <menu><file>$XENV_DIR/openbox-menu.xml</file></menu>
</openbox_config>
EOF
    printf '<openbox_menu xmlns="http://openbox.org/3.4/menu"/>\n' >"$XENV_DIR/openbox-menu.xml"
    openbox --sm-disable --config-file "$rc" >"$XENV_DIR/wm.log" 2>&1 </dev/null &
    wm_pid=$!
    export XENV_WM_PID=$wm_pid
}

if [ "$wm" != none ]; then
    "start_$wm"
    ready=0
    deadline=$(($(now_ms) + startup_timeout * 1000))
    while [ "$(now_ms)" -lt "$deadline" ]; do
        if wm_ready; then
            ready=1
            break
        fi
        kill -0 "$wm_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ $ready -ne 1 ]; then
        tail -n 20 "$XENV_DIR/wm.log" >&2
        if kill -0 "$wm_pid" 2>/dev/null; then
            die "$wm did not take over display $DISPLAY with $desktops desktops within ${startup_timeout}s"
        fi
        die "$wm exited before it took over display $DISPLAY"
    fi
fi

# In the background, so that a signal to this script runs the trap at once; the
# explicit redirection keeps the command's standard input (a background command
# would otherwise read /dev/null).
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit $status
