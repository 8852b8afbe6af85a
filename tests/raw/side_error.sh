# An X error on the library's side connection must neither end the program nor
# reach its error handler: the client maps a window that does not exist, with
# an aborting Xlib error handler installed.

source "$X_LIB"

x_client_start side env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=5 ORVEL_DEBUG=1 "$SIDE_ERROR_CLIENT"
x_wait "the client to finish" grep -qx ok "$(x_client_out side)"
x_client_stop side || x_fail "client ended with status $?: $(cat "$(x_client_err side)")"
window=$(x_client_field side side window)
grep -qE "raw-map window=$window desktop=5" "$(x_client_err side)" ||
    x_fail "the side connection was not used: $(cat "$(x_client_err side)")"
grep -q "own-errors=1" "$(x_client_out side)" || x_fail "the client's own map did not fail as expected"
x_note "the BadWindow of the side connection stayed there"
