#!/bin/bash
# Runs one command inside a private X session: a fresh Xvfb on a free display
# and an EWMH window manager that has taken over the screen.
#
#   xenv.sh [--desktops N] [--wm NAME] -- COMMAND [ARG...]
#   xenv.sh --list
#
# COMMAND runs with DISPLAY set to the new server, with HOME and the XDG
# directories pointing into a private temporary directory (also exported as
# XENV_DIR for the command's own scratch files), and with the process ids of
# the server and the window manager in XENV_XVFB_PID and XENV_WM_PID. The exit
# status is COMMAND's. When the server or the window manager has not started
# within XENV_STARTUP_TIMEOUT seconds each (default 15; 45 for the window
# manager when it is gnome-shell, budgie or stumpwm, which start their shells
# or compile themselves on a busy machine for longer; the window manager within
# XENV_WM_TIMEOUT, when given), the status is 1 and a line beginning "xenv: "
# says why. Only the processes started here (server,
# window manager, its bus and helper windows, COMMAND) are stopped at the end,
# whatever way the run ends.
#
# --list prints the window managers that can be named, one a line with the
# Debian package that has it: "NAME PACKAGE".
#
# Window managers (NAME): openbox (the default), fluxbox, icewm, jwm, i3,
# awesome, herbstluftwm, bspwm, xfwm4, marco, metacity, kwin, fvwm, fvwm3,
# cwm (always ten desktops, whatever N), flwm (GNOME hints only: it makes
# desktops when a window asks for one, and is ready when it names its GNOME
# check window), sawfish, notion (its workspaces counted over notionflux), mutter, muffin, gnome-shell, budgie (budgie-wm), or
# "none" for a bare server. Each runs from a configuration written here into the private
# directory, never the user's, and shows N desktops (default 8). Those that talk
# to a session bus (awesome, xfwm4, marco, metacity) get a private dbus-daemon of
# their own, and so do kwin and the compositing managers (mutter, muffin,
# gnome-shell, budgie); gnome-shell also gets a private system bus. The command
# itself sees no bus.

set -u

# Seconds to wait for the server, and then for the window manager.
startup_timeout=${XENV_STARTUP_TIMEOUT:-15}
wm_timeout=${XENV_WM_TIMEOUT:-$startup_timeout}

desktops=8
wm=openbox

# Window managers that xenv.sh can start: NAME:PROGRAM:DEBIAN-PACKAGE.
known_wms=(
    openbox:openbox:openbox
    fluxbox:fluxbox:fluxbox
    icewm:icewm:icewm
    jwm:jwm:jwm
    i3:i3:i3-wm
    awesome:awesome:awesome
    herbstluftwm:herbstluftwm:herbstluftwm
    bspwm:bspwm:bspwm
    xfwm4:xfwm4:xfwm4
    marco:marco:marco
    metacity:metacity:metacity
    kwin:kwin_x11:kwin-x11
    fvwm:fvwm2:fvwm
    fvwm3:fvwm3:fvwm3
    cwm:cwm:cwm
    flwm:flwm:flwm
    sawfish:sawfish:sawfish
    mutter:mutter:mutter
    muffin:muffin:muffin
    gnome-shell:gnome-shell:gnome-shell
    budgie:budgie-wm:budgie-core
    ukwm:ukwm:ukwm
    wmaker:wmaker:wmaker
    pekwm:pekwm:pekwm
    ctwm:ctwm:ctwm
    evilwm:evilwm:evilwm
    stumpwm:stumpwm:stumpwm
    blackbox:blackbox:blackbox
    notion:notion:notion
)
known_names=$(printf '%s\n' "${known_wms[@]}" none | cut -d: -f1 | paste -sd'|')

usage() {
    echo "usage: xenv.sh [--desktops N] [--wm $known_names] -- COMMAND [ARG...]" >&2
    exit 2
}

die() {
    echo "xenv: $*" >&2
    exit 1
}

while [ $# -gt 0 ]; do
    case "$1" in
    --desktops)
        [ $# -ge 2 ] || usage
        desktops=$2
        shift 2
        ;;
    --wm)
        [ $# -ge 2 ] || usage
        wm=$2
        shift 2
        ;;
    --list)
        for entry in "${known_wms[@]}"; do
            echo "${entry%%:*} ${entry##*:}"
        done
        exit 0
        ;;
    --)
        shift
        break
        ;;
    *) usage ;;
    esac
done
[ $# -ge 1 ] || usage
[[ "$desktops" =~ ^[1-9][0-9]{0,2}$ ]] || die "--desktops wants a number from 1 to 999, not '$desktops'"

wm_program=
wm_package=
for entry in "${known_wms[@]}"; do
    IFS=: read -r name program package <<<"$entry"
    if [ "$name" = "$wm" ]; then
        wm_program=$program
        wm_package=$package
    fi
done
if [ "$wm" != none ] && [ -z "$wm_program" ]; then
    die "unknown window manager '$wm' (known: ${known_names//|/, })"
fi

command -v Xvfb >/dev/null || die "Xvfb not found (Debian: xvfb)"
command -v xprop >/dev/null || die "xprop not found (Debian: x11-utils)"

XENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/xenv.XXXXXX") || die "cannot make a temporary directory"
xvfb_pid=
bus_pid=
system_bus_pid=
wm_pid=
helper_pids=
command_pid=

# Stops what this script started, newest first, and removes its directory.
# Services that the private bus started end when the bus closes.
cleanup() {
    local pid
    for pid in $command_pid $helper_pids $wm_pid $system_bus_pid $bus_pid $xvfb_pid; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in $command_pid $helper_pids $wm_pid $system_bus_pid $bus_pid $xvfb_pid; do
        wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$XENV_DIR"
}

# Prints the wall-clock time in milliseconds.
now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}

# Polls until process $1 has ended, at most $2 tenths of a second; fails if it has not.
wait_gone() {
    local i
    for ((i = 0; i < $2; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null
}

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Private home and XDG directories: nothing of the user's is read or written.
mkdir -p "$XENV_DIR/home" "$XENV_DIR/config" "$XENV_DIR/cache" "$XENV_DIR/data" \
    "$XENV_DIR/state" "$XENV_DIR/runtime" || die "cannot fill $XENV_DIR"
chmod 700 "$XENV_DIR/runtime"
export HOME=$XENV_DIR/home
export XDG_CONFIG_HOME=$XENV_DIR/config
export XDG_CACHE_HOME=$XENV_DIR/cache
export XDG_DATA_HOME=$XENV_DIR/data
export XDG_STATE_HOME=$XENV_DIR/state
export XDG_RUNTIME_DIR=$XENV_DIR/runtime
export XENV_DIR
unset XAUTHORITY SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY DESKTOP_STARTUP_ID XENV_WM_PID

# The server writes its display number to the file when it accepts connections.
: >"$XENV_DIR/displayfd" || die "cannot write in $XENV_DIR"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 \
    3>"$XENV_DIR/displayfd" >"$XENV_DIR/xvfb.log" 2>&1 </dev/null &
xvfb_pid=$!
export XENV_XVFB_PID=$xvfb_pid

display=
deadline=$(($(now_ms) + startup_timeout * 1000))
while [ "$(now_ms)" -lt "$deadline" ]; do
    if read -r display 2>/dev/null <"$XENV_DIR/displayfd" && [ -n "$display" ]; then
        break
    fi
    display=
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$display" ]; then
    tail -n 20 "$XENV_DIR/xvfb.log" >&2
    die "Xvfb did not start within ${startup_timeout}s"
fi
export DISPLAY=:$display

# Prints the first window id of property $2 on window $1 (an id or -root), or nothing.
window_property() {
    local where=(-id "$1")
    [ "$1" = -root ] && where=(-root)
    xprop "${where[@]}" -notype "$2" 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p'
}

# Succeeds when an EWMH window manager has taken over the screen: the check
# window named on the root names itself.
wm_checked() {
    local check self
    if [ "$wm" = flwm ]; then
        check=$(xprop -root -notype _WIN_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p')
        [ -n "$check" ] && xwininfo -id "$check" >/dev/null 2>&1
        return
    fi
    check=$(window_property -root _NET_SUPPORTING_WM_CHECK)
    [ -n "$check" ] || return 1
    self=$(window_property "$check" _NET_SUPPORTING_WM_CHECK)
    [ -n "$self" ] && [ $((self)) -eq $((check)) ]
}

# Succeeds when the window manager has taken over and shows $desktops desktops;
# gnome-shell also names the current one, which it does seconds after the
# count, once its shell has started (stumpwm names it only on a switch).
wm_ready() {
    local count
    wm_checked || return 1
    [ "$wm" = flwm ] && return 0
    if [ "$wm" = notion ]; then
        [ "$(notionflux -e 'return math.floor(ioncore.find_screen_id(0):mx_count())' 2>/dev/null)" = "$desktops" ]
        return
    fi
    count=$(xprop -root -notype _NET_NUMBER_OF_DESKTOPS 2>/dev/null | sed -n 's/.* = \([0-9]*\)$/\1/p')
    [ "$count" = "$desktops" ] || return 1
    [ "$wm" != gnome-shell ] || xprop -root -notype _NET_CURRENT_DESKTOP 2>/dev/null | grep -q ' = [0-9]*$'
}

# Milliseconds clock value by which the window manager must be ready.
wm_deadline=0

# wm_wait COMMAND [ARG...]: runs COMMAND every 50 ms until it succeeds; fails
# once the window manager has ended or the deadline has passed.
wm_wait() {
    while [ "$(now_ms)" -lt "$wm_deadline" ]; do
        "$@" && return 0
        kill -0 "$wm_pid" 2>/dev/null || return 1
        sleep 0.05
    done
    "$@"
}

# need PROGRAM PACKAGE: ends the run unless PROGRAM is installed.
need() {
    command -v "$1" >/dev/null || die "$1 not found (Debian: $2)"
}

# run_wm COMMAND [ARG...]: starts the window manager in the background, its
# output in wm.log. Use "env VAR=VALUE... PROGRAM": env replaces itself with the
# program, so the process id stays the window manager's.
run_wm() {
    "$@" >>"$XENV_DIR/wm.log" 2>&1 </dev/null &
    wm_pid=$!
    export XENV_WM_PID=$wm_pid
}

# configure COMMAND [ARG...]: runs a configuration command for the window
# manager, its output in wm.log; ends the run when it fails.
configure() {
    "$@" >>"$XENV_DIR/wm.log" 2>&1 </dev/null && return 0
    tail -n 20 "$XENV_DIR/wm.log" >&2
    die "configuring $wm failed: $*"
}

# The command prefix that runs a program on the private session bus, with the
# accessibility bridge off (it would start a bus of its own) and GSettings kept
# in a key file under XDG_CONFIG_HOME; set by start_bus. An array, not a
# function, so that a window manager started through it keeps its process id.
with_bus=()

# await_bus_address NAME PID: prints the address that the bus PID wrote to
# XENV_DIR/NAME-address, once it has, by the window manager's deadline; fails
# when the bus ended first or the deadline passed.
await_bus_address() {
    local address
    while [ "$(now_ms)" -lt "$wm_deadline" ]; do
        if read -r address 2>/dev/null <"$XENV_DIR/$1-address" && [ -n "$address" ]; then
            echo "$address"
            return 0
        fi
        kill -0 "$2" 2>/dev/null || break
        sleep 0.05
    done
    return 1
}

# Starts a private session bus (the system's session configuration, listening in
# XENV_DIR) and sets with_bus. The services that it starts on request (xfconfd,
# for one) end when the bus closes.
start_bus() {
    local bus_address
    need dbus-daemon dbus
    : >"$XENV_DIR/bus-address"
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$XENV_DIR/bus" \
        --print-address=3 3>"$XENV_DIR/bus-address" >"$XENV_DIR/bus.log" 2>&1 </dev/null &
    bus_pid=$!
    if bus_address=$(await_bus_address bus "$bus_pid"); then
        with_bus=(env DBUS_SESSION_BUS_ADDRESS="$bus_address" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=keyfile)
        return 0
    fi
    tail -n 20 "$XENV_DIR/bus.log" >&2
    die "dbus-daemon did not start within ${wm_timeout}s"
}

# Starts a private system bus that lets every peer own and call anything (a
# manager looks up services there that it can do without, and must never reach
# the machine's own bus), and adds its address to with_bus. After start_bus.
start_system_bus() {
    local bus_address
    cat >"$XENV_DIR/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$XENV_DIR/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    : >"$XENV_DIR/system-bus-address"
    dbus-daemon --config-file="$XENV_DIR/system-bus.conf" --nofork --nopidfile \
        --print-address=3 3>"$XENV_DIR/system-bus-address" >"$XENV_DIR/system-bus.log" 2>&1 </dev/null &
    system_bus_pid=$!
    if bus_address=$(await_bus_address system-bus "$system_bus_pid"); then
        with_bus+=(DBUS_SYSTEM_BUS_ADDRESS="$bus_address")
        return 0
    fi
    tail -n 20 "$XENV_DIR/system-bus.log" >&2
    die "the private system bus did not start within ${wm_timeout}s"
}

start_openbox() {
    local rc=$XENV_DIR/openbox-rc.xml
    cat >"$rc" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>$desktops</number><firstdesk>1</firstdesk><popupTime>0</popupTime></desktops>
  <menu><file>$XENV_DIR/openbox-menu.xml</file></menu>
</openbox_config>
EOF
    printf '<openbox_menu xmlns="http://openbox.org/3.4/menu"/>\n' >"$XENV_DIR/openbox-menu.xml"
    run_wm openbox --sm-disable --config-file "$rc"
}

# Fluxbox fills a missing ~/.fluxbox with its defaults, and then overwrites the
# file given with -rc too; so the configuration lives in the private home's
# ~/.fluxbox, complete.
start_fluxbox() {
    local dir=$HOME/.fluxbox
    mkdir -p "$dir"
    # "unset" leaves the root window alone: the default style runs fbsetbg,
    # which opens a message window when it cannot set the wallpaper.
    printf 'background: unset\n' >"$dir/style"
    printf '[begin] (fluxbox)\n[end]\n' >"$dir/menu"
    printf '[begin]\n[end]\n' >"$dir/windowmenu"
    : >"$dir/keys"
    : >"$dir/apps"
    : >"$dir/overlay"
    : >"$dir/slitlist"
    cat >"$dir/init" <<EOF
session.configVersion: 13
session.screen0.workspaces: $desktops
session.screen0.workspaceNames: $(seq -s, 1 "$desktops"),
session.screen0.toolbar.visible: false
session.screen0.windowMenu: $dir/windowmenu
session.styleFile: $dir/style
session.styleOverlay: $dir/overlay
session.menuFile: $dir/menu
session.keyFile: $dir/keys
session.appsFile: $dir/apps
session.slitlistFile: $dir/slitlist
EOF
    run_wm fluxbox -rc "$dir/init"
}

start_icewm() {
    local dir=$XENV_DIR/icewm
    mkdir -p "$dir"
    cat >"$dir/preferences" <<EOF
WorkspaceNames=$(seq -f '"%g"' -s, 1 "$desktops")
ShowTaskBar=0
EOF
    run_wm env ICEWM_PRIVCFG="$dir" icewm --config="$dir/preferences"
}

start_jwm() {
    cat >"$XENV_DIR/jwmrc" <<EOF
<?xml version="1.0"?>
<JWM>
  <Desktops width="$desktops" height="1"/>
</JWM>
EOF
    run_wm jwm -f "$XENV_DIR/jwmrc"
}

# i3 keeps a workspace only while it is on screen or holds a window, and counts
# in _NET_NUMBER_OF_DESKTOPS only the workspaces that exist. Workspace 1 is on
# screen; after i3 has taken over, populate_i3 puts one small window on each of
# workspaces 2 to N (the assign lines send them there), so that desktops 0 to
# N-1 exist.
start_i3() {
    local i
    {
        echo "# i3 config file (v4)"
        echo "font fixed"
        for ((i = 2; i <= desktops; i++)); do
            echo "assign [instance=\"^xenv-hold-$i\$\"] workspace number $i"
        done
    } >"$XENV_DIR/i3.conf"
    run_wm i3 -c "$XENV_DIR/i3.conf"
}

populate_i3() {
    local i
    need xlogo x11-apps
    for ((i = 2; i <= desktops; i++)); do
        xlogo -name "xenv-hold-$i" >>"$XENV_DIR/wm.log" 2>&1 </dev/null &
        helper_pids="$helper_pids $!"
    done
}

start_awesome() {
    local names
    names=$(seq -f '"%g"' -s ', ' 1 "$desktops")
    cat >"$XENV_DIR/rc.lua" <<EOF
local awful = require("awful")
awful.layout.layouts = { awful.layout.suit.floating }
awful.screen.connect_for_each_screen(function(s)
    awful.tag({ $names }, s, awful.layout.suit.floating)
end)
EOF
    start_bus
    run_wm "${with_bus[@]}" awesome -c "$XENV_DIR/rc.lua"
}

# herbstluftwm starts with one tag, "default", and runs the autostart script
# once it has taken over; the script names the tags 1 to N.
start_herbstluftwm() {
    cat >"$XENV_DIR/herbstluftwm-autostart" <<EOF
#!/bin/sh
herbstclient rename default 1
for i in \$(seq 2 $desktops); do
    herbstclient add "\$i"
done
EOF
    chmod +x "$XENV_DIR/herbstluftwm-autostart"
    run_wm herbstluftwm --autostart "$XENV_DIR/herbstluftwm-autostart"
}

# bspwm runs its configuration script once it has taken over; the script makes
# the desktops 1 to N. Its socket goes into the private directory.
start_bspwm() {
    need bspc bspwm
    printf '#!/bin/sh\nbspc monitor -d %s\n' "$(seq -s ' ' 1 "$desktops")" >"$XENV_DIR/bspwmrc"
    chmod +x "$XENV_DIR/bspwmrc"
    # Its socket, where bspc and the programs of the session find it.
    export BSPWM_SOCKET=$XENV_DIR/bspwm-socket
    run_wm bspwm -c "$XENV_DIR/bspwmrc"
}

# xfwm4 reads its settings from xfconfd, which the bus starts on request.
start_xfwm4() {
    need xfconf-query xfconf
    start_bus
    configure "${with_bus[@]}" xfconf-query -c xfwm4 -p /general/workspace_count -n -t int -s "$desktops"
    configure "${with_bus[@]}" xfconf-query -c xfwm4 -p /general/use_compositing -n -t bool -s false
    run_wm "${with_bus[@]}" xfwm4 --compositor=off --sm-client-disable
}

start_marco() {
    need gsettings libglib2.0-bin
    start_bus
    configure "${with_bus[@]}" gsettings set org.mate.Marco.general num-workspaces "$desktops"
    configure "${with_bus[@]}" gsettings set org.mate.Marco.general compositing-manager false
    run_wm "${with_bus[@]}" marco --sm-disable --no-composite
}

start_metacity() {
    need gsettings libglib2.0-bin
    start_bus
    configure "${with_bus[@]}" gsettings set org.gnome.desktop.wm.preferences num-workspaces "$desktops"
    run_wm "${with_bus[@]}" metacity --sm-disable --compositor=none
}

# KWin reads its desktops from kwinrc in XDG_CONFIG_HOME; without compositing
# (KWIN_COMPOSE=N), as Xvfb has no GL to offer.
start_kwin() {
    mkdir -p "$XDG_CONFIG_HOME"
    printf '[Desktops]\nNumber=%s\nRows=1\n' "$desktops" >"$XDG_CONFIG_HOME/kwinrc"
    start_bus
    run_wm "${with_bus[@]}" KWIN_COMPOSE=N QT_QPA_PLATFORM=xcb kwin_x11
}

# fvwm reads the configuration file given with -f; DesktopSize 1x1 keeps one
# page a desk, and each of the desks 0 to N-1 is a desktop.
write_fvwm_config() {
    printf 'DesktopSize 1x1\nEwmhNumberOfDesktops %s %s\n' "$desktops" "$desktops" \
        >"$XENV_DIR/fvwm-config"
}

start_fvwm() {
    write_fvwm_config
    run_wm fvwm2 -f "$XENV_DIR/fvwm-config"
}

start_fvwm3() {
    write_fvwm_config
    run_wm fvwm3 -f "$XENV_DIR/fvwm-config"
}

# cwm always has ten groups, 0 to 9, and shows group 1 at the start: it is
# ready when it names its check window, and populate_cwm makes group 0 current.
start_cwm() {
    : >"$XENV_DIR/cwmrc"
    run_wm cwm -c "$XENV_DIR/cwmrc"
}

populate_cwm() {
    desktops=10
    wmctrl -s 0
}

# sawfish reads ~/.sawfishrc; set-number-of-workspaces makes the desktops
# (its default configuration would load GNOME's, which is not installed).
start_sawfish() {
    printf '(set-number-of-workspaces %s)\n' "$desktops" >"$HOME/.sawfishrc"
    run_wm sawfish
}

# mutter and muffin composite; on Xvfb with Mesa's software GL. Fixed
# workspaces from GSettings, on the private bus.
start_mutter() {
    need gsettings libglib2.0-bin
    start_bus
    configure "${with_bus[@]}" gsettings set org.gnome.mutter dynamic-workspaces false
    configure "${with_bus[@]}" gsettings set org.gnome.desktop.wm.preferences num-workspaces "$desktops"
    run_wm "${with_bus[@]}" mutter --x11 --sm-disable
}

# muffin also reads a schema of cinnamon-settings-daemon (the touchscreen's
# orientation lock): a private one stands in for that package.
start_muffin() {
    need gsettings libglib2.0-bin
    need glib-compile-schemas libglib2.0-bin
    mkdir -p "$XENV_DIR/schemas"
    cat >"$XENV_DIR/schemas/org.cinnamon.settings-daemon.peripherals.touchscreen.gschema.xml" <<EOF
<schemalist>
  <schema id="org.cinnamon.settings-daemon.peripherals.touchscreen"
          path="/org/cinnamon/settings-daemon/peripherals/touchscreen/">
    <key name="orientation-lock" type="b"><default>false</default></key>
  </schema>
</schemalist>
EOF
    configure glib-compile-schemas "$XENV_DIR/schemas"
    start_bus
    with_bus+=(GSETTINGS_SCHEMA_DIR="$XENV_DIR/schemas")
    configure "${with_bus[@]}" gsettings set org.cinnamon.muffin dynamic-workspaces false
    configure "${with_bus[@]}" gsettings set org.cinnamon.desktop.wm.preferences num-workspaces "$desktops"
    run_wm "${with_bus[@]}" muffin --sm-disable
}

# gnome-shell as the X11 compositing manager of a GNOME session, on mutter's
# GSettings; it asks the system bus for logind, accounts and the like, and
# goes on without them.
start_gnome-shell() {
    need gsettings libglib2.0-bin
    start_bus
    start_system_bus
    with_bus+=(XDG_SESSION_TYPE=x11)
    configure "${with_bus[@]}" gsettings set org.gnome.mutter dynamic-workspaces false
    configure "${with_bus[@]}" gsettings set org.gnome.desktop.wm.preferences num-workspaces "$desktops"
    run_wm "${with_bus[@]}" gnome-shell --x11 --sm-disable
}

# budgie-wm is mutter 43 with Budgie's shell; the same GSettings as mutter.
# budgie-daemon runs beside it on the bus: budgie-wm calls its window switcher
# on every desktop switch, and crashes when the switcher is not there.
start_budgie() {
    need gsettings libglib2.0-bin
    start_bus
    start_system_bus
    with_bus+=(XDG_SESSION_TYPE=x11)
    configure "${with_bus[@]}" gsettings set org.gnome.mutter dynamic-workspaces false
    configure "${with_bus[@]}" gsettings set org.gnome.desktop.wm.preferences num-workspaces "$desktops"
    "${with_bus[@]}" budgie-daemon >>"$XENV_DIR/wm.log" 2>&1 </dev/null &
    helper_pids="$helper_pids $!"
    run_wm "${with_bus[@]}" budgie-wm --x11 --sm-disable
}

# ukwm (UKUI) is a fork of mutter 3.x: the same settings, its own schema.
start_ukwm() {
    need gsettings libglib2.0-bin
    start_bus
    configure "${with_bus[@]}" gsettings set org.ukui.ukwm dynamic-workspaces false
    configure "${with_bus[@]}" gsettings set org.gnome.desktop.wm.preferences num-workspaces "$desktops"
    run_wm "${with_bus[@]}" XDG_SESSION_TYPE=x11 ukwm --sm-disable
}

# Window Maker starts with one workspace, and makes more when asked for a
# count (_NET_NUMBER_OF_DESKTOPS); its defaults go into the private home.
start_wmaker() {
    run_wm wmaker --no-autolaunch --no-dock --no-clip
}

populate_wmaker() {
    wmctrl -n "$desktops"
}

# pekwm copies its system configuration into ~/.pekwm at the first start; the
# copy made here has the desktop count changed.
start_pekwm() {
    mkdir -p "$HOME/.pekwm"
    cp -r /etc/pekwm/. "$HOME/.pekwm/" || die "cannot copy /etc/pekwm"
    sed -i -e "s/^\( *Workspaces = \).*/\1\"$desktops\"/" \
        -e "s/^\( *WorkspacesPerRow = \).*/\1\"$desktops\"/" \
        -e '/^ *WorkspaceNames = /d' "$HOME/.pekwm/config"
    run_wm pekwm --config "$HOME/.pekwm/config"
}

start_ctwm() {
    printf 'WorkSpaces { %s }\n' "$(seq -f '"%g"' -s ' ' 1 "$desktops")" >"$XENV_DIR/ctwmrc"
    run_wm ctwm -f "$XENV_DIR/ctwmrc"
}

start_evilwm() {
    run_wm evilwm --fn fixed --numvdesks "$desktops"
}

# stumpwm's groups are its desktops; ~/.stumpwmrc makes groups 2 to N in the
# background. Debian's stumpwm compiles itself (SBCL) into XDG_CACHE_HOME at
# its first start, minutes on a busy machine: XENV_LISP_CACHE names a directory
# to keep that in from one run to the next.
start_stumpwm() {
    {
        echo '(in-package :stumpwm)'
        for ((i = 2; i <= desktops; i++)); do
            echo "(gnewbg \"$i\")"
        done
    } >"$HOME/.stumpwmrc"
    run_wm env XDG_CACHE_HOME="${XENV_LISP_CACHE:-$XDG_CACHE_HOME}" stumpwm
}

start_blackbox() {
    printf 'session.screen0.workspaces: %s\nsession.menuFile: /dev/null\n' "$desktops" >"$XENV_DIR/blackboxrc"
    run_wm blackbox -rc "$XENV_DIR/blackboxrc"
}

# notion names no desktops: its workspaces on the screen are counted over
# mod_notionflux (loaded by Debian's configuration, read from the search path
# through the file -c names); once it has taken over, the workspaces after its
# first are made without switching to them.
start_notion() {
    need notionflux notion
    echo 'dopath("cfg_notion")' >"$XENV_DIR/notion.lua"
    run_wm notion -noerrorlog -c "$XENV_DIR/notion.lua"
}

populate_notion() {
    wm_wait notionflux -e "local s=ioncore.find_screen_id(0)
        while s:mx_count()<$desktops do ioncore.create_ws(s,{switchto=false}) end
        return 0" >>"$XENV_DIR/wm.log" 2>&1
}

start_flwm() {
    run_wm flwm
}

if [ "$wm" != none ]; then
    need "$wm_program" "$wm_package"
    case "$wm" in
    gnome-shell | budgie | stumpwm) wm_timeout=${XENV_WM_TIMEOUT:-${XENV_STARTUP_TIMEOUT:-45}} ;;
    esac
    wm_deadline=$(($(now_ms) + wm_timeout * 1000))
    "start_$wm"
    ready=0
    # Tiling managers make their desktops only after they have taken over:
    # first the check window, then their own preparation, then the count.
    if wm_wait wm_checked; then
        if declare -F "populate_$wm" >/dev/null; then
            "populate_$wm"
        fi
        wm_wait wm_ready && ready=1
    fi
    if [ $ready -ne 1 ]; then
        tail -n 20 "$XENV_DIR/wm.log" >&2
        if kill -0 "$wm_pid" 2>/dev/null; then
            die "$wm did not take over display $DISPLAY with $desktops desktops within ${wm_timeout}s"
        fi
        die "$wm exited before it took over display $DISPLAY"
    fi
fi

# In the background, so that a signal to this script runs the trap at once; the
# explicit redirection keeps the command's standard input (a background command
# would otherwise read /dev/null).
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit $status
