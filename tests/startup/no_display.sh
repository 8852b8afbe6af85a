# Where the announcement cannot be made, the launch goes on exactly as before: same
# exit status, same output, no DESKTOP_STARTUP_ID; with --debug one line says why. And
# where it can, through every form of local display name and the authority file.
#
#   no_display.sh
#
# Starts its own Xvfb with access control (-auth), so that a wrong cookie is refused.

set -u

tavo=${TAVO:?}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed (Debian: xvfb)"; exit 77; }
command -v xauth >/dev/null || { echo "SKIP: xauth is not installed (Debian: xauth)"; exit 77; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/no-display.XXXXXX") || exit 1
server_pid=
listener_pid=
cleanup() {
    for pid in $listener_pid $server_pid; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$dir/runtime HOME=$dir/home
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DESKTOP_STARTUP_ID XAUTHORITY

# A server that wants a cookie, on a free display.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
: >"$dir/display"
Xvfb -displayfd 3 -auth "$dir/server-auth" -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
server_pid=$!
# The server reads its authority file at start: write it before it accepts anyone.
xauth -f "$dir/server-auth" add :0 . "$cookie" 2>/dev/null
for _ in $(seq 100); do
    read -r number <"$dir/display" 2>/dev/null && [ -n "$number" ] && break
    sleep 0.05
done
[ -n "${number:-}" ] || fail "Xvfb did not start"
xauth -f "$dir/good" add ":$number" . "$cookie" 2>/dev/null
xauth -f "$dir/bad" add ":$number" . 00112233445566778899aabbccddeeff 2>/dev/null
cp "$dir/good" "$HOME/.Xauthority"
# A cookie for display 0: a socket path taken for display 0 would be announced with it.
xauth -f "$dir/zero" add ":0" . "$cookie" 2>/dev/null
# Make the cookie the server's own for the display it took.
xauth -f "$dir/server-auth" add ":$number" . "$cookie" 2>/dev/null

# A server that accepts and never answers, not even the connection setup.
"${FAKE_X_SERVER:?}" silent "$dir/silent.log" >"$dir/silent" &
listener_pid=$!
for _ in $(seq 100); do
    read -r silent <"$dir/silent" 2>/dev/null && [ -n "$silent" ] && break
    sleep 0.05
done
[ -n "${silent:-}" ] || fail "the silent server did not start"

# Authority files that are not what they seem: a FIFO that nobody writes (opening it
# blocks), and a long-lived file of 10,000 entries with the display's cookie last.
mkfifo "$dir/fifo"
/usr/bin/python3 - "$dir/big" <<'EOF_PY'
import struct, sys
def field(data):
    return struct.pack(">H", len(data)) + data
with open(sys.argv[1], "wb") as out:
    for i in range(9999):
        out.write(struct.pack(">H", 256) + field(b"otherhost%d" % i) + field(b"0") +
                  field(b"MIT-MAGIC-COOKIE-1") + field(bytes(16)))
EOF_PY
cat "$dir/good" >>"$dir/big"
[ "$(stat -c %s "$dir/big")" -gt 65536 ] || fail "the long authority file is short"
# Xlib finds the cookie in it, as it should.
if command -v xdpyinfo >/dev/null; then
    DISPLAY=:$number XAUTHORITY=$dir/big xdpyinfo >/dev/null 2>&1 ||
        fail "xdpyinfo cannot connect with the long authority file"
fi

# run NAME EXPECT [VAR=VALUE...]: runs "tavo -w 1 -- printenv DESKTOP_STARTUP_ID" with
# the variables given (DISPLAY among them, or none). EXPECT "skipped": status 1 (printenv
# finds no variable) and no output at all; "announced": the identifier printed, nothing
# on standard error.
run() {
    local name=$1 expect=$2 out err status
    shift 2
    out=$(timeout 20 env "$@" "$tavo" -w 1 -- printenv DESKTOP_STARTUP_ID 2>"$dir/err")
    status=$?
    err=$(cat "$dir/err")
    case "$expect" in
    skipped)
        [ $status -eq 1 ] && [ -z "$out" ] && [ -z "$err" ] ||
            fail "$name: status $status, output '$out', errors '$err'; expected a silent skip"
        ;;
    announced)
        [ $status -eq 0 ] && [[ "$out" == tavo/printenv/*_TIME* ]] && [ -z "$err" ] ||
            fail "$name: status $status, output '$out', errors '$err'; expected an announcement"
        ;;
    esac
    echo "ok: $name: $expect"
}

run no-display skipped -u DISPLAY
run empty-display skipped DISPLAY=
run no-server skipped DISPLAY=:$((number + 50))
run tcp-display skipped DISPLAY=somehost:$number
run malformed skipped DISPLAY=:x
run wrong-cookie skipped DISPLAY=:$number XAUTHORITY=$dir/bad
run no-cookie skipped DISPLAY=:$number XAUTHORITY=$dir/missing
run silent-server skipped DISPLAY=:$silent
run fifo-authority skipped DISPLAY=:$number XAUTHORITY=$dir/fifo
run cookie announced DISPLAY=:$number XAUTHORITY=$dir/good
run home-cookie announced DISPLAY=:$number
run unix-form announced DISPLAY=unix:$number.0 XAUTHORITY=$dir/good
run protocol-form announced DISPLAY=unix/:$number XAUTHORITY=$dir/good
run long-authority announced DISPLAY=:$number XAUTHORITY=$dir/big
# Display names as libxcb reads them: a number with leading zeros is that number; a
# socket path is no display name to libxcb 1.15, nor to the launcher.
run zero-padded announced DISPLAY=:00000000000$number XAUTHORITY=$dir/good
run socket-path skipped DISPLAY=/tmp/.X11-unix/X$number XAUTHORITY=$dir/zero

# With --debug, one line says why it was skipped; the command's output is untouched.
out=$(DISPLAY=:$number XAUTHORITY=$dir/bad "$tavo" --debug -w 1 -- printenv DESKTOP_STARTUP_ID 2>"$dir/err")
[ -z "$out" ] || fail "debug: the command saw DESKTOP_STARTUP_ID=$out"
grep -qx 'tavo: startup notification skipped: the server refused the connection' "$dir/err" ||
    fail "debug: no skip line: $(cat "$dir/err")"
echo "PASS"
