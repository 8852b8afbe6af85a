# The installed tavo, found in PATH, places a real program's window.
#
#   deb_x_check.sh      (inside xenv.sh; X_LIB names tests/x/lib.sh)

source "$X_LIB"

tavo=$(command -v tavo) || x_fail "tavo is not in PATH"
x_expect_eq "$tavo" /usr/bin/tavo "tavo found in PATH"

x_client_start xterm tavo -w 1 --debug -- xterm -geometry 40x10
x_wait "xterm's window" x_window_of_class XTerm >/dev/null
window=$(x_window_of_class XTerm)
x_expect_desktop "$window" 1

pid=$(x_client_pid xterm)
library=$XDG_RUNTIME_DIR/tavo/$(tavo --version)/gnu/mapsling.so
preload=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^LD_PRELOAD=//p')
x_expect_eq "$preload" "$library" "LD_PRELOAD of xterm"
x_expect_eq "$(stat -c %a "$library")" 400 "mode of the materialized library"
grep -qE "^zeziveriz\[$pid\]: Xlib window=0x[0-9a-f]+ desktop=1$" "$(x_client_err xterm)" ||
    x_fail "no Xlib placement line from xterm: $(cat "$(x_client_err xterm)")"
x_client_kill xterm
x_note "the installed tavo put xterm on desktop 1"
