# notion places new windows by its winprops and names no desktops: the library
# gives it a one-shot winprop for each window over mod_notionflux before the
# map request goes out. Workspace N is the N-th of the screen, read back over
# notionflux; wm_watch sees whether the window ever became visible. Cases:
#
#   added    an Xlib client launched with "tavo -w 3": the rule's debug line,
#            the window on workspace 3, never visible, workspace 0 still the
#            current one, and no rule of ours left
#   xcb      the same with an XCB client
#   raw      the same with a raw-protocol client (WM_CLASS in the buffer that
#            creates the window)
#   current  "tavo -w 0" while workspace 0 is current and its frame shows a
#            window: a rule, and the new window shown there in front, as
#            without tavo
#   missing  "tavo -w 7" with 4 workspaces: no rule ("no-workspace"), the window
#            on the current workspace as notion places it
#   silent   notion is stopped: the program still maps its window, the rule
#            is given up after a bounded wait ("no-answer"); notion, let go,
#            runs the late rule (for a window it has already placed), and the
#            next placement, once that rule is past its time, removes it
#   plain    the same client without tavo, after a launched one: on the
#            current workspace, and visible (what wm_watch sees when a window
#            is shown)
#
#   notion_rules.sh CASE      (inside xenv.sh --wm notion --desktops 4)

source "$X_LIB"

case_name=${1:?usage: notion_rules.sh CASE}

# lua TEXT: runs TEXT in notion and prints its value (a string without the
# quotes notionflux puts around it); fails the test on an error.
lua() {
    local out
    out=$(notionflux -e "$1" 2>&1) || x_fail "notionflux: $out"
    out=${out#\"}
    echo "${out%\"}"
}

# The index of the workspace that holds window ID on the first screen, or -1.
workspace_of() {
    lua "local s, id = ioncore.find_screen_id(0), $(($1))
        for k = 0, s:mx_count() - 1 do
            local ws, found = s:mx_nth(k), false
            ioncore.clientwin_i(function(cw)
                if cw:xid() == id and ioncore.find_manager(cw, 'WGroupWS') == ws then found = true end
                return not found
            end)
            if found then return k end
        end
        return -1"
}

current_workspace() {
    lua "local s = ioncore.find_screen_id(0)
        for k = 0, s:mx_count() - 1 do if s:mx_nth(k) == s:mx_current() then return k end end
        return -1"
}

# How many winprops notion holds, and how many rules of ours it has noted.
winprops() {
    lua "local p
        for k = 1, 16 do
            local name, value = debug.getupvalue(ioncore.getwinprop, k)
            if name == 'winprops' then p = value end
        end
        local n = 0
        for _, roles in pairs(p) do
            for _, instances in pairs(roles) do
                for _, list in pairs(instances) do n = n + #list end
            end
        end
        local ours = 0
        for _ in pairs(rawget(_G, 'tavo_rules') or {}) do ours = ours + 1 end
        return n .. ' ' .. ours"
}

# expect_workspace ID N: waits until notion holds window ID on workspace N.
expect_workspace() {
    x_wait "window $1 on workspace $2 (now $(workspace_of "$1"))" test "$(workspace_of "$1")" = "$2"
}

# run NAME DESKTOP|- [CLIENT ARG LINE]: a client mapping one window under
# wm_watch (XLIB_CLIENT map unless named; LINE: the first word of the line it
# prints with the window), launched with tavo -w DESKTOP (with debug lines)
# unless "-". Sets window, and shown (1 when wm_watch saw it visible).
run() {
    local name=$1 desktop=$2 client=${3:-$XLIB_CLIENT} arg=${4:-map} line=${5:-map} watch_out
    x_client_start "watch-$name" "$WM_WATCH"
    x_client_wait_ready "watch-$name"
    if [ "$desktop" = - ]; then
        x_client_start "$name" "$client" "$arg"
    else
        x_client_start "$name" "$TAVO" --debug -w "$desktop" -- "$client" "$arg"
    fi
    x_client_wait_ready "$name"
    window=$(x_client_field "$name" "$line" window)
    x_wait_managed "$window"
    sleep 0.5 # a window shown and then moved is visible by now
    x_client_stop "watch-$name" || x_fail "wm_watch ended with status $?"
    watch_out=$(x_client_out "watch-$name")
    shown=0
    grep -q "^shown window=$(printf '0x%x' $((window))) " "$watch_out" && shown=1
}

# expect_rule_line NAME DESKTOP OUTCOME
expect_rule_line() {
    local pid
    pid=$(x_client_pid "$1")
    grep -qxF "zeziveriz[$pid]: rule notion window=$(printf '0x%x' $((window))) desktop=$2 outcome=$3" \
        "$(x_client_err "$1")" || x_fail "no '$3' rule line for $window: $(cat "$(x_client_err "$1")")"
}

before=$(winprops)
x_expect_eq "${before#* }" 0 "rules of ours before the first window"

case "$case_name" in
added | xcb | raw)
    case "$case_name" in
    added) run one 3 ;;
    xcb) run one 3 "$XCB_CLIENT" ;;
    raw) run one 3 "$RAW_CLIENT" single A ;;
    esac
    expect_rule_line one 3 added
    expect_workspace "$window" 3
    x_expect_eq "$shown" 0 "window $window visible while workspace 0 was current"
    x_expect_eq "$(current_workspace)" 0 "current workspace after the window was placed"
    x_expect_eq "$(winprops)" "$before" "winprops and rules of ours after the window"
    ;;
current)
    run first -
    run here 0
    expect_rule_line here 0 added
    expect_workspace "$window" 0
    x_expect_eq "$shown" 1 "window $window on the current workspace seen visible"
    x_expect_eq "$(winprops)" "$before" "winprops and rules of ours after the window"
    ;;
missing)
    run far 7
    expect_rule_line far 7 no-workspace
    expect_workspace "$window" 0
    x_expect_eq "$(winprops)" "$before" "winprops and rules of ours after the window"
    ;;
silent)
    kill -STOP "$XENV_WM_PID"
    x_client_start quiet "$TAVO" --debug -w 3 -- "$XLIB_CLIENT" map
    x_client_wait_ready quiet
    window=$(x_client_field quiet map window)
    expect_rule_line quiet 3 no-answer
    kill -CONT "$XENV_WM_PID"
    x_wait_managed "$window"
    sleep 3 # the late rule is past its time
    run one 3
    expect_rule_line one 3 added
    expect_workspace "$window" 3
    x_expect_eq "$(winprops)" "$before" "winprops and rules of ours after the windows"
    ;;
plain)
    run one 3
    expect_workspace "$window" 3
    run plain -
    expect_workspace "$window" 0
    x_expect_eq "$shown" 1 "window $window (no tavo) seen visible"
    x_expect_eq "$(winprops)" "$before" "winprops and rules of ours after the windows"
    ;;
*) x_fail "unknown case '$case_name'" ;;
esac
for name in "${!x_client_pid[@]}"; do
    x_client_stop "$name" || x_fail "client $name ended with status $?"
done
