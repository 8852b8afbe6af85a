# With ORVEL_DESKTOP unset, empty or not a workspace number, the preload
# library sends nothing and writes no placement or skip line, even with debug
# output on: each map puts only its own request on the connection, and the
# window stays on the current desktop.
#
#   no_desktop.sh xlib|xcb        (inside xenv.sh)

source "$(dirname "$0")/lib.sh"

path=${1:?usage: no_desktop.sh xlib|xcb}
case "$path" in
xlib) client=("$XLIB_CLIENT" --errors abort) ;;
xcb) client=("$XCB_CLIENT") ;;
*) x_fail "unknown path '$path'" ;;
esac

# Values of ORVEL_DESKTOP that name no workspace; "unset" removes the variable.
values=(unset "" " " abc "3 " "3x" -1 0x3 1e3 + 2147483648 99999999999999999999)

steps=()
for value in "${values[@]}"; do
    if [ "$value" = unset ]; then
        steps+=(nodesktop map)
    else
        steps+=("desktop=$value" map)
    fi
done

x_note "the first value comes from the environment at start, the others from setenv"
x_client_start client env -u ORVEL_DESKTOP LD_PRELOAD="$MAPSLING" ORVEL_DEBUG=1 "${client[@]}" "${steps[@]}"
x_client_wait_ready client

for ((i = 0; i < ${#values[@]}; i++)); do
    what="ORVEL_DESKTOP '${values[i]}'"
    [ "${values[i]}" = unset ] && what="ORVEL_DESKTOP unset"
    window=$(x_client_field client map window $((i + 1)))
    x_expect_eq "$(x_client_field client map requests $((i + 1)))" 1 "requests sent by the map with $what"
    x_expect_desktop "$window" 0
done

lines=$(x_debug_lines "$(x_client_err client)")
[ -z "$lines" ] || x_fail "placement or skip lines were written:"$'\n'"$lines"
others=$(grep -vE '^zeziveriz\[[0-9]+\]: (loaded side=[01]|fd [0-9]+ is X11 (little|big)-endian)$' \
    "$(x_client_err client)")
[ -z "$others" ] || x_fail "unexpected standard error:"$'\n'"$others"
grep -q 'loaded side=1' "$(x_client_err client)" || x_fail "the library was not loaded with debug output"

! grep -q '^xerror' "$(x_client_out client)" || x_fail "X errors: $(grep '^xerror' "$(x_client_out client)")"
x_client_stop client || x_fail "the client ended with status $?"
echo "PASS: $path"
