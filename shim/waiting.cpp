// Programs that wait for their window to be shown: after a map placed through
// Xlib, in a process whose libraries wait for MapNotify or VisibilityNotify,
// the program is told its window is shown while it stays hidden on its
// workspace; and windows placed here are followed through the rest of their
// life (hidden, withdrawn, shown again), so that an unmap the server says
// nothing about still reaches the program and the window manager. Offers the
// front doors keep_waiting_program_going, for the Xlib map interposers, the
// unmap pair before_unmap and after_unmap, the list of followed windows, the
// successor of a re-created window (before_destroy, after_create,
// successor_set_up), and xlib_send_event, the next definition of XSendEvent.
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

// Once the program has what it waits for, it is told the window is unmapped
// again, as it is: the manager keeps it hidden on its workspace, and shows it
// (the server telling the program) when the user goes there. A program that
// kept believing its window mapped would hear of that map twice. Two kinds of
// library need more:
//   polls_window_events       its wait handles every event of the window as
//                             it comes (SFML): an UnmapNotify right behind
//                             the map would undo what it waits for, so it is
//                             told only when it unmaps the window itself
//   recreates_hidden_windows  it re-creates a window it takes for hidden
//                             without mapping the new one (SDL2, when a
//                             renderer needs another kind of window): see
//                             "Windows re-created by the program" below

enum {
    wait_nothing = 0,
    wait_mapped = 1,
    wait_viewable = 2,
    wait_mask = 3,
    polls_window_events = 4,
    recreates_hidden_windows = 8,
};

static const struct {
    const char *soname_prefix;
    int waits_for; // and what else the library does, as above
} waiting_libraries[] = {
    {"libSDL2-2.0.so", wait_mapped | recreates_hidden_windows},
    {"libSDL3.so", wait_mapped},
    {"liballegro.so", wait_mapped},
    {"libtk8.", wait_mapped},
    {"libglfw.so", wait_viewable},
    {"libsfml-window.so", wait_viewable | polls_window_events},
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
    for (const auto &library : waiting_libraries) {
        if (strncmp(base, library.soname_prefix, strlen(library.soname_prefix)) != 0)
            continue;
        int most = (library.waits_for & wait_mask) > (*waits_for & wait_mask)
                       ? library.waits_for & wait_mask
                       : *waits_for & wait_mask;
        *waits_for = most | ((*waits_for | library.waits_for) & ~wait_mask);
    }
    return 0;
}

/// What the libraries loaded in the process wait for after a map (wait_mask),
/// with what else they do. A library found stays found; the objects are
/// listed again at each map, as one may be loaded late.
static int waited_for_after_map() {
    static int found;
    int waits_for = __atomic_load_n(&found, __ATOMIC_RELAXED);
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

static const long reparent_grace_ms = 15; // for the manager to map it in its frame
static const long remap_wait_ms = 20;     // for the manager to show a window again
static const long release_wait_ms = 100;  // for the manager to let a withdrawn window go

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

/// The first 32-bit item of a property of window, 0 when it is set but holds
/// none, or -1 when it is not set. Read through the checked reply reader.
static long property_value(Display *display, Window window, Atom property) {
    display_property found = read_display_property(display, window, property, AnyPropertyType);
    if (!found.present)
        return -1;
    return found.has_u32 ? static_cast<long>(found.u32) : 0;
}

/// Whether window's parent is its root, or -1 when the tree cannot be read.
static int parent_is_root(const waiting_calls &calls, Display *display, Window window) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!calls.query_tree(display, window, &root, &parent, &children, &count))
        return -1;
    if (children)
        calls.xfree(children);
    return parent == root;
}

/// Whether the window manager has taken window: a reparenting manager has put
/// it into a frame, others set WM_STATE.
static bool taken_by_manager(const waiting_calls &calls, Display *display, Window window,
                             Atom wm_state) {
    return parent_is_root(calls, display, window) == 0 ||
           property_value(display, window, wm_state) >= 0;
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
    } else if (type == UnmapNotify) {
        event.xunmap.event = window;
        event.xunmap.window = window;
        event.xunmap.from_configure = False;
    } else {
        event.xvisibility.window = window;
        event.xvisibility.state = VisibilityUnobscured;
    }
    calls.send(display, window, False, NoEventMask, &event);
}

static void debug_synthetic(const char *what, unsigned long window, int desktop) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: synthetic %s window=0x%lx desktop=%d\n", (long)getpid(),
                what, window, desktop);
}

/// Whether a manager that took window again on its map shows it: the window
/// is on the current workspace (or on all of them), or either is unknown.
static bool shown_again_by_manager(const waiting_calls &calls, Display *display, Window window,
                                   Window root) {
    long on = property_value(display, window, calls.intern(display, "_NET_WM_DESKTOP", False));
    long current =
        property_value(display, root, calls.intern(display, "_NET_CURRENT_DESKTOP", False));
    return on < 0 || current < 0 || on == current || on == 0xffffffffL;
}

static void note_told_mapped(uint32_t window, bool mapped);

/// After a map of window, placed on desktop, in a process whose libraries
/// wait for the window to be shown: makes sure they get what they wait for
/// (see above). again: the window was managed already, hidden on its
/// workspace, and the map only asks the manager to show it once more.
void keep_waiting_program_going(Display *display, Window window, int desktop, bool again) {
    int found = waited_for_after_map();
    int waits_for = found & wait_mask;
    if (waits_for == wait_nothing || !map_fallback_enabled())
        return;
    waiting_calls calls;
    if (!find_waiting_calls(&calls)) {
        debug_skip("Xlib-fallback", window, "missing-xlib-symbol");
        return;
    }
    calls.flush(display); // the map request itself goes out now
    Atom wm_state = calls.intern(display, "WM_STATE", False);
    XWindowAttributes attributes;
    if (again) {
        // The manager has the window: it shows it when its workspace is the
        // current one (then the server tells the program, as it would
        // without us), else it keeps it as it is.
        if (!calls.attributes(display, window, &attributes) ||
            shown_again_by_manager(calls, display, window, attributes.root))
            return;
    }
    long deadline = monotonic_ms() + (again ? remap_wait_ms : manage_wait_ms), taken_at = -1;
    for (;;) {
        if (!calls.attributes(display, window, &attributes))
            return; // gone
        bool waited = waits_for == wait_viewable ? attributes.map_state == IsViewable
                                                 : attributes.map_state != IsUnmapped;
        if (waited)
            return;
        // The manager has decided on the window's state once it sets
        // WM_STATE. A manager that maps windows of hidden workspaces inside a
        // hidden frame maps it only after the reparent: a reparented window
        // gets a short grace before the program is told.
        long now = monotonic_ms();
        if (!again && taken_at < 0 && parent_is_root(calls, display, window) == 0)
            taken_at = now;
        if ((!again && property_value(display, window, wm_state) >= 0) ||
            (taken_at >= 0 && now - taken_at >= reparent_grace_ms) || now >= deadline)
            break;
        pause_ms(poll_interval_ms);
    }
    bool told_mapped = attributes.map_state == IsUnmapped;
    if (told_mapped) {
        tell_program(calls, display, window, MapNotify, attributes.override_redirect);
        debug_synthetic("MapNotify", window, desktop);
    }
    if (waits_for == wait_viewable) {
        tell_program(calls, display, window, VisibilityNotify, False);
        debug_synthetic("VisibilityNotify", window, desktop);
    }
    if (told_mapped && !(found & polls_window_events)) {
        tell_program(calls, display, window, UnmapNotify, False);
        debug_synthetic("UnmapNotify", window, desktop);
        told_mapped = false;
    }
    note_told_mapped(static_cast<uint32_t>(window), told_mapped);
    calls.flush(display);
}

// ---------------------------------------------------------------------------
// Windows followed after their first map
// ---------------------------------------------------------------------------
// A window placed here is followed for the rest of its life. While its
// workspace is not the current one, several managers keep it unmapped inside
// their frame. The program may then hide it (unmap) or withdraw it (unmap,
// and a synthetic UnmapNotify to the root for the manager), and the server
// says nothing: the window is unmapped already. A plain run would drop the
// window from the manager, so here the manager is sent the withdrawal the
// program did not send itself; and a program that still believes the window
// mapped on our word (see polls_window_events) is sent its UnmapNotify. A
// window the program maps again is a top-level once more, though it may
// still sit in the manager's frame: either the manager still has it (it was
// hidden but never withdrawn, as SDL does not withdraw a window it finds
// unmapped), and the map only asks it to be shown; or the program withdrew
// it, and the map waits, within a bound, for the manager to let it go before
// it is placed anew.

static const unsigned followed_slots = 64;
static uint32_t followed_windows[followed_slots];
static unsigned char followed_withdrawn[followed_slots];
// 1 while the program believes the window mapped on our word alone (a
// synthetic MapNotify it was not told the end of): its unmap then owes it an
// UnmapNotify that the server, with the window unmapped already, never sends.
static unsigned char followed_told_mapped[followed_slots];
// 1 while the window is mapped on the program's behalf (the successor of a
// re-created window) and the program has not mapped it itself since.
static unsigned char followed_mapped_for_program[followed_slots];
static unsigned followed_next;

static int followed_slot(uint32_t window) {
    if (window == 0)
        return -1;
    for (unsigned slot = 0; slot < followed_slots; ++slot)
        if (__atomic_load_n(&followed_windows[slot], __ATOMIC_ACQUIRE) == window)
            return static_cast<int>(slot);
    return -1;
}

void follow_window(uint32_t window) {
    int slot = followed_slot(window);
    if (slot < 0) {
        slot = static_cast<int>(__atomic_fetch_add(&followed_next, 1, __ATOMIC_RELAXED) %
                                followed_slots);
        __atomic_store_n(&followed_windows[slot], window, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&followed_withdrawn[slot], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&followed_told_mapped[slot], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&followed_mapped_for_program[slot], 0, __ATOMIC_RELAXED);
}

static void note_told_mapped(uint32_t window, bool mapped) {
    int slot = followed_slot(window);
    if (slot >= 0)
        __atomic_store_n(&followed_told_mapped[slot], mapped ? 1 : 0, __ATOMIC_RELAXED);
}

/// Whether the program believes window mapped on our word; the note is used up.
static bool take_told_mapped(uint32_t window) {
    int slot = followed_slot(window);
    return slot >= 0 && __atomic_exchange_n(&followed_told_mapped[slot], 0, __ATOMIC_RELAXED);
}

bool is_followed(uint32_t window) {
    return __atomic_load_n(&followed_next, __ATOMIC_RELAXED) != 0 && followed_slot(window) >= 0;
}

void note_withdrawn(uint32_t window) {
    int slot = followed_slot(window);
    if (slot >= 0)
        __atomic_store_n(&followed_withdrawn[slot], 1, __ATOMIC_RELAXED);
}

/// Whether the program withdrew window since its last map; the note is used up.
static bool take_withdrawn(uint32_t window) {
    int slot = followed_slot(window);
    return slot >= 0 && __atomic_exchange_n(&followed_withdrawn[slot], 0, __ATOMIC_RELAXED);
}

/// At a new map of a followed window, framed when it is not a child of its
/// root: whether the manager still has it (true: the map asks it to show the
/// window again) or has let it go after the program withdrew it, or never had
/// it (false: place it anew).
bool remap_of_managed_window(Display *display, Window window, bool framed) {
    waiting_calls calls;
    if (!take_withdrawn(static_cast<uint32_t>(window)) || !find_waiting_calls(&calls))
        return framed;
    Atom wm_state = calls.intern(display, "WM_STATE", False);
    long deadline = monotonic_ms() + release_wait_ms;
    for (;;) {
        // ICCCM: a manager that lets a window go deletes its WM_STATE or
        // sets it to WithdrawnState (0); a reparenting one gives it back to
        // the root.
        if (parent_is_root(calls, display, window) == 1 &&
            property_value(display, window, wm_state) <= 0)
            return false;
        if (monotonic_ms() >= deadline)
            return parent_is_root(calls, display, window) != 1;
        pause_ms(poll_interval_ms);
    }
}

/// Before the program unmaps window: what the library will have to do after
/// the unmap, 0 for nothing. Only followed windows that the manager has taken
/// and keeps unmapped need anything (see above).
unmap_follow before_unmap(Display *display, Window window) {
    unmap_follow follow{};
    if (!is_followed(static_cast<uint32_t>(window)) || !map_fallback_enabled())
        return follow;
    take_mapped_for_program(static_cast<uint32_t>(window)); // a map after this is the program's
    waiting_calls calls;
    XWindowAttributes attributes;
    if (!find_waiting_calls(&calls) || !calls.attributes(display, window, &attributes))
        return follow;
    if (attributes.map_state != IsUnmapped) {
        // The server tells everyone, and the manager lets the window go on
        // the real UnmapNotify: a new map waits for that.
        note_withdrawn(static_cast<uint32_t>(window));
        return follow;
    }
    if (!taken_by_manager(calls, display, window, calls.intern(display, "WM_STATE", False)))
        return follow;
    follow.root = attributes.root;
    follow.tell_manager = true;
    follow.tell_program = take_told_mapped(static_cast<uint32_t>(window)) &&
                          (attributes.your_event_mask & StructureNotifyMask) != 0;
    return follow;
}

/// After the program's unmap of window, with what before_unmap found: the
/// program gets its UnmapNotify, and the manager the withdrawal unless the
/// program sends it itself (withdrawing: inside XWithdrawWindow).
void after_unmap(Display *display, Window window, const unmap_follow &follow, bool withdrawing) {
    if (!follow.tell_manager)
        return;
    waiting_calls calls;
    if (!find_waiting_calls(&calls))
        return;
    int desktop = target_desktop();
    if (follow.tell_program) {
        tell_program(calls, display, window, UnmapNotify, False);
        debug_synthetic("UnmapNotify", window, desktop);
    }
    if (!withdrawing) {
        XEvent event;
        memset(&event, 0, sizeof event);
        event.type = UnmapNotify;
        event.xunmap.event = follow.root;
        event.xunmap.window = window;
        event.xunmap.from_configure = False;
        calls.send(display, follow.root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        debug_synthetic("withdrawal", window, desktop);
    }
    note_withdrawn(static_cast<uint32_t>(window));
    calls.flush(display);
}

// ---------------------------------------------------------------------------
// Windows re-created by the program
// ---------------------------------------------------------------------------
// SDL2 re-creates a window when a renderer needs another kind of window (an
// OpenGL one for a window made without it): it destroys the X window, makes a
// new one, and maps it only if it believes the old one shown. It reads a
// window kept unmapped on its workspace as hidden, so the new window would
// never be mapped, on no workspace even once the user goes there: the
// program's window would be lost. In a process with such a library, the
// destruction of a followed window that the program mapped and never unmapped
// since, and that the manager keeps unmapped, makes the next top-level window
// the program creates on that display its successor; once the program has
// set it up (it selects StructureNotify on it, SDL's last step), the library
// maps it, placed on the workspace, and the manager keeps it hidden there
// until the user goes to it. The program is told nothing: the server tells it
// of the map when the window is shown. Should the program map the successor
// itself, that map asks the manager to show it again (see above).

static const long successor_wait_ms = 2000; // from the destruction to the set-up

// The display a followed window was destroyed on, until the deadline, and the
// top-level windows the program created there since: its successor is the
// one it sets up (a library may make and destroy others meanwhile, as SDL's
// OpenGL set-up does for a window to query the driver with).
static Display *successor_display;
static long successor_deadline;
static const unsigned successor_slots = 8;
static Window successor_candidates[successor_slots];

static void forget_successor() {
    __atomic_store_n(&successor_display, static_cast<Display *>(nullptr), __ATOMIC_RELEASE);
    for (auto &candidate : successor_candidates)
        __atomic_store_n(&candidate, Window(None), __ATOMIC_RELAXED);
}

/// Whether a window of display may be the successor of a destroyed one.
static bool successor_pending(Display *display) {
    if (__atomic_load_n(&successor_display, __ATOMIC_ACQUIRE) != display)
        return false;
    if (monotonic_ms() <= __atomic_load_n(&successor_deadline, __ATOMIC_RELAXED))
        return true;
    forget_successor();
    return false;
}

/// Before the program destroys window: whether it leaves a successor to map.
void before_destroy(Display *display, Window window) {
    if (successor_pending(display))
        for (auto &candidate : successor_candidates) {
            Window expected = window;
            __atomic_compare_exchange_n(&candidate, &expected, Window(None), false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        }
    int slot = followed_slot(static_cast<uint32_t>(window));
    if (slot < 0)
        return;
    bool withdrawn = __atomic_load_n(&followed_withdrawn[slot], __ATOMIC_RELAXED) != 0;
    __atomic_store_n(&followed_windows[slot], 0u, __ATOMIC_RELEASE); // its life ends
    waiting_calls calls;
    XWindowAttributes attributes;
    if (withdrawn || !(waited_for_after_map() & recreates_hidden_windows) ||
        !map_fallback_enabled() || !find_waiting_calls(&calls) ||
        !calls.attributes(display, window, &attributes) || attributes.map_state != IsUnmapped ||
        !taken_by_manager(calls, display, window, calls.intern(display, "WM_STATE", False)))
        return;
    forget_successor();
    __atomic_store_n(&successor_deadline, monotonic_ms() + successor_wait_ms, __ATOMIC_RELAXED);
    __atomic_store_n(&successor_display, display, __ATOMIC_RELEASE);
}

/// After the program created window, a child of parent with window_class
/// (override_redirect: whether it asked for that): notes it when it may be
/// the successor of a destroyed window.
void after_create(Display *display, Window parent, Window window, unsigned int window_class,
                  bool override_redirect) {
    if (window == None || window_class == InputOnly || override_redirect ||
        !successor_pending(display))
        return;
    bool top_level = false;
    for (int screen = 0; screen < ScreenCount(display); ++screen)
        top_level = top_level || parent == RootWindow(display, screen);
    if (!top_level)
        return;
    for (auto &candidate : successor_candidates) {
        Window expected = None;
        if (__atomic_compare_exchange_n(&candidate, &expected, window, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return;
    }
}

/// After the program selected mask on window of display: whether window is
/// the successor, now set up and not mapped by the program yet, which the
/// caller maps (and then notes with note_mapped_for_program).
bool successor_set_up(Display *display, Window window, long mask) {
    if (!(mask & StructureNotifyMask) || window == None || !successor_pending(display))
        return false;
    for (auto &candidate : successor_candidates)
        if (__atomic_load_n(&candidate, __ATOMIC_RELAXED) == window) {
            forget_successor();
            return !is_followed(static_cast<uint32_t>(window));
        }
    return false;
}

// A library that still believes the destroyed window shown maps the
// successor itself (SDL2 when the program has not handled its events since
// the first map). The library has mapped it already: that map is the one the
// program asks for, so it is not sent again, which would ask the manager to
// show the window on the current workspace; the program is told what a map
// tells it, as after any first map.

static bool any_mapped_for_program; // the maps of other processes look no further

void note_mapped_for_program(uint32_t window) {
    int slot = followed_slot(window);
    if (slot < 0)
        return;
    __atomic_store_n(&followed_mapped_for_program[slot], 1, __ATOMIC_RELAXED);
    __atomic_store_n(&any_mapped_for_program, true, __ATOMIC_RELAXED);
}

bool take_mapped_for_program(uint32_t window) {
    if (!__atomic_load_n(&any_mapped_for_program, __ATOMIC_RELAXED))
        return false;
    int slot = followed_slot(window);
    return slot >= 0 &&
           __atomic_exchange_n(&followed_mapped_for_program[slot], 0, __ATOMIC_RELAXED) != 0;
}

// ---------------------------------------------------------------------------
// Frame extents of a followed window
// ---------------------------------------------------------------------------
// A program may ask the manager for the frame of a window that is not shown
// (_NET_REQUEST_FRAME_EXTENTS) and wait for the PropertyNotify of
// _NET_FRAME_EXTENTS (GLFW: 0.5 s at most). Several managers answer only for
// windows they do not manage yet, and a window kept hidden on another
// workspace is managed: they say nothing, though the property is set. The
// request for a followed window is watched over a connection of ours; when
// no change of the property comes within a short bound, the program is sent
// the PropertyNotify, and reads the extents the manager set.

static const long frame_extents_wait_ms = 50;

/// Whether event is a request for the frame extents of a followed window.
bool is_frame_extents_request(Display *display, const XEvent *event) {
    static XInternAtom_fn *fn_XInternAtom;
    if (!event || event->type != ClientMessage ||
        !is_followed(static_cast<uint32_t>(event->xclient.window)) || !map_fallback_enabled())
        return false;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    return intern &&
           event->xclient.message_type == intern(display, "_NET_REQUEST_FRAME_EXTENTS", True);
}

/// Sends such a request for the program, with its arguments, and returns what
/// XSendEvent returned; the program gets its PropertyNotify either way.
Status send_frame_extents_request(Display *display, Window destination, Bool propagate,
                                  long event_mask, XEvent *event) {
    static XSelectInput_fn *fn_XSelectInput;
    static XSync_fn *fn_XSync;
    static XCheckTypedWindowEvent_fn *fn_XCheckTypedWindowEvent;
    waiting_calls calls;
    if (!find_waiting_calls(&calls))
        return xlib_send_event()(display, destination, propagate, event_mask, event);
    XSelectInput_fn *select =
        library_symbol(fn_XSelectInput, x11_handle, x11_library, "XSelectInput");
    XSync_fn *sync = library_symbol(fn_XSync, x11_handle, x11_library, "XSync");
    XCheckTypedWindowEvent_fn *check = library_symbol(fn_XCheckTypedWindowEvent, x11_handle,
                                                      x11_library, "XCheckTypedWindowEvent");
    Window window = event->xclient.window;
    Display *side = nullptr;
    if (allow_side_connection && select && sync && check && side_display_functions())
        side = open_side_display();
    if (!side)
        return calls.send(display, destination, propagate, event_mask, event);
    select(side, window, PropertyChangeMask);
    sync(side, False); // watched before the manager can answer
    Status result = calls.send(display, destination, propagate, event_mask, event);
    calls.flush(display);
    Atom extents = calls.intern(side, "_NET_FRAME_EXTENTS", False);
    bool answered = false;
    long deadline = monotonic_ms() + frame_extents_wait_ms;
    XEvent seen;
    while (!answered) {
        while (!answered && check(side, window, PropertyNotify, &seen))
            answered = seen.xproperty.atom == extents;
        if (answered || monotonic_ms() >= deadline)
            break;
        pause_ms(poll_interval_ms);
    }
    close_side_display(side);
    if (!answered) {
        XEvent notify;
        memset(&notify, 0, sizeof notify);
        notify.type = PropertyNotify;
        notify.xproperty.window = window;
        notify.xproperty.atom = calls.intern(display, "_NET_FRAME_EXTENTS", False);
        notify.xproperty.time = CurrentTime;
        notify.xproperty.state = PropertyNewValue;
        calls.send(display, window, False, NoEventMask, &notify);
        calls.flush(display);
        debug_synthetic("PropertyNotify", window, target_desktop());
    }
    return result;
}
