#!/bin/bash
# Measures the library's cost on the raw request path and prints the figures
# for bench/RESULTS.md.
#
#   bench/raw/run.sh [BUILD_DIR]     (default: build)
#
# 1. A write-heavy program that never talks to X: 1,000,000 writes of 64
#    bytes to /dev/null and to a pipe, with write and with writev; plainly,
#    with the library preloaded, and with the library and ORVEL_DESKTOP set.
# 2. System calls and heap allocations of 10,000 such writes (strace, valgrind).
# 3. One raw-path placement (side connection open, change, sync, close): 300
#    windows mapped one write each on a bare Xvfb, with and without the library.

set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
library=$build/shim/gnu/mapsling.so
write_heavy=$build/bench/raw/write_heavy
placement_cost=$build/bench/raw/placement_cost
for tool in hyperfine strace valgrind; do
    command -v $tool >/dev/null || { echo "needs $tool (Debian: $tool)" >&2; exit 1; }
done

echo "## Machine"
echo "$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs, kernel $(uname -r)"
echo

table=$(mktemp)
trap 'rm -f "$table"' EXIT

echo "## 1,000,000 writes of 64 bytes"
for target in "null write" "pipe write" "null writev" "pipe writev"; do
    set -- $target
    hyperfine -N --warmup 2 --runs 10 --export-markdown "$table" --style none \
        -n "$1 $2, plain" "$write_heavy 1000000 $1 $2" \
        -n "$1 $2, library preloaded" "env LD_PRELOAD=$library $write_heavy 1000000 $1 $2" \
        -n "$1 $2, library + ORVEL_DESKTOP=1" \
        "env LD_PRELOAD=$library ORVEL_DESKTOP=1 $write_heavy 1000000 $1 $2" >/dev/null
    cat "$table"
    echo
done

echo "## System calls and allocations of 10,000 writes to a pipe"
for mode in write writev; do
    for env in "" "ORVEL_DESKTOP=1"; do
        calls=$(env LD_PRELOAD=$library $env strace -f -c -o /dev/stdout \
            "$write_heavy" 10000 pipe $mode 2>&1 | awk '$NF ~ /^(write|writev|getpeername)$/ { printf "%s=%s ", $NF, $4 }')
        heap=$(env LD_PRELOAD=$library $env valgrind "$write_heavy" 10000 null $mode 2>&1 |
            sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p')
        echo "- $mode, library${env:+ + $env}: $calls; heap allocations (to /dev/null): $heap"
    done
done
plain_heap=$(valgrind "$write_heavy" 10000 null 2>&1 | sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p')
echo "- plain program: heap allocations $plain_heap"
echo

echo "## Instructions per write (callgrind, 100,000 writes to /dev/null)"
instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
for mode in write writev; do
    plain=$(instructions "$write_heavy" 100000 null $mode)
    loaded=$(LD_PRELOAD=$library instructions "$write_heavy" 100000 null $mode)
    desktop=$(LD_PRELOAD=$library ORVEL_DESKTOP=1 instructions "$write_heavy" 100000 null $mode)
    awk -v m=$mode -v p=$plain -v l=$loaded -v d=$desktop 'BEGIN {
        printf "- %s: %.0f instructions per call plain; +%.0f with the library; +%.0f with ORVEL_DESKTOP=1\n",
            m, p / 100000, (l - p) / 100000, (d - p) / 100000 }'
done
echo

echo "## One raw-path placement (300 windows, bare Xvfb)"
"$source_dir/tests/x/xenv.sh" --wm none -- bash -c "
    plain=\$('$placement_cost' 300)
    placed=\$(env LD_PRELOAD='$library' ORVEL_DESKTOP=1 '$placement_cost' 300)
    awk -v a=\"\$plain\" -v b=\"\$placed\" 'BEGIN {
        printf \"- 300 maps: %.1f ms plain, %.1f ms with placements: %.2f ms per placement\n\", a*1000, b*1000, (b-a)*1000/300 }'
"
