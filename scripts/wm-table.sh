#!/bin/bash
# Finds out which window managers honour tavo's placement and writes the table
# (markdown) to docs/wm-table.md. Under each manager, in its own Xvfb with 4
# desktops (tests/x/xenv.sh), an Xlib, an XCB and a raw-protocol window are
# launched with "tavo -w 3" and followed from the server (tests/wm/placement.sh),
# and a window launched with "tavo -w 9" shows what the manager does with a
# workspace beyond its last desktop (tests/wm/beyond_last.sh).
# A manager that is not installed, or does not start, gets a row that says so.
#
#   scripts/wm-table.sh [--build DIR] [--output FILE] [--check] [WM...]
#
# WM...     the managers to try (default: all that xenv.sh knows)
# --build   the build directory (default: $TAVO_BUILD_DIR, else build/ next to
#           the sources); configured if it is not, and the programs that the
#           scenario needs are built in it
# --output  where the table goes (default: docs/wm-table.md)
# --check   writes nothing; compares the outcomes found with those in the
#           table at --output and fails when any differs
#
# Exit status: 0 done (with --check: no outcome changed), 1 a changed outcome
# or a failure, 2 usage error.

set -u

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVO_BUILD_DIR:-$source_dir/build}
output=$source_dir/docs/wm-table.md
check=0
desktop=3

xenv=$source_dir/tests/x/xenv.sh

# NAME:DEBIAN-PACKAGE of every manager that xenv.sh can start, in its order.
mapfile -t all_wms < <("$xenv" --list | tr ' ' :)
[ ${#all_wms[@]} -gt 0 ] || { echo "wm-table: $xenv --list named no window manager" >&2; exit 1; }

usage() {
    echo "usage: scripts/wm-table.sh [--build DIR] [--output FILE] [--check] [WM...]" >&2
    exit 2
}

die() {
    echo "wm-table: $*" >&2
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
    --check)
        check=1
        shift
        ;;
    -*) usage ;;
    *) break ;;
    esac
done

wms=()
if [ $# -eq 0 ]; then
    wms=("${all_wms[@]}")
else
    for name; do
        found=
        for entry in "${all_wms[@]}"; do
            [ "${entry%%:*}" = "$name" ] && found=$entry
        done
        [ -n "$found" ] || die "unknown window manager '$name' (known: $(printf '%s ' "${all_wms[@]%%:*}"))"
        wms+=("$found")
    done
fi
if [ $check -eq 1 ]; then
    [ -r "$output" ] || die "no table to check against at $output"
fi

echo "== Build ($build_dir)" >&2
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja >&2 || die "cannot configure $build_dir"
fi
cmake --build "$build_dir" --target tavo wm_watch xlib_client xcb_client raw_x11_client >&2 ||
    die "cannot build in $build_dir"

export X_LIB=$source_dir/tests/x/lib.sh
export TAVO=$build_dir/launcher/tavo
export WM_WATCH=$build_dir/tests/wm/wm_watch
export XLIB_CLIENT=$build_dir/tests/x/xlib_client
export XCB_CLIENT=$build_dir/tests/x/xcb_client
export RAW_CLIENT=$build_dir/tests/raw/raw_x11_client
for program in "$TAVO" "$WM_WATCH" "$XLIB_CLIENT" "$XCB_CLIENT" "$RAW_CLIENT"; do
    [ -x "$program" ] || die "$program was not built"
done

work=$(mktemp -d) || die "cannot make a temporary directory"
trap 'rm -rf "$work"' EXIT

# Prints the table cell for an outcome word of placement.sh.
cell() {
    case "$1" in
    at-once) echo "at once" ;;
    later) echo "later" ;;
    not-at-all) echo "not at all" ;;
    *) echo "?" ;;
    esac
}

# note OUTCOME FIRST FINAL SHOWN: prints what the manager did with a window that
# was not placed at once (the fields of placement.sh's result line).
note() {
    local outcome=$1 first=$2 final=$3 shown=$4
    if [ "$first" = unlisted ]; then
        echo "never managed the window"
    elif [ "$outcome" = later ] && [ "$first" = "$desktop" ]; then
        echo "listed on desktop $desktop, but shown on the current desktop for a moment first"
    elif [ "$outcome" = later ]; then
        echo "listed on desktop $first, on desktop $desktop later"
    elif [ "$final" = "$desktop" ]; then
        echo "_NET_WM_DESKTOP left at $desktop, but the window shown on the current desktop"
    elif [ "$first" = "$desktop" ]; then
        echo "listed on desktop $desktop, then moved to desktop $final"
    else
        echo "listed on desktop $first and left there"
    fi
}

# run_wm NAME PACKAGE: prints the table row for one manager.
run_wm() {
    local name=$1 package=$2 version status path outcome first final shown line
    local cells=() notes=()
    version=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null)
    if [ -z "$version" ] || ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$'; then
        echo "| $name | — | — | — | — | — | not installed (Debian: $package) |"
        return
    fi
    echo "== $name $version" >&2
    if [ "$name" = flwm ]; then
        # No _NET_CLIENT_LIST to follow the windows by.
        echo "| $name | $version | — | — | — | — | GNOME hints only, not judged here: tests/wm/gnome_workspace.sh |"
        return
    fi
    if [ "$name" = notion ]; then
        # No EWMH desktops: its workspaces are read over notionflux.
        echo "| $name | $version | — | — | — | — | no EWMH desktops, not judged here: tests/wm/notion_rules.sh |"
        return
    fi
    "$xenv" --wm "$name" --desktops 4 -- \
        bash "$source_dir/tests/wm/placement.sh" >"$work/$name.out" 2>"$work/$name.err" </dev/null
    status=$?
    sed 's/^/  /' "$work/$name.out" >&2
    if ! grep -q '^result ' "$work/$name.out"; then
        line=$(grep -m1 '^xenv: ' "$work/$name.err")
        [ -n "$line" ] || line=$(grep -m1 '^FAIL: ' "$work/$name.err")
        [ -n "$line" ] || line="the scenario ended with status $status"
        sed 's/^/  /' "$work/$name.err" >&2
        echo "| $name | $version | — | — | — | — | could not run: ${line//|/\\|} |"
        return
    fi
    for path in xlib xcb raw; do
        read -r outcome first final shown < <(sed -n \
            "s/^result path=$path outcome=\([a-z-]*\) first=\([a-z0-9]*\) final=\([a-z0-9]*\) shown-elsewhere=\([01]\)$/\1 \2 \3 \4/p" \
            "$work/$name.out")
        cells+=("$(cell "${outcome:-}")")
        if [ -n "${outcome:-}" ] && [ "$outcome" != at-once ]; then
            notes+=("$(note "$outcome" "$first" "$final" "$shown")")
        fi
    done
    line=$(printf '%s\n' "${notes[@]}" | sort -u | grep . | paste -sd';' | sed 's/;/; /g')
    "$xenv" --wm "$name" --desktops 4 -- bash "$source_dir/tests/wm/beyond_last.sh" \
        >"$work/$name.beyond" 2>>"$work/$name.err" </dev/null
    beyond=$(sed -n 's/^beyond outcome=\([a-z]*\) .*/\1/p' "$work/$name.beyond")
    case "$beyond" in
    clamped) beyond="the last one" ;;
    ignored) beyond="the current one" ;;
    created) beyond="made up to it" ;;
    other) beyond="other: $(sed -n 's/^beyond outcome=other //p' "$work/$name.beyond")" ;;
    *) beyond="?" ;;
    esac
    echo "| $name | $version | ${cells[0]} | ${cells[1]} | ${cells[2]} | $beyond | $line |"
}

rows=()
for entry in "${wms[@]}"; do
    rows+=("$(run_wm "${entry%%:*}" "${entry#*:}")")
done

if [ $check -eq 1 ]; then
    # Compares the Xlib, XCB, raw and beyond-the-last cells; versions and notes may differ.
    status=0
    for row in "${rows[@]}"; do
        name=$(cut -d'|' -f2 <<<"$row" | xargs)
        found=$(cut -d'|' -f4-7 <<<"$row" | xargs)
        committed=$(grep -m1 "^| $name |" "$output" | cut -d'|' -f4-7 | xargs)
        if [ "$found" = "$committed" ]; then
            echo "same: $name: $found"
        else
            echo "CHANGED: $name: the table says '${committed:-no row}', found '$found'" >&2
            status=1
        fi
    done
    exit $status
fi

debian=$(cat /etc/debian_version 2>/dev/null)
{
    cat <<EOF
# Window managers that honour the placement

Made by \`scripts/wm-table.sh\` on Debian ${debian:-?}. Under each window manager, on its
own Xvfb with 4 desktops and a private configuration, an Xlib, an XCB and a raw-protocol
window (a program that writes its X11 requests itself) are launched with \`tavo -w 3\` and
followed from the X server:

- **at once**: the window manager lists the window in \`_NET_CLIENT_LIST\` on desktop 3 and
  never shows it while another desktop is current;
- **later**: the window is on desktop 3 within a few seconds, but was first listed on
  another desktop or shown on the current one;
- **not at all**: the window stays elsewhere, or is never managed.

"On desktop 3" means its \`_NET_WM_DESKTOP\` is 3 and it is not viewable while desktop 0 is
the current one. The version is that of the Debian package. "Beyond the last" is the
desktop a window launched with \`tavo -w 9\` ends on while there are 4 (0 to 3): the
last one, the current one, or desktops made up to it.

How the managers were set up (\`tests/x/xenv.sh\`): the desktop count comes from each
one's own configuration (openbox, fluxbox, icewm, jwm, awesome tags, kwinrc, fvwm, ctwm,
pekwm, blackbox, stumpwm groups, evilwm's option), from xfconf (xfwm4, on a private
session bus), from GSettings (marco, metacity, mutter, gnome-shell, muffin, budgie, ukwm,
each on a private session bus; gnome-shell also on a private system bus), or is asked for
once the manager runs (Window Maker). KWin runs without compositing (\`KWIN_COMPOSE=N\`).
mutter, gnome-shell, muffin, budgie-wm and ukwm composite, on Xvfb with Mesa's software
GL; they keep a window of another desktop mapped and leave it out of what they draw,
marking it iconic in \`WM_STATE\`: under them "shown" and "viewable" are read from
\`WM_STATE\` (NormalState after the manager has first made it IconicState) instead of
the map state. The tiling managers name
their workspaces and make them on demand: herbstluftwm and bspwm were given desktops 1
to 4 by their start-up scripts, and i3, which keeps only workspaces that are on screen or
hold a window, had a small window on each of workspaces 2 to 4. Under i3 a window goes to
the workspace at that index among those that exist at the time it is mapped, whatever
their names.

bspwm and herbstluftwm do not read \`_NET_WM_DESKTOP\` of a new window; they place it by
their rules. Under them the library gives the manager a rule for each window before the
window is mapped (bspwm: a one-shot rule for its class and instance, over bspwm's socket;
herbstluftwm: a one-time rule for its process, over herbstluftwm's own protocol).

| Window manager | Version | Xlib | XCB | raw | Beyond the last | Notes |
|---|---|---|---|---|---|---|
EOF
    printf '%s\n' "${rows[@]}"
} >"$work/table.md" || die "cannot write the table"
mkdir -p "$(dirname "$output")" || die "cannot make the directory of $output"
cp "$work/table.md" "$output" || die "cannot write $output"
echo "wrote $output" >&2
