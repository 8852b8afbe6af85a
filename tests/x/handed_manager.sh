# The window manager handed down in ORVEL_WM is trusted only once the process's
# own first placement finds it there; a stale or foreign one is read anew and
# never changes where a window lands. Under openbox, for the Xlib and XCB
# paths, with the text tavo hands down and with texts that no longer hold:
#
#   confirmed   tavo's own text: taken ("outcome=confirmed")
#   replaced    fvwm handed down (its own name's hash), openbox runs: read
#               anew, and the window is on desktop 3, not fvwm's 3 + 1
#   check       another check window (the manager restarted): read anew
#   atoms       the two atoms swapped (a server reset renumbers them): read anew
#   display     another DISPLAY: not taken at all (no "manager handed" line)
#
#   handed_manager.sh     (inside xenv.sh)

source "$(dirname "$0")/lib.sh"

handed=$("$TAVO" -w 3 -- sh -c 'printf %s "$ORVEL_WM"')
IFS=: read -r kind root check check_atom name_atom hash _ <<<"$handed"
[ "$kind" = other ] && [ "${handed#*:*:*:*:*:*:}" = "$DISPLAY" ] ||
    x_fail "tavo handed down '$handed' under openbox on $DISPLAY"
fvwm_hash=1212584681 # manager_name_hash("FVWM")

# case  text                                                               outcome
cases="
confirmed $handed confirmed
replaced  fvwm:$root:$check:$check_atom:$name_atom:$fvwm_hash:$DISPLAY read-anew
check     other:$root:$((check + 1)):$check_atom:$name_atom:$hash:$DISPLAY read-anew
atoms     other:$root:$check:$name_atom:$check_atom:$hash:$DISPLAY read-anew
display   other:$root:$check:$check_atom:$name_atom:$hash:$DISPLAY.0 -
"
while read -r name text outcome; do
    [ -n "$name" ] || continue
    for client in XLIB_CLIENT XCB_CLIENT; do
        run=$name-${client%_CLIENT}
        x_client_start "$run" env LD_PRELOAD="$MAPSLING" ORVEL_DESKTOP=3 ORVEL_DEBUG=1 \
            ORVEL_WM="$text" "${!client}" map
        x_client_wait_ready "$run"
        x_expect_desktop "$(x_client_field "$run" map window)" 3
        lines=$(grep -c 'manager handed=' "$(x_client_err "$run")" || true)
        if [ "$outcome" = - ]; then
            [ "$lines" = 0 ] || x_fail "$run: the text was taken: $(cat "$(x_client_err "$run")")"
        else
            grep -q "manager handed=${text%%:*} outcome=$outcome\$" "$(x_client_err "$run")" ||
                x_fail "$run: no outcome=$outcome: $(cat "$(x_client_err "$run")")"
        fi
        x_note "$run: on desktop 3, ${outcome/-/not taken}"
    done
done <<<"$cases"
echo PASS
