#!/bin/bash
# The Debian package round trip, on this machine: CPack builds the .deb from the
# build tree, dpkg installs it, the installed files work (tavo from PATH places
# a real program's window under Xvfb and openbox, man shows the page, bash and
# zsh find the completions), and dpkg purges it without a trace. The package is
# purged whatever way the test ends, short of SIGKILL; each step that could
# hang is bounded well inside the CTest timeout.
#
#   deb_test.sh BUILD_DIR XENV X_LIB SANITIZE(ON/OFF)

set -u

build=${1:?usage: deb_test.sh BUILD_DIR XENV X_LIB SANITIZE}
xenv=${2:?usage: deb_test.sh BUILD_DIR XENV X_LIB SANITIZE}
x_lib=${3:?usage: deb_test.sh BUILD_DIR XENV X_LIB SANITIZE}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "dpkg is not installed"
[ "${4:-OFF}" = ON ] && skip "a sanitized tavo is linked dynamically; it is not packaged"
command -v cpack >/dev/null || skip "cpack is not installed (Debian: cmake)"

source "$here/layout.sh"

# dpkg's view of tavo: "install ok installed", "deinstall ok config-files"... or
# nothing when dpkg has no record of it.
package_status() {
    dpkg-query -W -f='${Status}' tavo 2>/dev/null
}

# Never touch a tavo that this test did not install.
if [ -n "$(package_status)" ]; then
    echo "FAIL: dpkg already knows a tavo package ($(package_status)); this test installs" \
        "and purges its own: remove it first (dpkg -P tavo)"
    exit 1
fi
if [ -e /usr/bin/tavo ]; then
    echo "FAIL: /usr/bin/tavo exists outside any package; this test would overwrite it"
    exit 1
fi

work=$(mktemp -d) || exit 1
installed=0
cleanup() {
    if [ "$installed" -eq 1 ] && [ -n "$(package_status)" ]; then
        echo "--- purging the package after a failure"
        dpkg -P tavo >/dev/null 2>&1 || echo "FAIL: dpkg -P tavo failed; remove the package by hand"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

version=$("$build/launcher/tavo" --version) || {
    echo "FAIL: the built tavo does not run"
    exit 1
}

echo "--- building the package"
if ! timeout 120 cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack failed"
    exit 1
fi
debs=("$work"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
    echo "FAIL: cpack made no single .deb: ${debs[*]}"
    exit 1
}
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "tavo_${version}_$arch.deb" ] || fail "package file named $(basename "$deb")"

# The control fields. tavo is static and writes its library itself: no Depends.
field() {
    dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = tavo ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', tavo says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = x11 ] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[ -n "$(field Description)" ] || fail "no Description"
for relation in Pre-Depends Depends; do
    [ -z "$(field "$relation")" ] || fail "$relation is '$(field "$relation")'"
done
# Files in a package belong to root.
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[ "$owners" = root/root ] || fail "files owned by $owners"

echo "--- installing $(basename "$deb")"
installed=1
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log"
    echo "FAIL: dpkg -i failed"
    exit 1
fi
[ "$(package_status)" = "install ok installed" ] || fail "dpkg says '$(package_status)' after dpkg -i"

# What dpkg installed: the files of a --prefix /usr install, the page compressed.
listed=$(dpkg -L tavo)
files=$(while read -r path; do [ -d "$path" ] || echo "${path#/usr/}"; done <<<"$listed" | LC_ALL=C sort)
[ "$files" = "$(tavo_files tavo.1.gz /usr | LC_ALL=C sort)" ] ||
    fail "dpkg -L tavo lists files [${files//$'\n'/ }]"
check_tool_works /usr tavo.1.gz "$version"
hash -r
[ "$(command -v tavo)" = /usr/bin/tavo ] || fail "tavo in PATH is '$(command -v tavo)'"
got=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -P cat tavo 2>&1 | sed -n 2,4p)
grep -qE '^ +tavo - start an X11 program' <<<"$got" || fail "man tavo from the system manpath: $got"

# Found where the shells look by themselves, without being told the directory.
bash_completion_library=/usr/share/bash-completion/bash_completion
if [ -r "$bash_completion_library" ]; then
    got=$(bash --norc -c "source $bash_completion_library; _completion_loader tavo; complete -p tavo" 2>&1)
    [ "$got" = "complete -F _tavo tavo" ] || fail "bash-completion loads '$got' for tavo"
else
    echo "note: bash-completion is not installed; its loader was not tried"
fi
if command -v zsh >/dev/null; then
    got=$(zsh -fc 'autoload -Uz compinit; compinit -u -D; print -r -- "$_comps[tavo]"' 2>&1)
    [ "$got" = _tavo ] || fail "zsh's default fpath gives '$got' for tavo"
fi

echo "--- running the installed tavo under Xvfb and openbox"
if ! X_LIB=$x_lib timeout 120 "$xenv" -- bash "$here/deb_x_check.sh"; then
    fail "the installed tavo did not place xterm on desktop 1"
fi

echo "--- purging the package"
if dpkg -P tavo >"$work/purge.log" 2>&1; then
    installed=0
else
    cat "$work/purge.log"
    fail "dpkg -P tavo failed"
fi
[ -z "$(package_status)" ] || fail "dpkg still records tavo: $(package_status)"
while read -r path; do
    [ -d "$path" ] && continue
    [ -e "$path" ] || [ -L "$path" ] && fail "$path is left after the purge"
done <<<"$listed"
leftovers=$(ls /var/lib/dpkg/info/tavo.* 2>/dev/null)
[ -z "$leftovers" ] || fail "dpkg's records are left: $leftovers"
hash -r
command -v tavo >/dev/null && fail "tavo is still in PATH: $(command -v tavo)"

[ "$failures" -eq 0 ] && echo "deb round trip: all checks passed"
[ "$failures" -eq 0 ]
