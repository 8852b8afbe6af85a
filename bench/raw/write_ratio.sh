#!/bin/bash
# What the preload library costs a program that writes a lot and never talks
# to X: write_heavy with and without the library (and ORVEL_DESKTOP set, as in
# every process a tavo-launched terminal starts), run alternately, pair after
# pair, so that both sides see the same machine, on one processor. Prints one
# markdown row per case: the median time of each side and the median of the
# pairs' ratios.
#
#   bench/raw/write_ratio.sh [BUILD_DIR] [PAIRS] [WRITES]
#                        (defaults: build, 21 pairs, 200,000 writes per run)
#
# WRITE_RATIO_CONTENTS, WRITE_RATIO_TARGETS and WRITE_RATIO_CALLS narrow the
# cases (default: text x64 zeros64; null pipe pty; write writev);
# WRITE_RATIO_LIBRARY names another build of the library to measure.

set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
pairs=${2:-21}
writes=${3:-200000}
library=${WRITE_RATIO_LIBRARY:-$build/shim/gnu/mapsling.so}
write_heavy=$build/bench/raw/write_heavy
cpu=$(($(nproc) - 1))

# run_ms ENV...: runs write_heavy with the given environment, prints
# milliseconds. Writer and reader share one processor, so that the other one's
# load does not change how they take turns.
run_ms() {
    local start=$EPOCHREALTIME end
    taskset -c "$cpu" env "$@" "$write_heavy" "$writes" "$target" "$call" "$content" ||
        { echo "write_heavy failed" >&2; exit 1; }
    end=$EPOCHREALTIME
    echo "$(((${end/./} - ${start/./}) / 1000))"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| writes of | to | call | plain (median) | library + ORVEL_DESKTOP (median) | median ratio |"
echo "|:---|:---|:---|---:|---:|---:|"
for content in ${WRITE_RATIO_CONTENTS:-text x64 zeros64}; do
    for target in ${WRITE_RATIO_TARGETS:-null pipe pty}; do
        for call in ${WRITE_RATIO_CALLS:-write writev}; do
            plain=() placed=() ratios=()
            for ((i = 0; i < pairs; i++)); do
                a=$(run_ms -u LD_PRELOAD)
                b=$(run_ms LD_PRELOAD="$library" ORVEL_DESKTOP=1)
                plain+=("$a") placed+=("$b")
                ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
            done
            printf '| %s | %s | %s | %s ms | %s ms | %.3f |\n' "$content" "$target" "$call" \
                "$(printf '%s\n' "${plain[@]}" | median)" "$(printf '%s\n' "${placed[@]}" | median)" \
                "$(printf '%s\n' "${ratios[@]}" | median)"
        done
    done
done
