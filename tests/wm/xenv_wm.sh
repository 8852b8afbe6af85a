# xenv.sh with one window manager: the manager named takes over with the
# number of desktops asked for (6, which none of them has by default), in a
# private home, and when the run ends nothing that the run started is left:
# no helper window, autostart script or bus service.
#
#   xenv_wm.sh PATH/TO/xenv.sh WM NAME
#
# NAME is a shell pattern for the text that the manager puts in _NET_WM_NAME of
# its check window.

set -u
xenv=${1:?usage: xenv_wm.sh PATH/TO/xenv.sh WM NAME}
wm=${2:?usage: xenv_wm.sh PATH/TO/xenv.sh WM NAME}
name=${3:?usage: xenv_wm.sh PATH/TO/xenv.sh WM NAME}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Inside the session: prints the private directory, the manager's name, the
# desktop count and names as the server holds them, and HOME.
"$xenv" --wm "$wm" --desktops 6 -- sh -c '
    check=$(xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -o "0x[0-9a-fA-F]*")
    echo "dir=$XENV_DIR"
    echo "name=$(xprop -id "$check" -notype _NET_WM_NAME | sed -n "s/^_NET_WM_NAME = \"\(.*\)\"$/\1/p")"
    echo "desktops=$(wmctrl -d | wc -l)"
    echo "names=$(xprop -root -notype _NET_DESKTOP_NAMES | sed -n "s/^_NET_DESKTOP_NAMES = //p")"
    echo "home=$HOME"
' >"$work/out" 2>"$work/err" </dev/null
status=$?
[ $status -eq 0 ] || fail "xenv.sh --wm $wm ended with status $status: $(cat "$work/err")"

field() {
    sed -n "s/^$1=//p" "$work/out"
}
dir=$(field dir)
[ -n "$dir" ] || fail "no output from the session: $(cat "$work/out" "$work/err")"
# shellcheck disable=SC2053 # a pattern
[[ "$(field name)" == $name ]] || fail "the check window names '$(field name)', expected '$name'"
[ "$(field desktops)" = 6 ] || fail "wmctrl -d lists $(field desktops) desktops, expected 6"
# Those that name their desktops (tiling managers name workspaces) name six.
names=$(field names)
[ -z "$names" ] || [ "$(tr ',' '\n' <<<"$names" | grep -c .)" = 6 ] || fail "desktop names: $names"
[ "$(field home)" = "$dir/home" ] || fail "HOME was $(field home), not the private one"
echo "ok: $wm took over with 6 desktops"

# Every process of the run carries XENV_DIR in its environment (services that
# the bus starts get the bus's environment): none may be left.
[ ! -e "$dir" ] || fail "$dir is still there"
left=$(grep -lzxF "XENV_DIR=$dir" /proc/[0-9]*/environ 2>/dev/null)
for environ in $left; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    fail "process $pid of the run is left: $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
done
echo "ok: nothing of the run is left"
echo PASS
