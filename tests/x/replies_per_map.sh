# What a placement costs on the wire, counted by an X protocol tracer (Debian's
# xtrace) between each client and the server: the replies the client's
# processes wait for and the connections they open, run once with the preload
# library and a workspace, once without it. The difference is the library's
# cost; it is deterministic, so it is compared exactly.
#
#   replies_per_map.sh ROW        (inside xenv.sh)
#
# Rows map two top-level windows each (the raw client maps both in one buffer).

source "$(dirname "$0")/lib.sh"
command -v xtrace >/dev/null || { echo "SKIP: xtrace is not installed (Debian: xtrace)"; exit 77; }

# row     replies  connections  client
rows='
xlib      4        0            XLIB_CLIENT map map sync
xcb       6        0            XCB_CLIENT map map sync
xcb-send  6        0            XCB_CLIENT send send sync
xcffib    6        0            XCFFIB_CLIENT
raw       -        2            RAW_CLIENT two
'
# replies: extra replies over the two maps, "-" where only connections are
# compared (the side connection's own set-up and sync). Xlib waits for the
# tree query of each map and for the two atoms once: its atom cache answers
# them afterwards. XCB asks for the tree and both atoms at once and waits for
# the three replies together, once per map however many send functions the map
# passes through. The raw client's windows each need a connection of the
# library's own; the Xlib and XCB windows none, though the raw path sees their
# map requests in the client library's writev too.

row=${1:?usage: replies_per_map.sh ROW}
read -r name replies connections client args < <(awk -v r="$row" '$1 == r' <<<"$rows")
[ "${name:-}" = "$row" ] || x_fail "unknown row '$row'"
read -ra args <<<"$args"
case $client in
XCFFIB_CLIENT) program=(/usr/bin/python3 "$XCFFIB_CLIENT") ;;
*) program=("${!client}") ;;
esac
[ "$row" = xcffib ] && ! /usr/bin/python3 -c 'import xcffib' 2>/dev/null &&
    { echo "SKIP: python3-xcffib is not installed"; exit 77; }
if [ "$row" = xcffib ]; then
    # xcffib maps one window per run: run it twice.
    runs=2
else
    runs=1
fi

# trace OUTFILE ENV...: runs the client through xtrace on a display of its own.
trace() {
    local out=$1 fake i
    shift
    : >"$out"
    for ((i = 0; i < runs; i++)); do
        x_reserve_display >"$x_tmp/display"
        fake=$(cat "$x_tmp/display")
        timeout 30 xtrace -n -D ":$fake" -d "$DISPLAY" -o "$out.$i" -- \
            env DISPLAY=":$fake" "$@" "${program[@]}" "${args[@]}" </dev/null >"$out.client" 2>&1 ||
            x_fail "traced run failed: $(cat "$out.client")"
        grep -q '^ready' "$out.client" || x_fail "client did not finish: $(cat "$out.client")"
        cat "$out.$i" >>"$out"
    done
}

# Replies in a trace, and connections: xtrace numbers each connection it
# tunnels, restarting at each run.
count_replies() { grep -c '^[0-9]*:>:[0-9a-f]*:[0-9]*: Reply to' "$1"; }
count_connections() { grep -c '^[0-9]*:<: am ' "$1"; }

trace "$x_tmp/plain" env -u LD_PRELOAD
trace "$x_tmp/placed" LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=3
extra_replies=$(($(count_replies "$x_tmp/placed") - $(count_replies "$x_tmp/plain")))
extra_connections=$(($(count_connections "$x_tmp/placed") - $(count_connections "$x_tmp/plain")))
echo "$row: $extra_replies extra replies, $extra_connections extra connections for two maps"
[ "$replies" = - ] || x_expect_eq "$extra_replies" "$replies" "extra replies"
x_expect_eq "$extra_connections" "$connections" "extra connections"

# Every map request went out after the property change for its window.
maps=0
while read -r line; do
    window=$(grep -o 'MapWindow window=0x[0-9a-f]*' <<<"$line" | cut -d= -f2)
    [ -n "$window" ] || continue
    maps=$((maps + 1))
    grep -m1 -n "MapWindow window=$window" "$x_tmp/placed" | cut -d: -f1 >"$x_tmp/at"
    head -n "$(cat "$x_tmp/at")" "$x_tmp/placed" |
        grep -q "ChangeProperty .*window=$window property=0x[0-9a-f]*(\"_NET_WM_DESKTOP\").* data=0x00000003" ||
        x_fail "window $window was mapped before its _NET_WM_DESKTOP was set"
done < <(grep 'Request(8): MapWindow' "$x_tmp/placed")
x_expect_eq "$maps" 2 "map requests in the trace"
echo PASS
