#!/bin/bash
# What the bash and zsh completions of tavo offer, asked from real interactive
# shells in a pseudo-terminal (complete.zsh).
#
#   completion_test.sh bash|bash-completion|zsh SOURCE_DIR
#
# bash: the completion file alone, as a plain bash runs it. bash-completion: the
# same with the bash-completion library loaded, as Debian's interactive bash has
# it. zsh: the completion function through compinit. SOURCE_DIR holds tavo.bash
# and _tavo. Ends with 77 when the shell or library of the mode is missing.

set -u
set -f # candidates and expectations are words, never patterns

mode=${1:?usage: completion_test.sh bash|bash-completion|zsh SOURCE_DIR}
source_dir=${2:?usage: completion_test.sh bash|bash-completion|zsh SOURCE_DIR}
harness=$(dirname "$0")/complete.zsh
bash_completion_library=/usr/share/bash-completion/bash_completion

if ! command -v zsh >/dev/null; then
    echo "SKIP: zsh is not installed (Debian: zsh); it drives the shells in a pseudo-terminal"
    exit 77
fi

# Another command with a completion of its own, to be reached through "--".
fixture_setup_bash="complete -W 'alpha beta' tavofixture-run"
case $mode in
bash)
    shell=bash source=$source_dir/tavo.bash setup=$fixture_setup_bash
    ;;
bash-completion)
    if [ ! -r "$bash_completion_library" ]; then
        echo "SKIP: $bash_completion_library is missing (Debian: bash-completion)"
        exit 77
    fi
    shell=bash source=$source_dir/tavo.bash
    setup="source $bash_completion_library; $fixture_setup_bash"
    ;;
zsh)
    shell=zsh source=$source_dir
    setup="_tavofixture() { compadd alpha beta }; compdef _tavofixture tavofixture-run"
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/cwd"
printf '#!/bin/sh\n' >"$work/bin/tavofixture-run"
chmod +x "$work/bin/tavofixture-run"
touch "$work/cwd/apple" "$work/cwd/avocado"
export PATH=$work/bin:$PATH
export COMPLETE_ZSH_DUMP=$work/zcompdump
cd "$work/cwd" || exit 1

all_options="-- --debug --help --libc --version --workspace --x11 -h -w"

# MODES|LINE|EXPECTED: in the modes named (b bash, l bash-completion, z zsh),
# completing at the end of LINE offers exactly the words of EXPECTED.
cases=(
    "blz|tavo -|$all_options"
    "blz|tavo |$all_options"
    "blz|tavo --li|--libc"
    "blz|tavo --libc |auto glibc gnu musl"
    "blz|tavo --libc=|auto glibc gnu musl"
    "blz|tavo --libc=g|glibc gnu"
    "blz|tavo -w |"
    # Option values, "--libc=musl" included, do not end the options.
    "blz|tavo --debug --libc=musl -w 2 --v|--version"
    "blz|tavo --libc musl --workspace 3 --d|--debug"
    "blz|tavo --debug -w 2 --x|--x11"
    # "-w --" takes "--" as the workspace: still before COMMAND.
    "bl|tavo -w -- |$all_options"
    "z|tavo -w -- |--debug --help --libc --version --x11 -h"
    # tavo reads nothing after --help.
    "blz|tavo -h |"
    # After "--": COMMAND as a command name or a path, then COMMAND's own words.
    "blz|tavo -w 1 -- tavofixture-r|tavofixture-run"
    "blz|tavo -w 1 --libc=gnu -- tavofixture-r|tavofixture-run"
    "blz|tavo -w 1 -- ../bin/tavofixture-r|tavofixture-run"
    "b|tavo -w 1 -- tavofixture-run a|apple avocado"
    "lz|tavo -w 1 -- tavofixture-run a|alpha"
    "blz|tavo -w 1 -- tavofixture-run --|"
    "blz|tavo -w 1 -- tavofixture-run --li|"
)

# Prints its arguments sorted, without repeats, on one line.
words() {
    [ $# -gt 0 ] && printf '%s\n' "$@" | LC_ALL=C sort -u | paste -sd' '
}

letter=${mode:0:1}
[ "$mode" = bash-completion ] && letter=l
failures=0
checked=0
for entry in "${cases[@]}"; do
    IFS='|' read -r modes line expected <<<"$entry"
    [[ $modes == *$letter* ]] || continue
    checked=$((checked + 1))
    if ! got=$(zsh -f "$harness" "$shell" "$source" "$setup" "$line"); then
        echo "FAIL: '$line': the shell did not answer"
        failures=$((failures + 1))
        continue
    fi
    got=$(words $got)
    want=$(words $expected)
    if [ "$got" = "$want" ]; then
        echo "ok: '$line' -> $got"
    else
        echo "FAIL: '$line': got '$got', expected '$want'"
        failures=$((failures + 1))
    fi
done
echo "$mode: $checked cases, $failures failed"
[ "$failures" -eq 0 ]
