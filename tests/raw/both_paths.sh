# A real Xlib or XCB program meets both paths: its client library places the
# window on its own connection, and the raw path then sees the same MapWindow
# in libxcb's writev. The raw path must leave that window alone (no side
# connection, a skip line of its own), yet still place a window that the client
# library could not: here one mapped while no workspace was set, with the
# workspace set before the map request went out.
#
#   both_paths.sh xlib|xcb

source "$X_LIB"
case "${1:?usage: both_paths.sh xlib|xcb}" in
xlib) client=("$XLIB_CLIENT" --errors abort) label=Xlib ;;
xcb) client=("$XCB_CLIENT") label=XCB ;;
*) x_fail "unknown path $1" ;;
esac

x_note "placed by the client library: the raw path skips it"
x_client_start prog env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=4 ORVEL_DEBUG=1 "${client[@]}" map
x_client_wait_ready prog
window=$(x_client_field prog map window)
x_expect_desktop "$window" 4
hex=0x$(printf %x $((window)))
err=$(x_client_err prog)
prefix="zeziveriz[$(x_client_pid prog)]: "
grep -qxF "${prefix}$label window=$hex desktop=4" "$err" || x_fail "no $label line: $(cat "$err")"
grep -qxF "${prefix}skip raw-map window=$hex reason=handled-by-client-library" "$err" ||
    x_fail "no skip line of the raw path: $(cat "$err")"
grep -q "raw-map window=.* desktop=" "$err" && x_fail "a side connection placed it again: $(cat "$err")"
grep -q '^xerror' "$(x_client_out prog)" && x_fail "X errors: $(grep '^xerror' "$(x_client_out prog)")"
x_client_stop prog || x_fail "client ended with status $?"

x_note "not placed by the client library: the raw path places it"
x_client_start late env LD_PRELOAD="$MAPSLING" ORVEL_DEBUG=1 "${client[@]}" create again desktop=5 sync
x_client_wait_ready late
window=$(x_client_field late again window)
x_expect_desktop "$window" 5
err=$(x_client_err late)
prefix="zeziveriz[$(x_client_pid late)]: "
grep -qxF "${prefix}raw-map window=0x$(printf %x $((window))) desktop=5" "$err" ||
    x_fail "no raw-map line: $(cat "$err")"
grep -q "$label window=" "$err" && x_fail "the client library placed it: $(cat "$err")"
x_client_stop late || x_fail "client ended with status $?"

# With "--type=" on its command line the program still places through its
# client library, but opens no side connection.
x_client_start helper env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=5 ORVEL_DEBUG=1 "${client[@]}" --type=gpu-process map
x_client_wait_ready helper
window=$(x_client_field helper map window)
x_expect_desktop "$window" 5
err=$(x_client_err helper)
prefix="zeziveriz[$(x_client_pid helper)]: "
grep -qxF "${prefix}loaded side=0" "$err" || x_fail "load line: $(cat "$err")"
grep -qxF "${prefix}$label window=0x$(printf %x $((window))) desktop=5" "$err" || x_fail "no $label line: $(cat "$err")"
grep -q "raw-map" "$err" && x_fail "a helper process opened a side connection: $(cat "$err")"
x_client_stop helper || x_fail "client ended with status $?"
