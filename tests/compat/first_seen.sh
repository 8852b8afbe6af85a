# Placed before it is ever shown: watch_clients follows the window manager's
# client list and reads each new client's _NET_WM_DESKTOP at the moment it
# appears there. A program started with "tavo -w N" has every client on N when
# first seen, never moved afterwards, and never shown (the current desktop stays
# 0, so a window on N is never on the screen).
#
# Row late-move checks the watcher itself: a program started plainly and moved
# with wmctrl once it appears is seen on desktop 0, shown there, and only later
# on N.
#
#   first_seen.sh ROW        (inside xenv.sh --desktops 12)

source "$X_LIB"

# row         desktop  clients  started
rows='
xterm         3        1        tavo
gtk           4        1        tavo
tk            5        1        tavo
raw           6        2        tavo
script        7        2        tavo
late-move     8        1        plain
'

row=${1:?usage: first_seen.sh ROW}
read -r name desktop clients started < <(awk -v r="$row" '$1 == r' <<<"$rows")
[ "${name:-}" = "$row" ] || x_fail "unknown row '$row'"

export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11

skip() {
    echo "SKIP: $row: $*"
    exit 77
}

need() {
    command -v "$1" >/dev/null || skip "$1 is not installed (Debian: $2)"
}

case "$row" in
xterm)
    need xterm xterm
    command=(xterm -geometry 40x10)
    ;;
gtk)
    if command -v zenity >/dev/null; then
        command=(zenity --info --text tavo-compat)
    elif command -v yad >/dev/null; then
        command=(yad --text tavo-compat)
    else
        skip "neither zenity nor yad is installed (Debian: zenity)"
    fi
    ;;
tk)
    need wish tk
    printf '%s\n' 'wm title . tavo-compat' 'label .l -text tavo-compat' 'pack .l' >"$x_tmp/label.tcl"
    command=(wish "$x_tmp/label.tcl")
    ;;
raw) command=("$RAW_CLIENT" --writev two) ;;
script)
    need xterm xterm
    need xeyes x11-apps
    command=(sh "$COMPAT_DIR/two_programs.sh")
    ;;
late-move)
    need xterm xterm
    command=(sh -c "xterm -geometry 40x10 & until wmctrl -x -r xterm.XTerm -t $desktop; do sleep 0.05; done; wait")
    ;;
esac
[ "$started" = tavo ] && command=("$TAVO" -w "$desktop" -- "${command[@]}")

x_note "$row: watch_clients --desktop $desktop --clients $clients -- ${command[*]}"
x_client_start watch "$WATCH_CLIENTS" --desktop "$desktop" --clients "$clients" -- "${command[@]}"
report=$(x_client_out watch)
if ! (x_client_wait_ready watch); then
    sed 's/^/  /' "$report"
    x_fail "the watcher did not see $clients client(s) on desktop $desktop"
fi
x_client_stop watch || x_fail "the watcher ended with status $?"
sed 's/^/  /' "$report"

# lines WHAT: the watcher's lines of that kind.
lines() {
    grep "^$1 " "$report"
}

[ "$(lines seen | wc -l)" -ge "$clients" ] || x_fail "fewer than $clients clients were seen"
if [ "$started" = tavo ]; then
    ! lines seen | grep -v " desktop=$desktop " ||
        x_fail "a client was first seen on another desktop than $desktop"
    ! lines desktop | grep . || x_fail "a client changed desktop after it was first seen"
    ! lines shown | grep . || x_fail "a client was shown on the screen while desktop 0 was current"
else
    lines seen | grep -q " desktop=0 " || x_fail "the watcher did not see the window on desktop 0 first"
    lines shown | grep -q " desktop=0 " || x_fail "the watcher did not see the window shown on desktop 0"
    lines desktop | grep -q " desktop=$desktop " || x_fail "the watcher did not see the move to desktop $desktop"
fi
echo "PASS: $row"
