# The launch and its helper against a server that lies or stalls (tests/startup/
# fake_x_server.c), where a real one never would:
#
#   lying_server.sh short-reply   the client list's reply announces 1000 windows and
#                                 carries none: the helper asks about no window at all
#                                 (it looked at whatever its buffer held before)
#   lying_server.sh stall         the server stops reading while 1000 windows are listed:
#                                 the helper still ends at its bound, 5 s after the launch
#                                 and 1 s to end the sequence, not after one wait per
#                                 request
#
# The launch itself returns at once in both.

set -u

tavo=${TAVO:?}
server=${FAKE_X_SERVER:?}
case=${1:?usage: lying_server.sh short-reply|stall}
fail() {
    echo "FAIL: $case: $*" >&2
    exit 1
}

dir=$(mktemp -d "${TMPDIR:-/tmp}/lying-server.XXXXXX") || exit 1
server_pid=
helper=
cleanup() {
    [ -n "$helper" ] && kill -KILL "$helper" 2>/dev/null
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$dir/runtime HOME=$dir/home
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DESKTOP_STARTUP_ID XAUTHORITY

"$server" "$case" "$dir/log" >"$dir/number" &
server_pid=$!
for _ in $(seq 100); do
    read -r number <"$dir/number" 2>/dev/null && [ -n "$number" ] && break
    sleep 0.05
done
[ -n "${number:-}" ] || fail "the fake server did not start"

# /bin/sleep is a program of this machine: the helper announces while it starts, and
# prints its process id once it has.
DISPLAY=:$number timeout 20 "$tavo" --debug -w 1 -- sleep 0.2 2>"$dir/err"
status=$?
[ $status -eq 0 ] || fail "the launch ended with status $status: $(cat "$dir/err")"
for _ in $(seq 100); do
    helper=$(grep -o 'helper=[0-9]*' "$dir/err" | cut -d= -f2)
    [ -n "$helper" ] && break
    sleep 0.05
done
[ -n "$helper" ] && [ "$helper" -gt 0 ] || fail "no helper announced: $(cat "$dir/err")"

# The helper's bound is 6 s from the launch; 30 s leaves room for a loaded machine
# and still tells a bounded helper from one that waits once per request.
for _ in $(seq 300); do
    [ -d "/proc/$helper" ] || break
    sleep 0.1
done
[ -d "/proc/$helper" ] && fail "the helper is still running 30 s after the launch"
helper=

case "$case" in
short-reply)
    grep -q '^get-property' "$dir/log" || fail "the helper read no property"
    others=$(grep '^get-property' "$dir/log" | grep -v '^get-property 100$')
    [ -z "$others" ] || fail "the helper asked about windows nobody listed: $(echo $others | head -c 300)"
    ;;
stall)
    grep -qx stalled "$dir/log" || fail "the server never came to stop reading"
    ;;
esac
echo "PASS: $case"
