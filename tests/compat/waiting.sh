# Programs that wait after mapping a window, and browsers that ask for their new
# window to be activated, started with "tavo -w 3" while desktop 0 is current,
# under the window manager xenv.sh started. A row passes when:
#   - the program goes on by itself: SDL2 returns from SDL_CreateWindow and
#     SDL_CreateRenderer, GLFW from glfwCreateWindow, and both end their loop
#     with status 0; Tk never gives up waiting for the map of a top-level
#     ("WaitForMapNotify giving up", printed by Tk's own wm tracing);
#   - every window lands on desktop 3 as the window manager sees it: its
#     _NET_WM_DESKTOP and wmctrl -l say 3, it is not viewable while desktop 0 is
#     current, and the current desktop stays 0 (an activation request must
#     neither pull the window over nor switch the user to desktop 3);
#   - the focus stays with the user's window on desktop 0 (an xlogo);
#   - no window is ever shown on the screen while desktop 0 is current, not
#     even for a moment;
#   - the window comes on the screen when the user goes to it: by switching to
#     desktop 3 (sdl2, glfw, tk), or by activating it from another client, as a
#     pager or a taskbar does (browsers: xdotool windowactivate);
#   - firefox-esr: its sandboxed helper processes report no violation
#     ("Sandbox: seccomp sandbox violation" on standard error);
#   - rows that hide, withdraw or show a window again, or ask for its frame
#     (the -MODE rows: the mode of the test program) return from each call,
#     see the events a plain run gives them (Tk: <Map> and <Unmap> of a
#     top-level alternate, the user's visit included; GLFW: the frame extents
#     the manager set), and
#     the program has used less than half of its time on the processor (a
#     program that waits by polling spins when the event never comes).
#
#   waiting.sh ROW      (inside xenv.sh --wm WM --desktops 4)
#
# Every wait is bounded ($X_TIMEOUT seconds): a program that hangs or spins
# fails its row with a message saying where it stopped. The program's output
# and the watcher's report (watch_clients) are printed at the end.

source "$X_LIB"

desktop=3

# row              windows  ends
rows='
sdl2               1        itself
sdl2-hide-show     1        itself
sdl2-recreate      1        itself
glfw               1        itself
glfw-hide-show     1        itself
glfw-frame-extents 1        itself
sfml               1        itself
sfml-hide-show     1        itself
tk                 2        input
tk-withdraw        2        input
firefox            1        signal
firefox-handoff    2        signal
chromium           1        signal
'
# windows: the top-level windows the row checks.
# ends: itself   the program ends by itself with status 0 after its loop
#       input    it ends with status 0 at the end of its standard input
#       signal   it is ended with SIGTERM

row=${1:?usage: waiting.sh ROW}
read -r name windows ends < <(awk -v r="$row" '$1 == r' <<<"$rows")
[ "${name:-}" = "$row" ] || x_fail "unknown row '$row'"

export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory MOZ_CRASHREPORTER_DISABLE=1

skip() {
    echo "SKIP: $row: $*"
    exit 77
}

need() {
    command -v "$1" >/dev/null || skip "$1 is not installed (Debian: $2)"
}

need_built() {
    [ -n "$1" ] && [ -x "$1" ] || skip "the test program was not built: $2 was missing at configure time"
}

# Seconds the SDL2 and GLFW programs run their loop: long enough for the checks
# below, which run while it lasts.
loop_seconds=8
profile=$x_tmp/profile
ready_file=$x_tmp/first-window-listed
mkdir -p "$profile"

program=${row%%-*} # sdl2, glfw, tk, ...
mode=
[ "$program" != "$row" ] && [ "${row#firefox}" = "$row" ] && mode=${row#*-}
case "$row" in
sdl2*)
    need_built "${SDL_WINDOW:-}" libsdl2-dev
    command=("$SDL_WINDOW" "$loop_seconds" ${mode:+"$mode"})
    ;;
glfw*)
    need_built "${GLFW_WINDOW:-}" libglfw3-dev
    command=("$GLFW_WINDOW" "$loop_seconds" ${mode:+"$mode"})
    ;;
sfml*)
    need_built "${SFML_WINDOW:-}" libsfml-dev
    command=("$SFML_WINDOW" "$loop_seconds" ${mode:+"$mode"})
    ;;
tk*)
    need wish tk
    command=(wish "$COMPAT_DIR/tk_maps.tcl" ${mode:+withdraw-deiconify})
    ;;
firefox)
    need firefox-esr firefox-esr
    command=(firefox-esr --no-remote --profile "$profile" about:blank)
    ;;
firefox-handoff)
    # A second firefox-esr started while the first runs hands its request to
    # the first over the session bus; the first opens the new window and asks
    # for it to be activated. Both run under tavo.
    need firefox-esr firefox-esr
    need dbus-run-session dbus
    command=(dbus-run-session -- sh -c '
        firefox-esr --profile "$1" about:blank &
        first=$!
        until [ -e "$2" ]; do sleep 0.1; done
        firefox-esr --profile "$1" --new-window about:blank
        wait "$first"' handoff "$profile" "$ready_file")
    ;;
chromium)
    need chromium chromium
    command=(chromium --user-data-dir="$profile" --no-first-run --no-default-browser-check
        --password-store=basic --disable-background-networking --disable-component-update
        --disable-sync --disable-quic about:blank)
    [ "$(id -u)" -eq 0 ] && command+=(--no-sandbox)
    ;;
esac

# The user's own window on desktop 0, holding the focus, as the terminal the
# command was typed in would.
need xlogo x11-apps
x_client_start user xlogo -geometry 200x100+900+700 -name tavo-user
user_listed() {
    user_window=$(x_window_of_class tavo-user)
}
x_wait "the user's window to be listed" user_listed
user_has_focus() {
    local active
    active=$(xdotool getactivewindow 2>/dev/null) && [ $((active)) -eq $((user_window)) ]
}
xdotool windowactivate "$user_window" 2>/dev/null
x_wait "the user's window to take the focus" user_has_focus

x_note "$row: watch_clients -- tavo -w $desktop -- ${command[*]}"
x_client_start watch "$WATCH_CLIENTS" -- "$TAVO" -w "$desktop" -- "${command[@]}"
report=$(x_client_out watch)
output=$(x_client_err watch) # the program's standard output and error

show_output() {
    echo "--- watcher report:"
    sed 's/^/  /' "$report"
    echo "--- program output (without Tk's tracing lines):"
    grep -av '^\(UpdateGeometryInfo\|ConfigureEvent\|ReparentEvent\|wrapperPtr\|WaitForMapNotify finished\|TopLevelReqProc\|WmProtocolCmd\|  \)' "$output" |
        head -n 60 | sed 's/^/  /'
}
# Fails the row; the watcher first ends the program's whole process group.
fail() {
    [ -n "${x_client_pid[watch]:-}" ] && x_client_stop watch >/dev/null 2>&1
    show_output
    x_fail "$row: $*"
}

# bounded DESCRIPTION COMMAND [ARG...]: x_wait, failing the row the same way.
bounded() {
    (x_wait "$@" 2>/dev/null) || fail "timed out after ${x_timeout}s waiting for $1"
}

current_desktop() {
    xprop -root -notype _NET_CURRENT_DESKTOP 2>/dev/null | sed -n 's/^_NET_CURRENT_DESKTOP = \([0-9]*\)$/\1/p'
}

program_line() {
    grep -aq "$1" "$output"
}

# The windows of the program, one a line, once all are listed.
windows_of_class() {
    local id
    for id in $(x_client_list); do
        xprop -id "$id" WM_CLASS 2>/dev/null | grep -q "\"$1\"" && echo "$id"
    done
}
windows_named() {
    local id
    for id in $(x_client_list); do
        xprop -id "$id" -notype WM_NAME 2>/dev/null | grep -q "= \"$1" && echo "$id"
    done
}
find_windows() {
    case "$row" in
    sdl2* | glfw* | sfml*) sed -n 's/^created window=\(0x[0-9a-f]*\) .*/\1/p' "$output" | tail -n 1 ;;
    tk*) windows_named tavo-tk ;;
    firefox*) windows_of_class firefox-esr ;;
    chromium) windows_of_class Chromium ;;
    esac
}
have_windows() {
    [ "$(find_windows | wc -l)" -ge "$1" ]
}
wait_windows() {
    local deadline=$(($(x_now_ms) + x_timeout * 1000))
    until have_windows "$1"; do
        [ "$(x_now_ms)" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# 1. The program goes on and maps its windows.
case "$row" in
sdl2* | glfw* | sfml*)
    deadline=$(($(x_now_ms) + x_timeout * 1000))
    until program_line '^created window='; do
        if grep -q '^exited' "$report"; then
            fail "the program ended before its window was created"
        fi
        if [ "$(x_now_ms)" -ge "$deadline" ]; then
            case "$program" in
            sdl2) fail "SDL_CreateWindow/SDL_CreateRenderer did not return within ${x_timeout}s: SDL waits for a MapNotify of its window" ;;
            glfw) fail "glfwCreateWindow did not return within ${x_timeout}s: GLFW waits (spinning) for a VisibilityNotify of its window" ;;
            sfml) fail "sf::Window's constructor did not return within ${x_timeout}s: SFML waits (spinning) for a VisibilityNotify of its window" ;;
            esac
        fi
        sleep 0.05
    done
    echo "TIMING $row: $(grep -a '^created window=' "$output" | cut -d' ' -f3-)"
    ;;
tk*)
    wait_windows 2 || fail "Tk did not map its two windows within ${x_timeout}s"
    deadline=$(($(x_now_ms) + x_timeout * 1000))
    until program_line '^ready'; do
        [ "$(x_now_ms)" -lt "$deadline" ] || fail "Tk did not return from its two maps within ${x_timeout}s"
        sleep 0.05
    done
    echo "TIMING $row: $(grep -a '^\(mapped\|withdrawn\|deiconified\) ' "$output" | tr '\n' ' ')"
    ;;
firefox-handoff)
    wait_windows 1 || fail "firefox-esr listed no window within ${x_timeout}s"
    touch "$ready_file"
    wait_windows 2 || fail "the handed-off firefox-esr window was not listed within ${x_timeout}s"
    ;;
*)
    wait_windows "$windows" || fail "$row listed no window within ${x_timeout}s"
    ;;
esac

# What the program does next (the rows with a mode), and what it is told.
program_pid=$(sed -n 's/^launched pid=\([0-9]*\)$/\1/p' "$report")
# The processor time the program spends over one second from now, in percent of
# that second: a program that waits by polling spins at about 100 (its start,
# which loads and compiles its drawing, does not count).
cpu_share() {
    local before after
    before=$(cpu_sample) || { echo 0; return; }
    sleep 1
    after=$(cpu_sample) || { echo 0; return; }
    awk -v hz="$(getconf CLK_TCK)" -v before="$before" -v after="$after" 'BEGIN {
        split(before, b); split(after, a)
        wall = a[2] - b[2]
        print (wall > 0 ? int(100 * (a[1] - b[1]) / hz / wall) : 0)
    }'
}
# The program's processor ticks and the uptime, as "TICKS UPTIME".
cpu_sample() {
    local stat
    stat=$(cat "/proc/$program_pid/stat" 2>/dev/null) || return 1
    awk -v up="$(cut -d' ' -f1 /proc/uptime)" '{
        sub(/^.*\) /, "")           # fields from the state on: utime is the 12th
        print $12 + $13, up
    }' <<<"$stat"
}
first_window_events() {
    grep -a '^event [A-Za-z]* path=.first$' "$output" | cut -d' ' -f2 | paste -sd' '
}
case "$row" in
*-hide-show)
    bounded "the program to show its window again" program_line '^reshown window='
    echo "TIMING $row: $(grep -a '^reshown ' "$output" | cut -d' ' -f3-)"
    ;;
glfw-frame-extents)
    bounded "glfwGetWindowFrameSize to return" program_line '^frame window='
    frame=$(grep -a '^frame window=' "$output")
    echo "TIMING $row: ${frame##* }"
    grep -aq 'broken _NET_REQUEST_FRAME_EXTENTS' "$output" && fail "GLFW gave up waiting for the frame extents: $frame"
    [ -z "$(grep -E ' (left|top|right|bottom)=[1-9]' <<<"$frame")" ] && fail "no frame extents read: $frame"
    ;;
tk-withdraw)
    # Brought back, .first is normal where the manager maps it in its hidden
    # frame, and iconic where the manager keeps the windows of a hidden
    # desktop unmapped (Tk's word for a window it knows is unmapped, as in a
    # plain run once the user leaves the desktop); the program hears of that
    # unmap at once, so that the map of the user's visit is not a second one.
    grep -aq '^deiconified path=.first .* state=\(normal\|iconic\)$' "$output" || fail "wm deiconify did not bring .first back: $(grep -a '^deiconified' "$output")"
    events=$(first_window_events)
    case "$events" in
    "Map Unmap Map" | "Map Unmap Map Unmap") ;;
    *) fail "the events of .first were '$events', expected 'Map Unmap Map', then an Unmap where the manager keeps the window unmapped" ;;
    esac
    ;;
esac
if [ -n "$mode" ] && [ -n "$program_pid" ]; then
    share=$(cpu_share)
    echo "CPU $row: ${share}% of a second after it"
    [ "$share" -lt 50 ] || fail "the program spent ${share}% of a second on the processor: it spins"
fi

# 2. Where the windows are. Browsers ask for activation within a few hundred
# milliseconds of the map; what the window manager does with that is seen
# after a settling pause.
[ "$ends" = signal ] && sleep 2
listed=$(find_windows)
[ "$(wc -l <<<"$listed")" -ge "$windows" ] || fail "found $(wc -l <<<"$listed") window(s), expected $windows"
for window in $listed; do
    bounded "window $window to be managed" x_is_managed "$window"
    x_desktops_are "$window" "$desktop" ||
        fail "window $window: _NET_WM_DESKTOP is $(x_window_desktop "$window") and wmctrl -l says $(x_wm_desktop "$window"), expected $desktop"
done
user_has_focus || fail "the focus moved from the user's window $user_window to $(printf 0x%x "$(xdotool getactivewindow 2>/dev/null || echo 0)")"
current=$(current_desktop)
[ "$current" = 0 ] || fail "the current desktop is ${current:-(none)}, expected 0: the user was moved to the window"
for window in $listed; do
    state=$(x_map_state "$window")
    [ "$state" != IsViewable ] || fail "window $window is on the screen while desktop 0 is current"
done

# Shown while desktop 0 was current: the watcher reports a window the first
# time it is visible.
shown_lines=$(grep '^shown ' "$report")
[ -z "$shown_lines" ] || fail "a window was shown while desktop 0 was current: $shown_lines"

# 3. The user goes to the windows, and sees them.
is_viewable() {
    [ "$(x_map_state "$1")" = IsViewable ]
}
if [ "$ends" = signal ]; then
    window=$(head -n 1 <<<"$listed")
    xdotool windowactivate "$window" 2>/dev/null
    bounded "window $window to come on the screen when another client activates it" is_viewable "$window"
else
    wmctrl -s "$desktop"
    for window in $listed; do
        bounded "window $window to be shown on desktop $desktop" is_viewable "$window"
    done
    [ "$program" = tk ] && sleep 0.3 # Tk prints the events of the visit
    wmctrl -s 0
fi

# Tk's <Map> and <Unmap> of each top-level, the user's visit included, alternate
# from a <Map>: a map told twice (once by us, once by the server when the
# manager shows the window) is one the program could not have seen in a plain
# run.
if [ "$program" = tk ]; then
    sleep 0.3 # the events of the user's leaving
    for path in .first .second; do
        events=$(grep -a "^event [A-Za-z]* path=$path\$" "$output" | cut -d' ' -f2 | paste -sd' ')
        awk '{ for (i = 1; i <= NF; i++) if ($i != (i % 2 ? "Map" : "Unmap")) exit 1 }' <<<"$events" ||
            fail "the events of $path were '$events': <Map> and <Unmap> do not alternate"
    done
fi

# Sandboxed helper processes of firefox-esr.
if [ "$row" = firefox ]; then
    # The helper that trips (a utility process forked by the fork server,
    # "-contentproc ... utility") starts seconds after the window; its first
    # writes follow at once.
    group=$(sed -n 's/^launched pid=\([0-9]*\)$/\1/p' "$report")
    utility_running() {
        pgrep -g "$group" -f -- '-contentproc .* utility$' >/dev/null
    }
    bounded "firefox-esr's utility process to start" utility_running
    sleep 2
    violations=$(grep -ac 'Sandbox: seccomp sandbox violation' "$output")
    if [ "$violations" -gt 0 ]; then
        grep -a 'Sandbox:' "$output" | head -n 3
        fail "$violations sandbox violation line(s) from firefox-esr's helper processes"
    fi
fi

# 4. The program ends.
case "$ends" in
itself)
    exited() { grep -q '^exited' "$report"; }
    bounded "$row to end by itself after its loop" exited
    status=$(sed -n 's/^exited status=\([0-9]*\).*/\1/p' "$report")
    x_client_stop watch || fail "the watcher ended with status $?"
    [ "$status" = 0 ] || fail "$row ended with status $status"
    ;;
input | signal)
    x_client_stop watch || fail "the watcher ended with status $?"
    if [ "$ends" = input ]; then
        status=$(sed -n 's/^exited status=\([0-9]*\).*/\1/p' "$report")
        [ "$status" = 0 ] || fail "$row ended with status ${status:-(none)} at the end of its input"
    fi
    ;;
esac

if [ "$row" = tk ] && grep -a 'WaitForMapNotify giving up' "$output"; then
    fail "Tk gave up waiting for the map of a top-level (2 s each)"
fi
show_output
echo "PASS: $row"
