# Runs the instrumented client-library program and checks from the server
# that every top-level window landed; the child window is skipped.

source "$X_LIB"
x_client_start paths env ORVEL_DESKTOP=3 ORVEL_DEBUG=1 "$CLIENT_PATHS_TEST"
x_client_wait_ready paths
for step in xlib-map xlib-raise xcb-map xcb-checked xcb-send xcb-sendfds; do
    x_expect_desktop "$(x_client_field paths "$step" window)" 3
done
# The child is skipped by the Xlib path (the raw path, which does not look at
# the window tree, may still set the property on it).
child=$(x_client_field paths xlib-child window)
line="zeziveriz[$(x_client_pid paths)]: skip Xlib window=0x$(printf %x $((child))) reason=not-top-level"
grep -qxF "$line" "$(x_client_err paths)" || x_fail "no line '$line'"
x_expect_eq "$(x_client_field paths xlib-errors count)" 1 \
    "errors of the bogus map (the map's own: the library's tree query takes its error with the reply)"
x_client_stop paths || x_fail "the program ended with status $?: $(cat "$(x_client_err paths)")"
