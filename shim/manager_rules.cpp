// Which window manager runs, the rule a manager that does not read
// _NET_WM_DESKTOP of a new window gets instead, and the dispatch to the
// conventions of managers that read it their own way. Offers
// follow_manager_convention and give_manager_rule to the placements; calls
// bspwm_rules.cpp, herbstluftwm_rules.cpp, notion_rules.cpp,
// manager_conventions.cpp,
// window_facts.cpp and base.cpp.

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// Window-manager rules: bspwm and herbstluftwm
// ---------------------------------------------------------------------------
// bspwm and herbstluftwm do not read _NET_WM_DESKTOP of a new window: they put
// it where their rules say, when they take it. Under them a placement also
// gives the manager a rule for the window, acknowledged before the map request
// goes out: bspwm a one-shot rule for the window's class and instance over its
// socket, herbstluftwm a one-time rule for the window's process (or its class
// and instance) over its X-property protocol, on a connection of ours. Every
// wait is bounded; a manager that does not answer in time gets no more rules
// from this process. Helper processes talk to no manager.
//
// Which manager runs is read once per process from the check window the
// manager names on the root (_NET_SUPPORTING_WM_CHECK) and its _NET_WM_NAME;
// herbstluftwm's name can be set by its user, so its hook window counts too,
// and flwm names only GNOME's check window. It is read at the process's first
// placement, before the property is written, as the value written depends on
// it under fvwm.

enum {
    manager_unknown = 0,
    manager_other,
    manager_bspwm,
    manager_herbstluftwm,
    manager_kwin,
    manager_sawfish,
    manager_fvwm,
    manager_cwm,
    manager_flwm,
    manager_notion,
};

/// The managers known by the _NET_WM_NAME of their check window.
static const struct {
    const char *name;
    int manager;
} manager_names[] = {
    {"bspwm", manager_bspwm}, {"herbstluftwm", manager_herbstluftwm},
    {"KWin", manager_kwin},   {"Sawfish", manager_sawfish},
    {"FVWM", manager_fvwm},   {"fvwm3", manager_fvwm},
    {"CWM", manager_cwm},     {"notion", manager_notion},
};

static int window_manager; // manager_*, once found

/// Whether a GNOME-hints manager's check window (_WIN_SUPPORTING_WM_CHECK
/// on the root, a CARDINAL) exists. flwm names no other.
static bool gnome_check_alive(const xcb_calls &x, xcb_connection_t *c, xcb_window_t root) {
    static const char *const names[] = {"_WIN_SUPPORTING_WM_CHECK"};
    xcb_atom_t atom;
    intern_atoms(x, c, names, 1, &atom);
    if (!atom)
        return false;
    xcb_window_t check =
        first_u32(property_of(x, c, ask_property(x, c, root, atom, XCB_ATOM_CARDINAL, 1)));
    return check && window_exists(x, c, check);
}

/// Which manager runs on the display of c: read once per process (while no
/// manager has its check window up, read again at the next placement).
static int manager_of(const xcb_calls &x, xcb_connection_t *c, xcb_window_t root) {
    int known = __atomic_load_n(&window_manager, __ATOMIC_RELAXED);
    if (known != manager_unknown)
        return known;
    static const char *const names[] = {"_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME", "UTF8_STRING",
                                        "__HERBST_HOOK_WIN_ID"};
    enum { check_atom, name_atom, utf8_atom, hook_atom };
    xcb_atom_t atoms[4];
    intern_atoms(x, c, names, 4, atoms);
    if (!atoms[check_atom] || !atoms[name_atom] || !atoms[utf8_atom] || !atoms[hook_atom])
        return manager_unknown;
    xcb_get_property_cookie_t check_cookie =
        ask_property(x, c, root, atoms[check_atom], XCB_ATOM_WINDOW, 1);
    xcb_get_property_cookie_t hook_cookie =
        ask_property(x, c, root, atoms[hook_atom], XCB_ATOM_ATOM, 1);
    xcb_window_t check = first_u32(property_of(x, c, check_cookie));
    xcb_window_t hook = first_u32(property_of(x, c, hook_cookie));
    int manager = manager_unknown;
    if (check) {
        xcb_get_property_cookie_t self_cookie =
            ask_property(x, c, check, atoms[check_atom], XCB_ATOM_WINDOW, 1);
        xcb_get_property_cookie_t name_cookie =
            ask_property(x, c, check, atoms[name_atom], atoms[utf8_atom], 16);
        bool alive = first_u32(property_of(x, c, self_cookie)) == check;
        xcb_get_property_reply_t *name = property_of(x, c, name_cookie);
        if (alive) {
            manager = manager_other;
            size_t size = name ? reply_size(name) : 0;
            for (const auto &known : manager_names)
                if (name && value_is_text(name, size, known.name))
                    manager = known.manager;
        }
        free(name);
    }
    // A herbstluftwm renamed by its user: its hook window, if it is alive (a
    // herbstluftwm that died leaves the property behind).
    if (manager != manager_bspwm && hook && window_exists(x, c, hook))
        manager = manager_herbstluftwm;
    // flwm names no EWMH check window, only GNOME's; asked for only when no
    // EWMH manager answered, so the others never pay for it.
    if (manager == manager_unknown && gnome_check_alive(x, c, root))
        manager = manager_flwm;
    if (manager != manager_unknown)
        __atomic_store_n(&window_manager, manager, __ATOMIC_RELAXED);
    return manager;
}

/// Under bspwm, herbstluftwm or notion, gives the manager a rule for a top-level
/// window about to be mapped on the display of c, root its root. buf (n
/// bytes), when not null, is the raw client's buffer that holds the map
/// request. Returns true when herbstluftwm got a rule: the program's map
/// request must then reach the server before any later rule does, as every
/// rule for the process matches every window of it.
bool give_manager_rule(xcb_connection_t *c, xcb_window_t root, xcb_window_t window, int desktop,
                       const unsigned char *buf, size_t n) {
    if (!allow_side_connection || !c || __atomic_load_n(&manager_unanswered, __ATOMIC_RELAXED))
        return false;
    xcb_calls x;
    if (!find_xcb_calls(&x))
        return false;
    int manager = manager_of(x, c, root);
    if (manager != manager_bspwm && manager != manager_herbstluftwm && manager != manager_notion)
        return false;
    window_facts facts;
    if (!read_window_facts(x, c, window, manager == manager_herbstluftwm, &facts))
        return false;
    if (buf)
        facts_in_buffer(buf, n, window, &facts);
    if (manager == manager_bspwm) {
        add_bspwm_rule(x, c, window, desktop, facts);
        return false;
    }
    if (manager == manager_notion) {
        add_notion_rule(x, c, root, window, desktop, facts);
        return false;
    }
    return add_herbstluftwm_rule(window, desktop, facts);
}

/// The value _NET_WM_DESKTOP is to hold for workspace desktop under the
/// manager that runs on the display of c (root its root), after writing on
/// window, on c, what that manager reads besides (manager_conventions.cpp).
/// The caller writes _NET_WM_DESKTOP and flushes. Under the managers that
/// follow the plain convention this costs nothing after the process's first
/// placement.
uint32_t follow_manager_convention(xcb_connection_t *c, xcb_window_t root, xcb_window_t window,
                                   int desktop) {
    uint32_t value = static_cast<uint32_t>(desktop);
    if (!c)
        return value;
    xcb_calls x;
    if (!find_xcb_calls(&x))
        return value;
    switch (manager_of(x, c, root)) {
    case manager_kwin:
        ask_not_to_follow(x, c, root, window, desktop, "kwin");
        break;
    case manager_sawfish:
        ask_not_to_follow(x, c, root, window, desktop, "sawfish");
        break;
    case manager_fvwm:
        debug_rule("fvwm", window, desktop, "desk-from-1");
        value += 1;
        break;
    case manager_cwm:
        start_iconic(x, c, window, desktop);
        break;
    case manager_flwm:
        set_gnome_workspace(x, c, window, desktop);
        break;
    default:
        break;
    }
    return value;
}
