#!/bin/bash
# The manual page: it formats without a warning, and it documents what the built
# tavo really has: every option of its usage text, its version, the variables it
# sets and reads, the files it writes and its exit statuses.
#
#   man_page_test.sh PAGE TAVO

set -u

page=${1:?usage: man_page_test.sh PAGE TAVO}
tavo=${2:?usage: man_page_test.sh PAGE TAVO}

for tool in groff man; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (Debian: groff-base, man-db)"
        exit 77
    fi
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# groff's own checks, all warnings on, then man's (which adds its preprocessors).
groff -man -ww -z "$page" 2>"$work/groff.err" || fail "groff failed"
[ -s "$work/groff.err" ] && fail "groff warns: $(cat "$work/groff.err")"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/man.err" ||
    fail "man failed: $(cat "$work/man.err")"
[ -s "$work/man.err" ] && fail "man warns: $(cat "$work/man.err")"

# section NAME: prints the rendered section NAME (without its heading).
section() {
    awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' "$work/page.txt"
}
for name in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    [ -n "$(section "$name")" ] || fail "no section $name"
done

# Every option that the usage text lists is described under OPTIONS.
version=$("$tavo" --version)
options=$("$tavo" --help | grep -oE '(^|[ ,])--?[a-z][a-z0-9]*' | tr -d ' ,' | sort -u)
[ -n "$options" ] || fail "no option found in the usage text"
for option in $options; do
    section OPTIONS | grep -qE -- "(^|[ ,])$option([ ,=]|$)" || fail "option $option is not under OPTIONS"
done
section OPTIONS | grep -qE '^ +--( |$)' || fail "-- is not under OPTIONS"
for word in auto gnu glibc musl; do
    section OPTIONS | grep -qw "$word" || fail "--libc word $word is not under OPTIONS"
done

# The version of the page is tavo's.
grep -qE "^\.TH TAVO 1 [^ ]+ \"tavo $version\"" "$page" || fail "the page is not for tavo $version"

for variable in XDG_RUNTIME_DIR LD_PRELOAD ORVEL_DESKTOP ORVEL_DEBUG DESKTOP_STARTUP_ID; do
    section ENVIRONMENT | grep -qE "^ {7}$variable$" || fail "$variable is not under ENVIRONMENT"
done

for path in "tavo/$version/gnu/mapsling.so" "tavo/$version/musl/mapsling.so" \
    "tavo/$version/KIND/.mapsling.so.PID.tmp"; do
    section FILES | grep -qF "\$XDG_RUNTIME_DIR/$path" || fail "$path is not under FILES"
done

for status in 0 1 2 3 127; do
    section "EXIT STATUS" | grep -qE "^ {7}$status( |$)" || fail "exit status $status is not listed"
done

# Examples for a shell, a desktop entry and a window manager's autostart.
for example in '^ +tavo -w [0-9]+ -- ' '^ +Exec=tavo -w [0-9]+ -- ' 'autostart'; do
    section EXAMPLES | grep -qE -- "$example" || fail "no example matching '$example'"
done

[ "$failures" -eq 0 ] && echo "man page: all checks passed"
[ "$failures" -eq 0 ]
