# Checks of an installed tavo, shared by the install tests; source from bash.
# Each check that fails prints "FAIL: ..." and counts in $failures.

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The zsh completion's directory below an install prefix: where Debian's zsh
# looks for the prefix /usr (packages) and /usr/local (the local system), and
# site-functions, zsh's own default, for any other.
zsh_completion_dir() {
    if [ "${1%/}" = /usr ]; then
        echo share/zsh/vendor-completions
    else
        echo share/zsh/site-functions
    fi
}

# tavo_files MAN_NAME PREFIX: the files that an install of tavo with PREFIX
# holds under it, one a line; the manual page is tavo.1, or tavo.1.gz in the
# Debian package.
tavo_files() {
    printf '%s\n' bin/tavo "share/man/man1/$1" share/bash-completion/completions/tavo \
        "$(zsh_completion_dir "$2")/_tavo"
}

# check_tool_files ROOT MAN_NAME [PREFIX]: ROOT holds exactly the files of
# tavo_files for PREFIX (default ROOT, for a staged install the prefix it
# stands for), every directory on the way included, and nothing else.
check_tool_files() {
    local got want
    got=$(cd "$1" && find . -mindepth 1 ! -type d | sed 's|^\./||' | LC_ALL=C sort)
    want=$(tavo_files "$2" "${3:-$1}" | LC_ALL=C sort)
    [ "$got" = "$want" ] || fail "files under $1: got [${got//$'\n'/ }], expected [${want//$'\n'/ }]"
}

# check_tool_works PREFIX MAN_NAME VERSION: the installed files under PREFIX
# work: tavo runs, is static and tells VERSION; man finds and formats the page
# in PREFIX/share/man; bash registers the completion; zsh (when installed) finds
# the completion function for tavo in the completion directory.
check_tool_works() {
    local prefix=$1 man_name=$2 version=$3 got
    [ -x "$prefix/bin/tavo" ] || fail "$prefix/bin/tavo is not executable"
    got=$(env -i "$prefix/bin/tavo" --version) || fail "$prefix/bin/tavo --version failed"
    [ "$got" = "$version" ] || fail "$prefix/bin/tavo --version printed '$got', expected '$version'"
    # Nothing to depend on: no program interpreter, no shared library.
    readelf --wide --program-headers "$prefix/bin/tavo" | grep -q INTERP &&
        fail "$prefix/bin/tavo has a program interpreter"
    readelf --wide --dynamic "$prefix/bin/tavo" | grep -q '(NEEDED)' &&
        fail "$prefix/bin/tavo needs shared libraries"

    got=$(MANPATH=$prefix/share/man man -w tavo 2>&1)
    [ "$got" = "$prefix/share/man/man1/$man_name" ] || fail "man -w tavo gave '$got'"
    got=$(MANPATH=$prefix/share/man MANWIDTH=80 LC_ALL=C.UTF-8 man -P cat tavo 2>&1 | sed -n 2,4p)
    grep -qE '^ +tavo - start an X11 program' <<<"$got" || fail "man tavo shows no NAME line: $got"

    got=$(bash --norc -c "source '$prefix/share/bash-completion/completions/tavo' && complete -p tavo" 2>&1)
    [ "$got" = "complete -F _tavo tavo" ] || fail "the bash completion registers '$got'"

    if command -v zsh >/dev/null; then
        got=$(zsh -fc 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- "$_comps[tavo]"' \
            zsh "$prefix/$(zsh_completion_dir "$prefix")" 2>&1)
        [ "$got" = "_tavo" ] || fail "zsh's compinit gives '$got' for tavo"
    else
        echo "note: zsh is not installed (Debian: zsh); the zsh completion was not loaded"
    fi
}
