# bash completion for tavo(1)                               -*- shell-script -*-
#
# Before "--": the options, the --libc words and nothing else (tavo takes no
# other argument there). After "--": COMMAND as a command name, then COMMAND's
# own arguments, completed as COMMAND's completion would (with the
# bash-completion package loaded) or as file names.

_tavo_options="-w --workspace --x11 --libc --debug --version -h --help --"
_tavo_libc_modes="auto gnu glibc musl"

# _tavo_reply WORDS CUR: sets COMPREPLY to the words of WORDS that begin with CUR.
_tavo_reply() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

# _tavo_command OFFSET CUR: completes the command line from word OFFSET on as if
# it began there.
_tavo_command() {
    local offset=$1 cur=$2
    if declare -F _command_offset >/dev/null; then
        _command_offset "$offset"
        return
    fi
    if [ "$COMP_CWORD" -eq "$offset" ] && [[ $cur != */* ]]; then
        mapfile -t COMPREPLY < <(compgen -c -- "$cur")
        return
    fi
    # A path to COMMAND, or one of its arguments: file names.
    compopt -o default 2>/dev/null
    COMPREPLY=()
}

_tavo() {
    local cur=${COMP_WORDS[COMP_CWORD]} i=1 word
    COMPREPLY=()

    # Walk the options before the word being completed. The word after -w,
    # --workspace and --libc is their value whatever it looks like ("-w --"
    # takes "--" as the workspace), so it cannot end the options.
    while [ "$i" -lt "$COMP_CWORD" ]; do
        word=${COMP_WORDS[i]}
        case $word in
        --)
            _tavo_command $((i + 1)) "$cur"
            return
            ;;
        -w | --workspace | --libc)
            if [ $((i + 1)) -eq "$COMP_CWORD" ]; then
                # bash splits "--libc=gn" into "--libc", "=" and "gn"; a value
                # that follows the option's word is completed the same way.
                [ "$word" = --libc ] && _tavo_reply "$_tavo_libc_modes" "${cur#=}"
                return
            fi
            if [ "${COMP_WORDS[i + 1]}" = "=" ] && [ $((i + 2)) -eq "$COMP_CWORD" ]; then
                [ "$word" = --libc ] && _tavo_reply "$_tavo_libc_modes" "$cur"
                return
            fi
            i=$((i + 2))
            ;;
        -h | --help | --version)
            # tavo reads nothing after these.
            return
            ;;
        *)
            i=$((i + 1))
            ;;
        esac
    done
    _tavo_reply "$_tavo_options" "$cur"
}

complete -F _tavo tavo
