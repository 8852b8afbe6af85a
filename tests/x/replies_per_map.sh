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
# row       first  later  unnamed  connections  client and its steps (MAP: the map step)
rows='
xlib        4      1      9        0            XLIB_CLIENT map
xcb         4      2      9        0            XCB_CLIENT map
xcb-send    4      2      9        0            XCB_CLIENT send
xcffib      4      -      9        0            XCFFIB_CLIENT -
raw         -      -      -        1            RAW_CLIENT -
launcher    -      -      -        -            XLIB_CLIENT map
'
# first: extra replies of a process's first map, with the window manager handed
# down as the launcher does (ORVEL_WM, taken from a tavo-launched probe): the
# top-level test, the _NET_WM_DESKTOP atom (CARDINAL is predefined) and two
# reads that confirm the manager handed down (the root's check window, the
# check window's name). XCB asks for all four before it waits for any, however
# many send functions one map passes through; Xlib too, its tree query going
# over the display's XCB connection while XInternAtom waits for the atom.
# later: extra replies of each later map: the tree query, and for XCB the atom
# (Xlib's atom cache answers it).
# unnamed: extra replies of the first map with no manager handed down: the
# process reads which manager runs itself (three atoms, the check window named
# on the root and herbstluftwm's hook window, the check window's own check and
# name: seven replies in three round trips).
# connections: extra connections per window. Only a raw client, which writes
# its map requests itself, needs one of the library's own; the Xlib and XCB
# windows none, though the raw path sees their map requests in the client
# library's writev too. "-": not compared (xcffib maps one window per run; the
# raw side connection's own set-up and sync are Xlib's).
# launcher: "tavo -w 3 -- CLIENT map sync" traced whole: the replies on the
# launcher's announcement connection (its helper's own reads of the windows it
# waits for are left out: they depend on when the manager lists the window),
# and the client's first map with the manager its own launch handed down.
announce_replies=11

source "$(dirname "$0")/lib.sh"
command -v xtrace >/dev/null || { echo "SKIP: xtrace is not installed (Debian: xtrace)"; exit 77; }

row=${1:?usage: replies_per_map.sh ROW}
read -r name first later unnamed connections client step < <(awk -v r="$row" '$1 == r' <<<"$rows")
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
    local environment=()
    for variable in "$@"; do
        [ "$variable" = HANDED ] && variable="ORVEL_WM=$(cut -d: -f1-6 <<<"$handed")::$fake"
        environment+=("$variable")
    done
    timeout 30 xtrace -n -D ":$fake" -d "$DISPLAY" -o "$out" -- \
        env DISPLAY=":$fake" "${environment[@]}" "${program[@]}" "${args[@]}" </dev/null >"$out.client" 2>&1 ||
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

# The manager as the launcher hands it down, for the traced display (an
# environment argument HANDED of trace): the launcher's text but for the
# DISPLAY it ends with.
handed=$("$TAVO" -w 3 -- sh -c 'printf %s "$ORVEL_WM"')
[ -n "$handed" ] || x_fail "tavo handed no window manager down"

if [ "$row" = launcher ]; then
    # replies_on NAME PATTERN: replies on the connections whose requests match.
    replies_on() {
        local connection total=0
        for connection in $(grep "$2" "$x_tmp/$1" | cut -d: -f1 | sort -u); do
            total=$((total + $(grep -c "^$connection:>:[0-9a-f]*:[0-9]*: Reply to" "$x_tmp/$1")))
        done
        echo "$total"
    }
    trace plain-one "${one[@]}" -- env -u LD_PRELOAD
    program=("$TAVO" -w 3 -- "${program[@]}")
    trace launched "${one[@]}" -- env
    check_order launched 1
    client=$(replies_on launched 'Request(8): MapWindow')
    helper_all=$(replies_on launched 'ClientMessage')
    # The announcement's replies: those of the connection that broadcast the
    # message, up to its last reply before the helper starts waiting (the
    # read of _NET_CLIENT_LIST comes right after).
    connection=$(grep 'ClientMessage' "$x_tmp/launched" | head -n1 | cut -d: -f1)
    announce=$(awk -F: -v c="$connection" '$1 == c && $2 == ">" && / Reply to / { n++ }
        $1 == c && /GetProperty.*_NET_CLIENT_LIST/ { print n; exit }' "$x_tmp/launched")
    first_replies=$((client - $(count_replies plain-one)))
    echo "launcher: announcement: $announce replies ($helper_all in all); client's first map: $first_replies extra replies"
    x_expect_eq "$announce" "$announce_replies" "replies of the announcement"
    x_expect_eq "$first_replies" "$(awk '$1 == "xlib" { print $2 }' <<<"$rows")" "extra replies of the launched client's first map"
    echo PASS
    exit 0
fi

trace plain-one "${one[@]}" -- env -u LD_PRELOAD
if [ "$unnamed" != - ]; then
    trace unnamed-one "${one[@]}" -- LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=3
    check_order unnamed-one 1
    unnamed_replies=$(($(count_replies unnamed-one) - $(count_replies plain-one)))
    echo "$row: first map, no manager handed down: $unnamed_replies extra replies"
    x_expect_eq "$unnamed_replies" "$unnamed" "extra replies of the first map, no manager handed down"
fi
trace placed-one "${one[@]}" -- LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=3 HANDED
check_order placed-one 1
first_replies=$(($(count_replies placed-one) - $(count_replies plain-one)))
first_connections=$(($(count_connections placed-one) - $(count_connections plain-one)))
echo "$row: first map: $first_replies extra replies, $first_connections extra connections"
[ "$first" = - ] || x_expect_eq "$first_replies" "$first" "extra replies of the first map"
x_expect_eq "$first_connections" "$connections" "extra connections of the first map"

if [ ${#two[@]} -gt 0 ]; then
    trace plain-two "${two[@]}" -- env -u LD_PRELOAD
    trace placed-two "${two[@]}" -- LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=3 HANDED
    check_order placed-two 2
    later_replies=$(($(count_replies placed-two) - $(count_replies plain-two) - first_replies))
    later_connections=$(($(count_connections placed-two) - $(count_connections plain-two) - first_connections))
    echo "$row: later map: $later_replies extra replies, $later_connections extra connections"
    [ "$later" = - ] || x_expect_eq "$later_replies" "$later" "extra replies of a later map"
    x_expect_eq "$later_connections" "$connections" "extra connections of a later map"
fi
echo PASS
