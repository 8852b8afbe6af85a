# The announcement around a plain launch, under openbox, with small programs:
#
#   detached   the helper is nobody's child the command can see, holds no descriptor of
#              the command's (a command substitution returns at once), sits in a session
#              of its own, and ends by itself
#   fresh      a program without startup notification support (xterm) is placed as
#              before, and its first window ends the sequence while it runs
#   inherited  an inherited DESKTOP_STARTUP_ID reaches the command unchanged, and the
#              sequence gets a change: to the workspace, never a new:, with the identifier
#              byte for byte, or, when it cannot go out so, no change: at all
#   stale      processes started after the sequence ended no longer see the launch's
#              DESKTOP_STARTUP_ID; those started before, and other identifiers, do; a
#              tavo started then announces a new sequence
#
#   gated      the announcement made while the command starts, over a display 40 ms away:
#              the command's own first message still reaches the server after it, and
#              the command sees the identifier in place of the launcher's stand-in
#   unloaded   a command the library cannot run in (a static program) gets the
#              announcement made before the exec, and no gate, not even one handed down
#   secure     so does a dynamic command that tavo starts with real and effective user
#              ids that differ, whose loader ignores the library (needs root)
#
#   nofork     no helper can be started (a user's process limit, RLIMIT_NPROC): no
#              sequence goes out that nobody would end, and the command runs, without
#              an identifier; as root, which runs tavo as nobody for this
#
#   launch.sh CASE        (inside xenv.sh --desktops 4)

source "$X_LIB"

case_name=${1:?usage: launch.sh detached|fresh|inherited|stale|gated|unloaded|secure|nofork}
if [ "$case_name" = secure ] && [ "$(id -u)" != 0 ]; then
    echo "SKIP: secure: only root can start tavo with a real user id other than its effective one"
    exit 77
fi

x_client_start sn "$SN_WATCH"
x_client_wait_ready sn
sn_out=$(x_client_out sn)

# The identifier tavo announced, from its --debug line in FILE.
announced_id() {
    sed -n 's/^tavo: startup notification [a-z]*: ID=\([^ ]*\) .*/\1/p' "$1"
}

# Succeeds once sn_watch has seen tavo's helper remove sequence $1: a remove: from the
# window that sent the new: (the window manager or the program may send their own).
removed() {
    local window
    window=$(awk -v id="ID=$1" '$1 == "message" && $4 == "new:" && $5 == id { print $2; exit }' "$sn_out")
    [ -n "$window" ] && grep -q "^message $window ms=[0-9]* remove: ID=$1\$" "$sn_out"
}

case "$case_name" in
detached)
    # The command substitution ends when the command's standard output closes: the
    # helper must not hold it.
    start=$(x_now_ms)
    children=$("$TAVO" --debug -w 1 -- sh -c 'sleep 0.3; ps -o pid=,comm= --ppid $$' 2>"$x_tmp/tavo.err")
    took=$(($(x_now_ms) - start))
    helper=$(sed -n 's/^tavo: startup notification .* helper=\([0-9]*\)$/\1/p' "$x_tmp/tavo.err")
    [ -n "$helper" ] || x_fail "tavo named no helper: $(cat "$x_tmp/tavo.err")"
    kill -0 "$helper" 2>/dev/null || x_fail "the helper had already ended (the test cannot see it)"
    x_note "command substitution returned after ${took} ms; helper $helper still runs"
    # The command's only child was ps: no middle process, no helper.
    [ "$(awk '{ print $2 }' <<<"$children")" = ps ] || x_fail "the command had children: $children"
    # Descriptors: /dev/null on 0-2, the X connection, the process descriptor, once the
    # helper, having announced, has begun to watch.
    helper_fds() {
        for fd in /proc/"$helper"/fd/*; do readlink "$fd"; done | sed 's/socket:.*/socket/' | sort | paste -sd' '
    }
    settled() {
        fds=$(helper_fds)
        [ "$fds" = "/dev/null /dev/null /dev/null anon_inode:[pidfd] socket" ] ||
            [ "$fds" = "/dev/null /dev/null /dev/null socket" ]
    }
    x_timeout=2 x_wait "the helper to hold only its own descriptors" settled
    read -r _ ppid _ session _ < <(sed 's/^.*) //' /proc/"$helper"/stat)
    [ "$session" = "$helper" ] || x_fail "the helper is in session $session, not its own"
    [ "$(readlink /proc/"$helper"/cwd)" = / ] || x_fail "the helper keeps a working directory"
    x_note "helper: parent $ppid, session $session, descriptors: $fds"
    x_wait "the helper to end" eval '! kill -0 '"$helper"' 2>/dev/null'
    id=$(announced_id "$x_tmp/tavo.err")
    x_wait "the remove: of $id" removed "$id"
    ;;
fresh)
    x_client_start xterm "$TAVO" --debug -w 2 -- xterm -geometry 20x5
    x_wait "tavo's announcement" grep -q '^tavo: startup notification new:' "$(x_client_err xterm)"
    id=$(announced_id "$(x_client_err xterm)")
    x_wait "the xterm window" x_window_of_class XTerm
    window=$(x_window_of_class XTerm)
    x_expect_desktop "$window" 2
    # The window ends the sequence while xterm runs: the helper matched its process.
    x_wait "the remove: of $id" removed "$id"
    kill -0 "$(x_client_pid xterm)" || x_fail "xterm ended"
    x_client_kill xterm
    ;;
inherited)
    # Identifiers that cannot go out unchanged (not UTF-8, too long for a message) get no
    # change: at all; the others go out byte for byte, escaped as the protocol escapes,
    # and the helper's remove: ends that very sequence. The command sees each unchanged.
    long=panel/$(printf 'x%.0s' {1..65536})_TIME42
    for inherited in $'panel/\xff/1-0-test_TIME42' "$long" "panel/xterm/1-0-test_TIME42" \
        $'panel/a b"c\\d\ne/1-0-test_TIME42'; do
        seen=$(DESKTOP_STARTUP_ID=$inherited "$TAVO" -w 1 -- printenv DESKTOP_STARTUP_ID)
        [ "$seen" = "$inherited" ] || x_fail "DESKTOP_STARTUP_ID changed in the command: '${seen:0:80}'"
    done
    expected=('change: ID=panel/xterm/1-0-test_TIME42 DESKTOP=1'
        'change: ID=panel/a\ b\"c\\d\x0ae/1-0-test_TIME42 DESKTOP=1')
    x_wait "the last change:" grep -qF -- " ${expected[1]}" "$sn_out"
    x_expect_eq "$(grep -o ' change: .*' "$sn_out" | cut -c2-)" "$(printf '%s\n' "${expected[@]}")" \
        "the change: messages"
    x_wait "the remove: of the escaped identifier" \
        grep -qF -- ' remove: ID=panel/a\ b\"c\\d\x0ae/1-0-test_TIME42' "$sn_out"
    ! grep ' new: ID=tavo/' "$sn_out" || x_fail "tavo announced a sequence of its own"
    # An empty identifier counts as none.
    seen=$(DESKTOP_STARTUP_ID= "$TAVO" -w 1 -- printenv DESKTOP_STARTUP_ID)
    [[ "$seen" == tavo/printenv/*_TIME* ]] || x_fail "an empty DESKTOP_STARTUP_ID was kept: '$seen'"
    ;;
stale)
    # sh starts while the sequence is open; xlogo's window ends it; the printenv started
    # after that no longer gets the identifier, while one given its own identifier does.
    # A tavo started there (static: no library) announces a sequence of its own rather
    # than a change: of the ended one.
    script='printenv DESKTOP_STARTUP_ID; xlogo -geometry 50x50 & until [ -n "$(xprop -root _NET_CLIENT_LIST | grep -o 0x)" ] && [ ! -e "$ORVEL_STARTUP_MARK" ]; do sleep 0.05; done; printenv DESKTOP_STARTUP_ID || echo none; DESKTOP_STARTUP_ID=other printenv DESKTOP_STARTUP_ID; "$TAVO" -w 1 -- printenv DESKTOP_STARTUP_ID; kill $!'
    output=$(timeout 20 "$TAVO" --debug -w 1 -- sh -c "$script" 2>"$x_tmp/tavo.err")
    id=$(announced_id "$x_tmp/tavo.err")
    nested=$(sed -n 4p <<<"$output")
    [[ "$nested" == tavo/printenv/*_TIME* ]] || x_fail "the nested tavo passed on '$nested'"
    expected=$(printf '%s\n%s\n%s\n%s' "$id" none other "$nested")
    x_expect_eq "$output" "$expected" "what the command's processes saw"
    grep -q 'dropped stale DESKTOP_STARTUP_ID' "$x_tmp/tavo.err" || x_fail "no debug line for the drop"
    ;;
gated)
    x_reserve_display >"$x_tmp/far.display"
    far=$(cat "$x_tmp/far.display")
    "$DELAY_PROXY" "$far" 40 2>"$x_tmp/proxy.err" &
    proxy=$!
    x_wait "the proxy's socket" test -S "/tmp/.X11-unix/X$far"
    # The command's first act: a message of its own, straight to the server.
    script='DISPLAY=$0 "$1" send "new: ID=command-$$ NAME=test SCREEN=0" || exit 1
        for v in DESKTOP_STARTUP_ID ORVEL_STARTUP_ID ORVEL_STARTUP_GATE; do
            printenv $v || echo "$v unset"
        done'
    output=$(DISPLAY=:$far timeout 20 "$TAVO" --debug -w 1 -- sh -c "$script" "$DISPLAY" "$SN_WATCH" \
        2>"$x_tmp/tavo.err") || x_fail "the command failed: $(cat "$x_tmp/tavo.err")"
    id=$(announced_id "$x_tmp/tavo.err")
    [[ "$id" == tavo/sh/*_TIME* ]] || x_fail "announced '$id': $(cat "$x_tmp/tavo.err")"
    x_expect_eq "$output" "$(printf '%s\n%s\n%s' "$id" "$id" "ORVEL_STARTUP_GATE unset")" \
        "what the command saw"
    x_wait "the command's message" grep -q " new: ID=command-" "$sn_out"
    order=$(awk -v id="ID=$id" '$4 == "new:" && $5 == id { print "launch" }
        $4 == "new:" && $5 ~ /^ID=command-/ { print "command" }' "$sn_out" | paste -sd' ')
    x_expect_eq "$order" "launch command" "the order in which the server took the messages"
    x_wait "the remove: of $id" removed "$id"
    kill "$proxy"
    wait "$proxy" 2>/dev/null
    ;;
unloaded)
    # A gate left over from a launch whose library never ran, naming standard input.
    output=$(ORVEL_STARTUP_GATE=0:1:new timeout 20 "$TAVO" --debug -w 1 -- "$ENV_PROBE_STATIC" \
        DESKTOP_STARTUP_ID ORVEL_STARTUP_ID ORVEL_STARTUP_GATE 2>"$x_tmp/tavo.err")
    id=$(announced_id "$x_tmp/tavo.err")
    [[ "$id" == tavo/env_probe_static/*_TIME* ]] || x_fail "announced '$id'"
    expected=$(printf 'DESKTOP_STARTUP_ID=%s\nORVEL_STARTUP_ID=%s\nORVEL_STARTUP_GATE unset' "$id" "$id")
    x_expect_eq "$output" "$expected" "what the command saw"
    x_wait "the remove: of $id" removed "$id"
    ;;
secure)
    script='for v in DESKTOP_STARTUP_ID ORVEL_STARTUP_ID ORVEL_STARTUP_GATE; do
            printenv $v || echo "$v unset"
        done'
    output=$(timeout 20 setpriv --ruid 65534 "$TAVO" --debug -w 1 -- sh -c "$script" \
        2>"$x_tmp/tavo.err") || x_fail "the command failed: $(cat "$x_tmp/tavo.err")"
    ! grep -q '^zeziveriz' "$x_tmp/tavo.err" || x_fail "the library ran: $(cat "$x_tmp/tavo.err")"
    id=$(announced_id "$x_tmp/tavo.err")
    [[ "$id" == tavo/sh/*_TIME* ]] || x_fail "announced '$id': $(cat "$x_tmp/tavo.err")"
    x_expect_eq "$output" "$(printf '%s\n%s\n%s' "$id" "$id" "ORVEL_STARTUP_GATE unset")" \
        "what the command saw"
    x_wait "the remove: of $id" removed "$id"
    ;;
nofork)
    # RLIMIT_NPROC binds every user but root.
    [ "$(id -u)" = 0 ] || {
        echo "SKIP: running tavo as another user under a process limit needs root"
        exit 77
    }
    # Nobody's runtime directory, where nobody reaches it (the test's own is root's).
    runtime=$(mktemp -d /tmp/tavo-nofork.XXXXXX) || x_fail "cannot make a runtime directory"
    trap 'rm -rf "$runtime"; x_cleanup' EXIT
    chown nobody:nogroup "$runtime" || x_fail "cannot give $runtime to nobody"
    # Copies of tavo and the probe where nobody can run them: the build tree may lie in a
    # directory closed to other users (a clone in /root).
    programs=$(mktemp -d /tmp/tavo-nofork-bin.XXXXXX) || x_fail "cannot make a program directory"
    trap 'rm -rf "$runtime" "$programs"; x_cleanup' EXIT
    cp "$TAVO" "$programs/tavo" && cp "$ENV_PROBE_STATIC" "$programs/env_probe_static" &&
        chmod 755 "$programs" || x_fail "cannot copy the programs to $programs"
    # A static command (the announcement before the exec) and a dynamic one (while it starts).
    for command in "$programs/env_probe_static DESKTOP_STARTUP_ID" "/bin/sh -c echo\ DESKTOP_STARTUP_ID\ \${DESKTOP_STARTUP_ID-unset}"; do
        eval "words=($command)"
        output=$(XDG_RUNTIME_DIR=$runtime prlimit --nproc=1 setpriv --reuid=nobody --regid=nogroup \
            --clear-groups -- "$programs/tavo" --debug -w 1 -- "${words[@]}" 2>"$x_tmp/tavo.err") ||
            x_fail "${words[0]}: status $?: $(cat "$x_tmp/tavo.err")"
        x_note "${words[0]}: $output; tavo: $(grep '^tavo:' "$x_tmp/tavo.err")"
        [[ "$output" =~ ^DESKTOP_STARTUP_ID[=\ ] ]] || x_fail "${words[0]}: the command did not run: $output"
    done
    # Every sequence that went out is ended; the helper would have done so within 5 s.
    unended() {
        local id
        for id in $(awk '$4 == "new:" && $5 ~ /^ID=tavo\// { sub("ID=", "", $5); print $5 }' "$sn_out"); do
            grep -q " remove: ID=$id\$" "$sn_out" || echo "$id"
        done
    }
    x_timeout=7 x_wait "every sequence to be ended" eval '[ -z "$(unended)" ]'
    ;;
*) x_fail "unknown case '$case_name'" ;;
esac
x_client_stop sn || x_fail "sn_watch ended with status $?"
sed 's/^/  sn_watch: /' "$sn_out"
echo "PASS: $case_name"
