#!/bin/bash
# The README on a new machine: makes a minimal Debian 12 root with debootstrap
# from the Debian archive in this machine's apt sources, whose apt then reads
# that archive's main component of Debian 12 only (no security or updates
# suites, as the README's prerequisites say), clones the source tree's
# repository (its HEAD) into /root/tavo inside it, and runs a script of
# tests/fresh there that runs the README's own commands: in_root.sh (the
# default) the demo and the installing blocks, in_root_tests.sh the test
# command. The root runs in private mount and process namespaces, with / a
# mount point of its own as on a machine: its /, /proc, /sys, /dev, /dev/shm,
# /run and /tmp mounts vanish, and every process left in it is killed, when it
# ends; the root itself is removed.
#
#   fresh_root_test.sh SOURCE_DIR [in_root.sh|in_root_tests.sh]
#
# The minimal root, before anything is installed in it, is kept as a tar file
# in $TAVO_FRESH_CACHE (default /var/cache/tavo-fresh-root) for a week. The
# root is made under $TAVO_FRESH_WORK (default /var/tmp). Exit status 77, with
# the reason, where this machine cannot make such a root.

# Bash reads a script as it runs it; braced, all of it is read before any of it
# runs, so that a change to this file in the source tree during the long run
# cannot make it run half lines.
{
set -u

source_dir=${1:?usage: fresh_root_test.sh SOURCE_DIR [in_root.sh|in_root_tests.sh]}
in_root=${2:-in_root.sh}
suite=bookworm # Debian 12
cache_dir=${TAVO_FRESH_CACHE:-/var/cache/tavo-fresh-root}
work_parent=${TAVO_FRESH_WORK:-/var/tmp}

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    exit 1
}

case "$in_root" in
in_root.sh | in_root_tests.sh) ;;
*) fail "no such script to run in the root: $in_root" ;;
esac
[ "$(id -u)" -eq 0 ] || skip "making a Debian root and entering it needs root"
for tool in debootstrap:debootstrap git:git unshare:util-linux chroot:coreutils tar:tar; do
    command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} is not installed (Debian: ${tool##*:})"
done
commit=$(git -C "$source_dir" rev-parse --verify -q HEAD) ||
    skip "$source_dir is not a git checkout with a commit: there is nothing to clone"
if ! probe=$(unshare --mount --pid --fork true 2>&1); then
    skip "cannot make private mount and process namespaces here: $probe"
fi

# The entries of apt's sources, one "URI SUITE COMPONENTS..." a line:
# deb822 stanzas (*.sources) and one-line entries (*.list).
apt_entries() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no")
                    for (i = 1; i <= nuris; i++)
                        for (j = 1; j <= nsuites; j++)
                            print uri[i], suite[j], components
                types = ""; enabled = ""; components = ""; nuris = 0; nsuites = 0
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            { value = $0; sub(/^[^:]*:[ \t]*/, "", value); key = tolower($1) }
            key == "types:" { types = value }
            key == "enabled:" { enabled = tolower(value) }
            key == "components:" { components = value }
            key == "uris:" { nuris = split(value, uri, /[ \t]+/) }
            key == "suites:" { nsuites = split(value, suite, /[ \t]+/) }
            END { flush() }' "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        # "deb [options] URI SUITE COMPONENTS..."
        sed -n 's/^[ \t]*deb[ \t]\+\(\[[^]]*\][ \t]\+\)\?//p' "$file"
    done
}
archive=$(apt_entries | awk -v suite="$suite" '$2 == suite { print $1; exit }')
[ -n "$archive" ] || skip "apt's sources name no Debian 12 ($suite) archive"
archive=${archive%/}

arch=$(dpkg --print-architecture)
started=$SECONDS
work=$(mktemp -d "$work_parent/tavo-fresh.XXXXXX") || fail "cannot make a directory in $work_parent"
cleanup() {
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if ! /usr/lib/apt/apt-helper download-file "$archive/dists/$suite/Release" "$work/Release" >/dev/null 2>&1; then
    skip "the Debian archive of apt's sources cannot be reached ($archive/dists/$suite/Release)"
fi
root=$work/root
mkdir -m 0755 "$root"

# The minimal root, from the cache when it is there and less than a week old.
cache=$cache_dir/$suite-$arch-minbase.tar
if [ -f "$cache" ] && [ -n "$(find "$cache" -mtime -7)" ]; then
    echo "--- the minimal Debian 12 root from $cache"
    tar -C "$root" -xf "$cache" || fail "cannot unpack $cache"
else
    echo "--- debootstrap --variant=minbase $suite (from the archive of apt's sources)"
    if ! debootstrap --variant=minbase --arch="$arch" "$suite" "$root" "$archive" >"$work/debootstrap.log" 2>&1; then
        tail -n 30 "$work/debootstrap.log"
        fail "debootstrap failed"
    fi
    mkdir -p "$cache_dir"
    if tar -C "$root" -cf "$cache.$$" . && mv "$cache.$$" "$cache"; then
        echo "    kept in $cache"
    else
        rm -f "$cache.$$"
        echo "note: cannot keep the root in $cache"
    fi
fi
echo "    $((SECONDS - started)) s"

# apt in the root reads Debian 12's main component from the same archive as
# this machine, and nothing else, with the same checks of the release files'
# dates (a fixed snapshot of the archive may be older than its Valid-Until).
echo "deb $archive $suite main" >"$root/etc/apt/sources.list"
rm -f "$root"/etc/apt/sources.list.d/*
apt-config dump Acquire::Check-Valid-Until Acquire::Check-Date 2>/dev/null |
    grep -E '^Acquire::Check-(Valid-Until|Date) ' >"$root/etc/apt/apt.conf.d/50host-checks"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null

echo "--- git clone of $commit into /root/tavo"
if [ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "note: $source_dir has uncommitted changes; the clone has the commit only"
fi
git clone --quiet --no-hardlinks "$source_dir" "$root/root/tavo" || fail "git clone failed"
if [ "$(git -C "$root/root/tavo" rev-parse HEAD)" != "$commit" ]; then
    git -C "$root/root/tavo" checkout --quiet --detach "$commit" || fail "cannot check out $commit"
fi
chmod 0700 "$root/root"

# The test command runs the fresh test again, inside: it gets the same minimal
# root (a link to the kept tar file, which it only reads) instead of making it
# anew from the archive.
if [ "$in_root" = in_root_tests.sh ] && [ -f "$cache" ]; then
    mkdir -p "$root/var/cache/tavo-fresh-root"
    ln "$cache" "$root/var/cache/tavo-fresh-root/" 2>/dev/null ||
        cp "$cache" "$root/var/cache/tavo-fresh-root/"
fi

# Inside private namespaces (every mount private, so nothing made or unmounted
# in the root reaches this machine): the root on a mount of its own, so that
# its / is a mount point that tests can make private in namespaces of their
# own; the kernel's file systems; this machine's devices, as a slave copy;
# fresh tmpfs for /dev/shm, /run and /tmp. Then the README's commands as root
# in a login-like environment, with standard input, output and error only, as
# from a terminal: descriptors that reach this script (ctest leaves its log
# open in the tests it starts) are closed, so that the tests of the test
# command, inside, get what they get from a ctest started by hand.
unshare --mount --propagation private --pid --fork --kill-child -- bash -c '
    set -e
    root=$1
    for fd in /proc/self/fd/*; do
        fd=${fd##*/}
        if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done 2>/dev/null
    mount --bind "$root" "$root"
    mount --make-rprivate "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
        TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash "/root/tavo/tests/fresh/$2"' bash "$root" "$in_root"
status=$?
echo "--- $((SECONDS - started)) s in all"
exit "$status"
}
