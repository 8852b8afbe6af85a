#!/bin/bash
# Makes sure the Debian packages that tavo's build, tests and demo need are
# installed. As root it installs what is missing (apt-get); as another user it
# lists what is missing and fails.
#
#   scripts/deps.sh [--update] build|test|bench|demo
#
# --update runs apt-get update first (a fresh machine's package lists may be
# empty or stale).

set -eu

update=0
if [ "${1:-}" = "--update" ]; then
    update=1
    shift
fi

# Everything `cmake -S . -B build && cmake --build build && cmake --install
# build` needs, with CMake's default generator (make) or Ninja; and man-db for
# the README's `man tavo` after installing.
build_packages=(
    g++ cmake ninja-build make binutils
    libx11-dev libxcb1-dev libxau-dev libxdmcp-dev
    musl-tools musl-dev
    man-db
)
x_packages=(xvfb xauth openbox wmctrl xdotool x11-utils x11-apps xterm)
test_packages=(
    "${build_packages[@]}" "${x_packages[@]}"
    libgtest-dev python3 python3-xcffib xtrace
    zsh bash-completion man-db groff-base dpkg-dev file
    clang libclang-rt-14-dev valgrind
    util-linux procps
    # ss: which clients wait on bspwm's socket (tests/wm)
    iproute2
    # the README run in a new Debian root (tests/fresh)
    debootstrap git
    # real programs of the compatibility matrix; programs that wait after
    # mapping (SDL2, GLFW with GLVND's libOpenGL, SFML, Tk) and browsers that ask for
    # activation
    zenity tk libsdl2-dev libglfw3-dev libopengl-dev libsfml-dev firefox-esr chromium
    # the window managers of tests/wm (xfwm4 reads xfconf; marco and metacity
    # read GSettings, marco also the MATE mouse settings; several want a session
    # bus)
    dbus libglib2.0-bin fluxbox icewm jwm i3-wm awesome herbstluftwm bspwm notion
    xfwm4 xfconf marco mate-settings-daemon-common metacity
    # managers with conventions of their own (KWin without compositing), and
    # the compositing managers: gnome-shell (about 160 MB with what it pulls
    # in beyond mutter) and budgie-core (budgie-wm and budgie-daemon, about
    # 65 MB)
    kwin-x11 fvwm fvwm3 cwm flwm sawfish mutter muffin gnome-shell budgie-core
    # startup notification: the cursor watcher (XFixes) and the applications
    # that hand windows to a running instance (with chromium and firefox-esr)
    libxfixes-dev xfce4-terminal
    # tests/wayland: sway headless, a native Wayland client, XWayland; mutter
    # (above) headless, a Qt program for --x11 and on Wayland
    sway foot xwayland qmlscene qml-module-qtquick2 qml-module-qtquick-window2 qtwayland5
    # tests/wayland: frame_watch, which reads sway's frames back (libwayland-client,
    # wayland-scanner)
    libwayland-dev pkg-config
    # tests/wayland: KWin headless (kwin_wayland --virtual, in its own session bus)
    kwin-wayland
)
bench_packages=("${test_packages[@]}" hyperfine strace wayland-protocols)
demo_packages=("${build_packages[@]}" "${x_packages[@]}" imagemagick xfonts-base fonts-dejavu-core)

case "${1:-}" in
build) wanted=("${build_packages[@]}") ;;
test) wanted=("${test_packages[@]}") ;;
bench) wanted=("${bench_packages[@]}") ;;
demo) wanted=("${demo_packages[@]}") ;;
*)
    echo "usage: scripts/deps.sh [--update] build|test|bench|demo" >&2
    exit 2
    ;;
esac

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && [ "$update" -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them (sudo apt-get install -y --no-install-recommends ${missing[*]}) or run this as root." >&2
        exit 1
    fi
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$update" -eq 1 ] || [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
