// Managers that read a new window's workspace their own way, or that follow
// the window there: what a placement writes for them besides (or instead of)
// the plain _NET_WM_DESKTOP, on the program's connection before its map
// request. manager_rules.cpp decides which manager runs and calls these;
// calls window_facts.cpp and base.cpp.
//
//   KWin, sawfish  switch the user to the workspace of a new window that may
//                  take the focus (KWin when no window is active, as at
//                  login; sawfish always). A window whose _NET_WM_USER_TIME
//                  is 0 asks not to be focused when it is mapped, so neither
//                  follows it. Set only on a window placed on another
//                  workspace than the current one, and only when the program
//                  set no user time of its own: a window placed on the
//                  current workspace keeps the focus it would have had.
//   fvwm, fvwm3    count _NET_WM_DESKTOP of a new window from 1 (0 means no
//                  desk asked for): workspace N is written as N + 1.
//   cwm            shows a new window on the current group whatever its
//                  _NET_WM_DESKTOP, unless it starts iconic: then it only
//                  assigns it to that group. WM_HINTS gets the initial state
//                  IconicState, when the program gave none of its own.
//   flwm           reads GNOME's _WIN_WORKSPACE instead.
//
// Every property is written with XCB on the program's connection, without a
// reply; the caller's flush takes it out before the map request.

#include "mapsling_internal.h"

static xcb_change_property_fn *change_function() {
    static xcb_change_property_fn *fn_xcb_change_property;
    return library_symbol(fn_xcb_change_property, xcb_handle, xcb_library, "xcb_change_property");
}

static void write_cardinal(xcb_connection_t *c, xcb_window_t window, xcb_atom_t property,
                           uint32_t value) {
    xcb_change_property_fn *change = change_function();
    if (change && property)
        change(c, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_CARDINAL, 32, 1, &value);
}

/// Sets _NET_WM_USER_TIME to 0 on window when desktop is not the current one
/// and the program set no user time. Two round trips: the atoms, then the
/// root's current workspace and the window's user time together.
void ask_not_to_follow(const xcb_calls &x, xcb_connection_t *c, xcb_window_t root,
                       xcb_window_t window, int desktop, const char *manager) {
    static const char *const names[] = {"_NET_CURRENT_DESKTOP", "_NET_WM_USER_TIME"};
    xcb_atom_t atoms[2];
    intern_atoms(x, c, names, 2, atoms);
    if (!atoms[0] || !atoms[1])
        return;
    xcb_get_property_cookie_t current_cookie =
        ask_property(x, c, root, atoms[0], XCB_ATOM_CARDINAL, 1);
    xcb_get_property_cookie_t time_cookie =
        ask_property(x, c, window, atoms[1], XCB_GET_PROPERTY_TYPE_ANY, 1);
    xcb_get_property_reply_t *current_reply = property_of(x, c, current_cookie);
    property_value current_value =
        current_reply ? value_of(current_reply, reply_size(current_reply)) : property_value{};
    bool current_known = current_value.format == 32 && current_value.size == 4;
    uint32_t current = first_u32(current_reply);
    xcb_get_property_reply_t *time_reply = property_of(x, c, time_cookie);
    bool own_time = time_reply != nullptr;
    free(time_reply);
    if (!current_known || current == static_cast<uint32_t>(desktop)) {
        debug_rule(manager, window, desktop, "on-current-desktop");
        return;
    }
    if (own_time) {
        debug_rule(manager, window, desktop, "own-user-time");
        return;
    }
    write_cardinal(c, window, atoms[1], 0);
    debug_rule(manager, window, desktop, "user-time-0");
}

/// Under cwm: WM_HINTS with the initial state IconicState, merged into the
/// program's hints, unless those name an initial state of their own.
void start_iconic(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window, int desktop) {
    // WM_HINTS: nine 32-bit fields, flags first, the initial state third.
    static const uint32_t state_hint = 1 << 1, iconic_state = 3, fields = 9;
    xcb_get_property_reply_t *reply =
        property_of(x, c, ask_property(x, c, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, fields));
    uint32_t hints[fields] = {};
    uint32_t count = 0;
    if (reply) {
        property_value value = value_of(reply, reply_size(reply));
        count = value.format == 32 ? static_cast<uint32_t>(value.size / 4) : 0;
        if (count > fields)
            count = fields;
        if (count)
            memcpy(hints, value.bytes, count * 4);
    }
    free(reply);
    if (count >= 3 && (hints[0] & state_hint)) {
        debug_rule("cwm", window, desktop, "own-initial-state");
        return;
    }
    hints[0] |= state_hint;
    hints[2] = iconic_state;
    xcb_change_property_fn *change = change_function();
    if (!change)
        return;
    change(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, fields,
           hints);
    debug_rule("cwm", window, desktop, "iconic");
}

/// Under flwm: _WIN_WORKSPACE, GNOME's workspace of a window.
void set_gnome_workspace(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window,
                         int desktop) {
    static const char *const names[] = {"_WIN_WORKSPACE"};
    xcb_atom_t atom;
    intern_atoms(x, c, names, 1, &atom);
    write_cardinal(c, window, atom, static_cast<uint32_t>(desktop));
    debug_rule("flwm", window, desktop, "win-workspace");
}
