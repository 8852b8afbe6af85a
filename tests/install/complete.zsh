# Asks an interactive shell, in a pseudo-terminal, which completions it offers
# for a command line, as a user pressing TAB would get them.
#
#   zsh -f complete.zsh bash COMPLETION_FILE SETUP LINE
#   zsh -f complete.zsh zsh  COMPLETION_DIR  SETUP LINE
#
# bash: sources COMPLETION_FILE into "bash --norc -i" and lists what readline's
# possible-completions shows for LINE. zsh: puts COMPLETION_DIR first in fpath of
# "zsh -f -i", runs compinit and lists every match that the completion functions
# add. SETUP is a command run in the shell before that (for example sourcing the
# bash-completion library, or defining the completion of another command). The
# candidates are printed one a line, sorted, without repeats; the status is 1
# when the shell did not answer within $COMPLETE_TIMEOUT seconds (default 30).
# COMPLETE_ZSH_DUMP names a file where zsh keeps its compinit dump from one run
# to the next (written by the first run).

zmodload zsh/zpty zsh/datetime || exit 1
emulate -L zsh
setopt extended_glob

local shell=$1 source=$2 setup=$3 line=$4
local -a found
integer deadline=$(( EPOCHSECONDS + ${COMPLETE_TIMEOUT:-30} ))
local out

# read_until MARK: reads the shell's output line by line up to a line that holds
# MARK, leaving the lines before it in $reply; fails at the deadline.
read_until() {
    reply=()
    local chunk
    while (( EPOCHSECONDS < deadline )); do
        if ! zpty -rt sh chunk; then
            sleep 0.02
            continue
        fi
        out+=$chunk
        while [[ $out == *$'\n'* ]]; do
            chunk=${out%%$'\n'*}
            out=${out#*$'\n'}
            # Drop carriage returns and terminal control sequences.
            chunk=${chunk//$'\r'/}
            chunk=${chunk//$'\e'\[[?0-9;]#[a-zA-Z]/}
            [[ $chunk == *"$1"* ]] && return 0
            reply+=("$chunk")
        done
    done
    print -u2 "complete.zsh: $shell gave no '$1' within ${COMPLETE_TIMEOUT:-30}s"
    return 1
}

# read_prompt: reads on up to the prompt "<<prompt>>" that ends the output so
# far (no newline follows it). bash shows it once readline has the terminal:
# keys typed before that meet the terminal's own line editing, where C-u
# erases the line.
read_prompt() {
    local chunk
    while (( EPOCHSECONDS < deadline )); do
        if [[ $out == *"<<prompt>>"* ]]; then
            out=${out#*"<<prompt>>"}
            return 0
        fi
        if zpty -rt sh chunk; then
            out+=$chunk
        else
            sleep 0.02
        fi
    done
    print -u2 "complete.zsh: $shell showed no prompt within ${COMPLETE_TIMEOUT:-30}s"
    return 1
}

# Ends the run with status 1, after the shell.
give_up() {
    zpty -d sh 2>/dev/null
    exit 1
}

# The marks are written split in two ("<<""x>>") so that the shell's echo of the
# command that prints them never contains them.
case $shell in
(bash)
    zpty sh 'stty cols 200 rows 50; TERM=xterm exec bash --norc --noprofile -i' || exit 1
    zpty -w sh "bind 'set bell-style none'; bind 'set completion-display-width 0'"
    zpty -w sh "bind 'set completion-query-items -1'; bind 'set page-completions off'"
    zpty -w sh "$setup"
    zpty -w sh "source ${(q)source}"
    zpty -w sh "PS1='<<''prompt>>'; echo '<<''ready>>'"
    read_until '<<ready>>' || give_up
    read_prompt || give_up
    # Type the line, list the completions (M-?), clear the line and end.
    zpty -wn sh "$line"$'\e?\C-u'
    zpty -w sh "echo '<<''end>>'"
    read_until '<<end>>' || give_up
    for entry in $reply; do
        [[ -n $entry && $entry != *"<<prompt>>"* ]] && found+=("$entry")
    done
    ;;
(zsh)
    zpty sh 'stty cols 200 rows 50; TERM=xterm exec zsh -f -i' || exit 1
    # compinit scans every function in fpath unless it can read a dump.
    local dump=(-D)
    [[ -n ${COMPLETE_ZSH_DUMP:-} ]] && dump=(-C -d ${(q)COMPLETE_ZSH_DUMP})
    zpty -w sh "PS1=''; fpath=(${(q)source} \$fpath); autoload -Uz compinit; compinit -u $dump"
    zpty -w sh "$setup"
    # Every match that a completion function adds is also printed on its own line.
    zpty -w sh 'compadd() {
        if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
        local -a hits; builtin compadd -A hits "$@"
        (( $#hits )) && print -rl -- "<<""match>>"${^hits}
        builtin compadd "$@"
    }'
    zpty -w sh "bindkey '^I' complete-word; zstyle ':completion:*' list-prompt ''"
    zpty -w sh "end-mark() { print -r -- '<<''end>>' }; comppostfuncs=(end-mark exit)"
    zpty -w sh "echo '<<''ready>>'"
    read_until '<<ready>>' || give_up
    zpty -wn sh "$line"$'\t'
    read_until '<<end>>' || give_up
    for entry in $reply; do
        [[ $entry == *"<<match>>"* ]] && found+=("${entry#*"<<match>>"}")
    done
    ;;
(*)
    print -u2 "usage: zsh -f complete.zsh bash|zsh SOURCE SETUP LINE"
    exit 2
    ;;
esac
zpty -d sh
print -rl -- ${(ou)found}
