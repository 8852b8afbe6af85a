#!/bin/bash
# `cmake --install` of a build tree: the files land where GNUInstallDirs puts
# them under --prefix (and under DESTDIR, as packagers stage them), and the
# installed tavo, manual page and completions work from there.
#
#   install_layout_test.sh BUILD_DIR TAVO

set -u

build=${1:?usage: install_layout_test.sh BUILD_DIR TAVO}
tavo=${2:?usage: install_layout_test.sh BUILD_DIR TAVO}
source "$(dirname "$0")/layout.sh"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
version=$("$tavo" --version)

# --prefix, with a directory that does not exist yet.
prefix=$work/prefix/tavo
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    check_tool_files "$prefix" tavo.1
    check_tool_works "$prefix" tavo.1 "$version"
    cmp -s "$tavo" "$prefix/bin/tavo" || fail "the installed tavo differs from the built one"
    cmp -s "$(dirname "$0")/../../docs/tavo.1" "$prefix/share/man/man1/tavo.1" ||
        fail "the installed manual page differs from docs/tavo.1"
else
    fail "cmake --install --prefix failed: $(cat "$work/install.log")"
fi

# DESTDIR staging: everything below DESTDIR + prefix, nothing outside it, the
# zsh completion where Debian's zsh looks for that prefix.
for staged in /usr /usr/local; do
    stage=$work/stage$staged
    if DESTDIR=$stage cmake --install "$build" --prefix "$staged" >"$work/stage.log" 2>&1; then
        check_tool_files "$stage$staged" tavo.1 "$staged"
        got=$(cd "$stage" && ls -A)
        [ "$got" = usr ] || fail "DESTDIR holds '$got' beside usr"
    else
        fail "cmake --install --prefix $staged with DESTDIR failed: $(cat "$work/stage.log")"
    fi
done

[ "$failures" -eq 0 ] && echo "install layout: all checks passed"
[ "$failures" -eq 0 ]
