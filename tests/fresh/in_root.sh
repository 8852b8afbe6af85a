#!/bin/bash
# Runs inside a new minimal Debian 12 root (fresh_root_test.sh made it), as
# root, from a clone at /root/tavo with nothing installed beforehand: the
# README's own commands, read from README.md, each line as written, in one
# shell per block that starts at the top of the clone.
#
#   1. Each block of "Installing" that does not install the Debian package, in
#      order, with only the packages that its own `scripts/deps.sh build`
#      installs (and zsh, for the completion checks).
#   2. The demo line of "Two commands" (scripts/demo.sh): what it prints and
#      its screenshots show the xterm on desktop 2, and nothing on the current
#      desktop.
#   3. The block with `dpkg -i`: the package's files, and its tavo placing a
#      window under Xvfb, then `dpkg -P` leaving nothing behind.
#
# After each line whose effect can be seen, the effect is checked: the files
# of `cmake --install` and of the package, `tavo --version`, `man tavo`, zsh's
# completion for tavo (`compinit` with zsh's own fpath), their removal, the
# default generator's build. Every check a README line calls for must have run.

set -u

top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top" || exit 1
readme=$top/README.md
version=$(sed -n 's/^project(tavo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
source "$top/tests/install/layout.sh" # fail, failures, tavo_files, zsh_completion_dir
source "$top/tests/fresh/readme.sh"    # readme_blocks
out=$(mktemp /tmp/readme-line.XXXXXX)
declare -A checked=()

# zsh_completes: what zsh's own completion system (compinit, the default
# fpath) names as tavo's completion function; empty for none.
zsh_completes() {
    local home
    home=$(mktemp -d)
    HOME=$home zsh -c 'autoload -U compinit; compinit; print $_comps[tavo]' 2>&1
    rm -rf "$home"
}

# The files that an install below PREFIX holds, as absolute paths.
installed_files() {
    tavo_files "$2" "$1" | sed "s|^|$1/|"
}

check_demo() {
    grep -qx '_NET_WM_DESKTOP(CARDINAL) = 2' "$out" || fail "the demo shows no _NET_WM_DESKTOP = 2"
    grep -qE '^0x[0-9a-f]+ +2 .*tavo -w 2 -- xterm$' "$out" ||
        fail "wmctrl -l in the demo lists no xterm on desktop 2"
    local shot colours
    for shot in current-desktop desktop-2 tavo-demo; do
        [ "$(head -c 8 "demo-output/$shot.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
            fail "demo-output/$shot.png is not a PNG file"
    done
    colours=$(identify -format '%k' demo-output/current-desktop.png 2>&1)
    [ "$colours" = 1 ] || fail "the current desktop's screenshot has $colours colours: something is shown there"
    colours=$(identify -format '%k' demo-output/desktop-2.png 2>&1)
    [[ $colours =~ ^[0-9]+$ ]] && [ "$colours" -gt 1 ] ||
        fail "desktop 2's screenshot has $colours colours: the xterm is not shown there"
    checked[demo]=1
}

check_local_install() {
    local file
    while read -r file; do
        [ -f "$file" ] || fail "cmake --install left no $file"
    done < <(installed_files /usr/local tavo.1)
    [ "$(command -v tavo)" = /usr/local/bin/tavo ] || fail "tavo in PATH is '$(command -v tavo)'"
    [ "$(zsh_completes)" = _tavo ] || fail "zsh completes tavo with '$(zsh_completes)' after cmake --install"
    checked[install]=1
}

check_local_removed() {
    local file
    while read -r file; do
        [ -e "$file" ] && fail "$file is left after removing the install"
    done < <(installed_files /usr/local tavo.1)
    [ -z "$(zsh_completes)" ] || fail "zsh still completes tavo with '$(zsh_completes)'"
    checked[uninstall]=1
}

check_default_generator() {
    local dir
    dir=$(sed -n 's/.*cmake -S \. -B \([^ ]*\) .*/\1/p' <<<"$1")
    grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$dir/CMakeCache.txt" 2>/dev/null ||
        fail "$dir was not made with CMake's default generator (Unix Makefiles)"
    [ "$("$dir/launcher/tavo" --version 2>&1)" = "$version" ] || fail "$dir/launcher/tavo does not run"
    checked[default-generator]=1
}

package_files=
check_package_installed() {
    [ "$(dpkg-query -W -f='${Status}' tavo 2>&1)" = "install ok installed" ] ||
        fail "dpkg does not have tavo installed"
    package_files=$(dpkg -L tavo)
    local files
    files=$(while read -r path; do [ -d "$path" ] || echo "$path"; done <<<"$package_files" | LC_ALL=C sort)
    [ "$files" = "$(installed_files /usr tavo.1.gz | LC_ALL=C sort)" ] ||
        fail "dpkg -L tavo lists the files [${files//$'\n'/ }]"
    hash -r
    [ "$(command -v tavo)" = /usr/bin/tavo ] || fail "tavo in PATH is '$(command -v tavo)'"
    [ "$(tavo --version)" = "$version" ] || fail "the package's tavo --version: $(tavo --version 2>&1)"
    man tavo 2>&1 | grep -q 'tavo - start an X11 program' || fail "man tavo shows no page from the package"
    [ "$(zsh_completes)" = _tavo ] || fail "zsh completes tavo with '$(zsh_completes)' after dpkg -i"
    echo "--- the package's tavo places a window under Xvfb and openbox"
    X_LIB=$top/tests/x/lib.sh timeout 120 "$top/tests/x/xenv.sh" -- bash "$top/tests/install/deb_x_check.sh" ||
        fail "the package's tavo did not place xterm on desktop 1"
    checked[package]=1
}

check_package_purged() {
    [ -z "$(dpkg-query -W -f='${Status}' tavo 2>/dev/null)" ] || fail "dpkg still records tavo"
    local path
    while read -r path; do
        [ -d "$path" ] && continue
        [ -e "$path" ] || [ -L "$path" ] && fail "$path is left after dpkg -P"
    done <<<"$package_files"
    compgen -G '/var/lib/dpkg/info/tavo.*' >/dev/null && fail "dpkg's records of tavo are left"
    hash -r
    command -v tavo >/dev/null && fail "tavo is still in PATH: $(command -v tavo)"
    [ -z "$(zsh_completes)" ] || fail "zsh still completes tavo with '$(zsh_completes)'"
    checked[purge]=1
}

# run_line LINE: runs one README line in this shell (a `cd` holds for the rest
# of its block), shows the end of its output (all of it when it fails) and
# checks its effect.
run_line() {
    local line=$1 started=$SECONDS status
    echo "\$ $line"
    eval "$line" >"$out" 2>&1 </dev/null
    status=$?
    if [ "$status" -ne 0 ]; then
        cat "$out"
        fail "exit status $status: $line"
        return 1
    fi
    tail -n 12 "$out" | sed 's/^/    /'
    echo "    ($((SECONDS - started)) s)"
    case "$line" in
    scripts/demo.sh*) check_demo ;;
    "cmake --install "*) check_local_install ;;
    "tavo --version"*)
        [ "$(cat "$out")" = "$version" ] || fail "tavo --version printed '$(cat "$out")'"
        checked[version]=1
        ;;
    "man tavo"*)
        grep -q 'tavo - start an X11 program' "$out" || fail "man tavo shows no NAME line"
        checked[man]=1
        ;;
    "xargs rm "*install_manifest.txt*) check_local_removed ;;
    *"cpack -G DEB"*)
        compgen -G "tavo_${version}_*.deb" >/dev/null || fail "cpack made no tavo_${version}_*.deb"
        checked[cpack]=1
        ;;
    "dpkg -i "*) check_package_installed ;;
    "dpkg -P "*) check_package_purged ;;
    "cmake -S . -B "*) grep -q -- ' -G ' <<<"$line" || check_default_generator "$line" ;;
    esac
}

# run_block NAME LINES: the lines of one README block, from the top of the
# clone; the block stops at its first failing line.
run_block() {
    local line
    echo "=== $1"
    cd "$top" || return 1
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        run_line "$line" || break
    done <<<"$2"
    cd "$top" || return 1
}

section_lines() { # section_lines HEADING BLOCK
    readme_blocks "$1" | awk -F'\t' -v block="$2" '$1 == block { sub(/^[^\t]*\t/, ""); print }'
}

started=$SECONDS
echo "=== the test's own tool: zsh, for the completion checks"
apt_log=$(mktemp)
if ! (apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends zsh) \
    >"$apt_log" 2>&1; then
    cat "$apt_log"
    fail "cannot install zsh"
fi

demo=$(readme_blocks "Two commands" | cut -f2 | grep '^scripts/demo\.sh')
[ -n "$demo" ] || fail "README's Two commands has no scripts/demo.sh line"
blocks=$(readme_blocks Installing | cut -f1 | sort -un)
[ -n "$blocks" ] || fail "README's Installing has no sh block"

package_block=
for block in $blocks; do
    lines=$(section_lines Installing "$block")
    if grep -q '^dpkg -i ' <<<"$lines"; then
        package_block=$lines
        continue
    fi
    run_block "Installing, block $block" "$lines"
done
[ -n "$demo" ] && run_block "Two commands: the demo" "$demo"
[ -n "$package_block" ] && run_block "Installing, the Debian package" "$package_block"

for check in install version man uninstall default-generator demo cpack package purge; do
    [ -n "${checked[$check]:-}" ] || fail "no README line led to the $check check"
done
echo "=== $((SECONDS - started)) s in the root"
rm -f "$out" "$apt_log"
[ "$failures" -eq 0 ] && echo "the README's commands: all checks passed"
[ "$failures" -eq 0 ]
