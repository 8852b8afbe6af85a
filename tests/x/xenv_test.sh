# The X test environment itself: it hands back the command's status, fails
# loudly when the server or the window manager does not come up, and stops
# exactly what it started, also when it is interrupted.
#
#   xenv_test.sh PATH/TO/xenv.sh start|teardown

set -u
xenv=${1:?usage: xenv_test.sh PATH/TO/xenv.sh start|teardown}
group=${2:?usage: xenv_test.sh PATH/TO/xenv.sh start|teardown}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# expect_run NAME STATUS MESSAGE XENV_ARGS...: runs xenv.sh and checks its exit
# status and that its standard error contains MESSAGE (skipped when empty).
expect_run() {
    local name=$1 want=$2 message=$3 status
    shift 3
    "$xenv" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    [ "$status" = "$want" ] || fail "$name: status $status, expected $want; stderr: $(cat "$work/err")"
    [ -z "$message" ] || grep -qF -- "$message" "$work/err" ||
        fail "$name: no '$message' in stderr: $(cat "$work/err")"
    echo "ok: $name"
}

# Stand-ins on PATH for a server or window manager that misbehaves.
mkdir -p "$work/bin/dead-xvfb" "$work/bin/dead-wm" "$work/bin/idle-wm"
printf '#!/bin/sh\necho "cannot open the screen" >&2\nexit 1\n' >"$work/bin/dead-xvfb/Xvfb"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dead-wm/openbox"
printf '#!/bin/sh\nexec sleep 30\n' >"$work/bin/idle-wm/openbox"
chmod +x "$work"/bin/*/*

if [ "$group" = start ]; then
    expect_run "status of the command" 7 "" -- sh -c 'exit 7'
    expect_run "desktops, display and private home" 0 "" --desktops 5 -- sh -c \
        "[ \"\$(wmctrl -d | wc -l)\" = 5 ] && xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null &&
         [ \"\$HOME\" != '${HOME:-}' ] && [ -d \"\$HOME\" ] && [ -w \"\$XENV_DIR\" ]"
    expect_run "no window manager" 0 "" --wm none -- sh -c \
        '! xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
    expect_run "unknown window manager" 1 "xenv: unknown window manager 'twm'" --wm twm -- true
    PATH="$work/bin/dead-xvfb:$PATH" expect_run "server fails" 1 "xenv: Xvfb did not start" -- true
    PATH="$work/bin/dead-wm:$PATH" expect_run "window manager fails" 1 \
        "xenv: openbox exited before it took over" -- true
    PATH="$work/bin/idle-wm:$PATH" XENV_WM_TIMEOUT=2 expect_run "window manager never ready" 1 \
        "xenv: openbox did not take over" -- true
    ! grep -q . "$work/out" || fail "the command ran although the window manager never came up"
    echo PASS
    exit 0
fi

# gone PID...: succeeds when none of the processes is alive.
gone() {
    local pid
    for pid; do
        kill -0 "$pid" 2>/dev/null && return 1
    done
    return 0
}

# wait_gone PID...: polls up to 5 s for the processes to end.
wait_gone() {
    local i
    for ((i = 0; i < 100; i++)); do
        gone "$@" && return 0
        sleep 0.05
    done
    return 1
}

# A failing command: the server and the window manager are stopped, the
# private directory removed.
"$xenv" -- sh -c 'echo "$XENV_XVFB_PID $XENV_WM_PID $XENV_DIR"; exit 3' >"$work/pids" </dev/null
[ $? = 3 ] || fail "failing command: wrong status"
read -r xvfb wm dir <"$work/pids"
wait_gone "$xvfb" "$wm" || fail "failing command: Xvfb $xvfb or openbox $wm still runs"
[ ! -e "$dir" ] || fail "failing command: $dir left behind"
echo "ok: tear-down after a failing command"

# Interrupted: a signal to xenv.sh stops the command, the server and the
# window manager at once, not when the command would have ended.
for signal in TERM INT; do
    rm -f "$work/pids"
    # A background job of a script starts with SIGINT ignored; give it back.
    env --default-signal=INT "$xenv" -- sh -c 'echo "$XENV_XVFB_PID $XENV_WM_PID $XENV_DIR $$" >"$0.tmp" && mv "$0.tmp" "$0"; exec sleep 60' \
        "$work/pids" </dev/null &
    xenv_pid=$!
    for ((i = 0; i < 300; i++)); do
        [ -s "$work/pids" ] && break
        sleep 0.05
    done
    read -r xvfb wm dir command <"$work/pids" || fail "$signal: the command did not start"
    kill -"$signal" "$xenv_pid"
    wait_gone "$xenv_pid" || fail "$signal: xenv.sh still runs"
    wait "$xenv_pid"
    status=$?
    [ "$status" -gt 128 ] || fail "$signal: status $status, expected death by signal"
    wait_gone "$xvfb" "$wm" "$command" || fail "$signal: Xvfb, openbox or the command still runs"
    [ ! -e "$dir" ] || fail "$signal: $dir left behind"
    echo "ok: tear-down on SIG$signal"
done
echo "PASS"
