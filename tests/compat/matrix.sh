# Compatibility matrix: a real program started with "tavo -w N --debug" has
# every window it maps on desktop N, as its _NET_WM_DESKTOP and the window
# manager's list (wmctrl -l) both say, and it keeps working afterwards. For each
# window the row prints which of the library's paths placed it, read from the
# debug lines ("Xlib", "XCB", "raw-map").
#
#   matrix.sh ROW        (inside xenv.sh --desktops 12)
#
# A row whose program is not installed is skipped (status 77) with a message.

source "$X_LIB"

# row         desktop  clients  answer
rows='
xterm         1        1        type
xeyes         2        1        close
gtk           3        1        type
tk            4        1        type
xcffib        5        1        ask
raw-write     6        2        client
raw-writev    7        2        client
script        8        2        close
fork          9        2        client
musl          10       1        client
'
# clients: the top-level windows the program maps; every one is checked.
# answer: how the program shows it still works once its windows are placed:
#   type    its window, shown on desktop N, takes a typed line; the program
#           prints it and ends with status 0
#   close   the window manager asks each window to close; the program (or
#           each program) ends with status 0
#   ask     it reads its own window's desktop over its own connection when asked
#   client  it made a round trip after the map without an X error, is still
#           running, and ends with status 0 at the end of its input (after one
#           more round trip, for fork)

row=${1:?usage: matrix.sh ROW}
read -r name desktop clients answer < <(awk -v r="$row" '$1 == r' <<<"$rows")
[ "${name:-}" = "$row" ] || x_fail "unknown row '$row'"

# Toolkits asking for a session bus or accessibility service only warn without
# one; keep them quiet and quick.
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11

skip() {
    echo "SKIP: $row: $*"
    exit 77
}

need() {
    command -v "$1" >/dev/null || skip "$1 is not installed (Debian: $2)"
}

# Succeeds when the musl dynamic loader would find a libX11.so.6 to load.
musl_has_xlib() {
    local dir
    for dir in $(tr ':' ' ' </etc/ld-musl-x86_64.path 2>/dev/null || echo /lib /usr/local/lib /usr/lib); do
        [ -e "$dir/libX11.so.6" ] && return 0
    done
    return 1
}

typed="tavo-compat-$row"
case "$row" in
xterm)
    need xterm xterm
    command=(xterm -geometry 40x10 -e sh -c 'IFS= read -r line && printf "%s\n" "$line" >"$0"' "$x_tmp/typed")
    ;;
xeyes)
    need xeyes x11-apps
    command=(xeyes)
    ;;
gtk)
    if command -v zenity >/dev/null; then
        command=(zenity --entry --title tavo-compat --text "Type a line")
    elif command -v yad >/dev/null; then
        command=(yad --entry --title tavo-compat --text "Type a line")
    else
        skip "neither zenity nor yad is installed (Debian: zenity)"
    fi
    ;;
tk)
    need wish tk
    printf '%s\n' 'wm title . tavo-compat' 'entry .e' 'pack .e' 'focus .e' \
        'bind .e <Return> {puts [.e get]; exit 0}' >"$x_tmp/entry.tcl"
    command=(wish "$x_tmp/entry.tcl")
    ;;
xcffib)
    /usr/bin/python3 -c 'import xcffib' 2>/dev/null || skip "python3-xcffib is not installed (Debian: python3-xcffib)"
    command=(/usr/bin/python3 "$COMPAT_DIR/xcffib_answer.py")
    ;;
raw-write) command=("$RAW_CLIENT" two) ;;
raw-writev) command=("$RAW_CLIENT" --writev two) ;;
script)
    need xterm xterm
    need xeyes x11-apps
    command=(sh "$COMPAT_DIR/two_programs.sh")
    ;;
fork) command=("$FORK_CLIENT") ;;
musl)
    [ -n "$RAW_CLIENT_MUSL" ] || skip "this tree has no musl build"
    command=("$RAW_CLIENT_MUSL" single)
    ;;
esac

x_note "$row: tavo -w $desktop --debug -- ${command[*]}"
x_client_start prog "$TAVO" -w "$desktop" --debug -- "${command[@]}"
pid=$(x_client_pid prog)
err=$(x_client_err prog)
out=$(x_client_out prog)

# Fails the test with the program's output when it has ended.
expect_running() {
    kill -0 "$pid" 2>/dev/null && return 0
    wait "$pid"
    x_fail "$row ended with status $? while it should run:$(sed 's/^/\n  /' "$err")"
}

clients_listed() {
    expect_running
    [ "$(x_client_list | wc -l)" -ge "$clients" ]
}
x_wait "$clients client window(s) of $row" clients_listed
[ "$answer" = client ] && x_client_wait_ready prog

# Prints the library's path labels that placed WINDOW on the row's desktop.
paths_of() {
    local hex=0x$(printf %x $(($1)))
    sed -n "s/^zeziveriz\[[0-9]*\]: \([A-Za-z-]*\) window=$hex desktop=$desktop\$/\1/p" "$err" | sort -u | tr '\n' ' '
}

if [ "$row" = musl ] && ! musl_has_xlib; then
    # The musl build of the library places a raw-protocol window over a side
    # connection opened with Xlib; a glibc system has no musl Xlib to load.
    window=$(x_client_field prog A window)
    hex=0x$(printf %x $((window)))
    grep -qxF "zeziveriz[$pid]: skip raw-map window=$hex reason=missing-xlib-symbol" "$err" ||
        x_fail "no skip line for $hex:$(sed 's/^/\n  /' "$err")"
    grep -q '^errors' "$out" && x_fail "X errors: $(grep '^errors' "$out")"
    expect_running
    x_client_stop prog || x_fail "$row ended with status $?"
    skip "the musl program runs and keeps working under tavo, but its window $hex stays unplaced: no musl libX11.so.6 for the library's side connection (log: skip raw-map reason=missing-xlib-symbol)"
fi

# Every client window is on the desktop, placed by the library.
windows=$(x_client_list)
for window in $windows; do
    x_expect_desktop "$window" "$desktop"
    paths=$(paths_of "$window")
    [ -n "$paths" ] || x_fail "no placement line for window $window:$(sed 's/^/\n  /' "$err")"
    class=$(xprop -id "$window" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = //p')
    echo "PATHS $row: window $window ${class:-(no WM_CLASS)} on desktop $desktop (wmctrl: $(x_wm_desktop "$window")), placed by: $paths"
done

# Still running, every window still there.
expect_running
for window in $windows; do
    xwininfo -id "$window" >/dev/null 2>&1 || x_fail "window $window is gone"
done

is_viewable() {
    [ "$(x_map_state "$1")" = IsViewable ]
}
is_active() {
    local active
    active=$(xdotool getactivewindow 2>/dev/null) && [ $((active)) -eq $(($1)) ]
}
typed_line_arrived() {
    grep -qxF "$typed" "$1"
}

case "$answer" in
type)
    window=$windows
    # On its desktop the window is shown and takes the keyboard.
    wmctrl -s "$desktop"
    x_wait "window $window to be shown on desktop $desktop" is_viewable "$window"
    wmctrl -i -a "$window"
    x_wait "window $window to take the focus" is_active "$window"
    xdotool type --delay 20 "$typed"
    xdotool key Return
    result=$out
    [ "$row" = xterm ] && result=$x_tmp/typed
    touch "$result"
    x_wait "$row to print the typed line" typed_line_arrived "$result"
    x_client_stop prog || x_fail "$row ended with status $? after the typed line"
    ;;
close)
    for window in $windows; do
        wmctrl -i -c "$window"
    done
    x_client_stop prog || x_fail "$row ended with status $? when its windows were closed:$(sed 's/^/\n  /' "$err")"
    ;;
ask)
    echo ask >&"${x_client_fd[prog]}"
    x_wait "$row to answer" grep -qx "desktop=$desktop" "$out"
    x_client_stop prog || x_fail "$row ended with status $?"
    ;;
client)
    grep -q '^errors' "$out" && x_fail "X errors: $(grep '^errors' "$out")"
    x_client_stop prog || x_fail "$row ended with status $?:$(sed 's/^/\n  /' "$err")"
    ;;
esac
echo "PASS: $row"
