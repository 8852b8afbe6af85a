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
// manager names on the root (_NET_SUPPORTING_WM_CHECK) and its _NET_WM_NAME
// (of any type: the UTF8_STRING atom is not asked for);
// herbstluftwm's name can be set by its user, so its hook window counts too,
// and flwm names only GNOME's check window. It is read at the process's first
// placement, before the property is written, as the value written depends on
// it under fvwm.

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
    static const char *const names[] = {"_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
                                        "__HERBST_HOOK_WIN_ID"};
    enum { check_atom, name_atom, hook_atom };
    xcb_atom_t atoms[3];
    intern_atoms(x, c, names, 3, atoms);
    if (!atoms[check_atom] || !atoms[name_atom] || !atoms[hook_atom])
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
        xcb_get_property_cookie_t name_cookie = ask_property(
            x, c, check, atoms[name_atom], XCB_GET_PROPERTY_TYPE_ANY, manager_name_longs);
        bool alive = first_u32(property_of(x, c, self_cookie)) == check;
        xcb_get_property_reply_t *name = property_of(x, c, name_cookie);
        if (alive) {
            manager = manager_other;
            if (name) {
                property_value text = value_of(name, reply_size(name));
                if (text.format == 8)
                    manager = manager_of_name(text.bytes, text.size);
            }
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

// ---------------------------------------------------------------------------
// The manager the launcher named
// ---------------------------------------------------------------------------
// The launcher identifies the manager once per launch and hands it down in
// ORVEL_WM (manager_identity.h), to the command and every process it starts.
// A process's first placement asks, with its own requests and before it waits
// for any of them, for the root's check-window property and the check
// window's name under the atoms handed down: when both name the manager that
// was handed down, that is the manager, and the full reading (two more round
// trips) is not made. Any other answer leaves the manager to that reading.

void ask_manager_check(xcb_connection_t *c, manager_check *check) {
    check->sent = false;
    if (!c || __atomic_load_n(&window_manager, __ATOMIC_RELAXED) != manager_unknown)
        return;
    if (!parse_handed_manager(getenv("ORVEL_WM"), getenv("DISPLAY"), &check->handed))
        return;
    xcb_calls x;
    if (!find_xcb_calls(&x))
        return;
    const handed_manager &h = check->handed;
    check->root_cookie = ask_property(x, c, h.root, h.check_atom, XCB_GET_PROPERTY_TYPE_ANY, 1);
    if (h.name_atom)
        check->name_cookie =
            ask_property(x, c, h.check, h.name_atom, XCB_GET_PROPERTY_TYPE_ANY, manager_name_longs);
    check->sent = true;
}

void take_manager_check(xcb_connection_t *c, xcb_window_t root, manager_check *check) {
    if (!check->sent)
        return;
    check->sent = false;
    xcb_calls x;
    if (!find_xcb_calls(&x))
        return;
    const handed_manager &h = check->handed;
    bool same = root == h.root && first_u32(property_of(x, c, check->root_cookie)) == h.check;
    if (h.name_atom) {
        // The check window's name, or none; an error (the window is gone) is
        // no name at all.
        xcb_generic_error_t *error = nullptr;
        xcb_get_property_reply_t *name = x.property_reply(c, check->name_cookie, &error);
        free(error);
        property_value text = {nullptr, 0, 8};
        if (name && name->type != XCB_NONE)
            text = value_of(name, reply_size(name));
        same = same && name && text.format == 8 &&
               manager_name_hash(text.bytes, text.size) == h.name_hash;
        free(name);
    }
    if (same)
        __atomic_store_n(&window_manager, h.manager, __ATOMIC_RELAXED);
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: manager handed=%s outcome=%s\n", (long)getpid(),
                manager_words[h.manager], same ? "confirmed" : "read-anew");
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
