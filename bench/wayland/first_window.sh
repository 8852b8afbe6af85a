#!/bin/bash
# What tavo adds to a native Wayland client's first window, under headless sway
# and headless KWin: first_window (connect, bind, an xdg_toplevel committed,
# its first configure awaited) started plainly, with the library alone
# (LD_PRELOAD and ORVEL_DESKTOP=1 in its environment, as every process a
# tavo-launched shell starts has them: the library registers the process at
# its wl_display_connect), and through `tavo -w 1 --` (the launcher registers
# COMMAND's process before its exec; the library then leaves it), and through
# tavo with DISPLAY empty (no startup-notification announcement on XWayland,
# which the launcher otherwise makes and the library waits for before main).
# ROUNDS rounds, the order of the four reversed from round to round, 0.3 s
# apart. Prints, per compositor, medians and quartiles in microseconds of
# the wl_display_connect call, of the connect to the first configure, and of
# the launch to the first configure, with the medians of each round's ratio to
# the plain run; then, from one run of each under strace, the system calls
# each process makes on each of its connections (counts that do not depend on
# the machine).
#
#   bench/wayland/first_window.sh BUILD_DIR [ROUNDS] [COMPOSITORS]
#                                   (default 31 rounds, "sway kwin")
#
# The compositors start as tests/wayland/sway_places.sh and kwin_places.sh
# start them: sway as the unprivileged user tavo-test (made when missing),
# KWin as a copy of kwin_wayland in its own session bus. Each process of
# every side gets a rule or a script of its own, so sway keeps about 2 x
# ROUNDS assign rules by the end.
set -u
build=$(cd "${1:?usage: first_window.sh BUILD_DIR [ROUNDS] [COMPOSITORS]}" && pwd)
rounds=${2:-31}
compositors=${3:-sway kwin}
python=/usr/bin/python3
for file in "$build/bench/wayland/first_window" "$build/shim/gnu/mapsling.so" "$build/launcher/tavo"; do
    [ -e "$file" ] || {
        echo "first_window.sh: no $file (build the targets first_window and tavo)" >&2
        exit 2
    }
done
command -v strace >/dev/null || {
    echo "first_window.sh: no strace (Debian: strace)" >&2
    exit 2
}

dir=$(mktemp -d /tmp/tavo-wlbench.XXXXXX) || exit 1
chmod 755 "$dir"
install -m 755 "$build/bench/wayland/first_window" "$build/launcher/tavo" "$dir/"
install -m 644 "$build/shim/gnu/mapsling.so" "$dir/"
pids=()
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/wayland/processes.sh"
stop_all() {
    end_processes "${pids[@]}"
    pids=()
}
trap 'stop_all; rm -rf "$dir"' EXIT

# start_sway / start_kwin: a fresh compositor under $dir/NAME; sets session
# (the environment of its clients, as a command prefix) and as_user.
start_sway() {
    local here=$dir/sway user=tavo-test
    as_user=()
    if [ "$(id -u)" = 0 ]; then
        id "$user" >/dev/null 2>&1 ||
            useradd --system --no-create-home --shell /usr/sbin/nologin "$user" >/dev/null 2>&1 || return 1
        as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --)
    else
        user=$(id -un)
    fi
    mkdir -p "$here/home" && mkdir -m 700 "$here/runtime" || return 1
    chown "$user:" "$here" "$here/home" "$here/runtime" || return 1
    local base=(env -i PATH=/usr/bin:/bin HOME="$here/home" XDG_RUNTIME_DIR="$here/runtime" LANG=C.UTF-8)
    cat >"$here/config" <<'CONFIG'
xwayland enable
exec env > "$XDG_RUNTIME_DIR/session.env.part" && mv "$XDG_RUNTIME_DIR/session.env.part" "$XDG_RUNTIME_DIR/session.env"
CONFIG
    (cd "$here/home" && exec "${as_user[@]}" "${base[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman \
        WLR_LIBINPUT_NO_DEVICES=1 sway -c "$here/config" >"$here/sway.err" 2>&1) &
    pids+=($!)
    wait_session "$here/runtime" || return 1
    session=("${base[@]}" SWAYSOCK="$(session_var "$here/runtime" SWAYSOCK)"
        WAYLAND_DISPLAY="$(session_var "$here/runtime" WAYLAND_DISPLAY)"
        DISPLAY="$(session_var "$here/runtime" DISPLAY)")
}
start_kwin() {
    local here=$dir/kwin
    as_user=()
    mkdir -p "$here/home/.config" && mkdir -m 700 "$here/runtime" || return 1
    printf '[Desktops]\nNumber=4\nRows=1\n' >"$here/home/.config/kwinrc"
    cp "$(command -v kwin_wayland)" "$here/kwin_wayland" || return 1
    local base=(env -i PATH=/usr/bin:/bin HOME="$here/home" XDG_RUNTIME_DIR="$here/runtime" LANG=C.UTF-8
        XDG_CURRENT_DESKTOP=KDE)
    (cd "$here/home" && exec "${base[@]}" dbus-run-session -- "$here/kwin_wayland" --virtual --xwayland \
        --socket wayland-tavo \
        "sh -c 'env > \"\$XDG_RUNTIME_DIR/session.env.part\" && mv \"\$XDG_RUNTIME_DIR/session.env.part\" \"\$XDG_RUNTIME_DIR/session.env\"'" \
        >"$here/kwin.err" 2>&1) &
    pids+=($!)
    wait_session "$here/runtime" || return 1
    session=("${base[@]}" DBUS_SESSION_BUS_ADDRESS="$(session_var "$here/runtime" DBUS_SESSION_BUS_ADDRESS)"
        WAYLAND_DISPLAY="$(session_var "$here/runtime" WAYLAND_DISPLAY)"
        DISPLAY="$(session_var "$here/runtime" DISPLAY)")
}
wait_session() { # RUNTIME: waits up to 20 s for the session's environment
    for _ in $(seq 200); do
        [ -s "$1/session.env" ] && return 0
        sleep 0.1
    done
    return 1
}
session_var() { sed -n "s/^$2=//p" "$1/session.env"; }

sides=(plain library tavo tavo-no-x11)
# run SIDE [PREFIX...]: one start of first_window on SIDE; prints its line.
run() {
    local side=$1
    shift
    case $side in
    plain) "$@" "${as_user[@]}" "${session[@]}" FIRST_WINDOW_LAUNCHED="$EPOCHREALTIME" "$dir/first_window" ;;
    library)
        "$@" "${as_user[@]}" "${session[@]}" FIRST_WINDOW_LAUNCHED="$EPOCHREALTIME" \
            LD_PRELOAD="$dir/mapsling.so" ORVEL_DESKTOP=1 "$dir/first_window"
        ;;
    tavo) "$@" "${as_user[@]}" "${session[@]}" FIRST_WINDOW_LAUNCHED="$EPOCHREALTIME" "$dir/tavo" -w 1 -- "$dir/first_window" ;;
    tavo-no-x11)
        "$@" "${as_user[@]}" "${session[@]}" DISPLAY= FIRST_WINDOW_LAUNCHED="$EPOCHREALTIME" \
            "$dir/tavo" -w 1 -- "$dir/first_window"
        ;;
    esac
}

for compositor in $compositors; do
    if ! "start_$compositor"; then
        echo "first_window.sh: $compositor did not start" >&2
        stop_all
        continue
    fi
    sleep 1
    results=$dir/$compositor.times
    : >"$results"
    run tavo >/dev/null 2>&1 # the library materialized once
    for round in $(seq "$rounds"); do
        order=("${sides[@]}")
        [ $((round % 2)) = 0 ] && order=(tavo-no-x11 tavo library plain)
        for side in "${order[@]}"; do
            line=$(run "$side" 2>>"$dir/$compositor.err")
            echo "$round $side $line" >>"$results"
            sleep 0.3
        done
    done
    # One traced run of each side: the system calls of its process(es) on
    # each connection, told apart by the socket path each was connected to.
    for side in "${sides[@]}"; do
        run "$side" strace -f -yy -o "$dir/$compositor.trace.$side" \
            -e trace=connect,close,read,readv,recvmsg,recvfrom,write,writev,sendmsg,sendto \
            >/dev/null 2>>"$dir/$compositor.err"
    done
    stop_all
    "$python" - "$compositor" "$rounds" "$results" "$dir/$compositor.trace" <<'PYTHON'
import re, statistics, sys
compositor, rounds, results, trace = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
sides = ["plain", "library", "tavo", "tavo-no-x11"]
names = {"plain": "plain", "library": "library alone", "tavo": "`tavo -w 1 --`",
         "tavo-no-x11": "`DISPLAY= tavo -w 1 --`"}
runs = {}
for line in open(results):
    fields = line.split()
    if len(fields) < 3:
        continue
    values = dict(f.split("=") for f in fields[2:] if "=" in f)
    runs.setdefault(fields[1], {})[int(fields[0])] = {k: float(v) for k, v in values.items()}

def quartiles(xs):
    q = statistics.quantiles(xs, n=4)
    return "%.0f µs (%.0f–%.0f)" % (statistics.median(xs), q[0], q[2])

print("### %s: %s rounds" % (compositor, rounds))
print()
print("| start | n | `wl_display_connect` | connect to first configure | launch to first configure | ratio, connect to configure | ratio, launch to configure |")
print("|:---|---:|---:|---:|---:|---:|---:|")
for side in sides:
    got = runs.get(side, {})
    done = sorted(r for r in got if "first-configure" in got[r])
    if len(done) < 2:
        print("| %s | %d | – | – | – | – | – |" % (names[side], len(done)))
        continue
    col = lambda key: quartiles([got[r][key] for r in done])
    def ratio(key):
        plain = runs.get("plain", {})
        xs = [got[r][key] / plain[r][key] for r in done if r in plain and key in plain[r]]
        return "%.3f" % statistics.median(xs) if xs else "–"
    print("| %s | %d | %s | %s | %s | %s | %s |" % (names[side], len(done), col("connect"),
          col("first-configure"), col("launch"), ratio("first-configure"), ratio("launch")))
print()

def kind(path):
    if "sway-ipc" in path: return "sway IPC"
    if "dbus" in path: return "D-Bus"
    if "wayland-" in path: return "Wayland"
    if "X11-unix" in path: return "X11"
    if "nscd" in path: return None  # setpriv's name look-ups, in front of every side
    return "other (%s)" % path
sending = {"write", "writev", "sendmsg", "sendto"}
call = re.compile(r"^(\d+) +(\w+)\((\d+)<")
resumed = re.compile(r"^(\d+) +<\.\.\. (\w+) resumed>.*= (-?\d+)")
print("| start | connection | connects | sending calls | receiving calls that returned data |")
print("|:---|:---|---:|---:|---:|")
for side in sides:
    fds, counts, pending = {}, {}, {}
    try:
        lines = open("%s.%s" % (trace, side)).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = resumed.match(line)
        if m:
            pid, name, result = m.group(1), m.group(2), int(m.group(3))
            k = pending.pop(pid, None)
            if k and name not in sending and result > 0:
                counts[k][2] += 1
            continue
        m = call.match(line)
        if not m:
            continue
        pid, name, fd = m.groups()
        if name == "connect":
            p = re.search(r'sun_path=@?"([^"]*)"', line)
            if p and kind(p.group(1)):
                fds[(pid, fd)] = kind(p.group(1))
                counts.setdefault(fds[(pid, fd)], [0, 0, 0])[0] += 1
            continue
        if name == "close":
            fds.pop((pid, fd), None)
            continue
        k = fds.get((pid, fd))
        if not k:
            continue
        if name in sending:
            counts[k][1] += 1
        elif line.endswith("<unfinished ...>"):
            pending[pid] = k
        else:
            r = re.search(r"= (-?\d+)", line.rsplit(")", 1)[-1])
            if r and int(r.group(1)) > 0:
                counts[k][2] += 1
    for k in sorted(counts):
        print("| %s | %s | %d | %d | %d |" % (names[side], k, *counts[k]))
print()
PYTHON
done
