#!/bin/sh
# Start-up cost of tavo, measured with hyperfine:
#   1. the reuse path (library already materialized) against the floor, the same
#      library preloaded by env without tavo, and against /bin/true alone;
#   2. the first launch on an empty runtime directory (write, fsync, rename).
# Usage: run.sh TAVO [OUTPUT_DIR]   (markdown and JSON exports go to OUTPUT_DIR)
set -eu
tavo=$1
out=${2:-.}
mkdir -p "$out"
runtime=$(mktemp -d /tmp/tavo-bench-XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"

"$tavo" -w 1 -- /bin/true
library="$runtime/tavo/0.1.0/gnu/mapsling.so"
test -f "$library"

hyperfine --shell=none --warmup 100 --runs 2000 \
    --export-markdown "$out/reuse.md" --export-json "$out/reuse.json" \
    --command-name "tavo -w 1 -- /bin/true (reuse)" "$tavo -w 1 -- /bin/true" \
    --command-name "env LD_PRELOAD=<library> ORVEL_DESKTOP=1 /bin/true (floor)" \
    "env LD_PRELOAD=$library ORVEL_DESKTOP=1 /bin/true" \
    --command-name "/bin/true" "/bin/true"

hyperfine --shell=none --warmup 20 --runs 500 --prepare "rm -rf $runtime/tavo" \
    --export-markdown "$out/first.md" --export-json "$out/first.json" \
    --command-name "tavo -w 1 -- /bin/true (first launch)" "$tavo -w 1 -- /bin/true"
