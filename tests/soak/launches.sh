#!/bin/bash
# Launch soak: many launches of a tiny program through tavo, 16 at a time, on
# one fresh runtime directory, then a look at the tree they share.
#
#   launches.sh     (paths from CTest: TAVO, TAVO_VERSION, LAUNCH_SOAK,
#                    SOAK_PROBE, SOAK_PROBE_MUSL, MAPSLING, MAPSLING_MUSL)
#
# 1000 launches start the glibc probe and 200 the musl probe (TAVO_SOAK_FACTOR
# times as many), detected or forced with --libc (see launch_soak.c). Every
# launch must succeed and its probe must find itself started as it should. The
# launches run in two halves: the first ones race to write the library; after
# the first half, both files must stay as they are (same inode, same times),
# since every later launch reuses them. At the end the tree holds exactly the
# two directories of the version, one mapsling.so per kind, mode 0400, owned
# by the user, byte for byte the library builds, and no temporary file.

set -u

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ -z "${MAPSLING_MUSL:-}" ] || [ -z "${SOAK_PROBE_MUSL:-}" ]; then
    echo "SKIP: this tree has no musl build"
    exit 77
fi

factor=${TAVO_SOAK_FACTOR:-1}
gnu_launches=$((1000 * factor))
total=$((gnu_launches * 12 / 10)) # launch_soak's plan: 10 of every 12 are glibc launches
first_half=$((total / 2))
parallel=16

umask 022 # the launcher's directories are 0700 whatever the umask; keep it ordinary
work=$(mktemp -d "${TMPDIR:-/tmp}/soak-launches.XXXXXX") || fail "cannot make a directory"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime" || fail "cannot make the runtime directory"
export XDG_RUNTIME_DIR=$work/runtime
log=$work/launches.log
tree=$XDG_RUNTIME_DIR/tavo/$TAVO_VERSION
files=("$tree/gnu/mapsling.so" "$tree/musl/mapsling.so")

# launch FIRST COUNT: runs launches FIRST .. FIRST+COUNT-1; prints their figures.
launch() {
    "$LAUNCH_SOAK" "$TAVO" "$TAVO_VERSION" "$SOAK_PROBE" "$SOAK_PROBE_MUSL" "$1" "$2" \
        "$parallel" "$log" || {
        echo "--- output of the launched programs:" >&2
        head -n 40 "$log" >&2
        fail "launches $1 to $(($1 + $2 - 1)) did not all succeed"
    }
}

identity() {
    stat -c '%n inode=%i mtime=%.9Y ctime=%.9Z' "${files[@]}"
}

launch 0 "$first_half"
before=$(identity) || fail "the first half of the launches left no library file of each kind"
launch "$first_half" $((total - first_half))
after=$(identity)
[ "$before" = "$after" ] || fail "a launch rewrote a library file that was already right:
before: $before
after:  $after"

[ ! -s "$log" ] || fail "the launched programs wrote output: $(head -n 20 "$log")"

temporary=$(find "$XDG_RUNTIME_DIR" -name '.mapsling.so.*.tmp')
[ -z "$temporary" ] || fail "temporary files are left: $temporary"

user=$(id -un)
expected="tavo d 700 $user
tavo/$TAVO_VERSION d 700 $user
tavo/$TAVO_VERSION/gnu d 700 $user
tavo/$TAVO_VERSION/gnu/mapsling.so f 400 $user
tavo/$TAVO_VERSION/musl d 700 $user
tavo/$TAVO_VERSION/musl/mapsling.so f 400 $user"
actual=$(find "$XDG_RUNTIME_DIR" -mindepth 1 -printf '%P %y %m %u\n' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "the runtime tree is not as expected:
$actual
--- expected:
$expected"

cmp "${files[0]}" "$MAPSLING" || fail "the glibc library file is not the build"
cmp "${files[1]}" "$MAPSLING_MUSL" || fail "the musl library file is not the build"
echo "--- $total launches, tree and files as expected"
