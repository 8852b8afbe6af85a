#!/bin/bash
# Runs the launcher under valgrind memcheck on every path that ends in the launcher
# itself and on the path that ends in exec, and checks for each one: the exit status
# and first line of standard error the launch must give, no memory error in the log,
# and, for every path that returns from main, that every heap block was freed (the
# library path and the LD_PRELOAD value included) and no descriptor is left open.
#
#   valgrind_launcher.sh TAVO TAVO_WITHOUT_MUSL [GROUP]
#
# Both launchers must be dynamically linked: valgrind does not see malloc in a
# static program. GROUP "plain" (the default) runs every case but those that need
# a mount namespace of their own; "mounts" runs those, as root, and skips where
# such a namespace cannot be made. As root, the case that needs a user whom the
# permission bits bind runs as nobody.

set -u
umask 077 # every directory made here is private unless a case says otherwise

tavo=$1
without_musl=$2
group=${3:-plain}

if ! command -v valgrind >/dev/null; then
    echo "skipped: valgrind is not installed (Debian package valgrind)"
    exit 77
fi
is_root=0
[ "$(id -u)" -eq 0 ] && is_root=1
if [ "$group" = mounts ]; then
    if [ "$is_root" -eq 0 ]; then
        echo "skipped: the cases on a file system of their own need root (mount)"
        exit 77
    fi
    if ! probe=$(unshare --mount true 2>&1); then
        echo "skipped: cannot make a private mount namespace here: $probe"
        exit 77
    fi
fi

scratch=$(mktemp -d /tmp/tavo-valgrind-XXXXXX)
chmod 0711 "$scratch"
trap 'rm -rf "$scratch"' EXIT

base_env=(env -i PATH=/usr/bin:/bin)
parallel=$(nproc)
cases=0
case_group=plain # the group of the cases registered from here on

# A fresh private runtime root owned by the caller.
new_runtime() {
    local dir
    dir=$(mktemp -d "$scratch/runtime-XXXXXX")
    chmod 0700 "$dir"
    echo "$dir"
}

# check_case NAME ENDS STATUS FIRST_LINE DIR COMMAND...: runs COMMAND with its output and
# valgrind's log in DIR, and prints one verdict line (and the evidence when it fails).
check_case() {
    local name=$1 ends=$2 status=$3 first_line=$4 dir=$5
    shift 5
    "$@" >"$dir/out" 2>"$dir/err" </dev/null
    local got=$? problems=()
    [ "$got" -eq "$status" ] || problems+=("exit status $got, expected $status")
    local line
    line=$(head -n 1 "$dir/err")
    [ "$line" = "$first_line" ] || problems+=("standard error begins \"$line\", expected \"$first_line\"")
    local log_count
    log_count=$(find "$dir/logs" -name '*.log' | wc -l)
    if [ "$log_count" -ne 1 ]; then
        problems+=("$log_count valgrind logs, expected 1")
    else
        local log
        log=$(cat "$dir"/logs/*.log)
        if grep -Eq '== (Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination|Argument .* of function)' <<<"$log"; then
            problems+=("memory errors")
        fi
        if [ "$ends" = return ]; then
            grep -q 'All heap blocks were freed -- no leaks are possible' <<<"$log" ||
                problems+=("heap blocks left at exit")
            grep -q 'ERROR SUMMARY: 0 errors' <<<"$log" || problems+=("errors counted")
            # Each descriptor open at exit must be one the launcher inherited.
            awk '/Open .*descriptor/ { getline origin; if (origin !~ /inherited from parent/) found = 1 }
                 END { exit found }' <<<"$log" || problems+=("descriptors left open")
        elif grep -q 'HEAP SUMMARY' <<<"$log"; then
            problems+=("the launcher exited instead of executing COMMAND")
        fi
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        local usage
        usage=$(grep -o 'total heap usage: .*' "$dir"/logs/*.log)
        echo "ok      $name${usage:+ ($usage)}"
    else
        echo "FAILED  $name: ${problems[*]}"
        sed 's/^/    stderr: /' "$dir/err"
        cat "$dir"/logs/*.log 2>/dev/null | sed 's/^/    valgrind: /'
    fi
}

# memcheck NAME ENDS STATUS FIRST_LINE COMMAND...
# ENDS is "return" (main returns: the heap must be empty at exit) or "exec" (the
# launcher is replaced: only memory errors before the exec are seen). The word VALGRIND
# in COMMAND stands for the valgrind command line, so that it can run behind env, sh,
# setpriv or unshare. Cases run side by side, one per processor; the verdicts are
# printed in order at the end. Cases of another group than GROUP are left out.
memcheck() {
    [ "$case_group" = "$group" ] || return 0
    cases=$((cases + 1))
    local dir=$scratch/case-$cases
    mkdir -p "$dir/logs"
    chmod 0711 "$dir"
    chmod 0777 "$dir/logs" # an unprivileged case writes its log here too
    local command=() word
    for word in "${@:5}"; do
        if [ "$word" = VALGRIND ]; then
            command+=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all
                --errors-for-leak-kinds=all --track-fds=yes --log-file="$dir/logs/%p.log")
        else
            command+=("$word")
        fi
    done
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n
    done
    check_case "$1" "$2" "$3" "$4" "$dir" "${command[@]}" >"$dir/verdict" &
}

usage_first="Usage: tavo -w WORKSPACE [--x11] [--debug] -- COMMAND [ARG...]"
fail_prefix="tavo: failed to materialize embedded shim:"

# Command line: help, version, usage errors.
rt=$(new_runtime)
memcheck "help" return 0 "" "${base_env[@]}" VALGRIND "$tavo" --help
memcheck "version" return 0 "" "${base_env[@]}" VALGRIND "$tavo" --version
memcheck "no arguments" return 2 "tavo: missing required -w/--workspace" \
    "${base_env[@]}" VALGRIND "$tavo"
memcheck "bad workspace" return 2 "tavo: expected a non-negative integer workspace after -w" \
    "${base_env[@]}" VALGRIND "$tavo" -w x -- /bin/true
memcheck "unknown option" return 2 "tavo: unexpected argument before --" \
    "${base_env[@]}" VALGRIND "$tavo" --bogus -w 1 -- /bin/true

# The chosen build is missing.
memcheck "no musl build" return 1 "tavo: embedded musl shim is unavailable in this build" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$rt" VALGRIND "$without_musl" --libc musl -w 1 -- /bin/true

# The runtime root.
touch "$scratch/plain-file"
ln -s "$rt" "$scratch/link-to-runtime"
open_rt=$(new_runtime)
chmod 0750 "$open_rt"
memcheck "runtime unset" return 1 \
    "$fail_prefix XDG_RUNTIME_DIR must be set to an absolute per-user directory" \
    "${base_env[@]}" VALGRIND "$tavo" -w 1 -- /bin/true
memcheck "runtime relative" return 1 \
    "$fail_prefix XDG_RUNTIME_DIR must be set to an absolute per-user directory" \
    "${base_env[@]}" XDG_RUNTIME_DIR=relative VALGRIND "$tavo" -w 1 -- /bin/true
memcheck "runtime missing" return 1 "$fail_prefix No such file or directory" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$scratch/missing" VALGRIND "$tavo" -w 1 -- /bin/true
memcheck "runtime is a file" return 1 "$fail_prefix path is not a directory" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$scratch/plain-file" VALGRIND "$tavo" -w 1 -- /bin/true
memcheck "runtime is a symlink" return 1 "$fail_prefix path is not a directory" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$scratch/link-to-runtime" VALGRIND "$tavo" -w 1 -- /bin/true
memcheck "runtime mode 0750" return 1 "$fail_prefix directory is accessible by group or other users" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$open_rt" VALGRIND "$tavo" -w 1 -- /bin/true

# Failures below the root, after every path has been allocated.
level_file=$(new_runtime)
touch "$level_file/tavo"
memcheck "level is a file" return 1 "$fail_prefix path is not a directory" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$level_file" VALGRIND "$tavo" -w 1 -- /bin/true
level_open=$(new_runtime)
mkdir -p "$level_open/tavo/0.1.0"
chmod 0755 "$level_open/tavo/0.1.0"
memcheck "level mode 0755" return 1 "$fail_prefix directory is accessible by group or other users" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$level_open" VALGRIND "$tavo" -w 1 -- /bin/true
final_link=$(new_runtime)
mkdir -p "$final_link/tavo/0.1.0/gnu"
ln -s "$scratch/plain-file" "$final_link/tavo/0.1.0/gnu/mapsling.so"
memcheck "final path is a symlink" return 1 "$fail_prefix materialized shim path is not a regular file" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$final_link" VALGRIND "$tavo" -w 1 -- /bin/true
final_writable=$(new_runtime)
mkdir -p "$final_writable/tavo/0.1.0/gnu"
install -m 0664 /dev/null "$final_writable/tavo/0.1.0/gnu/mapsling.so"
memcheck "final file group-writable" return 1 \
    "$fail_prefix materialized shim is writable by group or other users" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$final_writable" VALGRIND "$tavo" -w 1 -- /bin/true

# The temporary file: its name is taken (the shell's process id is the launcher's, as
# valgrind runs the launcher in the process it is started in).
temp_taken=$(new_runtime)
mkdir -p "$temp_taken/tavo/0.1.0/gnu"
memcheck "temporary name is a directory" return 1 "$fail_prefix File exists" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$temp_taken" sh -c \
    'mkdir "$XDG_RUNTIME_DIR/tavo/0.1.0/gnu/.mapsling.so.$$.tmp" && exec "$@"' sh \
    VALGRIND "$tavo" -w 1 -- /bin/true

# Level 3 without write permission, for a user the permission bits bind (as root:
# nobody, who runs a copy of the launcher in the scratch directory: the build tree
# may be out of its reach, as in a clone under /root).
unwritable=$(new_runtime)
mkdir -p "$unwritable/tavo/0.1.0/gnu"
chmod 0500 "$unwritable/tavo/0.1.0/gnu"
as_user=()
user_tavo=$tavo
if [ "$is_root" -eq 1 ]; then
    chown -R nobody:nogroup "$unwritable"
    as_user=(setpriv --reuid nobody --regid nogroup --clear-groups)
    user_tavo=$scratch/tavo
    install -m 0755 "$tavo" "$user_tavo"
fi
memcheck "level not writable" return 1 "$fail_prefix Permission denied" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$unwritable" "${as_user[@]}" VALGRIND "$user_tavo" -w 1 -- /bin/true

# A file system too small for the library, in a mount namespace of its own.
case_group=mounts
full=$(new_runtime)
memcheck "file system full" return 1 "$fail_prefix No space left on device" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$full" unshare --mount sh -c \
    'mount -t tmpfs -o size=4k,mode=0700 tavo-full "$XDG_RUNTIME_DIR" && exec "$@"' sh \
    VALGRIND "$tavo" -w 1 -- /bin/true
case_group=plain

# Exec failures. (Under valgrind LD_PRELOAD always holds valgrind's own libraries, so
# the launcher always joins its path to an inherited value here.)
memcheck "command not found" return 127 \
    "tavo: failed to exec tavo-no-such-command: No such file or directory" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$rt" VALGRIND "$tavo" -w 1 -- tavo-no-such-command
memcheck "command not executable, with --debug" return 127 \
    "tavo: failed to exec $scratch/plain-file: Permission denied" \
    "${base_env[@]}" XDG_RUNTIME_DIR="$rt" VALGRIND "$tavo" --debug -w 1 -- "$scratch/plain-file"

# Success: COMMAND runs and sees the environment; the first launch writes the library,
# the second reuses it.
fresh=$(new_runtime)
for run in "writes the library" "reuses the library"; do
    wait
    memcheck "success, $run" exec 0 "" \
        "${base_env[@]}" XDG_RUNTIME_DIR="$fresh" VALGRIND "$tavo" -w 3 -- \
        /bin/sh -c 'test "$ORVEL_DESKTOP" = 3 && test -r "${LD_PRELOAD%%:*}"'
done
wait

failures=0
for ((i = 1; i <= cases; i++)); do
    cat "$scratch/case-$i/verdict"
    grep -q '^ok' "$scratch/case-$i/verdict" || failures=$((failures + 1))
done
if [ "$group" = plain ] && [ ! -f "$fresh/tavo/0.1.0/gnu/mapsling.so" ]; then
    echo "FAILED  the successful launches left no library"
    failures=$((failures + 1))
fi
echo "$cases cases, $failures failed"
[ "$failures" -eq 0 ]
