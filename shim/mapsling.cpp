// mapsling: a preload library that puts a program's top-level windows on a
// chosen workspace. Before a window is mapped it sets the EWMH property
// _NET_WM_DESKTOP on it, so that the window manager places the window there
// as it maps it. The workspace comes from ORVEL_DESKTOP.
//
// Programs reach the X server in three ways, and each is intercepted:
//   - Xlib: XMapWindow and XMapRaised, on the program's own display;
//   - XCB: xcb_map_window, xcb_map_window_checked and the xcb_send_request
//     family, on the program's own connection;
//   - raw protocol: MapWindow requests found in buffers written with write or
//     writev to a socket that carries X11; the property is set over a
//     short-lived connection of our own that is synchronised before the
//     program's buffer goes out.
//
// The library rides inside arbitrary programs, so it never reports an error to
// its caller, never changes a result or errno the program sees, writes only to
// stderr and only when ORVEL_DEBUG asks for it. It links nothing but the C
// library: Xlib and XCB functions are found at run time. No exceptions, no
// RTTI, no libstdc++; shared state is lock-free.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define MAPSLING_EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

// 1 when this process may open a display connection of its own for the raw
// path. Written once by the constructor, before any thread of the program
// exists, and only read afterwards.
static int allow_side_connection = 1;

// Nesting depth of the raw path on this thread: 1 inside
// write_x11_with_desktop_injections, 2 inside a side connection. While it is
// not 0, write and writev pass straight to the C library, so the side
// connection's own traffic is never examined.
static thread_local int raw_guard;

// Nesting depth of map calls through the client-library interposers on this
// thread. libxcb's xcb_map_window calls xcb_send_request, which calls
// xcb_send_request64, and so on, each through our interposers: only the
// outermost call of a map places the window.
static thread_local int client_map_depth;

// Handles of the client libraries when we had to load them ourselves.
static void *x11_handle;
static void *xcb_handle;

// Descriptors known to carry the X11 protocol. One byte each, 0 or 1.
static const int x11_fd_limit = 4096;
static unsigned char x11_fds[x11_fd_limit];

static const char x11_library[] = "libX11.so.6";
static const char xcb_library[] = "libxcb.so.1";

// Cache slots and handles are shared by all threads without a lock. They only
// ever go from null to their final value, and every thread that fills one
// stores the same value, so release stores and acquire loads are enough.
template <typename T> static T slot_load(T const &slot) {
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

template <typename T> static void slot_store(T &slot, T value) {
    if (value)
        __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

// Keeps the caller's errno across the library's own work: declared at the top
// of a function, it puts errno back when the function returns.
struct errno_keeper {
    int saved;
    errno_keeper() : saved(errno) {}
    ~errno_keeper() {
        errno = saved;
    }
};

// ---------------------------------------------------------------------------
// Environment contract and debug log
// ---------------------------------------------------------------------------

/// The target workspace from ORVEL_DESKTOP, read anew at every call; -1 when
/// the variable is absent, empty, not a plain decimal number, or outside
/// 0..2147483647. May change errno (strtol); callers keep the program's.
static int target_desktop() {
    const char *text = getenv("ORVEL_DESKTOP");
    if (!text || !text[0])
        return -1;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0')
        return -1;
    if (value < 0 || value > 2147483647L)
        return -1;
    return static_cast<int>(value);
}

/// Debug output is on when ORVEL_DEBUG is set to anything but "" or "0".
/// Evaluated before every line, never cached.
static bool debug_enabled() {
    const char *value = getenv("ORVEL_DEBUG");
    return value && value[0] && strcmp(value, "0") != 0;
}

static void debug_placement(const char *label, unsigned long window, int desktop) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: %s window=0x%lx desktop=%d\n", (long)getpid(), label,
                window, desktop);
}

static void debug_skip(const char *label, unsigned long window, const char *reason) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: skip %s window=0x%lx reason=%s\n", (long)getpid(), label,
                window, reason);
}

// ---------------------------------------------------------------------------
// Symbol resolution
// ---------------------------------------------------------------------------

/// Fills a slot for a function the library calls: from the process's global
/// scope, else from the library's handle, loading the library if need be. The
/// slot stays null when nothing is found; the next use tries again.
template <typename F>
static void load_library_symbol(F *&slot, void *&handle, const char *library, const char *symbol) {
    errno_keeper keep;
    void *found = dlsym(RTLD_DEFAULT, symbol);
    if (!found) {
        void *loaded_handle = slot_load(handle);
        if (!loaded_handle) {
            loaded_handle = dlopen(library, RTLD_LAZY);
            slot_store(handle, loaded_handle);
        }
        if (loaded_handle)
            found = dlsym(loaded_handle, symbol);
    }
    slot_store(slot, reinterpret_cast<F *>(found));
}

template <typename F>
static F *library_symbol(F *&slot, void *&handle, const char *library, const char *symbol) {
    if (!slot_load(slot))
        load_library_symbol(slot, handle, library, symbol);
    return slot_load(slot);
}

__attribute__((noinline)) static void *find_next_definition(const char *name) {
    errno_keeper keep;
    return dlsym(RTLD_NEXT, name);
}

/// The next definition of a C library function we replace.
template <typename F> static inline F *next_definition(F *&slot, const char *name) {
    F *found = slot_load(slot);
    if (__builtin_expect(found == nullptr, 0)) {
        slot_store(slot, reinterpret_cast<F *>(find_next_definition(name)));
        found = slot_load(slot);
    }
    return found;
}

/// The next definition of an Xlib or XCB function we replace. RTLD_NEXT only
/// sees the libraries loaded with the program; a client library that was
/// loaded privately (dlopen without RTLD_GLOBAL, as Python's cffi does with
/// libxcb) still calls our interposers through its own PLT, so when RTLD_NEXT
/// finds nothing the function is taken from that library's own handle (never
/// our own interposer, self, which would call itself).
template <typename F>
static F *next_client_definition(F *&slot, const char *name, void *&handle, const char *library,
                                 F *self) {
    if (!slot_load(slot)) {
        errno_keeper keep;
        void *found = dlsym(RTLD_NEXT, name);
        if (!found) {
            void *loaded_handle = slot_load(handle);
            if (!loaded_handle) {
                loaded_handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
                slot_store(handle, loaded_handle);
            }
            if (loaded_handle)
                found = dlsym(loaded_handle, name);
        }
        if (found == reinterpret_cast<void *>(self))
            found = nullptr;
        slot_store(slot, reinterpret_cast<F *>(found));
    }
    return slot_load(slot);
}

// ---------------------------------------------------------------------------
// Client library functions the library calls
// ---------------------------------------------------------------------------

typedef decltype(XQueryTree) XQueryTree_fn;
typedef decltype(XFree) XFree_fn;
typedef decltype(XInternAtom) XInternAtom_fn;
typedef decltype(XChangeProperty) XChangeProperty_fn;
typedef decltype(XFlush) XFlush_fn;
typedef decltype(XOpenDisplay) XOpenDisplay_fn;
typedef decltype(XSync) XSync_fn;
typedef decltype(XCloseDisplay) XCloseDisplay_fn;
// From Xlib's extension interface: replaces the converter of one error code
// on one display; a converter that returns False drops the error there.
typedef Bool wire_to_error_fn(Display *, XErrorEvent *, xError *);
typedef wire_to_error_fn *XESetWireToError_fn(Display *, int, wire_to_error_fn *);
typedef decltype(xcb_query_tree) xcb_query_tree_fn;
typedef decltype(xcb_query_tree_reply) xcb_query_tree_reply_fn;
typedef decltype(xcb_change_property) xcb_change_property_fn;
typedef decltype(xcb_flush) xcb_flush_fn;
typedef decltype(xcb_intern_atom) xcb_intern_atom_fn;
typedef decltype(xcb_intern_atom_reply) xcb_intern_atom_reply_fn;
typedef decltype(xcb_get_file_descriptor) xcb_get_file_descriptor_fn;
typedef decltype(XGetWindowAttributes) XGetWindowAttributes_fn;
typedef decltype(XGetWindowProperty) XGetWindowProperty_fn;
typedef decltype(XDeleteProperty) XDeleteProperty_fn;
typedef decltype(XSendEvent) XSendEvent_fn;
typedef decltype(XCreateSimpleWindow) XCreateSimpleWindow_fn;
typedef decltype(XDestroyWindow) XDestroyWindow_fn;
typedef decltype(XSelectInput) XSelectInput_fn;
typedef decltype(XGrabServer) XGrabServer_fn;
typedef decltype(XUngrabServer) XUngrabServer_fn;
typedef decltype(XCheckTypedWindowEvent) XCheckTypedWindowEvent_fn;
typedef decltype(XPending) XPending_fn;
typedef decltype(xcb_get_property) xcb_get_property_fn;
typedef decltype(xcb_get_property_reply) xcb_get_property_reply_fn;
typedef decltype(xcb_get_property_value) xcb_get_property_value_fn;
typedef decltype(xcb_get_property_value_length) xcb_get_property_value_length_fn;
typedef decltype(xcb_get_window_attributes) xcb_get_window_attributes_fn;
typedef decltype(xcb_get_window_attributes_reply) xcb_get_window_attributes_reply_fn;
typedef decltype(xcb_get_input_focus) xcb_get_input_focus_fn;
typedef decltype(xcb_get_input_focus_reply) xcb_get_input_focus_reply_fn;
typedef decltype(xcb_parse_display) xcb_parse_display_fn;
// From libX11-xcb: the XCB connection under an Xlib display.
typedef xcb_connection_t *XGetXCBConnection_fn(Display *);

// ---------------------------------------------------------------------------
// Process role and constructor
// ---------------------------------------------------------------------------

/// 1 when a command line (arguments separated by NUL bytes, n bytes) is that
/// of a helper process of a multi-process program: Chromium and Electron
/// helpers carry "--type=" somewhere in it, Firefox's content processes an
/// argument "-contentproc". Such processes run in sandboxes that forbid
/// opening display connections and even asking a socket for its peer.
static int is_helper_command_line(char *text, size_t n) {
    static const char content_process[] = "-contentproc";
    for (size_t start = 0; start < n;) {
        size_t length = strnlen(text + start, n - start);
        if (length == sizeof content_process - 1 &&
            memcmp(text + start, content_process, length) == 0)
            return 1;
        start += length + 1;
    }
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\0')
            text[i] = ' ';
    return memmem(text, n, "--type=", 7) != nullptr;
}

/// Forbids side connections in helper processes (see is_helper_command_line).
/// Only the first 4095 bytes of the command line are looked at.
static void detect_process_role() {
    FILE *cmdline = fopen("/proc/self/cmdline", "rb");
    if (!cmdline)
        return;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, cmdline);
    fclose(cmdline);
    text[n] = '\0';
    if (is_helper_command_line(text, n))
        allow_side_connection = 0;
}

__attribute__((constructor)) static void loaded() {
    errno_keeper keep;
    detect_process_role();
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: loaded side=%d\n", (long)getpid(), allow_side_connection);
}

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

static void note_handled_window(int fd, uint32_t window) {
    if (fd < 0 || window == 0)
        return;
    unsigned slot = __atomic_fetch_add(&handled_next, 1, __ATOMIC_RELAXED) % handled_slots;
    __atomic_store_n(&handled_windows[slot], handled_key(fd, window), __ATOMIC_RELEASE);
}

/// 1 when a note for window on fd was there; the note is used up.
static int take_handled_window(int fd, uint32_t window) {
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
// Connections of the library's own
// ---------------------------------------------------------------------------
// Short Xlib connections to the default display, opened and closed inside one
// call of an interposer. While one is open the thread's raw_guard is raised,
// so its own writes pass straight to the C library.

static XOpenDisplay_fn *fn_side_XOpenDisplay;
static XCloseDisplay_fn *fn_side_XCloseDisplay;
static XESetWireToError_fn *fn_side_XESetWireToError;

/// Whether the functions to open and close such a connection are found.
static bool side_display_functions() {
    return library_symbol(fn_side_XOpenDisplay, x11_handle, x11_library, "XOpenDisplay") &&
           library_symbol(fn_side_XCloseDisplay, x11_handle, x11_library, "XCloseDisplay") &&
           library_symbol(fn_side_XESetWireToError, x11_handle, x11_library, "XESetWireToError");
}

// A connection of ours must never hand an X error to the program: its error
// handler is process-wide and may be in use by other threads. This hook on
// the side display's own error vector swallows every error there.
static Bool ignore_side_error(Display *, XErrorEvent *, xError *) {
    return False;
}

/// Opens a connection to the default display whose X errors are dropped;
/// null when it cannot be opened. side_display_functions() must be true.
static Display *open_side_display() {
    ++raw_guard;
    Display *display = slot_load(fn_side_XOpenDisplay)(nullptr);
    if (!display) {
        --raw_guard;
        return nullptr;
    }
    XESetWireToError_fn *set_error_hook = slot_load(fn_side_XESetWireToError);
    for (int code = 1; code < 256; ++code)
        set_error_hook(display, code, ignore_side_error);
    return display;
}

static void close_side_display(Display *display) {
    slot_load(fn_side_XCloseDisplay)(display);
    --raw_guard;
}

// ---------------------------------------------------------------------------
// Xlib and XCB placement on the program's own connection
// ---------------------------------------------------------------------------

/// Sets _NET_WM_DESKTOP on a top-level window through the program's Xlib
/// display and flushes it, so the property precedes the map request. One
/// reply is awaited, the tree query's; Xlib answers the atoms from its cache
/// after the first window. Returns the workspace it set, or -1.
static int set_desktop(Display *display, Window window) {
    static XQueryTree_fn *fn_XQueryTree;
    static XFree_fn *fn_XFree;
    static XInternAtom_fn *fn_XInternAtom;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XFlush_fn *fn_XFlush;

    int desktop = target_desktop();
    if (desktop < 0)
        return -1;

    XQueryTree_fn *query_tree =
        library_symbol(fn_XQueryTree, x11_handle, x11_library, "XQueryTree");
    XFree_fn *xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
    if (!query_tree || !xfree) {
        debug_skip("Xlib", window, "not-top-level");
        return -1;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!query_tree(display, window, &root, &parent, &children, &count)) {
        debug_skip("Xlib", window, "not-top-level");
        return -1;
    }
    if (children)
        xfree(children);
    if (parent != root) {
        note_handled_window(ConnectionNumber(display), static_cast<uint32_t>(window));
        debug_skip("Xlib", window, "not-top-level");
        return -1;
    }

    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XFlush_fn *flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    if (!intern || !change || !flush) {
        debug_skip("Xlib", window, "missing-xlib-symbol");
        return -1;
    }
    Atom property = intern(display, "_NET_WM_DESKTOP", False);
    Atom type = intern(display, "CARDINAL", False);
    long value = desktop; // format 32 data is an array of long in Xlib
    debug_placement("Xlib", window, desktop);
    change(display, window, property, type, 32, PropModeReplace,
           reinterpret_cast<unsigned char *>(&value), 1);
    flush(display);
    note_handled_window(ConnectionNumber(display), static_cast<uint32_t>(window));
    return desktop;
}

/// The two atoms a placement needs, asked for on an XCB connection without
/// waiting: their replies are collected by xcb_atoms_of.
struct xcb_atom_cookies {
    bool sent;
    xcb_intern_atom_cookie_t property;
    xcb_intern_atom_cookie_t type;
};

static xcb_intern_atom_fn *fn_xcb_intern_atom;
static xcb_intern_atom_reply_fn *fn_xcb_intern_atom_reply;

static xcb_atom_cookies ask_xcb_atoms(xcb_connection_t *connection) {
    xcb_atom_cookies cookies{};
    xcb_intern_atom_fn *intern =
        library_symbol(fn_xcb_intern_atom, xcb_handle, xcb_library, "xcb_intern_atom");
    xcb_intern_atom_reply_fn *intern_reply =
        library_symbol(fn_xcb_intern_atom_reply, xcb_handle, xcb_library, "xcb_intern_atom_reply");
    if (!intern || !intern_reply)
        return cookies;
    static const char property[] = "_NET_WM_DESKTOP", type[] = "CARDINAL";
    cookies.property = intern(connection, 0, sizeof property - 1, property);
    cookies.type = intern(connection, 0, sizeof type - 1, type);
    cookies.sent = true;
    return cookies;
}

/// Waits for the atoms asked for by ask_xcb_atoms; false when they were not
/// asked for or the server gave no reply.
static bool xcb_atoms_of(xcb_connection_t *connection, xcb_atom_cookies cookies,
                         xcb_atom_t *property, xcb_atom_t *type) {
    if (!cookies.sent)
        return false;
    xcb_intern_atom_reply_fn *intern_reply = slot_load(fn_xcb_intern_atom_reply);
    xcb_intern_atom_reply_t *property_reply = intern_reply(connection, cookies.property, nullptr);
    xcb_intern_atom_reply_t *type_reply = intern_reply(connection, cookies.type, nullptr);
    *property = property_reply ? property_reply->atom : 0;
    *type = type_reply ? type_reply->atom : 0;
    free(property_reply);
    free(type_reply);
    return *property && *type;
}

/// Sets _NET_WM_DESKTOP on a top-level window through the program's XCB
/// connection and flushes it, so the property precedes the map request. The
/// tree query and both atoms are asked for before any reply is awaited: one
/// round trip.
static void set_desktop_xcb(xcb_connection_t *connection, xcb_window_t window) {
    static xcb_query_tree_fn *fn_xcb_query_tree;
    static xcb_query_tree_reply_fn *fn_xcb_query_tree_reply;
    static xcb_change_property_fn *fn_xcb_change_property;
    static xcb_flush_fn *fn_xcb_flush;
    static xcb_get_file_descriptor_fn *fn_xcb_get_file_descriptor;

    int desktop = target_desktop();
    if (desktop < 0)
        return;

    xcb_query_tree_fn *query_tree =
        library_symbol(fn_xcb_query_tree, xcb_handle, xcb_library, "xcb_query_tree");
    xcb_query_tree_reply_fn *query_tree_reply =
        library_symbol(fn_xcb_query_tree_reply, xcb_handle, xcb_library, "xcb_query_tree_reply");
    if (!query_tree || !query_tree_reply) {
        debug_skip("XCB", window, "not-top-level");
        return;
    }
    xcb_query_tree_cookie_t tree_cookie = query_tree(connection, window);
    xcb_atom_cookies atom_cookies = ask_xcb_atoms(connection);
    xcb_query_tree_reply_t *tree = query_tree_reply(connection, tree_cookie, nullptr);
    xcb_atom_t property = 0, type = 0;
    bool have_atoms = xcb_atoms_of(connection, atom_cookies, &property, &type);
    if (!tree) {
        debug_skip("XCB", window, "not-top-level");
        return;
    }
    xcb_window_t root = tree->root, parent = tree->parent;
    free(tree);
    xcb_get_file_descriptor_fn *connection_fd = library_symbol(
        fn_xcb_get_file_descriptor, xcb_handle, xcb_library, "xcb_get_file_descriptor");
    int fd = connection_fd ? connection_fd(connection) : -1;
    if (parent != root) {
        note_handled_window(fd, window);
        debug_skip("XCB", window, "not-top-level");
        return;
    }

    if (!have_atoms)
        return;
    xcb_change_property_fn *change =
        library_symbol(fn_xcb_change_property, xcb_handle, xcb_library, "xcb_change_property");
    xcb_flush_fn *flush = library_symbol(fn_xcb_flush, xcb_handle, xcb_library, "xcb_flush");
    if (!change || !flush) {
        debug_skip("XCB", window, "missing-xcb-symbol");
        return;
    }
    uint32_t value = static_cast<uint32_t>(desktop);
    debug_placement("XCB", window, desktop);
    change(connection, XCB_PROP_MODE_REPLACE, window, property, type, 32, 1, &value);
    flush(connection);
    note_handled_window(fd, window);
}

/// The window of a core MapWindow request handed to an xcb_send_request
/// function, or 0 when the request is something else. The fixed part of the
/// request is the first vector element; a shorter element than a MapWindow
/// request is never read past its end.
static xcb_window_t mapped_window_of_request(const struct iovec *vector,
                                             const xcb_protocol_request_t *request) {
    if (!vector || !request || request->ext || request->opcode != XCB_MAP_WINDOW)
        return 0;
    if (!vector[0].iov_base || vector[0].iov_len < 8)
        return 0;
    uint32_t window;
    memcpy(&window, static_cast<const unsigned char *>(vector[0].iov_base) + 4, sizeof window);
    return window;
}

// ---------------------------------------------------------------------------
// Programs that wait for their window to be shown
// ---------------------------------------------------------------------------
// Several window managers keep a window whose workspace is not the current one
// unmapped until the user goes there, while some libraries wait right after
// mapping a window until it is mapped (SDL, Allegro, Tk: MapNotify) or even
// viewable (GLFW, SFML: VisibilityNotify), some of them without a bound. In a
// process that has one of them loaded, a map we placed is followed here, on
// the program's own display: when the window manager has taken the window
// without showing it, or has not taken it within a short bound, the window
// is moved to the current workspace and, once shown, straight back to its
// own, with EWMH _NET_WM_DESKTOP requests. It is visible for a moment; the
// program gets its events and goes on. ORVEL_MAP_FALLBACK=0 turns this off.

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
static const long show_wait_ms = 250;   // for it to show the window when asked
static const long poll_interval_ms = 4;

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

static long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

static void pause_ms(long ms) {
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

/// The Xlib functions the fallback uses, all found or the fallback is not run.
struct waiting_calls {
    XGetWindowAttributes_fn *attributes;
    XQueryTree_fn *query_tree;
    XGetWindowProperty_fn *property;
    XChangeProperty_fn *change;
    XDeleteProperty_fn *remove;
    XSendEvent_fn *send;
    XInternAtom_fn *intern;
    XFlush_fn *flush;
    XFree_fn *xfree;
};

static bool find_waiting_calls(waiting_calls *calls) {
    static XGetWindowAttributes_fn *fn_XGetWindowAttributes;
    static XQueryTree_fn *fn_XQueryTree;
    static XGetWindowProperty_fn *fn_XGetWindowProperty;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XDeleteProperty_fn *fn_XDeleteProperty;
    static XSendEvent_fn *fn_XSendEvent;
    static XInternAtom_fn *fn_XInternAtom;
    static XFlush_fn *fn_XFlush;
    static XFree_fn *fn_XFree;
    calls->attributes =
        library_symbol(fn_XGetWindowAttributes, x11_handle, x11_library, "XGetWindowAttributes");
    calls->query_tree = library_symbol(fn_XQueryTree, x11_handle, x11_library, "XQueryTree");
    calls->property =
        library_symbol(fn_XGetWindowProperty, x11_handle, x11_library, "XGetWindowProperty");
    calls->change = library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    calls->remove = library_symbol(fn_XDeleteProperty, x11_handle, x11_library, "XDeleteProperty");
    calls->send = library_symbol(fn_XSendEvent, x11_handle, x11_library, "XSendEvent");
    calls->intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    calls->flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    calls->xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
    return calls->attributes && calls->query_tree && calls->property && calls->change &&
           calls->remove && calls->send && calls->intern && calls->flush && calls->xfree;
}

/// Whether property is set on window; its first 32-bit value in *value.
static bool read_cardinal(const waiting_calls &calls, Display *display, Window window,
                          Atom property, long *value) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (calls.property(display, window, property, 0, 1, False, AnyPropertyType, &type, &format,
                       &items, &after, &data) != Success)
        return false;
    bool found = type != None;
    if (found && value)
        *value = format == 32 && items == 1 && data ? reinterpret_cast<long *>(data)[0] : -1;
    if (data)
        calls.xfree(data);
    return found;
}

/// The window's state for a waiting program: 1 when what the program waits
/// for holds, 0 when not, -1 when the window cannot be read. *managed tells
/// whether the window manager has taken the window: a reparenting manager has
/// put it into a frame, others set WM_STATE. Fills *root.
static int waited_state(const waiting_calls &calls, Display *display, Window window, int waits_for,
                        Atom wm_state, bool *managed, Window *root) {
    XWindowAttributes attributes;
    if (!calls.attributes(display, window, &attributes))
        return -1;
    *root = attributes.root;
    if (waits_for == wait_viewable ? attributes.map_state == IsViewable
                                   : attributes.map_state != IsUnmapped)
        return 1;
    Window tree_root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (calls.query_tree(display, window, &tree_root, &parent, &children, &count)) {
        if (children)
            calls.xfree(children);
        *managed = parent != tree_root;
    }
    if (!*managed)
        *managed = read_cardinal(calls, display, window, wm_state, nullptr);
    return 0;
}

enum { window_shown = 1, window_hidden = 0, window_gone = -1 };

/// Polls until what the program waits for holds, or (when stop_when_managed)
/// the window manager has taken the window, or ms have passed. Returns
/// window_shown, window_gone, or window_hidden with *managed telling whether
/// the manager has taken it.
static int wait_for_window(const waiting_calls &calls, Display *display, Window window,
                           int waits_for, Atom wm_state, bool stop_when_managed, long ms,
                           bool *managed, Window *root) {
    long deadline = monotonic_ms() + ms;
    for (;;) {
        *managed = false;
        int state = waited_state(calls, display, window, waits_for, wm_state, managed, root);
        if (state != window_hidden || (*managed && stop_when_managed) || monotonic_ms() >= deadline)
            return state;
        pause_ms(poll_interval_ms);
    }
}

static void send_desktop_request(const waiting_calls &calls, Display *display, Window root,
                                 Window window, Atom net_wm_desktop, long desktop) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = net_wm_desktop;
    event.xclient.format = 32;
    event.xclient.data.l[0] = desktop;
    event.xclient.data.l[1] = 2; // source: the user's side (a pager), which managers obey
    calls.send(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    calls.flush(display);
}

/// After a map of window, placed on desktop, in a process whose libraries
/// wait for the window to be shown: makes sure they see it shown (see above).
static void keep_waiting_program_going(Display *display, Window window, int desktop) {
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
    Window root = None;
    bool managed = false;
    if (wait_for_window(calls, display, window, waits_for, wm_state, true, manage_wait_ms, &managed,
                        &root) != window_hidden)
        return; // shown already, or gone
    if (!managed) {
        debug_skip("Xlib-fallback", window, "not-managed");
        return;
    }
    Atom current_desktop = calls.intern(display, "_NET_CURRENT_DESKTOP", False);
    Atom net_wm_desktop = calls.intern(display, "_NET_WM_DESKTOP", False);
    Atom user_time = calls.intern(display, "_NET_WM_USER_TIME", False);
    long current = -1;
    if (!read_cardinal(calls, display, root, current_desktop, &current) || current < 0 ||
        current == desktop) {
        debug_skip("Xlib-fallback", window, "no-other-desktop");
        return;
    }
    // A user time of 0 asks the manager not to give the window the focus.
    bool had_user_time = read_cardinal(calls, display, window, user_time, nullptr);
    if (!had_user_time) {
        long zero = 0;
        calls.change(display, window, user_time, XA_CARDINAL, 32, PropModeReplace,
                     reinterpret_cast<unsigned char *>(&zero), 1);
    }
    long started = monotonic_ms();
    send_desktop_request(calls, display, root, window, net_wm_desktop, current);
    wait_for_window(calls, display, window, waits_for, wm_state, false, show_wait_ms, &managed,
                    &root);
    send_desktop_request(calls, display, root, window, net_wm_desktop, desktop);
    if (!had_user_time)
        calls.remove(display, window, user_time);
    calls.flush(display);
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: shown-briefly window=0x%lx desktop=%d ms=%ld\n",
                (long)getpid(), window, desktop, monotonic_ms() - started);
}

// ---------------------------------------------------------------------------
// Xlib and XCB interposers
// ---------------------------------------------------------------------------
// Each one: find the real function (or return the neutral value when there is
// none), enter the map (placing the window when this is the outermost map
// call of the thread), call the real function with the caller's arguments,
// leave the map and return the real function's result.

typedef decltype(XMapWindow) XMapWindow_fn;
typedef decltype(XMapRaised) XMapRaised_fn;
typedef decltype(xcb_map_window) xcb_map_window_fn;
typedef decltype(xcb_map_window_checked) xcb_map_window_checked_fn;
typedef decltype(xcb_send_request) xcb_send_request_fn;
typedef decltype(xcb_send_request64) xcb_send_request64_fn;
typedef decltype(xcb_send_request_with_fds) xcb_send_request_with_fds_fn;
typedef decltype(xcb_send_request_with_fds64) xcb_send_request_with_fds64_fn;

static XMapWindow_fn *real_XMapWindow;
static XMapRaised_fn *real_XMapRaised;
static xcb_map_window_fn *real_xcb_map_window;
static xcb_map_window_checked_fn *real_xcb_map_window_checked;
static xcb_send_request_fn *real_xcb_send_request;
static xcb_send_request64_fn *real_xcb_send_request64;
static xcb_send_request_with_fds_fn *real_xcb_send_request_with_fds;
static xcb_send_request_with_fds64_fn *real_xcb_send_request_with_fds64;

/// Returns the workspace the window was placed on, or -1.
static int enter_xlib_map(Display *display, Window window) {
    if (client_map_depth++ != 0)
        return -1;
    errno_keeper keep;
    return set_desktop(display, window);
}

static void leave_xlib_map(Display *display, Window window, int desktop) {
    if (--client_map_depth == 0 && desktop >= 0) {
        errno_keeper keep;
        keep_waiting_program_going(display, window, desktop);
    }
}

static void enter_xcb_map(xcb_connection_t *connection, xcb_window_t window) {
    if (client_map_depth++ == 0) {
        errno_keeper keep;
        set_desktop_xcb(connection, window);
    }
}

static void leave_map() {
    --client_map_depth;
}

MAPSLING_EXPORT int XMapWindow(Display *display, Window window) {
    XMapWindow_fn *real =
        next_client_definition(real_XMapWindow, "XMapWindow", x11_handle, x11_library, XMapWindow);
    if (!real)
        return 0;
    int desktop = enter_xlib_map(display, window);
    int result = real(display, window);
    leave_xlib_map(display, window, desktop);
    return result;
}

MAPSLING_EXPORT int XMapRaised(Display *display, Window window) {
    XMapRaised_fn *real =
        next_client_definition(real_XMapRaised, "XMapRaised", x11_handle, x11_library, XMapRaised);
    if (!real)
        return 0;
    int desktop = enter_xlib_map(display, window);
    int result = real(display, window);
    leave_xlib_map(display, window, desktop);
    return result;
}

MAPSLING_EXPORT xcb_void_cookie_t xcb_map_window(xcb_connection_t *connection,
                                                 xcb_window_t window) {
    xcb_map_window_fn *real = next_client_definition(real_xcb_map_window, "xcb_map_window",
                                                     xcb_handle, xcb_library, xcb_map_window);
    if (!real)
        return xcb_void_cookie_t{0};
    enter_xcb_map(connection, window);
    xcb_void_cookie_t result = real(connection, window);
    leave_map();
    return result;
}

MAPSLING_EXPORT xcb_void_cookie_t xcb_map_window_checked(xcb_connection_t *connection,
                                                         xcb_window_t window) {
    xcb_map_window_checked_fn *real =
        next_client_definition(real_xcb_map_window_checked, "xcb_map_window_checked", xcb_handle,
                               xcb_library, xcb_map_window_checked);
    if (!real)
        return xcb_void_cookie_t{0};
    enter_xcb_map(connection, window);
    xcb_void_cookie_t result = real(connection, window);
    leave_map();
    return result;
}

// The send functions carry every request of the program; only a core
// MapWindow enters a map.

MAPSLING_EXPORT unsigned int xcb_send_request(xcb_connection_t *connection, int flags,
                                              struct iovec *vector,
                                              const xcb_protocol_request_t *request) {
    xcb_send_request_fn *real = next_client_definition(real_xcb_send_request, "xcb_send_request",
                                                       xcb_handle, xcb_library, xcb_send_request);
    if (!real)
        return 0;
    xcb_window_t window = mapped_window_of_request(vector, request);
    if (!window)
        return real(connection, flags, vector, request);
    enter_xcb_map(connection, window);
    unsigned int result = real(connection, flags, vector, request);
    leave_map();
    return result;
}

MAPSLING_EXPORT uint64_t xcb_send_request64(xcb_connection_t *connection, int flags,
                                            struct iovec *vector,
                                            const xcb_protocol_request_t *request) {
    xcb_send_request64_fn *real = next_client_definition(
        real_xcb_send_request64, "xcb_send_request64", xcb_handle, xcb_library, xcb_send_request64);
    if (!real)
        return 0;
    xcb_window_t window = mapped_window_of_request(vector, request);
    if (!window)
        return real(connection, flags, vector, request);
    enter_xcb_map(connection, window);
    uint64_t result = real(connection, flags, vector, request);
    leave_map();
    return result;
}

MAPSLING_EXPORT unsigned int xcb_send_request_with_fds(xcb_connection_t *connection, int flags,
                                                       struct iovec *vector,
                                                       const xcb_protocol_request_t *request,
                                                       unsigned int num_fds, int *fds) {
    xcb_send_request_with_fds_fn *real =
        next_client_definition(real_xcb_send_request_with_fds, "xcb_send_request_with_fds",
                               xcb_handle, xcb_library, xcb_send_request_with_fds);
    if (!real)
        return 0;
    xcb_window_t window = mapped_window_of_request(vector, request);
    if (!window)
        return real(connection, flags, vector, request, num_fds, fds);
    enter_xcb_map(connection, window);
    unsigned int result = real(connection, flags, vector, request, num_fds, fds);
    leave_map();
    return result;
}

MAPSLING_EXPORT uint64_t xcb_send_request_with_fds64(xcb_connection_t *connection, int flags,
                                                     struct iovec *vector,
                                                     const xcb_protocol_request_t *request,
                                                     unsigned int num_fds, int *fds) {
    xcb_send_request_with_fds64_fn *real =
        next_client_definition(real_xcb_send_request_with_fds64, "xcb_send_request_with_fds64",
                               xcb_handle, xcb_library, xcb_send_request_with_fds64);
    if (!real)
        return 0;
    xcb_window_t window = mapped_window_of_request(vector, request);
    if (!window)
        return real(connection, flags, vector, request, num_fds, fds);
    enter_xcb_map(connection, window);
    uint64_t result = real(connection, flags, vector, request, num_fds, fds);
    leave_map();
    return result;
}

// ---------------------------------------------------------------------------
// X11 connection tracking
// ---------------------------------------------------------------------------

static bool fd_in_range(int fd) {
    return static_cast<unsigned int>(fd) < static_cast<unsigned int>(x11_fd_limit);
}

static bool fd_flagged(int fd) {
    return fd_in_range(fd) && __atomic_load_n(&x11_fds[fd], __ATOMIC_RELAXED);
}

static void set_fd_flag(int fd, bool x11) {
    if (fd_in_range(fd))
        __atomic_store_n(&x11_fds[fd], static_cast<unsigned char>(x11), __ATOMIC_RELAXED);
}

/// Flags fd as an X11 connection when buf begins with a connection-setup
/// request (byte order byte, then protocol major version 11 in that order).
static void note_setup_request(int fd, const unsigned char *buf, size_t n) {
    if (!buf || n < 12 || !fd_in_range(fd))
        return;
    const char *order = nullptr;
    if (buf[0] == 0x6C && buf[2] == 11 && buf[3] == 0)
        order = "little";
    else if (buf[0] == 0x42 && buf[2] == 0 && buf[3] == 11)
        order = "big";
    if (!order)
        return;
    set_fd_flag(fd, true);
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: fd %d is X11 %s-endian\n", (long)getpid(), fd, order);
}

/// 1 when fd is a known X11 connection or a Unix socket whose peer name
/// contains ".X11-unix/"; 0 otherwise. Costs one getpeername for a descriptor
/// that is not flagged, and may change errno.
static int fd_may_be_x11(int fd) {
    if (fd_flagged(fd))
        return 1;
    unsigned char address[128];
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(address), &length) != 0)
        return 0;
    if (length <= 2) // no name: either end of a socket pair, for one
        return 0;
    sa_family_t family;
    memcpy(&family, address, sizeof family);
    if (family != AF_UNIX)
        return 0;
    if (length > sizeof address)
        length = sizeof address; // a truncated name: search what we have
    const unsigned char *name = address + 2;
    size_t name_length = length - 2;
    if (name[0] == '\0') { // abstract name: skip its leading zero byte
        if (name_length == 1)
            return 0;
        ++name;
        --name_length;
    }
    static const char needle[] = ".X11-unix/";
    return memmem(name, name_length, needle, sizeof needle - 1) != nullptr;
}

// ---------------------------------------------------------------------------
// Raw request stream
// ---------------------------------------------------------------------------

static uint16_t read_u16(const unsigned char *p) {
    uint16_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

static uint32_t read_u32(const unsigned char *p) {
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

typedef void place_window_fn(void *context, uint32_t window);

/// Walks the X11 requests in buf from its first byte and calls place for every
/// MapWindow (core form, non-zero window) that comes before any CreateWindow
/// of the same buffer. Stops at a request cut off by the end of the buffer.
/// Returns 1 when place was called at least once. Fields are read in host
/// (little-endian) order.
static int walk_requests(const unsigned char *buf, size_t n, place_window_fn *place,
                         void *context) {
    bool create_window_seen = false;
    int placement_attempted = 0;
    size_t offset = 0;
    while (n - offset >= 4) {
        const unsigned char *request = buf + offset;
        size_t remaining = n - offset;
        uint16_t short_length = read_u16(request + 2);
        uint64_t length;
        if (short_length != 0) {
            length = static_cast<uint64_t>(short_length) * 4;
        } else { // BIG-REQUESTS form: a 32-bit length follows the header
            if (remaining < 8)
                break;
            length = static_cast<uint64_t>(read_u32(request + 4)) * 4;
            if (length == 0)
                break;
        }
        if (length > remaining)
            break;
        if (request[0] == X_CreateWindow) {
            create_window_seen = true;
        } else if (request[0] == X_MapWindow && short_length == 2) {
            uint32_t window = read_u32(request + 4);
            if (window != 0 && !create_window_seen) {
                place(context, window);
                placement_attempted = 1;
            }
        }
        offset += static_cast<size_t>(length);
    }
    return placement_attempted;
}

// ---------------------------------------------------------------------------
// Quick look at outgoing bytes
// ---------------------------------------------------------------------------
// Every write and writev of the program passes through the library, and almost
// none of them carries a MapWindow: text, files, pipes. Before the library
// reads the environment or asks the kernel about the descriptor, it looks at
// the bytes themselves, without copying them: the walk above, over the iovec
// elements as they are, for a bounded number of requests. Text and most
// binary data fail at the first request header (a length longer than the
// buffer, or a zero length). The look answers "cannot place" only when the
// full walk of the flattened buffer would place nothing; when it runs out of
// steps it answers "may place" and the full rules decide.

static const int quick_look_requests = 64;

/// The bytes of one write: offsets below its length are always readable.
struct flat_bytes {
    const unsigned char *buf;
    const unsigned char *at(size_t offset, size_t, unsigned char *) {
        return buf + offset;
    }
};

/// The bytes of one writev, read in place where a field lies within one
/// element, gathered into scratch where it spans elements. Offsets only grow.
struct iovec_bytes {
    const struct iovec *iov;
    int iovcnt;
    int element;          // the element that holds the last offset read
    size_t element_start; // its offset in the whole

    /// n bytes at offset, or null when an element on the way has no memory
    /// (the C library refuses such a call; it must not be read).
    const unsigned char *at(size_t offset, size_t n, unsigned char *scratch) {
        size_t in_element = offset - element_start;
        const struct iovec &current = iov[element];
        if (in_element < current.iov_len && current.iov_len - in_element >= n && current.iov_base)
            return static_cast<const unsigned char *>(current.iov_base) + in_element;
        return at_boundary(offset, n, scratch);
    }

    __attribute__((noinline)) const unsigned char *at_boundary(size_t offset, size_t n,
                                                               unsigned char *scratch) {
        while (element < iovcnt && offset - element_start >= iov[element].iov_len) {
            element_start += iov[element].iov_len;
            ++element;
        }
        if (element >= iovcnt)
            return nullptr;
        size_t in_element = offset - element_start, copied = 0;
        for (int e = element; copied < n && e < iovcnt; ++e, in_element = 0) {
            size_t take = iov[e].iov_len - in_element;
            if (take > n - copied)
                take = n - copied;
            if (take && !iov[e].iov_base)
                return nullptr;
            memcpy(scratch + copied,
                   static_cast<const unsigned char *>(iov[e].iov_base) + in_element, take);
            copied += take;
        }
        return scratch;
    }
};

/// 1 when the total bytes read through bytes begin with a connection-setup
/// request or may hold a MapWindow that the request walk would place; 0 when
/// they certainly hold neither. The walk's rules, for a bounded number of
/// requests.
template <typename Bytes> static int look_at_requests(Bytes &bytes, size_t total) {
    unsigned char scratch[8];
    if (total < 4)
        return 0;
    const unsigned char *header = bytes.at(0, 4, scratch);
    if (!header)
        return 0;
    if (total >= 12 && ((header[0] == 0x6C && header[2] == 11 && header[3] == 0) ||
                        (header[0] == 0x42 && header[2] == 0 && header[3] == 11)))
        return 1;
    size_t offset = 0;
    for (int step = 0; step < quick_look_requests; ++step) {
        size_t remaining = total - offset;
        if (remaining < 4)
            return 0;
        header = bytes.at(offset, remaining >= 8 ? 8 : 4, scratch);
        if (!header)
            return 0;
        uint16_t short_length = read_u16(header + 2);
        uint64_t length;
        if (short_length != 0) {
            length = static_cast<uint64_t>(short_length) * 4;
        } else {
            if (remaining < 8)
                return 0;
            length = static_cast<uint64_t>(read_u32(header + 4)) * 4;
            if (length == 0)
                return 0;
        }
        if (length > remaining)
            return 0;
        if (header[0] == X_CreateWindow)
            return 0; // no later MapWindow of the buffer is placed
        if (header[0] == X_MapWindow && short_length == 2 && read_u32(header + 4) != 0)
            return 1;
        offset += static_cast<size_t>(length);
    }
    return 1;
}

static int may_concern_x11(const void *buf, size_t n) {
    flat_bytes bytes = {static_cast<const unsigned char *>(buf)};
    return look_at_requests(bytes, n);
}

static int may_concern_x11(const struct iovec *iov, int iovcnt, size_t total) {
    iovec_bytes bytes = {iov, iovcnt, 0, 0};
    return look_at_requests(bytes, total);
}

// ---------------------------------------------------------------------------
// Raw request stream: placement over a side connection
// ---------------------------------------------------------------------------

/// Sets _NET_WM_DESKTOP on window over a connection of our own to the default
/// display, synchronised so the server has processed the change before we
/// return, then closed.
static void place_over_side_connection(uint32_t window) {
    static XInternAtom_fn *fn_XInternAtom;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XSync_fn *fn_XSync;

    int desktop = target_desktop();
    if (desktop < 0 || !allow_side_connection)
        return;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XSync_fn *sync = library_symbol(fn_XSync, x11_handle, x11_library, "XSync");
    if (!intern || !change || !sync || !side_display_functions()) {
        debug_skip("raw-map", window, "missing-xlib-symbol");
        return;
    }
    Display *display = open_side_display();
    if (!display)
        return;
    Atom property = intern(display, "_NET_WM_DESKTOP", False);
    Atom type = intern(display, "CARDINAL", False);
    long value = desktop;
    change(display, window, property, type, 32, PropModeReplace,
           reinterpret_cast<unsigned char *>(&value), 1);
    sync(display, False);
    close_side_display(display);
    debug_placement("raw-map", window, desktop);
}

/// What one walk of the raw path is about: the descriptor, and whether a side
/// connection was tried for any of its windows.
struct raw_walk {
    int fd;
    int placement_attempted;
};

/// Places a window met in the raw stream, unless the client library of this
/// process already handled it on the same connection.
static void place_raw_window(void *context, uint32_t window) {
    raw_walk *walk = static_cast<raw_walk *>(context);
    if (take_handled_window(walk->fd, window)) {
        if (target_desktop() >= 0)
            debug_skip("raw-map", window, "handled-by-client-library");
        return;
    }
    walk->placement_attempted = 1;
    place_over_side_connection(window);
}

typedef decltype(write) write_fn;
typedef decltype(writev) writev_fn;

/// The C library's write, or the system call itself should the loader find no
/// next definition: the program's bytes must go out either way.
static ssize_t call_write(write_fn *real, int fd, const void *buf, size_t n) {
    if (real)
        return real(fd, buf, n);
    return syscall(SYS_write, fd, buf, n);
}

/// Writes all n bytes with the C library's write, repeating after EINTR.
/// Returns n, or the count written before a failure or a zero return, or -1
/// when nothing was written (errno from write).
static ssize_t write_all(int fd, const unsigned char *buf, size_t n) {
    static write_fn *real_write;
    write_fn *real = next_definition(real_write, "write");
    size_t done = 0;
    while (done < n) {
        ssize_t written = call_write(real, fd, buf + done, n - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
}

/// Examines a buffer on its way to fd. When it holds qualifying MapWindow
/// requests and fd is an X11 connection, places each window over a side
/// connection and then writes the whole buffer itself, returning what
/// write_all returns. Returns -2 when it did not handle the buffer; the caller
/// then makes the real call. errno is the program's unless the write fails.
static ssize_t write_x11_with_desktop_injections(int fd, const void *buf, size_t n) {
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    int saved_errno = errno;
    note_setup_request(fd, bytes, n);
    raw_walk walk = {fd, 0};
    if (target_desktop() >= 0 && raw_guard <= 1 && allow_side_connection && fd_may_be_x11(fd) &&
        n >= 4)
        walk_requests(bytes, n, place_raw_window, &walk);
    errno = saved_errno;
    if (!walk.placement_attempted)
        return -2;
    return write_all(fd, bytes, n);
}

// ---------------------------------------------------------------------------
// C library interposers
// ---------------------------------------------------------------------------
// write and writev look at the bytes first (see Quick look): a call that
// cannot concern the raw path goes to the C library at once.

static write_fn *real_write;
static writev_fn *real_writev;

MAPSLING_EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    write_fn *real = next_definition(real_write, "write");
    if (!buf || n == 0 || !may_concern_x11(buf, n) || raw_guard != 0)
        return call_write(real, fd, buf, n);
    ++raw_guard;
    ssize_t result = write_x11_with_desktop_injections(fd, buf, n);
    --raw_guard;
    if (result == -2)
        return call_write(real, fd, buf, n);
    return result;
}

static ssize_t call_writev(writev_fn *real, int fd, const struct iovec *iov, int iovcnt) {
    if (real)
        return real(fd, iov, iovcnt);
    return syscall(SYS_writev, fd, iov, iovcnt);
}

/// The total length of an iovec array, or 0 when it is empty, its sum does not
/// fit in 64 bits, or an element has a length but no memory (the C library
/// refuses such a call; we must not read it).
static uint64_t iovec_total(const struct iovec *iov, int iovcnt) {
    uint64_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len && !iov[i].iov_base)
            return 0;
        if (__builtin_add_overflow(total, static_cast<uint64_t>(iov[i].iov_len), &total))
            return 0;
    }
    return total;
}

/// Whether a writev may need the raw path: only then is it worth the copy.
static bool writev_worth_examining(int fd) {
    errno_keeper keep;
    return target_desktop() >= 0 && allow_side_connection && fd_may_be_x11(fd);
}

MAPSLING_EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
    writev_fn *real = next_definition(real_writev, "writev");
    if (!iov || iovcnt <= 0)
        return call_writev(real, fd, iov, iovcnt);
    uint64_t total = iovec_total(iov, iovcnt);
    if (total == 0 || total > SIZE_MAX || !may_concern_x11(iov, iovcnt, total) || raw_guard != 0 ||
        !writev_worth_examining(fd))
        return call_writev(real, fd, iov, iovcnt);
    int saved_errno = errno;
    unsigned char *copy = static_cast<unsigned char *>(malloc(static_cast<size_t>(total)));
    if (!copy) {
        errno = saved_errno;
        return call_writev(real, fd, iov, iovcnt);
    }
    size_t offset = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len)
            memcpy(copy + offset, iov[i].iov_base, iov[i].iov_len);
        offset += iov[i].iov_len;
    }
    ++raw_guard;
    ssize_t result = write_x11_with_desktop_injections(fd, copy, static_cast<size_t>(total));
    --raw_guard;
    int result_errno = errno;
    free(copy);
    errno = result_errno;
    if (result == -2)
        return call_writev(real, fd, iov, iovcnt);
    return result;
}

typedef decltype(close) close_fn;
typedef decltype(dup) dup_fn;
typedef decltype(dup2) dup2_fn;
typedef decltype(dup3) dup3_fn;

static close_fn *real_close;
static dup_fn *real_dup;
static dup2_fn *real_dup2;
static dup3_fn *real_dup3;

// Should the loader find no next definition, the system calls stand in: the
// program's descriptors must behave as it expects either way.

MAPSLING_EXPORT int close(int fd) {
    close_fn *real = next_definition(real_close, "close");
    set_fd_flag(fd, false);
    return real ? real(fd) : static_cast<int>(syscall(SYS_close, fd));
}

MAPSLING_EXPORT int dup(int oldfd) {
    dup_fn *real = next_definition(real_dup, "dup");
    int result = real ? real(oldfd) : static_cast<int>(syscall(SYS_dup, oldfd));
    if (fd_in_range(result))
        set_fd_flag(result, fd_flagged(oldfd));
    return result;
}

MAPSLING_EXPORT int dup2(int oldfd, int newfd) {
    dup2_fn *real = next_definition(real_dup2, "dup2");
    int result = real ? real(oldfd, newfd) : static_cast<int>(syscall(SYS_dup2, oldfd, newfd));
    if (result >= 0 && fd_in_range(newfd))
        set_fd_flag(newfd, fd_flagged(oldfd));
    return result;
}

MAPSLING_EXPORT int dup3(int oldfd, int newfd, int flags) {
    dup3_fn *real = next_definition(real_dup3, "dup3");
    int result =
        real ? real(oldfd, newfd, flags) : static_cast<int>(syscall(SYS_dup3, oldfd, newfd, flags));
    if (result >= 0 && fd_in_range(newfd))
        set_fd_flag(newfd, fd_flagged(oldfd));
    return result;
}
