#!/bin/bash
# tavo under mutter as a Wayland compositor (GNOME's, headless, with XWayland):
# mutter takes no rule from outside, so only windows that reach XWayland are
# placed, by its X11 window manager reading _NET_WM_DESKTOP; --x11 sends the
# toolkits there.
#
#   mutter_places.sh CASE     (TAVO names the launcher, WM_WATCH tests/wm/wm_watch)
#
# CASE:
#   gtk-x11       zenity (GTK 3) with --x11: on desktop 2
#   qt-x11        qmlscene (Qt 5) with --x11: on desktop 2
#   chromium-x11  chromium with --x11 in a session whose XDG_SESSION_TYPE is
#                 "wayland": on desktop 2
#   xterm         an X11-only program, without --x11: on desktop 2
#   gtk-native    zenity without --x11: a Wayland window, never seen by XWayland
#                 (GTK picks Wayland when WAYLAND_DISPLAY is set), so not placed
#
# Each case has its own mutter (--headless --wayland --virtual-monitor), 4
# fixed workspaces from GSettings kept in a private key file, a private session
# bus and XDG_RUNTIME_DIR. The clients get the session's DISPLAY (XWayland) and
# WAYLAND_DISPLAY, with XDG_SESSION_TYPE=wayland and XDG_CURRENT_DESKTOP=GNOME
# as a GNOME Wayland login sets them. Where a window went is read back from
# XWayland: wm_watch reports the window's _NET_WM_DESKTOP at the moment mutter
# first lists it in _NET_CLIENT_LIST (mutter reads the property as it takes the
# window on, before it shows it), and the current desktop must stay 0. mutter
# composites and keeps windows of other workspaces mapped, so map state says
# nothing about what is on screen. The last line is "result CASE=WHERE
# current=D", WHERE being the desktop the window was listed on, or
# "not-on-x11", and D the current desktop a second later.

set -u
case_name=${1:?usage: mutter_places.sh CASE}
: "${TAVO:?TAVO names the launcher}"
: "${WM_WATCH:?WM_WATCH names tests/wm/wm_watch}"

skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in mutter Xwayland dbus-daemon gsettings xprop; do
    command -v "$tool" >/dev/null || skip "no $tool (Debian: mutter xwayland dbus libglib2.0-bin x11-utils)"
done
[ -x "$WM_WATCH" ] || skip "wm_watch was not built"

target=2
case $case_name in
gtk-x11 | gtk-native) program=zenity package=zenity ;;
qt-x11) program=qmlscene package=qmlscene ;;
chromium-x11) program=chromium package=chromium ;;
xterm) program=xterm package=xterm ;;
*)
    echo "FAIL: unknown case $case_name" >&2
    exit 2
    ;;
esac
command -v "$program" >/dev/null || skip "no $program (Debian: $package)"

dir=$(mktemp -d /tmp/tavo-mutter.XXXXXX) || exit 1
pids=()
source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"
cleanup() {
    exec 3>&- 2>/dev/null
    end_processes "${pids[@]}"
    rm -rf "$dir"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$dir"/*.err "$dir/mutter.log"; do
        [ -s "$log" ] && { echo "--- ${log##*/}" >&2; tail -n 15 "$log" >&2; }
    done
    exit 1
}

mkdir -m 700 "$dir/runtime" "$dir/home" "$dir/config" || exit 1
cd "$dir/home" || exit 1
base=(env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime"
    XDG_CONFIG_HOME="$dir/config" LANG=C.UTF-8 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=keyfile)

# A private session bus: mutter asks it for names, and GSettings' key file is
# read through it.
: >"$dir/bus-address"
"${base[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" \
    --print-address=3 3>"$dir/bus-address" >"$dir/bus.err" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$dir/bus-address" ] && break
    sleep 0.05
done
bus=$(head -n 1 "$dir/bus-address")
[ -n "$bus" ] || skip "dbus-daemon did not start: $(tail -n 1 "$dir/bus.err")"
base+=(DBUS_SESSION_BUS_ADDRESS="$bus")

"${base[@]}" gsettings set org.gnome.mutter dynamic-workspaces false >>"$dir/mutter.log" 2>&1 ||
    skip "GSettings has no org.gnome.mutter schema (Debian: mutter-common)"
"${base[@]}" gsettings set org.gnome.desktop.wm.preferences num-workspaces 4 >>"$dir/mutter.log" 2>&1 ||
    skip "GSettings has no org.gnome.desktop.wm.preferences schema (Debian: gsettings-desktop-schemas)"

# mutter runs its command with the session's DISPLAY and WAYLAND_DISPLAY, once
# XWayland is up; the command writes them down and stays, as mutter ends with it.
cat >"$dir/session.sh" <<'SESSION'
#!/bin/sh
env > "$XDG_RUNTIME_DIR/session.env.part" && mv "$XDG_RUNTIME_DIR/session.env.part" "$XDG_RUNTIME_DIR/session.env"
exec sleep 600
SESSION
chmod 755 "$dir/session.sh"
"${base[@]}" mutter --headless --wayland --virtual-monitor 1280x800 --sm-disable \
    -- "$dir/session.sh" >>"$dir/mutter.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 300); do
    [ -s "$dir/runtime/session.env" ] && break
    kill -0 "${pids[1]}" 2>/dev/null || skip "mutter did not start: $(tail -n 1 "$dir/mutter.log")"
    sleep 0.1
done
[ -s "$dir/runtime/session.env" ] || skip "mutter did not start in 30 s: $(tail -n 1 "$dir/mutter.log")"
session_var() { sed -n "s/^$1=//p" "$dir/runtime/session.env"; }
display=$(session_var DISPLAY)
[ -n "$display" ] || fail "mutter's session has no DISPLAY (no XWayland)"
[ -n "$(session_var WAYLAND_DISPLAY)" ] || fail "mutter's session has no WAYLAND_DISPLAY"
session=("${base[@]}" DISPLAY="$display" XAUTHORITY="$(session_var XAUTHORITY)" WAYLAND_DISPLAY="$(session_var WAYLAND_DISPLAY)"
    XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME)

desktops() {
    "${session[@]}" xprop -root -notype _NET_NUMBER_OF_DESKTOPS 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p'
}
for _ in $(seq 100); do
    [ "$(desktops)" = 4 ] && break
    sleep 0.1
done
[ "$(desktops)" = 4 ] || fail "mutter shows '$(desktops)' workspaces, not 4"

# wm_watch runs until its standard input ends: a pipe kept open here.
mkfifo "$dir/watch.in" || exit 1
"${session[@]}" "$WM_WATCH" <"$dir/watch.in" >"$dir/watch.out" 2>"$dir/watch.err" &
pids+=($!)
exec 3>"$dir/watch.in"
for _ in $(seq 100); do
    grep -q '^ready$' "$dir/watch.out" && break
    sleep 0.1
done
grep -q '^ready$' "$dir/watch.out" || fail "wm_watch did not start"

# Starts the program with tavo; its process id stays COMMAND's (env and tavo exec).
start() {
    "${session[@]}" "$@" >"$dir/client.out" 2>"$dir/client.err" </dev/null &
    started=$!
    pids+=("$started")
}
case $case_name in
gtk-x11) start "$TAVO" --x11 -w $target -- zenity --info --text=case ;;
gtk-native)
    # libwayland logs the client's requests: its toplevel shows it went to Wayland.
    start env WAYLAND_DEBUG=client "$TAVO" -w $target -- zenity --info --text=case
    ;;
qt-x11)
    printf 'import QtQuick 2.0\nRectangle { width: 200; height: 100; color: "teal" }\n' >"$dir/case.qml"
    # The software scene graph: XWayland here has no GL worth asking for.
    start env QT_QUICK_BACKEND=software "$TAVO" --x11 -w $target -- qmlscene "$dir/case.qml"
    ;;
chromium-x11)
    sandbox=()
    [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
    start "$TAVO" --x11 -w $target -- chromium "${sandbox[@]}" --user-data-dir="$dir/chromium" \
        --no-first-run --disable-gpu "data:text/html,case"
    ;;
xterm) start "$TAVO" -w $target -- xterm -e sleep 600 ;;
esac

# The first window of the started process that mutter lists: "WINDOW DESKTOP".
listed_window() {
    local window desktop pid
    while read -r window desktop; do
        pid=$("${session[@]}" xprop -id "$window" -notype _NET_WM_PID 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p')
        if [ -n "$pid" ] && [ "$(descendants "$started" | grep -cx "$pid")" -gt 0 ]; then
            echo "$window $desktop"
            return 0
        fi
    done < <(sed -n 's/^listed window=\(0x[0-9a-f]*\) desktop=\([a-z0-9]*\) .*/\1 \2/p' "$dir/watch.out")
    return 1
}

current_desktop() {
    "${session[@]}" xprop -root -notype _NET_CURRENT_DESKTOP 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p'
}

line=
wait_tenths=300
# A Wayland window never shows up here: the case watches for 5 s while the
# program keeps running, which it does only with its window open.
[ "$case_name" = gtk-native ] && wait_tenths=50
for _ in $(seq $wait_tenths); do
    line=$(listed_window) && break
    kill -0 "$started" 2>/dev/null || fail "$program ended: $(tail -n 3 "$dir/client.err")"
    sleep 0.1
done

if [ "$case_name" = gtk-native ]; then
    [ -z "$line" ] || fail "zenity without --x11 came to XWayland: $line"
    kill -0 "$started" 2>/dev/null || fail "zenity ended: $(tail -n 3 "$dir/client.err")"
    grep -q 'xdg_toplevel@[0-9]*\.set_title' "$dir/client.err" ||
        fail "zenity made no Wayland toplevel either"
    echo "result $case_name=not-on-x11 current=$(current_desktop)"
    exit 0
fi

[ -n "$line" ] || fail "no window of $program listed in 30 s: $(cat "$dir/watch.out" | tr '\n' ';')"
read -r window desktop <<<"$line"
[ "$desktop" = $target ] || fail "$program's window $window was listed on desktop $desktop, not $target"
sleep 1 # a manager that follows the window does so by now
current=$(current_desktop)
current=${current:-0}
# chromium asks for its window's activation right after the map; mutter,
# which grants it under Wayland, would take the user to the window's
# workspace. mutter sets _NET_CURRENT_DESKTOP only at the user's first switch.
[ "$current" = 0 ] || fail "the current desktop is $current, not 0"
final=$("${session[@]}" xprop -id "$window" -notype _NET_WM_DESKTOP 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p')
[ "$final" = $target ] || fail "$program's window $window is on desktop $final at the end"
echo "result $case_name=$desktop current=$current"
