#!/bin/bash
# The window soak's checks fail when they should: a raw client run without the
# library, or told a desktop other than the library's, reports its windows as
# misplaced; one that keeps a descriptor and heap for every window reports
# both leaks.
#
#   windows_control.sh      (inside xenv.sh; paths from CTest: X_LIB,
#                            MAPSLING, SOAK_RAW)

# shellcheck source=../x/lib.sh
source "$X_LIB"

# name        | preload | ORVEL_DESKTOP | client options               | expected failures (;-separated)
cases='
unplaced      | no      | 5             | --rounds 1 --batch 3 --timeout 2 | raw: 3 of 3 windows did not land on desktop 5
wrong-desktop | yes     | 3             | --rounds 1 --batch 3 --timeout 2 | raw: 3 of 3 windows did not land on desktop 5
leak          | yes     | 5             | --rounds 4 --batch 5 --leak      | raw: descriptors:;raw: heap in use grew by
'

# Prints its argument without leading and trailing blanks.
trim() {
    sed 's/^ *//; s/ *$//' <<<"$1"
}

while IFS='|' read -r name preload desktop_variable options expected; do
    name=$(trim "$name")
    [ -n "$name" ] || continue
    environment=(ORVEL_DESKTOP="$(trim "$desktop_variable")")
    [ "$(trim "$preload")" = yes ] && environment+=(LD_PRELOAD="$MAPSLING")
    # shellcheck disable=SC2086 # the options are words
    env "${environment[@]}" "$SOAK_RAW" --desktop 5 $options </dev/null >"$x_tmp/$name.out" 2>"$x_tmp/$name.err"
    status=$?
    [ $status -eq 1 ] || x_fail "$name: the client ended with status $status, not 1: $(cat "$x_tmp/$name.err")"
    IFS=';' read -r -a lines <<<"$(trim "$expected")"
    for line in "${lines[@]}"; do
        grep -qF "FAIL: $line" "$x_tmp/$name.err" ||
            x_fail "$name: no failure '$line' in: $(cat "$x_tmp/$name.err")"
    done
    grep -q '^ready$' "$x_tmp/$name.out" && x_fail "$name: the client said it was ready"
    x_note "$name: $(grep -c '^FAIL' "$x_tmp/$name.err") failures reported, as expected"
done <<<"$cases"
