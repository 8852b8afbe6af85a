// Placement on the program's own connection: _NET_WM_DESKTOP set through its
// Xlib display or XCB connection before the map request goes out, for the
// map interposers in mapsling.cpp; and the ring of windows the client
// libraries handled, which the raw path consults so that it does not place
// them a second time. Calls manager_rules.cpp, activation.cpp and base.cpp.

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// Windows the client libraries handled
// ---------------------------------------------------------------------------
// The map request that Xlib or XCB writes after our placement reaches the
// raw path too, in the client library's writev. That window has its property
// already (or was found not to be top-level), so the raw path must not open a
// side connection for it. The client-library paths note each window they
// handled, with the connection's descriptor; the raw path takes the note when
// it meets the window's MapWindow on that descriptor. Notes live in a small
// ring: one that is never taken (a connection the raw path does not watch) is
// overwritten later, and a note lost that way costs only a second placement.

static const unsigned handled_slots = 64;
static uint64_t handled_windows[handled_slots];
static unsigned handled_next;

static uint64_t handled_key(int fd, uint32_t window) {
    return static_cast<uint64_t>(static_cast<uint32_t>(fd) + 1) << 32 | window;
}

void note_handled_window(int fd, uint32_t window) {
    if (fd < 0 || window == 0)
        return;
    unsigned slot = __atomic_fetch_add(&handled_next, 1, __ATOMIC_RELAXED) % handled_slots;
    __atomic_store_n(&handled_windows[slot], handled_key(fd, window), __ATOMIC_RELEASE);
}

/// 1 when a note for window on fd was there; the note is used up.
int take_handled_window(int fd, uint32_t window) {
    uint64_t key = handled_key(fd, window);
    for (unsigned slot = 0; slot < handled_slots; ++slot) {
        uint64_t expected = key;
        if (__atomic_load_n(&handled_windows[slot], __ATOMIC_ACQUIRE) == key &&
            __atomic_compare_exchange_n(&handled_windows[slot], &expected, 0, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Xlib and XCB placement on the program's own connection
// ---------------------------------------------------------------------------

/// A tree query asked for on an XCB connection, its reply taken by tree_of.
struct tree_query {
    bool sent;
    xcb_query_tree_cookie_t cookie;
};

static xcb_query_tree_fn *fn_xcb_query_tree;
static xcb_query_tree_reply_fn *fn_xcb_query_tree_reply;

static tree_query ask_tree(xcb_connection_t *c, xcb_window_t window) {
    tree_query query{};
    xcb_query_tree_fn *query_tree =
        library_symbol(fn_xcb_query_tree, xcb_handle, xcb_library, "xcb_query_tree");
    xcb_query_tree_reply_fn *query_tree_reply =
        library_symbol(fn_xcb_query_tree_reply, xcb_handle, xcb_library, "xcb_query_tree_reply");
    if (!c || !query_tree || !query_tree_reply)
        return query;
    query.cookie = query_tree(c, window);
    query.sent = true;
    return query;
}

/// The window's root and parent from the reply to ask_tree; false when the
/// query was not sent or the window does not exist (the error comes back with
/// the reply, never in the program's event queue).
static bool tree_of(xcb_connection_t *c, tree_query query, xcb_window_t *root,
                    xcb_window_t *parent) {
    if (!query.sent)
        return false;
    xcb_generic_error_t *error = nullptr;
    xcb_query_tree_reply_t *tree = slot_load(fn_xcb_query_tree_reply)(c, query.cookie, &error);
    free(error);
    if (!tree)
        return false;
    *root = tree->root;
    *parent = tree->parent;
    free(tree);
    return true;
}

/// Sets _NET_WM_DESKTOP on a top-level window through the program's Xlib
/// display and flushes it, so the property precedes the map request. The tree
/// query goes over the display's XCB connection, asked for with the reads that
/// confirm the manager the launcher named before XInternAtom waits for the
/// atom: one round trip, and once Xlib's atom cache holds the atom, one reply.
/// Returns the workspace it set, or -1. A window placed earlier and mapped
/// again may sit in the manager's frame: it is a top-level still, either shown
/// anew by the manager that has it (*again) or placed anew once the manager
/// has let it go (see waiting.cpp).
int set_desktop(Display *display, Window window, bool *again) {
    static XQueryTree_fn *fn_XQueryTree;
    static XFree_fn *fn_XFree;
    static XInternAtom_fn *fn_XInternAtom;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XFlush_fn *fn_XFlush;

    int desktop = target_desktop();
    if (desktop < 0)
        return -1;

    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XFlush_fn *flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    xcb_connection_t *xc = xcb_of_display(display);
    tree_query query = ask_tree(xc, static_cast<xcb_window_t>(window));
    manager_check check;
    ask_manager_check(query.sent ? xc : nullptr, &check);
    Atom property = intern && change && flush ? intern(display, "_NET_WM_DESKTOP", False) : None;

    Window root = 0, parent = 0;
    bool found = false;
    if (query.sent) {
        xcb_window_t tree_root = 0, tree_parent = 0;
        found = tree_of(xc, query, &tree_root, &tree_parent);
        root = tree_root;
        parent = tree_parent;
        take_manager_check(xc, found ? tree_root : 0, &check);
    } else {
        XQueryTree_fn *query_tree =
            library_symbol(fn_XQueryTree, x11_handle, x11_library, "XQueryTree");
        XFree_fn *xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
        Window *children = nullptr;
        unsigned int count = 0;
        found =
            query_tree && xfree && query_tree(display, window, &root, &parent, &children, &count);
        if (children)
            xfree(children);
    }
    if (!found) {
        debug_skip("Xlib", window, "not-top-level");
        return -1;
    }
    bool followed = is_followed(static_cast<uint32_t>(window));
    if (followed && remap_of_managed_window(display, window, parent != root)) {
        note_handled_window(ConnectionNumber(display), static_cast<uint32_t>(window));
        note_placed_window(static_cast<uint32_t>(window), desktop);
        debug_skip("Xlib", window, "managed");
        *again = true;
        return desktop;
    }
    if (parent != root && !followed) {
        note_handled_window(ConnectionNumber(display), static_cast<uint32_t>(window));
        debug_skip("Xlib", window, "not-top-level");
        return -1;
    }

    if (!intern || !change || !flush) {
        debug_skip("Xlib", window, "missing-xlib-symbol");
        return -1;
    }
    if (property == None)
        return -1;
    // format 32 data is an array of long in Xlib
    long value = follow_manager_convention(xc, static_cast<xcb_window_t>(root),
                                           static_cast<xcb_window_t>(window), desktop);
    debug_placement("Xlib", window, desktop);
    change(display, window, property, XA_CARDINAL, 32, PropModeReplace,
           reinterpret_cast<unsigned char *>(&value), 1);
    flush(display);
    note_handled_window(ConnectionNumber(display), static_cast<uint32_t>(window));
    note_placed_window(static_cast<uint32_t>(window), desktop);
    follow_window(static_cast<uint32_t>(window));
    if (give_manager_rule(xc, static_cast<xcb_window_t>(root), static_cast<xcb_window_t>(window),
                          desktop, nullptr, 0))
        map_needs_round_trip = true;
    return desktop;
}

/// Sets _NET_WM_DESKTOP on a top-level window through the program's XCB
/// connection and flushes it, so the property precedes the map request. The
/// tree query, the atom (CARDINAL is predefined) and, at the process's first
/// placement, the reads that confirm the manager the launcher named are asked
/// for before any reply is awaited: one round trip.
void set_desktop_xcb(xcb_connection_t *connection, xcb_window_t window) {
    static xcb_change_property_fn *fn_xcb_change_property;
    static xcb_flush_fn *fn_xcb_flush;
    static xcb_get_file_descriptor_fn *fn_xcb_get_file_descriptor;

    int desktop = target_desktop();
    if (desktop < 0)
        return;

    xcb_intern_atom_fn *intern =
        library_symbol(fn_xcb_intern_atom, xcb_handle, xcb_library, "xcb_intern_atom");
    xcb_intern_atom_reply_fn *intern_reply =
        library_symbol(fn_xcb_intern_atom_reply, xcb_handle, xcb_library, "xcb_intern_atom_reply");
    tree_query query = ask_tree(connection, window);
    if (!query.sent) {
        debug_skip("XCB", window, "not-top-level");
        return;
    }
    static const char property_name[] = "_NET_WM_DESKTOP";
    bool asked_atom = intern && intern_reply;
    xcb_intern_atom_cookie_t atom_cookie{};
    if (asked_atom)
        atom_cookie = intern(connection, 0, sizeof property_name - 1, property_name);
    manager_check check;
    ask_manager_check(connection, &check);

    xcb_window_t root = 0, parent = 0;
    bool found = tree_of(connection, query, &root, &parent);
    xcb_atom_t property = 0;
    if (asked_atom) {
        xcb_intern_atom_reply_t *atom_reply = intern_reply(connection, atom_cookie, nullptr);
        property = atom_reply ? atom_reply->atom : 0;
        free(atom_reply);
    }
    take_manager_check(connection, found ? root : 0, &check);
    if (!found) {
        debug_skip("XCB", window, "not-top-level");
        return;
    }
    xcb_get_file_descriptor_fn *connection_fd = library_symbol(
        fn_xcb_get_file_descriptor, xcb_handle, xcb_library, "xcb_get_file_descriptor");
    int fd = connection_fd ? connection_fd(connection) : -1;
    if (parent != root) {
        note_handled_window(fd, window);
        debug_skip("XCB", window, "not-top-level");
        return;
    }

    if (!property)
        return;
    xcb_change_property_fn *change =
        library_symbol(fn_xcb_change_property, xcb_handle, xcb_library, "xcb_change_property");
    xcb_flush_fn *flush = library_symbol(fn_xcb_flush, xcb_handle, xcb_library, "xcb_flush");
    if (!change || !flush) {
        debug_skip("XCB", window, "missing-xcb-symbol");
        return;
    }
    uint32_t value = follow_manager_convention(connection, root, window, desktop);
    debug_placement("XCB", window, desktop);
    change(connection, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_CARDINAL, 32, 1, &value);
    flush(connection);
    note_handled_window(fd, window);
    note_placed_window(window, desktop);
    if (give_manager_rule(connection, root, window, desktop, nullptr, 0))
        map_needs_round_trip = true;
}

/// The window of a core MapWindow request handed to an xcb_send_request
/// function, or 0 when the request is something else. The fixed part of the
/// request is the first vector element; a shorter element than a MapWindow
/// request is never read past its end. A request sent with XCB_REQUEST_RAW
/// (Chromium sends all of its requests so) is left to the raw path: such a
/// program numbers its requests itself and must not see requests of ours
/// among them on its connection.
xcb_window_t mapped_window_of_request(int flags, const struct iovec *vector,
                                      const xcb_protocol_request_t *request) {
    if (!vector || !request || request->ext || (flags & XCB_REQUEST_RAW) ||
        request->opcode != XCB_MAP_WINDOW)
        return 0;
    if (!vector[0].iov_base || vector[0].iov_len < 8)
        return 0;
    return read_u32(static_cast<const unsigned char *>(vector[0].iov_base) + 4);
}
