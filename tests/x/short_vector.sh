# A MapWindow handed to xcb_send_request whose first vector element holds only
# the 4-byte header (the window id is in the next element) is passed on without
# placement, and the library does not read past that element: the client puts
# it right before an unreadable page, so such a read would kill it.
#
#   short_vector.sh        (inside xenv.sh)
#
# "--type=" keeps the library's own connections off, so no other path places it.

source "$(dirname "$0")/lib.sh"

x_client_start client env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=4 ORVEL_DEBUG=1 \
    "$XCB_CLIENT" --type=renderer short map
x_client_wait_ready client
window=$(x_client_field client short window)
x_wait_managed "$window"
x_expect_desktop "$window" 0
! grep -qF "window=0x$(printf %x $((window)))" "$(x_client_err client)" ||
    x_fail "a line was written for window $window: $(cat "$(x_client_err client)")"
# The next, ordinary map of the same program is placed.
x_expect_desktop "$(x_client_field client map window)" 4
x_client_stop client || x_fail "the client ended with status $?"
echo PASS
