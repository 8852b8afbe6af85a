#!/bin/bash
# What the startup notification announcement costs a launch, under Xvfb and openbox:
#   1. hyperfine: "tavo -w 1 -- /bin/true" with DISPLAY set (announcement, helper) and
#      without (no announcement);
#   2. xtrace: the requests, replies and events of one announcement and its helper, on
#      the connection they share, counted by kind.
# Usage: bench/startup/run.sh TAVO [OUTPUT_DIR]
#        (runs itself inside tests/x/xenv.sh; needs hyperfine and xtrace)
set -eu
tavo=$(realpath "$1")
out=$(realpath -m "${2:-.}")
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${XENV_DIR:-}" ]; then
    exec "$here/../../tests/x/xenv.sh" --desktops 4 -- bash "$0" "$tavo" "$out"
fi
mkdir -p "$out"

"$tavo" -w 1 -- /bin/true
hyperfine --shell=none --warmup 20 --runs 500 \
    --export-markdown "$out/announce.md" --export-json "$out/announce.json" \
    --command-name "tavo -w 1 -- /bin/true (DISPLAY set)" "$tavo -w 1 -- /bin/true" \
    --command-name "tavo -w 1 -- /bin/true (no DISPLAY)" "env -u DISPLAY $tavo -w 1 -- /bin/true"

# One launch through xtrace's fake display; the helper ends the sequence half a second
# after /bin/true has ended, then closes the connection.
fake=:$((${DISPLAY#:} + 50))
xtrace -n -k -D "$fake" -d "$DISPLAY" -o "$out/xtrace.log" >/dev/null 2>&1 &
xtrace_pid=$!
sleep 0.5
DISPLAY=$fake "$tavo" -w 1 -- /bin/true
sleep 1.5
kill "$xtrace_pid"
wait "$xtrace_pid" 2>/dev/null || true
{
    echo "requests by kind:"
    grep -oE 'Request\([0-9]+\): [A-Za-z]+' "$out/xtrace.log" | awk '{ print $2 }' | sort | uniq -c
    echo "replies: $(grep -cE '^[0-9]+:>:[0-9a-f]+:[0-9]+: Reply' "$out/xtrace.log")"
    echo "events: $(grep -cE '^[0-9]+:>:[0-9a-f]+: Event' "$out/xtrace.log")"
    echo "connections: $(grep -cE '^[0-9]+:<: am ' "$out/xtrace.log")"
} | tee "$out/xtrace-counts.txt"
