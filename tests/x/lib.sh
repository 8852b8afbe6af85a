# Helpers for X test scripts; source this from bash, inside xenv.sh.
#
# Clients run in the background with standard input from a pipe that the test
# holds open: closing it (x_client_stop) tells a test client to exit. Their
# output goes to files under $x_tmp. Every wait is bounded and polls its condition.
#
# Window ids are compared as numbers: xprop, wmctrl and the clients print them
# with different zero padding. A client that starts after another has ended may
# get the same window ids while the window manager still handles the old
# windows; clients whose windows a test checks therefore run at the same time.

set -u

x_timeout=${X_TIMEOUT:-10} # seconds, for every wait
x_tmp=$(mktemp -d "${XENV_DIR:-${TMPDIR:-/tmp}}/xtest.XXXXXX") || exit 1

declare -A x_client_pid=() x_client_fd=()

# Prints "FAIL: MESSAGE" on standard error and ends the test with status 1.
x_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Prints a progress line of the test.
x_note() {
    echo "--- $*"
}

# Prints the wall-clock time in milliseconds.
x_now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}

# x_wait DESCRIPTION COMMAND [ARG...]: runs COMMAND every 50 ms until it
# succeeds; fails the test after $x_timeout seconds.
x_wait() {
    local what=$1 deadline
    shift
    deadline=$(($(x_now_ms) + x_timeout * 1000))
    while [ "$(x_now_ms)" -lt "$deadline" ]; do
        "$@" && return 0
        sleep 0.05
    done
    "$@" && return 0
    x_fail "timed out after ${x_timeout}s waiting for $what"
}

# x_expect_eq ACTUAL EXPECTED WHAT: fails unless the two texts are equal.
x_expect_eq() {
    [ "$1" = "$2" ] || x_fail "$3: got '$1', expected '$2'"
}

# x_client_start NAME COMMAND [ARG...]: starts COMMAND in the background under
# NAME. Its standard output goes to $x_tmp/NAME.out, its standard error to
# $x_tmp/NAME.err. Use "env VAR=VALUE... PROGRAM" to give it an environment:
# env replaces itself with the program, so the process id stays the program's.
x_client_start() {
    local name=$1 fd
    shift
    mkfifo "$x_tmp/$name.in" || x_fail "cannot make a pipe for $name"
    # The subshell drops the pipes of the other clients before it becomes COMMAND,
    # so that closing one pipe ends only its own client.
    (
        for fd in "${x_client_fd[@]}"; do
            exec {fd}>&-
        done
        exec "$@"
    ) <"$x_tmp/$name.in" >"$x_tmp/$name.out" 2>"$x_tmp/$name.err" &
    x_client_pid[$name]=$!
    exec {fd}>"$x_tmp/$name.in"
    x_client_fd[$name]=$fd
}

# Prints the process id of client NAME.
x_client_pid() {
    echo "${x_client_pid[$1]}"
}

# Prints client NAME's standard output or standard error file.
x_client_out() {
    echo "$x_tmp/$1.out"
}
x_client_err() {
    echo "$x_tmp/$1.err"
}

# Succeeds once client NAME has printed "ready"; fails the test if it has ended before.
x_client_is_ready() {
    grep -qx ready "$x_tmp/$1.out" && return 0
    if ! kill -0 "${x_client_pid[$1]}" 2>/dev/null; then
        wait "${x_client_pid[$1]}"
        local status=$?
        sed 's/^/  stderr: /' "$x_tmp/$1.err" >&2
        x_fail "client $1 ended with status $status before it was ready"
    fi
    return 1
}

# Waits until test client NAME has done all its steps.
x_client_wait_ready() {
    x_wait "client $1 to be ready" x_client_is_ready "$1"
}

# x_client_stop NAME: closes the client's input and waits for it to end, killing it
# after $x_timeout seconds. Returns its exit status (128+N for signal N).
x_client_stop() {
    local name=$1 pid=${x_client_pid[$1]} fd=${x_client_fd[$1]:-} start now termed=0
    if [ -n "$fd" ]; then
        exec {fd}>&-
        unset "x_client_fd[$name]"
    fi
    start=$(x_now_ms)
    while kill -0 "$pid" 2>/dev/null; do
        now=$(x_now_ms)
        [ $((now - start)) -lt $((x_timeout * 1000)) ] || break
        if [ $termed = 0 ] && [ $((now - start)) -ge $((x_timeout * 500)) ]; then
            kill -TERM "$pid" 2>/dev/null
            termed=1
        fi
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    local status=$?
    unset "x_client_pid[$name]"
    return $status
}

# x_client_kill NAME: ends a program that does not watch its input (a real X
# program) with SIGTERM and waits for it.
x_client_kill() {
    kill -TERM "${x_client_pid[$1]}" 2>/dev/null
    x_client_stop "$1"
    return 0
}

x_reserved_displays=()

# Stops every client still running and gives back reserved display numbers;
# installed as the EXIT trap.
x_cleanup() {
    local name n
    for name in "${!x_client_pid[@]}"; do
        kill -KILL "${x_client_pid[$name]}" 2>/dev/null
        wait "${x_client_pid[$name]}" 2>/dev/null
    done
    # A proxy or tracer killed on a reserved display leaves its socket behind: gone
    # with the reservation, or the numbers run out over many runs.
    for n in "${x_reserved_displays[@]}"; do
        rm -f "/tmp/.X11-unix/X$n" "/tmp/.X$n-lock"
    done
    rm -rf "$x_tmp"
}
trap x_cleanup EXIT

# x_reserve_display: prints a display number that nothing else uses and keeps
# it for this test (a proxy or tracer of the test listens there). It takes the
# display's lock file the way X servers do, so parallel tests and servers
# started with -displayfd never pick the same number. Call it as
# "x_reserve_display >FILE" (not in a subshell) so the reservation is recorded.
x_reserve_display() {
    local n abstract
    # Servers of another root (a chroot's tests) hold only the abstract name,
    # which every root on this network shares.
    abstract=" $(awk '$NF ~ /^@\/tmp\/\.X11-unix\/X[0-9]+$/ { print substr($NF, 18) }' \
        /proc/net/unix 2>/dev/null | tr '\n' ' ') "
    for ((n = 70; n < 500; n++)); do
        [ -e "/tmp/.X11-unix/X$n" ] && continue
        [[ $abstract == *" $n "* ]] && continue
        if (set -C && printf '%10d\n' $$ >"/tmp/.X$n-lock") 2>/dev/null; then
            x_reserved_displays+=("$n")
            echo "$n"
            return 0
        fi
    done
    x_fail "no free display number"
}

# x_client_field NAME STEP FIELD [N]: prints FIELD (window or requests) of the
# Nth (default 1st) line that client NAME printed for STEP.
x_client_field() {
    local value
    value=$(awk -v step="$2" -v field="$3" -v nth="${4:-1}" '
        $1 == step && ++seen == nth {
            for (i = 2; i <= NF; i++) if (index($i, field "=") == 1) print substr($i, length(field) + 2)
        }' "$x_tmp/$1.out")
    [ -n "$value" ] || x_fail "client $1 printed no '$3' for step $2 #${4:-1}"
    echo "$value"
}

# Prints the window ids of _NET_CLIENT_LIST, one a line.
x_client_list() {
    xprop -root -notype _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-fA-F]*'
}

# Prints the first window of _NET_CLIENT_LIST whose PROPERTY, as xprop prints it,
# matches the regular expression PATTERN.
x_client_with() {
    local id
    for id in $(x_client_list); do
        xprop -id "$id" "$1" 2>/dev/null | grep -q -- "$2" && { echo "$id"; return 0; }
    done
    return 1
}

# Prints the first window of _NET_CLIENT_LIST whose WM_CLASS names CLASS.
x_window_of_class() {
    x_client_with WM_CLASS "\"$1\""
}

# Succeeds when window ID is in _NET_CLIENT_LIST: the window manager manages it.
x_is_managed() {
    local id
    for id in $(x_client_list); do
        [ $((id)) -eq $(($1)) ] && return 0
    done
    return 1
}

# Waits until the window manager manages window ID.
x_wait_managed() {
    x_wait "window $1 to be managed" x_is_managed "$1"
}

# Prints _NET_WM_DESKTOP of window ID as the server holds it, or "none".
x_window_desktop() {
    local value
    value=$(xprop -id "$1" -notype _NET_WM_DESKTOP 2>/dev/null | sed -n 's/^_NET_WM_DESKTOP = \([0-9]*\)$/\1/p')
    echo "${value:-none}"
}

# Prints the desktop of window ID in the window manager's list (wmctrl -l), or "none".
x_wm_desktop() {
    local id desktop rest
    while read -r id desktop rest; do
        if [ $((id)) -eq $(($1)) ]; then
            echo "$desktop"
            return
        fi
    done < <(wmctrl -l 2>/dev/null)
    echo none
}

# Prints the map state of window ID from xwininfo: IsUnMapped, IsUnviewable or IsViewable.
x_map_state() {
    xwininfo -id "$1" 2>/dev/null | sed -n 's/^ *Map State: //p'
}

x_desktops_are() {
    [ "$(x_window_desktop "$1")" = "$2" ] && [ "$(x_wm_desktop "$1")" = "$2" ]
}

# x_expect_desktop ID N: waits until window ID is managed and both its
# _NET_WM_DESKTOP and the window manager's list put it on desktop N; on timeout
# fails with what each says.
x_expect_desktop() {
    local id=$1 want=$2 deadline
    x_wait_managed "$id"
    deadline=$(($(x_now_ms) + x_timeout * 1000))
    while [ "$(x_now_ms)" -lt "$deadline" ]; do
        x_desktops_are "$id" "$want" && return 0
        sleep 0.05
    done
    x_desktops_are "$id" "$want" && return 0
    x_fail "window $id: _NET_WM_DESKTOP is $(x_window_desktop "$id") and wmctrl -l says" \
        "$(x_wm_desktop "$id"), expected desktop $want"
}

# x_debug_lines FILE [LABEL]: prints the library's placement and skip lines in
# FILE, for the path LABEL only if given (Xlib, XCB or raw-map).
x_debug_lines() {
    local label=${2:-[A-Za-z-]*}
    grep -E "^zeziveriz\[[0-9]+\]: (skip )?$label window=" "$1"
}
