#!/bin/bash
# Finds out what tavo places under each Wayland compositor that runs here and
# writes the table (markdown) to docs/wayland-table.md. Each compositor runs
# headless, with XWayland, in a session of its own, through the scenarios of
# tests/wayland: a native Wayland window launched with tavo, an X11 program's
# window (XWayland), and a GTK program launched with "tavo --x11". A compositor
# that is not installed, or does not start, gets a row that says so.
#
#   scripts/wayland-table.sh [--build DIR] [--output FILE]
#
# --build   the build directory (default: $TAVO_BUILD_DIR, else build/ next to
#           the sources); configured if it is not, and tavo and wm_watch are
#           built in it
# --output  where the table goes (default: docs/wayland-table.md)
#
# Exit status: 0 done, 1 a failure, 2 usage error.

set -u

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVO_BUILD_DIR:-$source_dir/build}
output=$source_dir/docs/wayland-table.md
tests=$source_dir/tests/wayland

usage() {
    echo "usage: scripts/wayland-table.sh [--build DIR] [--output FILE]" >&2
    exit 2
}

die() {
    echo "wayland-table: $*" >&2
    exit 1
}

while [ $# -gt 0 ]; do
    case "$1" in
    --build)
        [ $# -ge 2 ] || usage
        build_dir=$2
        shift 2
        ;;
    --output)
        [ $# -ge 2 ] || usage
        output=$2
        shift 2
        ;;
    *) usage ;;
    esac
done

echo "== Build ($build_dir)" >&2
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja >&2 || die "cannot configure $build_dir"
fi
cmake --build "$build_dir" --target tavo wm_watch >&2 || die "cannot build in $build_dir"
# sway's frames are read by frame_watch, built where libwayland-client is;
# without it the sway cells say why they were skipped.
cmake --build "$build_dir" --target frame_watch >&2 ||
    echo "no frame_watch (Debian: libwayland-dev): the sway scenarios skip" >&2
export TAVO=$build_dir/launcher/tavo
export WM_WATCH=$build_dir/tests/wm/wm_watch
export FRAME_WATCH=$build_dir/tests/wayland/frame_watch
for program in "$TAVO" "$WM_WATCH"; do
    [ -x "$program" ] || die "$program was not built"
done

work=$(mktemp -d) || die "cannot make a temporary directory"
trap 'rm -rf "$work"' EXIT

# version PACKAGE: the installed Debian version, or nothing.
version() {
    dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'
}

# run SCRIPT CASE PLACED: runs one scenario and prints its cell: PLACED when it
# passed, "skipped: ..." or "failed: ..." otherwise.
run() {
    local script=$1 case_name=$2 placed=$3 status line
    echo "== ${script##*/} $case_name" >&2
    bash "$tests/$script" "$case_name" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    sed 's/^/  /' "$work/out" >&2
    case $status in
    0) echo "$placed" ;;
    77) echo "skipped: $(sed -n 's/^SKIP: //p' "$work/out" | head -n 1)" ;;
    *)
        sed 's/^/  /' "$work/err" | grep -v '^  \(libmutter\|Window manager\|(mutter\|dbus-daemon\)' | tail -n 20 >&2
        line=$(grep -m1 '^FAIL: ' "$work/err" | sed 's/^FAIL: //')
        echo "failed: ${line:-status $status}"
        ;;
    esac
}

# A cell's text with the table's separator escaped.
cell() { echo "${1//|/\\|}"; }

rows=()

# sway: rules over i3's IPC, for every process of COMMAND that shows a window.
v=$(version sway)
if [ -z "$v" ]; then
    rows+=("| sway | — | — | — | — | not installed (Debian: sway) |")
else
    native=$(run sway_places.sh foot "placed, never shown on the current workspace (foot)")
    xwayland=$(run sway_places.sh xterm "placed, never shown on the current workspace (xterm)")
    x11=$(run sway_places.sh gtk-x11 "placed, never shown on the current workspace (zenity, through XWayland)")
    rows+=("| sway | $v | $(cell "$native") | $(cell "$xwayland") | $(cell "$x11") | a rule \`assign [pid=PID] workspace number N+1\` per process that shows a window, given before the window exists; an XWayland window needs \`_NET_WM_PID\` |")
fi

# mutter: no rule from outside; its X11 window manager reads _NET_WM_DESKTOP.
v=$(version mutter)
if [ -z "$v" ]; then
    rows+=("| mutter (GNOME) | — | — | — | — | not installed (Debian: mutter) |")
else
    native=$(run mutter_places.sh gtk-native "not placed: zenity opens a Wayland window, which never reaches XWayland, and mutter takes no rule")
    xwayland=$(run mutter_places.sh xterm "placed at once (xterm)")
    x11=$(run mutter_places.sh gtk-x11 "placed at once (zenity, through XWayland)")
    qt=$(run mutter_places.sh qt-x11 "qmlscene (Qt 5) with --x11: placed at once")
    chromium=$(run mutter_places.sh chromium-x11 "chromium with --x11 (and \`XDG_SESSION_TYPE=wayland\` in the session): placed at once, its activation request held back, the user stays")
    rows+=("| mutter (GNOME) | $v | $(cell "$native") | $(cell "$xwayland") | $(cell "$x11") | no outside mechanism for Wayland windows; its X11 window manager reads \`_NET_WM_DESKTOP\` as it takes a window on; $(cell "$qt"); $(cell "$chromium") |")
fi

# KWin on Wayland: a script per process for native windows; XWayland windows by
# _NET_WM_DESKTOP and user time 0.
v=$(version kwin-wayland)
if [ -z "$v" ]; then
    rows+=("| KWin (Plasma) | — | — | — | — | not installed (Debian: kwin-wayland) |")
else
    native=$(run kwin_places.sh native "placed: moved in the dispatch that adds it, focus handed back, the user stays (zenity)")
    xwayland=$(run kwin_places.sh xterm "placed at map, not activated, the user stays (xterm)")
    rows+=("| KWin (Plasma) | $v | $(cell "$native") | $(cell "$xwayland") | not needed | a KWin script per process that shows Wayland windows, loaded over the session bus, there while the process has a window open, unloaded 5 s after its last one closed (a minute when none comes) |")
fi

# Compositors without workspaces, or without a way to name one from outside.
v=$(version weston)
if [ -z "$v" ]; then
    rows+=("| weston | — | — | — | — | not installed here (Debian: weston); its desktop shell has no workspaces: nothing to place on |")
else
    rows+=("| weston | $v | — | — | — | its desktop shell has no workspaces: nothing to place on |")
fi
v=$(version wayfire)
if [ -z "$v" ]; then
    rows+=("| wayfire | — | — | — | — | not installed here (Debian: wayfire); not measured: its workspaces are a grid of viewports, and 0.7 has no IPC to ask for one |")
else
    rows+=("| wayfire | $v | — | — | — | not measured: its workspaces are a grid of viewports, and 0.7 has no IPC to ask for one |")
fi

debian=$(cat /etc/debian_version 2>/dev/null)
{
    cat <<EOF
# What tavo places under Wayland compositors

Made by \`scripts/wayland-table.sh\` on Debian ${debian:-?}. Each compositor runs headless
with XWayland, in a session of its own (\`tests/wayland/sway_places.sh\`,
\`tests/wayland/mutter_places.sh\`, \`tests/wayland/kwin_places.sh\`):

- **native Wayland window**: a program that picks Wayland, launched with \`tavo -w N\`;
- **XWayland window**: an X11-only program, launched with \`tavo -w N\`;
- **with --x11**: a GTK program (zenity), which would pick Wayland, launched with
  \`tavo --x11 -w N\`.

"Placed" means the window is on workspace N (sway's N+1: sway numbers its workspaces
from 1).

Under sway, "never shown on the current workspace" is read from the frames sway renders:
\`frame_watch\` reads each one back over wlr-screencopy from before the launch until the
window is placed, and none differs from the first (sway's window event \`new\` also says
the window was not visible when sway made it); the workspace is read from \`get_tree\`. Under mutter, "at once" means that XWayland's \`_NET_CLIENT_LIST\` lists the
window with \`_NET_WM_DESKTOP\` = N the moment mutter takes it on, and the current workspace
is still the first a second later; mutter composites and keeps windows of other workspaces
mapped, so no X11 map state tells more.

| Compositor | Version | Native Wayland window | XWayland window | With --x11 | Notes |
|---|---|---|---|---|---|
EOF
    printf '%s\n' "${rows[@]}"
} >"$work/table.md" || die "cannot write the table"
mkdir -p "$(dirname "$output")" || die "cannot make the directory of $output"
cp "$work/table.md" "$output" || die "cannot write $output"
echo "wrote $output" >&2
