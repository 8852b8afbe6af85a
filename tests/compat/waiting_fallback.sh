# The fallback for programs that wait for their window, at its edges, with the
# SDL2 program of waiting.sh under openbox (which keeps windows of hidden
# desktops unmapped), desktop 0 current:
#
#   silent-wm  the window manager is stopped and never takes the window: the
#              program is told its window is mapped after a bounded wait and
#              goes on, the window still unmapped
#   off        ORVEL_MAP_FALLBACK=0: nothing is sent, and the program waits
#              for its MapNotify until the user goes to desktop 3
#
#   waiting_fallback.sh CASE        (inside xenv.sh --desktops 4)

source "$X_LIB"

case_name=${1:?usage: waiting_fallback.sh CASE}
[ -x "${SDL_WINDOW:-}" ] || { echo "SKIP: the SDL2 program was not built (Debian: libsdl2-dev)"; exit 77; }
export SDL_VIDEODRIVER=x11

# line CLIENT PATTERN: whether the client's output or debug lines match.
line() {
    grep -q "$2" "$(x_client_out "$1")" "$(x_client_err "$1")"
}

case "$case_name" in
silent-wm)
    kill -STOP "$XENV_WM_PID"
    x_client_start sdl "$TAVO" --debug -w 3 -- "$SDL_WINDOW"
    went_on=0
    (x_wait "the SDL2 program to go on" line sdl '^created ') && went_on=1
    kill -CONT "$XENV_WM_PID"
    [ $went_on = 1 ] || x_fail "the SDL2 program did not go on while the window manager was stopped"
    line sdl 'synthetic MapNotify window=.* desktop=3' || x_fail "no synthetic MapNotify line"
    x_wait "the SDL2 program to end" line sdl '^done'
    ;;
off)
    x_client_start sdl env ORVEL_MAP_FALLBACK=0 "$TAVO" --debug -w 3 -- "$SDL_WINDOW"
    x_wait "the SDL2 window to be placed" line sdl 'Xlib window=.* desktop=3'
    sleep 1
    ! line sdl '^created ' || x_fail "SDL_CreateWindow returned without its MapNotify"
    ! line sdl 'synthetic' || x_fail "a synthetic event was sent with ORVEL_MAP_FALLBACK=0"
    wmctrl -s 3
    x_wait "the SDL2 program to go on once desktop 3 is shown" line sdl '^created '
    x_wait "the SDL2 program to end" line sdl '^done'
    ;;
*) x_fail "unknown case '$case_name'" ;;
esac
x_client_stop sdl || x_fail "the SDL2 program ended with status $?"
echo PASS
