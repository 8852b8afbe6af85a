# Windows handed to an instance already running: an application is started plainly
# (outside tavo) on desktop 0, desktop 1 is made current, and then, in one session:
#
#   handoff    "tavo -w 3 -- APP <new window>": the running instance opens the window.
#              placed: it is first listed on desktop 3 and never viewable while desktop 1
#              is current. brought: it is first listed on desktop 3, then the window
#              manager brings it to the current desktop, as it does with every window an
#              application activates (xfwm4's activate_action "bring", its default, and
#              the browsers activate their new window). unchanged: it opens on the current
#              desktop, as without tavo.
#   inherited  a launcher's own sequence is announced first and its identifier given to
#              "tavo -w 2 -- APP <new window>" in DESKTOP_STARTUP_ID: tavo sends "change:"
#              for that identifier (never a "new:" of its own) and the window goes to
#              desktop 2 as above.
#   tab        "tavo -w 3 -- APP <new tab>": no new window. placed: the busy cursor the
#              window manager shows for the sequence ends once tavo's helper sends
#              "remove:", soon after the command ended (brought: the same). unchanged: the
#              cursor never changes.
#
# A placed or brought window must carry the launch's identifier (_NET_STARTUP_ID). One that
# does not is tried again without tavo, with an identifier of a launcher's own in
# DESKTOP_STARTUP_ID: when the application leaves that off its window too, it does not
# hand the identifier to its instance at all, and the test skips, saying so.
#
# sn_watch reports the startup messages and the cursor, wm_watch the windows. Prints
# "measure ..." lines with the milliseconds from the command's end to the helper's
# "remove:" and to the normal cursor.
#
#   handoff.sh terminal|chromium|firefox placed|brought|unchanged
#              (inside xenv.sh --desktops 4 --wm WM, with a session bus: dbus-run-session)

source "$X_LIB"

app=${1:?usage: handoff.sh APP placed|unchanged}
expect=${2:?usage: handoff.sh APP placed|unchanged}
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11 MOZ_DISABLE_AUTO_SAFE_MODE=1

skip() {
    echo "SKIP: $app: $*"
    exit 77
}

need() {
    command -v "$1" >/dev/null || skip "$1 is not installed (Debian: $2)"
}

# The instance and the two requests: a new window, and a new tab (or terminal tab) in the
# instance's window.
case "$app" in
terminal)
    need xfce4-terminal xfce4-terminal
    base=(xfce4-terminal)
    instance=("${base[@]}" --geometry 40x10)
    new_window=("${base[@]}" --geometry 40x10)
    new_tab=("${base[@]}" --tab)
    ;;
chromium)
    need chromium chromium
    # Root needs --no-sandbox; the rest keeps chromium off the network.
    base=(chromium --no-sandbox --disable-gpu --disable-quic --no-first-run
        --disable-background-networking --disable-component-update --disable-sync
        --user-data-dir="$x_tmp/chromium")
    instance=("${base[@]}" --window-size=400,300 about:blank)
    new_window=("${base[@]}" --new-window about:blank)
    new_tab=("${base[@]}" about:blank)
    ;;
firefox)
    need firefox-esr firefox-esr
    mkdir -p "$x_tmp/firefox"
    base=(firefox-esr --profile "$x_tmp/firefox")
    instance=("${base[@]}" --width 400 --height 300 about:blank)
    new_window=("${base[@]}" --new-window about:blank)
    new_tab=("${base[@]}" --new-tab about:blank)
    ;;
*) x_fail "unknown application '$app'" ;;
esac
# On failure, show what sn_watch saw too.
fail() {
    [ -n "${sn_out:-}" ] && sed 's/^/  sn_watch: /' "$sn_out" >&2
    x_fail "$@"
}

case "$expect" in
placed | brought | unchanged) ;;
*) x_fail "unknown expectation '$expect'" ;;
esac

current_desktop() {
    xprop -root -notype _NET_CURRENT_DESKTOP 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p'
}

listed_count() {
    x_client_list | wc -l
}

x_note "starting the instance: ${instance[*]}"
before=$(listed_count)
x_client_start instance "${instance[@]}"
x_timeout=60 x_wait "the instance's window" eval '[ "$(listed_count)" -gt "$before" ]'
# Let the instance settle into waiting for requests.
sleep 1
wmctrl -s 1
x_wait "desktop 1 to be current" eval '[ "$(current_desktop)" = 1 ]'

x_client_start sn "$SN_WATCH"
x_client_wait_ready sn
sn_out=$(x_client_out sn)

# The startup messages sn_watch saw, as "MS WINDOW TYPE ID", quotes taken off the identifier.
messages() {
    awk '$1 == "message" {
        sub("ms=", "", $3); sub("window=", "", $2); sub("^ID=", "", $5); gsub("\"", "", $5)
        print $3, $2, $4, $5
    }' "$sn_out"
}

# run_tavo NAME DESKTOP COMMAND...: runs tavo --debug in the foreground with the command,
# recording its standard error in $x_tmp/NAME.tavo, and sets `id` to the identifier that
# tavo announced (or changed) and `ended_ms` to the time the command ended.
run_tavo() {
    local name=$1 desktop=$2 status
    shift 2
    x_note "$name: tavo -w $desktop -- $*"
    timeout 60 "$TAVO" --debug -w "$desktop" -- "$@" >/dev/null 2>"$x_tmp/$name.tavo" </dev/null
    status=$?
    ended_ms=$(x_now_ms)
    [ $status -eq 0 ] || {
        sed 's/^/  /' "$x_tmp/$name.tavo" >&2
        x_fail "$name: the command ended with status $status"
    }
    id=$(sed -n 's/^tavo: startup notification [a-z]*: ID=\([^ ]*\) .*/\1/p' "$x_tmp/$name.tavo")
    [ -n "$id" ] || {
        sed 's/^/  /' "$x_tmp/$name.tavo" >&2
        x_fail "$name: tavo announced no sequence"
    }
}

startup_id_of() {
    xprop -id "$1" -notype _NET_STARTUP_ID 2>/dev/null | sed -n 's/^_NET_STARTUP_ID = "\(.*\)"$/\1/p'
}

app_version() {
    "${base[0]}" --version 2>/dev/null | head -n 1
}

# Succeeds when the application, without tavo, puts an identifier given to the request in
# DESKTOP_STARTUP_ID on the window its running instance opens, as a launcher's own
# sequence would have it.
hands_on_identifier() {
    local probe_id="probe/$app/$$-0-test_TIME$(date +%s)" before window carried
    "$SN_WATCH" send "new: ID=$probe_id NAME=$app SCREEN=0 BIN=$app" || x_fail "sn_watch send failed"
    before=$(x_client_list | sort)
    x_note "probe: DESKTOP_STARTUP_ID=$probe_id ${new_window[*]}"
    DESKTOP_STARTUP_ID=$probe_id timeout 60 "${new_window[@]}" >/dev/null 2>&1 </dev/null
    x_timeout=30 x_wait "probe: a new window" eval '[ -n "$(comm -13 <(echo "$before") <(x_client_list | sort))" ]'
    window=$(comm -13 <(echo "$before") <(x_client_list | sort) | head -n 1)
    carried=$(startup_id_of "$window")
    "$SN_WATCH" send "remove: ID=$probe_id" || x_fail "sn_watch send failed"
    x_note "probe: window $window carries '$carried'"
    [ "$carried" = "$probe_id" ]
}

# placement CASE DESKTOP: starts wm_watch, runs the new-window request with tavo -w
# DESKTOP, waits for the new window and judges where it went.
placement() {
    local name=$1 desktop=$2 watch_out window first want frame carried
    shift 2
    x_client_start "watch-$name" "$WM_WATCH"
    x_client_wait_ready "watch-$name"
    watch_out=$(x_client_out "watch-$name")
    run_tavo "$name" "$desktop" "${new_window[@]}"
    x_note "$name: the command ended at $ended_ms"
    x_timeout=30 x_wait "$name: a new window" grep -q '^listed ' "$watch_out"
    sleep 1 # time for a window manager that moves the window later
    x_client_stop "watch-$name" || x_fail "wm_watch ended with status $?"
    sed "s/^/  wm_watch: /" "$watch_out"
    window=$(awk '$1 == "listed" { sub("window=", "", $2); print $2; exit }' "$watch_out")
    carried=$(awk '$1 == "listed" { sub("startup_id=", "", $5); print $5; exit }' "$watch_out")
    # Judged from the watcher's lines; the window itself is no longer needed.
    close_window "$window"
    if [ "$expect" != unchanged ] && [ "$carried" != "$id" ]; then
        # Where the window lacks the launch's identifier, the manager cannot place it from
        # the sequence: tavo's fault when the application hands on a plainly given one.
        x_note "$name: window $window carries '$carried', not '$id'"
        hands_on_identifier ||
            skip "$(app_version) does not put the identifier handed to its running instance on the window it opens (_NET_STARTUP_ID)"
        fail "$name: window $window carries '$carried', not the launch's '$id'"
    fi
    first=$(awk '$1 == "listed" { sub("desktop=", "", $3); print $3; exit }' "$watch_out")
    if [ "$expect" = unchanged ]; then
        # Where a window opened without tavo goes: the current desktop (some managers
        # list it before they set its desktop).
        grep -q "^final window=$window desktop=1 viewable=1 " "$watch_out" ||
            fail "$name: window $window did not open on the current desktop"
        return
    fi
    if [ "$expect" = brought ]; then
        # Listed on desktop 3 first, or on the current one when the activation came
        # before the listing: brought here in the end either way.
        x_note "$name: window $window first listed on desktop $first"
        grep -q "^final window=$window desktop=1 viewable=1 " "$watch_out" ||
            fail "$name: window $window was not brought to the current desktop"
        return
    fi
    want=$desktop
    [ "$first" = "$want" ] || fail "$name: window $window was listed on desktop $first, expected $want"
    # Never viewable while desktop 1 is current.
    frame=$(awk -v w="$window" '$1 == "final" && $2 == "window=" w { sub("frame=", "", $6); print $6 }' "$watch_out")
    ! grep -E "^(shown window=$window|mapped window=($window|$frame)) current=1 " "$watch_out" ||
        fail "$name: window $window was shown on desktop 1"
    grep -q "^final window=$window desktop=$want viewable=0 " "$watch_out" ||
        fail "$name: window $window did not stay on desktop $want, hidden"
    ! grep -q "^desktop window=$window " "$watch_out" || fail "$name: window $window changed desktop"
}

# field MS|WINDOW TYPE ID: the field of the first message of that type for that identifier.
field() {
    messages | awk -v t="$2:" -v id="$3" -v f="$1" '$3 == t && $4 == id {
        print (f == "MS" ? $1 : $2); exit }'
}

# helper_remove_ms ID: when tavo's helper removed sequence ID: the remove: sent from the
# window that sent the new:.
helper_remove_ms() {
    messages | awk -v id="$1" -v w="$(field WINDOW new "$1")" '$2 == w && $3 == "remove:" && $4 == id {
        print $1; exit }'
}

helper_removed() {
    [ -n "$(helper_remove_ms "$1")" ]
}

# close_window ID: closes a window the test opened, so that the pointer's corner shows
# the root window again, and waits until the window manager has let it go.
close_window() {
    wmctrl -i -c "$1"
    x_timeout=20 x_wait "window $1 to close" eval '! x_is_managed '"$1"
}

# The hand-off.
placement handoff 3
handoff_id=$id
[ -n "$(field MS new "$handoff_id")" ] || x_fail "handoff: no new: for $handoff_id"

# A launcher's own sequence, handed on to tavo.
panel_id="panel/$app/$$-0-test_TIME$(date +%s)"
"$SN_WATCH" send "new: ID=$panel_id NAME=$app SCREEN=0 BIN=$app" || x_fail "sn_watch send failed"
DESKTOP_STARTUP_ID=$panel_id placement inherited 2
[ "$id" = "$panel_id" ] || x_fail "inherited: tavo announced $id, not the inherited $panel_id"
grep -q " change: ID=$panel_id DESKTOP=2\$" "$sn_out" || x_fail "inherited: no change: of $panel_id to desktop 2"
[ "$(messages | awk '$3 == "new:" && $4 ~ /^tavo\//' | wc -l)" = 1 ] ||
    x_fail "inherited: tavo sent a new: sequence of its own"

# The tab: no new window, and the busy cursor ends once the sequence is removed; tavo's
# helper removes it soon after the command ended (some applications remove it themselves
# earlier).
listed_before=$(listed_count)
run_tavo tab 3 "${new_tab[@]}"
tab_id=$id
x_wait "tab: the helper's remove: of $tab_id" helper_removed "$tab_id"
sleep 0.5
x_client_stop sn || x_fail "sn_watch ended with status $?"
sed 's/^/  sn_watch: /' "$sn_out"
[ "$(listed_count)" = "$listed_before" ] || x_fail "tab: a window was opened"
new_ms=$(field MS new "$tab_id")
first_remove_ms=$(field MS remove "$tab_id")
helper_remove_ms=$(helper_remove_ms "$tab_id")
echo "measure app=$app case=tab command-end-to-helper-remove ms=$((helper_remove_ms - ended_ms))"
# Well under the helper's 5 s bound: the helper saw the command end.
[ $((helper_remove_ms - ended_ms)) -lt 2500 ] || x_fail "tab: the helper's remove: came late"
cursor=$(awk -v from="$new_ms" '$1 == "cursor" { sub("ms=", "", $3); if ($3 + 0 >= from + 0) print $2, $3 }' "$sn_out")
if [ "$expect" != unchanged ]; then
    grep -q '^busy=1 ' <<<"$cursor" || x_fail "tab: the window manager never showed a busy cursor"
    read -r last normal_ms < <(tail -n 1 <<<"$cursor")
    [ "$last" = busy=0 ] || x_fail "tab: the cursor stayed busy"
    [ "$normal_ms" -ge "$first_remove_ms" ] || x_fail "tab: the cursor was normal again before any remove:"
    echo "measure app=$app case=tab command-end-to-normal-cursor ms=$((normal_ms - ended_ms))"
    echo "measure app=$app case=tab busy-cursor ms=$((normal_ms - new_ms))"
else
    [ -z "$(grep '^cursor ' "$sn_out")" ] || x_fail "the cursor changed under a manager that ignores the sequence"
fi
x_client_kill instance
echo "PASS: $app $expect"
