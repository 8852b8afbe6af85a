#!/bin/bash
# tavo under sway: every window of COMMAND and of its descendants, native
# Wayland and XWayland, lands on workspace N+1 (sway counts from 1, tavo from
# 0), and was never shown on the current one; a window started without tavo
# afterwards stays where the user is.
#
#   sway_places.sh CASE     (TAVO names the launcher)
#
# sway runs headless, as an unprivileged user (it refuses root): as root the
# test makes the user tavo-test when it is missing. Each case has its own sway
# with a private XDG_RUNTIME_DIR. Where a window was put is read back from
# sway: the workspace of the window in get_tree, and the window event "new",
# sent as sway creates the window, whose "visible" is false only when the
# window went straight to a workspace that is not shown.
#
# That it was never shown is read from the frames sway composites: FRAME_WATCH
# (frame_watch, over wlr-screencopy) reads back every frame sway renders on its
# one output from before the launch until the windows are placed, and a frame
# that differs from the first one (workspace 1, empty: no bar, no wallpaper,
# and headless sway draws no cursor) fails the case. The "untouched" case is
# the control: its window started without tavo must change a frame.

set -u
case_name=${1:?usage: sway_places.sh CASE}
: "${TAVO:?TAVO names the launcher}"

skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in sway swaymsg foot Xwayland xterm setpriv; do
    command -v "$tool" >/dev/null || skip "no $tool (Debian: sway foot xwayland xterm util-linux)"
done
[ -x "${FRAME_WATCH:-}" ] || skip "no frame_watch to read sway's frames (Debian: libwayland-dev)"
[ "$case_name" != qt ] || command -v qmlscene >/dev/null || skip "no qmlscene (Debian: qmlscene)"
# Whether Qt can open windows on Wayland here.
qt_wayland_plugin() {
    compgen -G '/usr/lib/*/qt5/plugins/platforms/libqwayland-generic.so' >/dev/null
}
python=/usr/bin/python3
[ -x "$python" ] || skip "no /usr/bin/python3 to read sway's JSON"

dir=$(mktemp -d /tmp/tavo-sway.XXXXXX) || exit 1
chmod 755 "$dir"
pids=()
source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"
cleanup() {
    end_processes "${pids[@]}"
    rm -rf "$dir"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$dir"/*.err; do
        [ -s "$log" ] && { echo "--- ${log##*/}" >&2; grep -v '^info:' "$log" | tail -n 20 >&2; }
    done
    exit 1
}

if [ "$(id -u)" = 0 ]; then
    user=tavo-test
    if ! id "$user" >/dev/null 2>&1; then
        useradd --system --no-create-home --shell /usr/sbin/nologin "$user" >/dev/null 2>&1 ||
            skip "no unprivileged user to run sway as (useradd $user failed)"
    fi
    as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --)
    owner=$user
else
    as_user=()
    owner=$(id -un)
fi

runtime=$dir/runtime
mkdir -m 700 "$runtime" "$dir/home" || exit 1
chown "$owner:" "$runtime" "$dir/home" || exit 1
install -m 755 "$TAVO" "$dir/tavo" || exit 1
install -m 755 "$FRAME_WATCH" "$dir/frame_watch" || exit 1
chown "$owner:" "$dir" || exit 1
# The session's processes run as the user from here: a build tree in /root is
# closed to them, and foot's shell would fail to enter it.
cd "$dir/home" || exit 1

base=(env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$runtime" LANG=C.UTF-8)
cat >"$dir/config" <<'CONFIG'
xwayland enable
exec env > "$XDG_RUNTIME_DIR/session.env.part" && mv "$XDG_RUNTIME_DIR/session.env.part" "$XDG_RUNTIME_DIR/session.env"
CONFIG
"${as_user[@]}" "${base[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$dir/config" >"$dir/sway.err" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$runtime/session.env" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || skip "sway did not start: $(tail -n 1 "$dir/sway.err")"
    sleep 0.1
done
[ -s "$runtime/session.env" ] || skip "sway did not start in 10 s: $(tail -n 1 "$dir/sway.err")"
session_var() { sed -n "s/^$1=//p" "$runtime/session.env"; }
session=("${base[@]}" SWAYSOCK="$(session_var SWAYSOCK)" WAYLAND_DISPLAY="$(session_var WAYLAND_DISPLAY)"
    DISPLAY="$(session_var DISPLAY)")
[ -n "$(session_var SWAYSOCK)" ] || fail "sway's session has no SWAYSOCK"

# Runs a program in the session in the background, its output in NAME.out and
# NAME.err; sets $started to its process id (setpriv and env exec, and so
# does tavo: it is COMMAND's too).
start() {
    local name=$1
    shift
    "${as_user[@]}" "${session[@]}" "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
    started=$!
    pids+=("$started")
}

start events swaymsg -r -t subscribe -m '["window"]'
sleep 0.3

# Every frame sway renders from here on, compared with the first: workspace 1
# as the user sees it before the launch.
start frames "$dir/frame_watch" 120
frame_watch=$started
for _ in $(seq 100); do
    grep -qx ready "$dir/frames.out" && break
    any_running "$frame_watch" || fail "frame_watch ended before its first frame"
    sleep 0.1
done
grep -qx ready "$dir/frames.out" || fail "no first frame from frame_watch in 10 s"

# frames_so_far: sets $seen to "frames=N changed=M", what frame_watch has
# seen so far (it prints it at SIGUSR1), and $changed to M.
frames_so_far() {
    local before
    before=$(grep -c '^frames=' "$dir/frames.out")
    kill -USR1 "$frame_watch" || fail "frame_watch is gone"
    for _ in $(seq 50); do
        seen=$(grep '^frames=' "$dir/frames.out" | sed -n "$((before + 1))p")
        [ -n "$seen" ] && break
        sleep 0.1
    done
    [ -n "$seen" ] || fail "frame_watch did not answer in 5 s"
    changed=${seen##*changed=}
}

# expect_unchanged: no frame so far showed anything on the current workspace.
# A window wrongly shown there is drawn at sway's next frame after it appears
# in get_tree; half a second lets that frame reach frame_watch.
expect_unchanged() {
    sleep 0.5
    frames_so_far
    echo "frames: $seen"
    [ "$changed" = 0 ] || fail "a frame of the current workspace showed a window ($seen)"
}

# expect_changed: a frame shows what the user's workspace got (within 10 s).
expect_changed() {
    for _ in $(seq 50); do
        frames_so_far
        [ "$changed" != 0 ] && break
        sleep 0.2
    done
    echo "frames: $seen"
    [ "$changed" != 0 ] || fail "no frame showed the window on the current workspace ($seen)"
}

# The views sway has: "WORKSPACE PID VISIBLE APP" each, APP being the app_id
# or the X class.
views() {
    "${as_user[@]}" "${session[@]}" swaymsg -r -t get_tree | "$python" -c '
import json, sys
def walk(node, workspace):
    if node.get("type") == "workspace":
        workspace = node["name"]
    if node.get("pid"):
        app = node.get("app_id") or (node.get("window_properties") or {}).get("class")
        print(workspace, node["pid"], node.get("visible"), app)
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child, workspace)
walk(json.load(sys.stdin), None)'
}

# The "new" window events so far: "PID VISIBLE APP" each.
new_events() {
    "$python" -c '
import json, sys
for line in open(sys.argv[1]):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("change") == "new":
        c = event["container"]
        app = c.get("app_id") or (c.get("window_properties") or {}).get("class")
        print(c.get("pid"), c.get("visible"), app)' "$dir/events.out"
}

focused_workspace() {
    "${as_user[@]}" "${session[@]}" swaymsg -r -t get_workspaces |
        "$python" -c 'import json, sys; print([w["name"] for w in json.load(sys.stdin) if w["focused"]][0])'
}

# expect_window APP WORKSPACE VISIBLE_AT_NEW: waits for APP's window, then
# checks its workspace, and "visible" at its "new" event. Sets $window_pid.
expect_window() {
    local app=$1 workspace=$2 visible=$3 line=
    for _ in $(seq 200); do
        line=$(views | awk -v app="$app" '$4 == app' | head -n 1)
        [ -n "$line" ] && break
        sleep 0.1
    done
    [ -n "$line" ] || fail "no window $app in 20 s; views: $(views | tr '\n' ';')"
    read -r got_workspace window_pid _ _ <<<"$line"
    [ "$got_workspace" = "$workspace" ] ||
        fail "$app (pid $window_pid) is on workspace $got_workspace, not $workspace"
    local event
    event=$(new_events | awk -v app="$app" '$3 == app' | head -n 1)
    [ -n "$event" ] || fail "no new event for $app: $(cat "$dir/events.out")"
    [ "$(echo "$event" | cut -d' ' -f2)" = "$visible" ] ||
        fail "$app at its new event: visible is not $visible ($event)"
}

expect_line() { # FILE TEXT
    grep -qF -- "$2" "$dir/$1" || fail "no line '$2' in $1: $(grep -v '^info:' "$dir/$1")"
}

rule() { echo "sent \"assign [pid=$1] workspace number $2\" answer=success"; }

case $case_name in
foot)
    # A native Wayland client as COMMAND: the launcher's rule, before its exec.
    start tavo "$dir/tavo" -w 2 --debug -- foot --app-id=case-foot sleep 60
    expect_window case-foot 3 False
    [ "$window_pid" = "$started" ] || fail "foot's window has pid $window_pid, tavo was $started"
    expect_line tavo.err "tavo: sway rule $(rule "$started" 3)"
    expect_line tavo.err "zeziveriz[$started]: sway rule cause=wayland-connect skipped: given by the launcher"
    ;;
fork)
    # A shell that tavo starts starts foot: foot's own rule, at its connection.
    start tavo "$dir/tavo" -w 4 --debug -- sh -c 'foot --app-id=case-fork sleep 60 & wait'
    expect_window case-fork 5 False
    expect_line tavo.err "zeziveriz[$window_pid]: sway rule cause=wayland-connect $(rule "$window_pid" 5)"
    ;;
xterm)
    # An X11 client through XWayland, started by a shell: its rule before its
    # first map; sway reads its process from _NET_WM_PID.
    start tavo "$dir/tavo" -w 1 --debug -- sh -c 'xterm -class CaseXterm -e sleep 60 & wait'
    expect_window CaseXterm 2 False
    expect_line tavo.err "zeziveriz[$window_pid]: sway rule cause=x11-map $(rule "$window_pid" 2)"
    ;;
xterm-command)
    # xterm as COMMAND: the launcher's rule matches its XWayland window too.
    start tavo "$dir/tavo" -w 6 --debug -- xterm -class CaseXterm -e sleep 60
    expect_window CaseXterm 7 False
    [ "$window_pid" = "$started" ] || fail "xterm's window has pid $window_pid, tavo was $started"
    expect_line tavo.err "zeziveriz[$started]: sway rule cause=x11-map skipped: given by the launcher"
    ;;
gtk)
    # A GTK program on Wayland, started by a shell.
    command -v zenity >/dev/null || skip "no zenity (Debian: zenity)"
    start tavo "$dir/tavo" -w 3 --debug -- sh -c 'GDK_BACKEND=wayland zenity --info --text=case & wait'
    expect_window zenity 4 False
    expect_line tavo.err "zeziveriz[$window_pid]: sway rule cause=wayland-connect $(rule "$window_pid" 4)"
    ;;
gtk-x11)
    # --x11 under sway: zenity opens its window through XWayland (its X class,
    # not its Wayland app_id), placed by the launcher's rule.
    command -v zenity >/dev/null || skip "no zenity (Debian: zenity)"
    start tavo "$dir/tavo" -w 3 --x11 --debug -- zenity --info --text=case
    expect_window Zenity 4 False
    [ "$window_pid" = "$started" ] || fail "zenity's window has pid $window_pid, tavo was $started"
    expect_line tavo.err "tavo: sway rule $(rule "$started" 4)"
    expect_line tavo.err "zeziveriz[$started]: sway rule cause=x11-map skipped: given by the launcher"
    ;;
qt)
    # A Qt program on Wayland (the qtwayland platform plugin), started by a
    # shell: its rule at its connection, before its first window.
    qt_wayland_plugin || skip "no Qt Wayland platform plugin (Debian: qtwayland5)"
    printf 'import QtQuick 2.0\nRectangle { width: 200; height: 100; color: "teal" }\n' >"$dir/case.qml"
    start tavo "$dir/tavo" -w 5 --debug -- sh -c "QT_QPA_PLATFORM=wayland QT_QUICK_BACKEND=software qmlscene $dir/case.qml & wait"
    expect_window org.qt-project.qmlscene 6 False
    expect_line tavo.err "zeziveriz[$window_pid]: sway rule cause=wayland-connect $(rule "$window_pid" 6)"
    ;;
untouched)
    # After a launch, a window started without tavo lands where the user is,
    # shown at once.
    start tavo "$dir/tavo" -w 2 -- sh -c 'foot --app-id=case-placed sleep 60 & wait'
    expect_window case-placed 3 False
    expect_unchanged
    start plain sh -c 'foot --app-id=case-plain sleep 60 & wait'
    expect_window case-plain 1 True
    expect_changed
    ;;
*) fail "unknown case $case_name" ;;
esac

[ "$case_name" = untouched ] || expect_unchanged

[ "$(focused_workspace)" = 1 ] || fail "the focused workspace is $(focused_workspace), not 1"
echo "$case_name: done"
