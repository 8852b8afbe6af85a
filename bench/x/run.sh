#!/bin/bash
# Measures what the preload library adds to each map of a top-level window,
# through Xlib (XMapWindow) and XCB (xcb_map_window), on Xvfb with openbox:
# wall time with hyperfine, round trips with strace. Prints a Markdown report.
#
#   bench/x/run.sh BUILD_DIR [COUNT]        (COUNT defaults to 500)
#
# Each variant runs map_bench with 100 and with COUNT windows; the cost of one
# map is the difference of the two mean times divided by COUNT - 100, so that
# process start-up, library loading and connection set-up drop out. Round trips
# are the reads on an X connection that returned data (every awaited reply is
# read on its own), counted with strace over a run of COUNT windows, less those
# of the run without the library. Before every run settle.sh waits until openbox
# has caught up with the previous run.
#
# Needs hyperfine, strace, Xvfb, openbox, wmctrl and /usr/bin/python3.

set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [COUNT]}" && pwd)
count=${2:-500}
small=100
[ "$count" -gt "$small" ] || { echo "run.sh: COUNT must be above $small" >&2; exit 2; }

if [ "${MAP_BENCH_INSIDE:-}" != 1 ]; then
    MAP_BENCH_INSIDE=1 exec "$here/../../tests/x/xenv.sh" -- "$0" "$build" "$count"
fi

lib=$build/shim/gnu/mapsling.so
bench=$build/bench/x/map_bench
for file in "$lib" "$bench"; do
    [ -f "$file" ] || { echo "run.sh: $file is missing; build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|environment|extra argument
variants=(
    "without the library||"
    "library loaded, ORVEL_DESKTOP unset|LD_PRELOAD=$lib|"
    "library, ORVEL_DESKTOP=1, own connections off (--type=)|LD_PRELOAD=$lib ORVEL_DESKTOP=1|--type=bench"
    "library, ORVEL_DESKTOP=1|LD_PRELOAD=$lib ORVEL_DESKTOP=1|"
)

# command_for VARIANT PATH WINDOWS: the command line of one run.
command_for() {
    local environment extra
    IFS='|' read -r _ environment extra <<<"$1"
    echo "env $environment $bench $2 $3 $extra" | tr -s ' ' | sed 's/ $//'
}

echo "## Machine"
echo
echo '```'
lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core)'
echo "kernel: $(uname -sr)"
echo "xvfb $(dpkg-query -W -f '${Version}' xvfb 2>/dev/null); $(openbox --version | head -1)"
echo "$(hyperfine --version); $(strace -V | head -1)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo '```'
echo
for path in xlib xcb; do
    args=()
    for variant in "${variants[@]}"; do
        args+=("$(command_for "$variant" $path $small)" "$(command_for "$variant" $path "$count")")
    done
    hyperfine -N --warmup 2 --runs 12 --prepare "$here/settle.sh" --export-json "$work/$path.json" \
        "${args[@]}" >"$work/$path.log" 2>&1
    n=0
    for variant in "${variants[@]}"; do
        "$here/settle.sh"
        # shellcheck disable=SC2046
        strace -f -e trace=connect,recvmsg -o "$work/$path.$n.strace" \
            $(command_for "$variant" $path "$count") >/dev/null 2>&1
        n=$((n + 1))
    done
done
load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)

/usr/bin/python3 - "$work" "$small" "$count" "${variants[@]}" <<'PY'
import json, os, re, sys

work, small, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
names = [v.split("|")[0] for v in sys.argv[4:]]


def reads(path, n):
    """Reads that returned data on the first X connection and on later ones; X connects."""
    own_fd, own, side, connects = None, 0, 0, 0
    for line in open(os.path.join(work, f"{path}.{n}.strace")):
        m = re.search(r"connect\((\d+), \{sa_family=AF_UNIX.*X11-unix.*\) = 0$", line)
        if m:
            connects += 1
            own_fd = own_fd or m.group(1)
            continue
        m = re.search(r"recvmsg\((\d+), .*\) = (\d+)$", line)
        if m and int(m.group(2)) > 0:
            if m.group(1) == own_fd:
                own += 1
            else:
                side += 1
    return own, side, connects


for path, title in (("xlib", "Xlib, XMapWindow"), ("xcb", "XCB, xcb_map_window")):
    results = json.load(open(os.path.join(work, path + ".json")))["results"]
    per_map = []
    for i in range(len(names)):
        a, b = results[2 * i], results[2 * i + 1]
        per_map.append((b["mean"] - a["mean"]) / (count - small))
    base_own = reads(path, 0)[0]
    print(f"### {title}\n")
    print(f"| variant | {count} windows (mean ± σ) | per map | added per map "
          "| round trips per map, own connection | side connections per map "
          "| round trips per map, side connections |")
    print("|---|---|---|---|---|---|---|")
    for n, name in enumerate(names):
        own, side, connects = reads(path, n)
        big = results[2 * n + 1]
        print(f"| {name} | {big['mean'] * 1e3:.1f} ± {big['stddev'] * 1e3:.1f} ms "
              f"| {per_map[n] * 1e6:.1f} µs | {(per_map[n] - per_map[0]) * 1e6:+.1f} µs "
              f"| {(own - base_own) / count:.2f} | {(connects - 1) / count:.2f} "
              f"| {side / count:.2f} |")
    print()
PY
echo "Load average at the end: $load_at_end."
