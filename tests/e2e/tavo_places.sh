# tavo end to end: the launcher materializes the library, sets the environment
# and starts the command; the command's windows, and those of the programs it
# starts, land on the chosen workspace.
#
#   tavo_places.sh CASE      (inside xenv.sh --desktops 8)

source "$X_LIB"

# xenv.sh gives the session a private runtime directory, as a desktop would.
[ -d "${XDG_RUNTIME_DIR:-}" ] || x_fail "no XDG_RUNTIME_DIR"

case "${1:?usage: tavo_places.sh CASE}" in
xterm)
    # A real program: xterm on desktop 2.
    x_client_start xterm "$TAVO" -w 2 -- xterm -geometry 40x10
    x_wait "xterm's window" x_window_of_class XTerm
    x_expect_desktop "$(x_window_of_class XTerm)" 2
    x_client_kill xterm
    ;;
descendants)
    # Both programs that a shell starts in the background land on desktop 5.
    # (A background job's input would be /dev/null; descriptor 3 hands on the
    # pipe that tells the clients when to end.)
    x_client_start sh "$TAVO" -w 5 -- sh -c "exec 3<&0; \"$XLIB_CLIENT\" map <&3 & \"$XCB_CLIENT\" map <&3 & wait"
    x_wait "both descendants" sh -c "[ \$(grep -c '^map window=' '$(x_client_out sh)') -eq 2 ]"
    x_expect_desktop "$(x_client_field sh map window 1)" 5
    x_expect_desktop "$(x_client_field sh map window 2)" 5
    x_client_stop sh || x_fail "the shell ended with status $?"
    ;;
raw)
    # A program that writes its requests itself, placed through the raw path.
    x_client_start raw "$TAVO" -w 6 --debug -- "$RAW_CLIENT" single
    x_client_wait_ready raw
    window=$(x_client_field raw A window)
    x_expect_desktop "$window" 6
    grep -qE "raw-map window=0x$(printf %x $((window))) desktop=6" "$(x_client_err raw)" ||
        x_fail "no raw-map line: $(cat "$(x_client_err raw)")"
    x_client_stop raw || x_fail "client ended with status $?"
    ;;
musl)
    # A program built with musl-gcc gets the musl build of the library.
    [ -n "$RAW_CLIENT_MUSL" ] || { echo "SKIP: no musl build in this tree"; exit 77; }
    x_client_start musl "$TAVO" -w 3 --debug -- "$RAW_CLIENT_MUSL" single
    x_client_wait_ready musl
    pid=$(x_client_pid musl)
    preload=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^LD_PRELOAD=//p')
    x_expect_eq "$preload" "$XDG_RUNTIME_DIR/tavo/0.1.0/musl/mapsling.so" "LD_PRELOAD of the musl program"
    cmp -s "$preload" "$MAPSLING_MUSL" || x_fail "the materialized file is not the musl build"
    err=$(x_client_err musl)
    grep -qxF "zeziveriz[$pid]: loaded side=1" "$err" || x_fail "no load line: $(cat "$err")"
    # There is no musl Xlib here, so the raw path cannot open its connection.
    window=$(x_client_field musl A window)
    grep -qxF "zeziveriz[$pid]: skip raw-map window=0x$(printf %x $((window))) reason=missing-xlib-symbol" "$err" ||
        x_fail "no skip line: $(cat "$err")"
    x_client_stop musl || x_fail "client ended with status $?"
    ;;
*) x_fail "unknown case $1" ;;
esac
x_note "$1: done"
