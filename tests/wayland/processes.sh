# The processes of a compositor session, for the scripts that start one
# (sourced): a process with all its descendants, and their end.

# descendants PID...: the processes and all their descendants (Xwayland, the
# clients their shells started), by process id.
descendants() {
    local pid
    for pid in "$@"; do
        echo "$pid"
        descendants $(ps -o pid= --ppid "$pid")
    done
}

# any_running PID...: whether one of them runs (a zombie does not).
any_running() {
    local pid state
    for pid in "$@"; do
        state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
        [ -n "$state" ] && [ "$state" != Z ] && return 0
    done
    return 1
}

# end_processes PID...: ends them and all their descendants: TERM, up to 5 s
# for them to go, then KILL for any left; then waits for this shell's children.
end_processes() {
    local all pid
    [ $# -gt 0 ] || return 0
    all=$(descendants "$@")
    for pid in $all; do kill "$pid" 2>/dev/null; done
    for _ in $(seq 50); do
        any_running $all || break
        sleep 0.1
    done
    for pid in $all; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
}
