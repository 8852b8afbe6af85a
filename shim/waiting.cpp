// Programs that wait for their window to be shown: after a map placed through
// Xlib, in a process whose libraries wait for MapNotify or VisibilityNotify,
// the program is told its window is shown while it stays hidden on its
// workspace. Offers the front door keep_waiting_program_going, for the Xlib
// map interposers, and xlib_send_event, the next definition of XSendEvent.
// Calls base.cpp only.

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// Programs that wait for their window to be shown
// ---------------------------------------------------------------------------
// Several window managers keep a window whose workspace is not the current one
// unmapped until the user goes there, while some libraries wait right after
// mapping a window until it is mapped (SDL, Allegro, Tk: MapNotify) or even
// viewable (GLFW, SFML: VisibilityNotify), some of them without a bound. In a
// process that has one of them loaded, a map we placed is followed here, on
// the program's own display: when the window manager has taken the window
// without showing it, or has not taken it within a short bound, the program is
// sent the events it waits for, as synthetic events to its own window. An
// event sent with an empty mask reaches only the client that created the
// window: the window manager never sees it, the window stays where it is,
// hidden, and the program goes on. ORVEL_MAP_FALLBACK=0 turns this off.

enum { wait_nothing = 0, wait_mapped = 1, wait_viewable = 2 };

static const struct {
    const char *soname_prefix;
    int waits_for;
} waiting_libraries[] = {
    {"libSDL2-2.0.so", wait_mapped}, {"libSDL3.so", wait_mapped},
    {"liballegro.so", wait_mapped},  {"libtk8.", wait_mapped},
    {"libglfw.so", wait_viewable},   {"libsfml-window.so", wait_viewable},
};

static const long manage_wait_ms = 100; // for the manager to take the window
static const long poll_interval_ms = 2;

static int loaded_waiting_libraries(struct dl_phdr_info *info, size_t, void *data) {
    int *waits_for = static_cast<int *>(data);
    const char *name = info->dlpi_name;
    if (!name || !name[0])
        return 0;
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    for (const auto &library : waiting_libraries)
        if (strncmp(base, library.soname_prefix, strlen(library.soname_prefix)) == 0 &&
            library.waits_for > *waits_for)
            *waits_for = library.waits_for;
    return 0;
}

/// What the libraries loaded in the process wait for after a map. A library
/// found stays found; the objects are listed again while none is.
static int waited_for_after_map() {
    static int found;
    int waits_for = __atomic_load_n(&found, __ATOMIC_RELAXED);
    if (waits_for == wait_viewable)
        return waits_for;
    dl_iterate_phdr(loaded_waiting_libraries, &waits_for);
    __atomic_store_n(&found, waits_for, __ATOMIC_RELAXED);
    return waits_for;
}

static bool map_fallback_enabled() {
    const char *value = getenv("ORVEL_MAP_FALLBACK");
    return !value || strcmp(value, "0") != 0;
}

static void pause_ms(long ms) {
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

static XSendEvent_fn *real_XSendEvent;

XSendEvent_fn *xlib_send_event() {
    return next_client_definition(real_XSendEvent, "XSendEvent", x11_handle, x11_library,
                                  XSendEvent);
}

/// The Xlib functions the fallback uses, all found or the fallback is not run.
struct waiting_calls {
    XGetWindowAttributes_fn *attributes;
    XQueryTree_fn *query_tree;
    XSendEvent_fn *send;
    XInternAtom_fn *intern;
    XFlush_fn *flush;
    XFree_fn *xfree;
};

static bool find_waiting_calls(waiting_calls *calls) {
    static XGetWindowAttributes_fn *fn_XGetWindowAttributes;
    static XQueryTree_fn *fn_XQueryTree;
    static XInternAtom_fn *fn_XInternAtom;
    static XFlush_fn *fn_XFlush;
    static XFree_fn *fn_XFree;
    calls->attributes =
        library_symbol(fn_XGetWindowAttributes, x11_handle, x11_library, "XGetWindowAttributes");
    calls->query_tree = library_symbol(fn_XQueryTree, x11_handle, x11_library, "XQueryTree");
    calls->send = xlib_send_event();
    calls->intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    calls->flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    calls->xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
    return calls->attributes && calls->query_tree && calls->send && calls->intern && calls->flush &&
           calls->xfree;
}

/// Whether the window manager has taken window: a reparenting manager has put
/// it into a frame, others set WM_STATE.
static bool taken_by_manager(const waiting_calls &calls, Display *display, Window window,
                             Atom wm_state) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (calls.query_tree(display, window, &root, &parent, &children, &count)) {
        if (children)
            calls.xfree(children);
        if (parent != root)
            return true;
    }
    return read_display_property(display, window, wm_state, AnyPropertyType).present;
}

/// Sends the program a synthetic event of type on its own window.
static void tell_program(const waiting_calls &calls, Display *display, Window window, int type,
                         Bool override_redirect) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.type = type;
    if (type == MapNotify) {
        event.xmap.event = window;
        event.xmap.window = window;
        event.xmap.override_redirect = override_redirect;
    } else {
        event.xvisibility.window = window;
        event.xvisibility.state = VisibilityUnobscured;
    }
    calls.send(display, window, False, NoEventMask, &event);
}

/// After a map of window, placed on desktop, in a process whose libraries
/// wait for the window to be shown: makes sure they get what they wait for
/// (see above).
void keep_waiting_program_going(Display *display, Window window, int desktop) {
    int waits_for = waited_for_after_map();
    if (waits_for == wait_nothing || !map_fallback_enabled())
        return;
    waiting_calls calls;
    if (!find_waiting_calls(&calls)) {
        debug_skip("Xlib-fallback", window, "missing-xlib-symbol");
        return;
    }
    calls.flush(display); // the map request itself goes out now
    Atom wm_state = calls.intern(display, "WM_STATE", False);
    long deadline = monotonic_ms() + manage_wait_ms;
    XWindowAttributes attributes;
    for (;;) {
        if (!calls.attributes(display, window, &attributes))
            return; // gone
        bool waited = waits_for == wait_viewable ? attributes.map_state == IsViewable
                                                 : attributes.map_state != IsUnmapped;
        if (waited)
            return;
        if (taken_by_manager(calls, display, window, wm_state) || monotonic_ms() >= deadline)
            break;
        pause_ms(poll_interval_ms);
    }
    if (attributes.map_state == IsUnmapped) {
        tell_program(calls, display, window, MapNotify, attributes.override_redirect);
        if (debug_enabled())
            fprintf(stderr, "zeziveriz[%ld]: synthetic MapNotify window=0x%lx desktop=%d\n",
                    (long)getpid(), window, desktop);
    }
    if (waits_for == wait_viewable) {
        tell_program(calls, display, window, VisibilityNotify, False);
        if (debug_enabled())
            fprintf(stderr, "zeziveriz[%ld]: synthetic VisibilityNotify window=0x%lx desktop=%d\n",
                    (long)getpid(), window, desktop);
    }
    calls.flush(display);
}
