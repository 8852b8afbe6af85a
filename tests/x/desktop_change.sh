# ORVEL_DESKTOP is read at every map: a program that changes it with setenv
# between two maps has the second window placed on the new workspace, and
# after unsetenv its next window is not placed at all.
#
#   desktop_change.sh xlib|xcb        (inside xenv.sh)
#
# "sync" lets each map request reach the server before the variable changes.

source "$(dirname "$0")/lib.sh"

path=${1:?usage: desktop_change.sh xlib|xcb}
case "$path" in
xlib) client=("$XLIB_CLIENT" --errors abort) label=Xlib ;;
xcb) client=("$XCB_CLIENT") label=XCB ;;
*) x_fail "unknown path '$path'" ;;
esac

x_client_start client env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=2 ORVEL_DEBUG=1 "${client[@]}" \
    map sync desktop=5 map sync nodesktop map
x_client_wait_ready client
err=$(x_client_err client)
first=$(x_client_field client map window 1)
second=$(x_client_field client map window 2)
third=$(x_client_field client map window 3)

x_expect_desktop "$first" 2
x_expect_desktop "$second" 5
x_expect_desktop "$third" 0
for entry in "$first 2" "$second 5"; do
    read -r window desktop <<<"$entry"
    line="zeziveriz[$(x_client_pid client)]: $label window=0x$(printf %x $((window))) desktop=$desktop"
    grep -qxF "$line" "$err" || x_fail "no line '$line':$(sed 's/^/\n  /' "$err")"
done
x_expect_eq "$(x_client_field client map requests 3)" 1 "requests sent by the map after unsetenv"
! grep -qF "window=0x$(printf %x $((third)))" "$err" || x_fail "a line was written for window $third"

x_client_stop client || x_fail "the client ended with status $?"
echo "PASS: $path"
