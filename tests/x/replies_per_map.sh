# What a placement costs on the wire, counted by an X protocol tracer (Debian's
# xtrace) between each client and the server: the replies the client's
# processes wait for and the connections they open, each run once with the
# preload library and a workspace and once without it. The difference is the
# library's cost; it is deterministic, so it is compared exactly. Each client
# runs twice: mapping one window, and mapping two; the first run gives the cost
# of a process's first map, the difference between the runs that of each later
# map.
#
#   replies_per_map.sh ROW        (inside xenv.sh, openbox)
#
# row       first  later  connections  client and its steps (MAP: the map step)
rows='
xlib        11     1      0            XLIB_CLIENT map
xcb         11     3      0            XCB_CLIENT map
xcb-send    11     3      0            XCB_CLIENT send
xcffib      11     -      0            XCFFIB_CLIENT -
raw         -      -      1            RAW_CLIENT -
'
# first: extra replies of the first map. Each process reads once which window
# manager runs (8 replies: four atoms, the manager's check window named on the
# root, and its name; it makes rules for bspwm and herbstluftwm) and then, as
# for every map, the top-level test and the two atoms: Xlib waits for the tree
# query and for both atoms, XCB asks for all three at once and waits for them
# together, however many send functions one map passes through.
# later: extra replies of each later map: Xlib's atom cache answers the atoms.
# connections: extra connections per window. Only a raw client, which writes
# its map requests itself, needs one of the library's own; the Xlib and XCB
# windows none, though the raw path sees their map requests in the client
# library's writev too. "-": not compared (xcffib maps one window per run; the
# raw side connection's own set-up and sync are Xlib's).

source "$(dirname "$0")/lib.sh"
command -v xtrace >/dev/null || { echo "SKIP: xtrace is not installed (Debian: xtrace)"; exit 77; }

row=${1:?usage: replies_per_map.sh ROW}
read -r name first later connections client step < <(awk -v r="$row" '$1 == r' <<<"$rows")
[ "${name:-}" = "$row" ] || x_fail "unknown row '$row'"
case $client in
XCFFIB_CLIENT)
    /usr/bin/python3 -c 'import xcffib' 2>/dev/null || { echo "SKIP: python3-xcffib is not installed"; exit 77; }
    program=(/usr/bin/python3 "$XCFFIB_CLIENT")
    one=() two=()
    ;;
RAW_CLIENT)
    program=("$RAW_CLIENT")
    one=(single) two=(two)
    ;;
*)
    program=("${!client}")
    one=("$step" sync) two=("$step" "$step" sync)
    ;;
esac

# trace NAME ARGS -- ENV...: runs the client with ARGS through xtrace on a
# display of its own; the trace goes to $x_tmp/NAME.
trace() {
    local out=$x_tmp/$1 fake args=()
    shift
    while [ "$1" != -- ]; do
        args+=("$1")
        shift
    done
    shift
    x_reserve_display >"$x_tmp/display"
    fake=$(cat "$x_tmp/display")
    timeout 30 xtrace -n -D ":$fake" -d "$DISPLAY" -o "$out" -- \
        env DISPLAY=":$fake" "$@" "${program[@]}" "${args[@]}" </dev/null >"$out.client" 2>&1 ||
        x_fail "traced run failed: $(cat "$out.client")"
    grep -q '^ready' "$out.client" || x_fail "client did not finish: $(cat "$out.client")"
}

# Replies in a trace, and connections (xtrace numbers each one it tunnels).
count_replies() { grep -c '^[0-9]*:>:[0-9a-f]*:[0-9]*: Reply to' "$x_tmp/$1"; }
count_connections() { grep -c '^[0-9]*:<: am ' "$x_tmp/$1"; }

# Every map request went out after the property change for its window.
check_order() {
    local line window maps=0
    while read -r line; do
        window=$(grep -o 'MapWindow window=0x[0-9a-f]*' <<<"$line" | cut -d= -f2)
        maps=$((maps + 1))
        head -n "$(grep -m1 -n "MapWindow window=$window" "$x_tmp/$1" | cut -d: -f1)" "$x_tmp/$1" |
            grep -q "ChangeProperty .*window=$window property=0x[0-9a-f]*(\"_NET_WM_DESKTOP\").* data=0x00000003" ||
            x_fail "window $window was mapped before its _NET_WM_DESKTOP was set"
    done < <(grep 'Request(8): MapWindow' "$x_tmp/$1")
    x_expect_eq "$maps" "$2" "map requests in trace $1"
}

trace plain-one "${one[@]}" -- env -u LD_PRELOAD
trace placed-one "${one[@]}" -- LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=3
check_order placed-one 1
first_replies=$(($(count_replies placed-one) - $(count_replies plain-one)))
first_connections=$(($(count_connections placed-one) - $(count_connections plain-one)))
echo "$row: first map: $first_replies extra replies, $first_connections extra connections"
[ "$first" = - ] || x_expect_eq "$first_replies" "$first" "extra replies of the first map"
x_expect_eq "$first_connections" "$connections" "extra connections of the first map"

if [ ${#two[@]} -gt 0 ]; then
    trace plain-two "${two[@]}" -- env -u LD_PRELOAD
    trace placed-two "${two[@]}" -- LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=3
    check_order placed-two 2
    later_replies=$(($(count_replies placed-two) - $(count_replies plain-two) - first_replies))
    later_connections=$(($(count_connections placed-two) - $(count_connections plain-two) - first_connections))
    echo "$row: later map: $later_replies extra replies, $later_connections extra connections"
    [ "$later" = - ] || x_expect_eq "$later_replies" "$later" "extra replies of a later map"
    x_expect_eq "$later_connections" "$connections" "extra connections of a later map"
fi
echo PASS
