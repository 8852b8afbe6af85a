#!/bin/bash
# tavo under KWin on Wayland: every window of COMMAND and of its descendants,
# native Wayland and XWayland, lands on desktop N (KWin counts from 1, tavo
# from 0) without being shown on the current one, the user's window keeps the
# focus, the user stays on desktop 1, and no script of tavo's is left loaded;
# a window started without tavo afterwards opens where the user is.
#
#   kwin_places.sh CASE     (TAVO names the launcher)
#
# Each case has its own headless KWin (kwin_wayland --virtual --xwayland) in
# its own session bus (dbus-run-session), private XDG_RUNTIME_DIR and HOME,
# with four desktops. As root, KWin runs from a copy of its binary: the
# installed one carries the file capability cap_sys_resource, and a process
# that gains capabilities that way loses its environment's LD_* and its
# dumpability, which KWin refuses to start with.
#
# What is read back, from KWin itself: a script of the test's own, loaded
# before anything is launched, prints (KWin writes a script's print() to its
# standard error, "js: ...") each window as it is added (its process, class,
# desktop, whether it is active), each desktop change of a window, each
# activation and each switch of the current desktop, in the order KWin makes
# them. A window "never shown on the current desktop" is one whose move to
# its desktop is the very next thing KWin reports after adding it: both
# happen in the same dispatch of the windowAdded signal, before KWin composites
# the next frame. A query script prints every window's final desktop, and
# org.kde.kwin.Scripting isScriptLoaded says whether tavo's scripts are gone.

set -u
case_name=${1:?usage: kwin_places.sh CASE}
: "${TAVO:?TAVO names the launcher}"

skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in kwin_wayland dbus-run-session dbus-send Xwayland xterm zenity; do
    command -v "$tool" >/dev/null ||
        skip "no $tool (Debian: kwin-wayland dbus xwayland xterm zenity)"
done
case $case_name in
qt | later) command -v qmlscene >/dev/null || skip "no qmlscene (Debian: qmlscene)" ;;
esac

dir=$(mktemp -d /tmp/tavo-kwin.XXXXXX) || exit 1
pids=()
source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"
cleanup() {
    end_processes "${pids[@]}"
    rm -rf "$dir"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- KWin's reports" >&2
    grep 'js: tavo-' "$dir/kwin.err" >&2
    for log in "$dir"/*.err; do
        [ "$log" = "$dir/kwin.err" ] && continue
        [ -s "$log" ] && { echo "--- ${log##*/}" >&2; grep -v -i 'gtk-\|dbind-' "$log" | tail -n 20 >&2; }
    done
    exit 1
}

kwin=$(command -v kwin_wayland)
if [ "$(id -u)" = 0 ]; then
    cp "$kwin" "$dir/kwin_wayland" || exit 1
    kwin=$dir/kwin_wayland
fi
runtime=$dir/runtime
mkdir -m 700 "$runtime" "$dir/home" "$dir/home/.config" || exit 1
printf '[Desktops]\nNumber=4\nRows=1\n' >"$dir/home/.config/kwinrc"
cd "$dir/home" || exit 1

# KWin starts the session's first program once Wayland and Xwayland are up;
# it writes the session's environment out.
base=(env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$runtime" LANG=C.UTF-8
    XDG_CURRENT_DESKTOP=KDE)
"${base[@]}" dbus-run-session -- "$kwin" --virtual --xwayland \
    --socket wayland-tavo \
    "sh -c 'env > \"\$XDG_RUNTIME_DIR/session.env.part\" && mv \"\$XDG_RUNTIME_DIR/session.env.part\" \"\$XDG_RUNTIME_DIR/session.env\"'" \
    >"$dir/kwin.err" 2>&1 &
pids+=($!)
for _ in $(seq 150); do
    [ -s "$runtime/session.env" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || skip "KWin did not start: $(tail -n 1 "$dir/kwin.err")"
    sleep 0.1
done
[ -s "$runtime/session.env" ] || skip "KWin did not start in 15 s: $(tail -n 1 "$dir/kwin.err")"
session_var() { sed -n "s/^$1=//p" "$runtime/session.env"; }
session=("${base[@]}" DBUS_SESSION_BUS_ADDRESS="$(session_var DBUS_SESSION_BUS_ADDRESS)"
    WAYLAND_DISPLAY="$(session_var WAYLAND_DISPLAY)" DISPLAY="$(session_var DISPLAY)")
[ -n "$(session_var DISPLAY)" ] || fail "KWin's session has no DISPLAY (Xwayland)"

call() { # PATH INTERFACE.METHOD ARG...: a method of KWin's, its answer's last line
    "${session[@]}" dbus-send --session --print-reply --dest=org.kde.KWin "$@" | tail -n 1
}
# Loads and starts a script of the test's own. KWin serves a script at a path
# numbered by how many scripts it holds, which an older script still holds
# once one before it has gone: Scripting's start runs every loaded script not
# running yet, this one among them.
run_script() { # FILE NAME
    local id
    id=$(call /Scripting org.kde.kwin.Scripting.loadScript "string:$1" "string:$2" | awk '{print $2}')
    [ -n "$id" ] && [ "$id" -ge 0 ] || fail "KWin did not load the script $2 (id '$id')"
    "${session[@]}" dbus-send --session --print-reply --dest=org.kde.KWin /Scripting \
        org.kde.kwin.Scripting.start >/dev/null || fail "KWin did not run the script $2"
}

# Everything KWin does with windows, in order; KWin 5's names and KWin 6's.
cat >"$dir/watch.js" <<'SCRIPT'
var six = typeof workspace.windowAdded !== "undefined";
function desktopOf(w) {
    if (!six) return w.onAllDesktops ? -1 : w.desktop;
    return w.desktops.length === 1 ? workspace.desktops.indexOf(w.desktops[0]) + 1 : -1;
}
function current() { return six ? workspace.desktops.indexOf(workspace.currentDesktop) + 1 : workspace.currentDesktop; }
function active() { return six ? workspace.activeWindow : workspace.activeClient; }
function name(w) { return w ? w.pid + " " + w.resourceClass : "none"; }
(six ? workspace.windowAdded : workspace.clientAdded).connect(function (w) {
    print("tavo-watch added " + name(w) + " desktop=" + desktopOf(w) + " active=" + (active() === w));
    w.desktopChanged.connect(function () {
        print("tavo-watch moved " + name(w) + " desktop=" + desktopOf(w));
    });
});
(six ? workspace.windowActivated : workspace.clientActivated).connect(function (w) {
    print("tavo-watch activated " + name(w));
});
workspace.currentDesktopChanged.connect(function () { print("tavo-watch current " + current()); });
print("tavo-watch ready current=" + current());
SCRIPT
run_script "$dir/watch.js" tavo-test-watch
for _ in $(seq 50); do
    grep -q 'js: tavo-watch ready' "$dir/kwin.err" && break
    sleep 0.1
done
grep -q 'js: tavo-watch ready current=1' "$dir/kwin.err" || fail "the watching script did not start"

# The windows KWin has now: "PID CLASS DESKTOP ACTIVE" each, printed by a
# one-time query script between two marks.
windows() {
    local query
    query=$(date +%s%N)
    cat >"$dir/query.js" <<SCRIPT
var six = typeof workspace.windowAdded !== "undefined";
var list = six ? workspace.windowList() : workspace.clientList();
var on = six ? workspace.activeWindow : workspace.activeClient;
print("tavo-query $query begin");
for (var i = 0; i < list.length; ++i) {
    var w = list[i];
    var d = six ? (w.desktops.length === 1 ? workspace.desktops.indexOf(w.desktops[0]) + 1 : -1) : w.desktop;
    print("tavo-query $query " + w.pid + " " + w.resourceClass + " " + d + " " + (w === on));
}
print("tavo-query $query end");
SCRIPT
    run_script "$dir/query.js" "tavo-test-query-$query"
    for _ in $(seq 50); do
        grep -q "js: tavo-query $query end" "$dir/kwin.err" && break
        sleep 0.1
    done
    call /Scripting org.kde.kwin.Scripting.unloadScript "string:tavo-test-query-$query" >/dev/null
    sed -n "s/^js: tavo-query $query \([0-9].*\)/\1/p" "$dir/kwin.err"
}

# Runs a program in the session in the background, its output in NAME.out and
# NAME.err; sets $started to its process id (env execs, and so does tavo).
start() {
    local name=$1
    shift
    "${session[@]}" "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
    started=$!
    pids+=("$started")
}

# expect_window CLASS DESKTOP ACTIVE: waits for a window of CLASS, then checks
# its desktop and whether it is the active one. Sets $window_pid.
expect_window() {
    local class=$1 desktop=$2 active=$3 line=
    for _ in $(seq 100); do
        line=$(windows | awk -v class="$class" '$2 == class' | head -n 1)
        [ -n "$line" ] && break
        sleep 0.2
    done
    [ -n "$line" ] || fail "no window $class; windows: $(windows | tr '\n' ';')"
    local got_desktop got_active
    read -r window_pid _ got_desktop got_active <<<"$line"
    [ "$got_desktop" = "$desktop" ] ||
        fail "$class (pid $window_pid) is on desktop $got_desktop, not $desktop"
    [ "$got_active" = "$active" ] || fail "$class (pid $window_pid): active is $got_active, not $active"
}

# never_shown CLASS DESKTOP: the window of CLASS was added on DESKTOP, or
# moved there as the very next thing KWin reported after adding it. KWin
# activates a new Wayland window just before it tells scripts of it; then
# the activation must come right before the addition, and the next
# activation after the move must give the focus back to the user's window
# (with at most a moment of none in between). All of it happens in the same
# dispatch, before KWin composites another frame.
never_shown() {
    local class=$1 desktop=$2 reports added at next
    reports=$(sed -n 's/^js: tavo-watch //p' "$dir/kwin.err")
    line() { sed -n "$1p" <<<"$reports"; }
    added=$(grep -n "^added [0-9]* $class " <<<"$reports" | head -n 1)
    [ -n "$added" ] || fail "KWin never reported $class added"
    at=${added%%:*}
    next=$((at + 1))
    if ! grep -q " desktop=$desktop " <<<"${added#*:} "; then
        line $next | grep -q "^moved [0-9]* $class desktop=$desktop$" ||
            fail "$class was not moved to desktop $desktop as it was added: $(sed -n "$at,$next"p <<<"$reports" | tr '\n' ';')"
        next=$((next + 1))
    fi
    local activations
    activations=$(grep -c "^activated [0-9]* $class$" <<<"$reports")
    [ "$activations" = 0 ] && return
    [ "$activations" = 1 ] && line $((at - 1)) | grep -q "^activated [0-9]* $class$" ||
        fail "$class was activated other than as KWin added it: $(tr '\n' ';' <<<"$reports")"
    line $next | grep -q '^activated none$' && next=$((next + 1))
    line $next | grep -q '^activated [0-9]* CaseUser$' ||
        fail "the focus did not go back to the user's window after $class: $(tr '\n' ';' <<<"$reports")"
}

# await_unloaded NAME: the script NAME unloads itself within 10 s, once the
# program it places has ended.
await_unloaded() {
    local loaded=
    for _ in $(seq 100); do
        loaded=$(call /Scripting org.kde.kwin.Scripting.isScriptLoaded "string:$1" | awk '{print $2}')
        [ "$loaded" = false ] && return
        sleep 0.1
    done
    fail "the script $1 is still loaded 10 s after its program ended ($loaded)"
}

expect_line() { # FILE PATTERN (extended regular expression)
    grep -qE -- "$2" "$dir/$1" || fail "no line /$2/ in $1: $(grep zeziveriz "$dir/$1")"
}

# The user's own window, on desktop 1 and active, before each launch.
start user env GDK_BACKEND=wayland zenity --info --text=user --name=CaseUser
expect_window CaseUser 1 true

script_line() { # PID DESKTOP
    echo "zeziveriz\[$1\]: kwin script cause=wayland-connect desktop=$2 loadScript\(tavo-place-$1\) answer=[0-9]+ run answer=done answers=3 read=yes outcome=running"
}

case $case_name in
native)
    # A native Wayland client as COMMAND: the launcher's script, before its
    # exec; the library in COMMAND does not start another.
    start tavo "$TAVO" -w 2 --debug -- env GDK_BACKEND=wayland zenity --info --text=case --name=CaseNative
    expect_window CaseNative 3 false
    [ "$window_pid" = "$started" ] || fail "the window has pid $window_pid, tavo was $started"
    expect_line tavo.err "^tavo: kwin script desktop=2 loadScript\\(tavo-place-$started\\) answer=[0-9]+ run answer=done answers=3 read=yes outcome=running"
    expect_line tavo.err "zeziveriz\\[$started\\]: kwin script cause=wayland-connect skipped: started by the launcher"
    never_shown CaseNative 3
    ;;
fork)
    # A shell that tavo starts starts the client: the client's own script.
    start tavo "$TAVO" -w 3 --debug -- sh -c 'GDK_BACKEND=wayland zenity --info --text=case --name=CaseFork & wait'
    expect_window CaseFork 4 false
    [ "$window_pid" != "$started" ] || fail "the window is the shell's"
    expect_line tavo.err "$(script_line "$window_pid" 3)"
    never_shown CaseFork 4
    ;;
xterm)
    # An X11 client through XWayland, started by a shell: KWin takes its
    # _NET_WM_DESKTOP, and user time 0 keeps it from taking the focus.
    start tavo "$TAVO" -w 1 --debug -- sh -c 'xterm -class CaseXterm -e sleep 60 & wait'
    expect_window casexterm 2 false # KWin lowers X11 classes
    expect_line tavo.err "zeziveriz\[$window_pid\]: rule kwin window=0x[0-9a-f]+ desktop=1 outcome=user-time-0"
    never_shown casexterm 2
    ;;
qt)
    # A Qt program on Wayland (the qtwayland platform plugin), started by a
    # shell: its own script, at its connection.
    compgen -G '/usr/lib/*/qt5/plugins/platforms/libqwayland-generic.so' >/dev/null ||
        skip "no Qt Wayland platform plugin (Debian: qtwayland5)"
    printf 'import QtQuick 2.0\nRectangle { width: 200; height: 100; color: "teal" }\n' >"$dir/case.qml"
    start tavo "$TAVO" -w 1 --debug -- sh -c "QT_QPA_PLATFORM=wayland QT_QUICK_BACKEND=software qmlscene $dir/case.qml & wait"
    expect_window org.qt-project.qmlscene 2 false
    [ "$window_pid" != "$started" ] || fail "the window is the shell's"
    expect_line tavo.err "$(script_line "$window_pid" 1)"
    never_shown org.qt-project.qmlscene 2
    ;;
later)
    # A Qt program on Wayland as COMMAND shows a second window 2.5 s after
    # its first: the launcher's script is still there for it. Once the
    # program has ended, the script unloads itself.
    compgen -G '/usr/lib/*/qt5/plugins/platforms/libqwayland-generic.so' >/dev/null ||
        skip "no Qt Wayland platform plugin (Debian: qtwayland5)"
    compgen -G '/usr/lib/*/qt5/qml/QtQuick/Window.2/qmldir' >/dev/null ||
        skip "no QtQuick.Window for QML (Debian: qml-module-qtquick-window2)"
    cat >"$dir/later.qml" <<'QML'
import QtQuick 2.0
import QtQuick.Window 2.2
Window {
    width: 200; height: 100; visible: true; title: "first"
    Window { id: later; width: 200; height: 100; title: "later" }
    Timer { interval: 2500; running: true; onTriggered: later.visible = true }
}
QML
    start tavo "$TAVO" -w 2 --debug -- env QT_QPA_PLATFORM=wayland QT_QUICK_BACKEND=software qmlscene "$dir/later.qml"
    placed=$started
    expect_window org.qt-project.qmlscene 3 false
    count=
    for _ in $(seq 50); do
        count=$(windows | awk '$2 == "org.qt-project.qmlscene"' | wc -l)
        [ "$count" = 2 ] && break
        sleep 0.2
    done
    [ "$count" = 2 ] || fail "the program's second window did not come: $(windows | tr '\n' ';')"
    windows | awk '$2 == "org.qt-project.qmlscene" && $3 != 3 { bad = 1 } END { exit !bad }' &&
        fail "a window of the program is not on desktop 3: $(windows | tr '\n' ';')"
    [ "$(grep -c '^js: tavo-watch moved [0-9]* org.qt-project.qmlscene desktop=3$' "$dir/kwin.err")" = 2 ] ||
        fail "both windows were not moved as KWin added them: $(grep 'js: tavo-watch' "$dir/kwin.err" | tr '\n' ';')"
    [ "$(call /Scripting org.kde.kwin.Scripting.isScriptLoaded "string:tavo-place-$placed" | awk '{print $2}')" = true ] ||
        fail "the script tavo-place-$placed unloaded while the program had windows open"
    kill "$placed"
    await_unloaded "tavo-place-$placed"
    ;;
overlapping)
    # Launches whose programs end in another order than they began: once the
    # first one's script has gone while the second one's stays, KWin gives a
    # third script the second one's number, and its path with it. The third
    # program's windows are placed all the same.
    start first "$TAVO" -w 1 --debug -- env GDK_BACKEND=wayland zenity --info --text=first --name=CaseFirst
    first=$started
    expect_window CaseFirst 2 false
    start second "$TAVO" -w 2 --debug -- env GDK_BACKEND=wayland zenity --info --text=second --name=CaseSecond
    expect_window CaseSecond 3 false
    kill "$first"
    await_unloaded "tavo-place-$first"
    # Until its window is there, only the watching script's reports are read:
    # a query script of the test's own would start every loaded script.
    start third "$TAVO" -w 3 --debug -- env GDK_BACKEND=wayland zenity --info --text=third --name=CaseThird
    for _ in $(seq 100); do
        grep -q '^js: tavo-watch added [0-9]* CaseThird ' "$dir/kwin.err" && break
        sleep 0.1
    done
    never_shown CaseThird 4
    expect_window CaseThird 4 false
    expect_line third.err "^tavo: kwin script desktop=3 loadScript\\(tavo-place-$started\\) answer=[0-9]+ run answer=done answers=3 read=yes outcome=running"
    ;;
untouched)
    # After a launch, a window started without tavo opens where the user is,
    # active; the launch's script, there while the launched program has a
    # window, has unloaded itself after the program ended.
    start tavo "$TAVO" -w 2 --debug -- env GDK_BACKEND=wayland zenity --info --text=case --name=CasePlaced
    placed=$started
    expect_window CasePlaced 3 false
    start plain env GDK_BACKEND=wayland zenity --info --text=plain --name=CasePlain
    expect_window CasePlain 1 true
    kill "$placed"
    await_unloaded "tavo-place-$placed"
    ls "$runtime" | grep -q '^tavo-kwin-' && fail "a script file is left: $(ls "$runtime")"
    ;;
*) fail "unknown case $case_name" ;;
esac

# The user's window kept the focus (but for the window started without tavo),
# and the user was never switched to another desktop.
[ "$case_name" = untouched ] || expect_window CaseUser 1 true
! grep -q '^js: tavo-watch current' "$dir/kwin.err" ||
    fail "the current desktop changed: $(grep '^js: tavo-watch current' "$dir/kwin.err" | tr '\n' ';')"
echo "$case_name: done"
