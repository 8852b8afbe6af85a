# The placement and skip lines of the client-library paths have their exact
# form: "zeziveriz[PID]: LABEL window=0xID desktop=N" and "zeziveriz[PID]: skip
# LABEL window=0xID reason=not-top-level", with the client's process id and the
# window id in lower-case hexadecimal without leading zeros. With debug output
# off nothing at all is written, while windows are still placed.
#
#   debug_lines.sh        (inside xenv.sh)

source "$(dirname "$0")/lib.sh"

# Twelve windows, so that ids with the digits a to f occur.
maps=(map map map map map map map map map map map map)

# expected_lines CLIENT LABEL DESKTOP: the lines the path must write for the
# client's map steps and its child step, in order.
expected_lines() {
    local pid window i
    pid=$(x_client_pid "$1")
    for ((i = 1; i <= ${#maps[@]}; i++)); do
        window=$(x_client_field "$1" map window $i)
        printf 'zeziveriz[%s]: %s window=0x%x desktop=%s\n' "$pid" "$2" $((window)) "$3"
    done
    window=$(x_client_field "$1" child window)
    printf 'zeziveriz[%s]: skip %s window=0x%x reason=not-top-level\n' "$pid" "$2" $((window))
}

# check_lines CLIENT LABEL DESKTOP ACTUAL
check_lines() {
    local expected
    expected=$(expected_lines "$1" "$2" "$3")
    grep -q 'window=0x[0-9]*[a-f]' <<<"$expected" || x_fail "no window id with a letter digit"
    [ "$4" = "$expected" ] || x_fail "$2 lines differ; expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$4"
    local pid
    pid=$(x_client_pid "$1")
    ! grep -v "^zeziveriz\[$pid\]: " "$(x_client_err "$1")" ||
        x_fail "$1 wrote lines without its own process id $pid"
}

x_note "Xlib: one line per map, in order"
x_client_start xlib env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=6 ORVEL_DEBUG=1 \
    "$XLIB_CLIENT" --errors abort "${maps[@]}" child
x_client_wait_ready xlib
check_lines xlib Xlib 6 "$(x_debug_lines "$(x_client_err xlib)" Xlib)"

# A map through xcb_map_window passes several interposed entry points of the XCB
# library (xcb_map_window, then its send functions); only the outermost places,
# so each window has exactly one line.
x_note "XCB: the same lines, one per map"
x_client_start xcb env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=7 ORVEL_DEBUG=1 \
    "$XCB_CLIENT" "${maps[@]}" child
x_client_wait_ready xcb
check_lines xcb XCB 7 "$(x_debug_lines "$(x_client_err xcb)" XCB)"

# The clients above still run, so that these get window ids of their own.
x_note "debug output off: placed, and silent"
debug_values=(unset "" 0)
for ((i = 0; i < ${#debug_values[@]}; i++)); do
    if [ "${debug_values[i]}" = unset ]; then
        x_client_start quiet$i env -u ORVEL_DEBUG LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=4 "$XLIB_CLIENT" map
    else
        x_client_start quiet$i env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=4 ORVEL_DEBUG="${debug_values[i]}" \
            "$XLIB_CLIENT" map
    fi
done
for ((i = 0; i < ${#debug_values[@]}; i++)); do
    x_client_wait_ready quiet$i
    x_expect_desktop "$(x_client_field quiet$i map window)" 4
    [ ! -s "$(x_client_err quiet$i)" ] ||
        x_fail "ORVEL_DEBUG '${debug_values[i]}': standard error is not empty: $(cat "$(x_client_err quiet$i)")"
    x_client_stop quiet$i || x_fail "the client ended with status $?"
done
x_client_stop xlib || x_fail "the Xlib client ended with status $?"
x_client_stop xcb || x_fail "the XCB client ended with status $?"
echo PASS
