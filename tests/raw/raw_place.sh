# A raw X11 client, with the preload library put in LD_PRELOAD by hand and
# ORVEL_DESKTOP set, maps windows by writing requests to the socket itself;
# the library's raw path must place exactly the windows whose MapWindow comes
# before any CreateWindow in its buffer.
#
#   raw_place.sh CASE        (inside xenv.sh --desktops 16)

source "$X_LIB"

# name            desktop  build  placed  unplaced  arguments
cases='
single-write      3        gnu    A       -         single
single-writev     4        gnu    A       -         --writev single
two-write         5        gnu    A,B     -         two
two-writev        6        gnu    A,B     -         --writev two
mcm-write         7        gnu    A       B         map-create-map
mcm-writev        8        gnu    A       B         --writev map-create-map
create-map-write  9        gnu    -       A         create-and-map
create-map-writev 10       gnu    -       A         --writev create-and-map
helper-role       11       gnu    -       A         --type=renderer single
musl              12       musl   -       A         single
'

want=${1:?usage: raw_place.sh CASE}
read -r name desktop build placed unplaced arguments < <(awk -v c="$want" '$1 == c' <<<"$cases")
[ "${name:-}" = "$want" ] || x_fail "unknown case '$want'"

case "$build" in
gnu) library=$MAPSLING client=$RAW_CLIENT ;;
musl)
    [ -n "$MAPSLING_MUSL" ] || { echo "SKIP: this tree has no musl build"; exit 77; }
    library=$MAPSLING_MUSL client=$RAW_CLIENT_MUSL
    ;;
esac

x_client_start raw env LD_PRELOAD="$library" ORVEL_DESKTOP="$desktop" ORVEL_DEBUG=1 "$client" $arguments
x_client_wait_ready raw
grep -q '^errors' "$(x_client_out raw)" && x_fail "X errors: $(cat "$(x_client_err raw)")"
err=$(x_client_err raw)
pid=$(x_client_pid raw)
prefix="zeziveriz[$pid]: "

for step in ${placed//,/ }; do
    [ "$step" = - ] && continue
    window=$(x_client_field raw "$step" window)
    x_expect_desktop "$window" "$desktop"
    line="${prefix}raw-map window=0x$(printf %x $((window))) desktop=$desktop"
    grep -qxF "$line" "$err" || x_fail "no line '$line'; standard error: $(cat "$err")"
    x_note "window $step ($window) placed on $desktop"
done
for step in ${unplaced//,/ }; do
    [ "$step" = - ] && continue
    window=$(x_client_field raw "$step" window)
    x_expect_desktop "$window" 0
    x_note "window $step ($window) left to the window manager"
done

[ "$(grep -c "]: raw-map window=" "$err")" -eq "$(tr ',' '\n' <<<"$placed" | grep -vc '^-$')" ] ||
    x_fail "placement lines do not match the placed windows: $(cat "$err")"
grep -qxE "zeziveriz\[$pid\]: fd [0-9]+ is X11 little-endian" "$err" ||
    x_fail "setup request not seen: $(cat "$err")"
case "$name" in
helper-role)
    grep -qxF "${prefix}loaded side=0" "$err" || x_fail "load line: $(cat "$err")"
    ;;
musl)
    # No Xlib for musl here: the side connection cannot be opened.
    window=$(x_client_field raw A window)
    line="${prefix}skip raw-map window=0x$(printf %x $((window))) reason=missing-xlib-symbol"
    grep -qxF "$line" "$err" || x_fail "no line '$line': $(cat "$err")"
    ;;
esac
x_client_stop raw || x_fail "client ended with status $?"
