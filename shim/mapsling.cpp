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

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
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

/// The next definition of a C library function we replace.
template <typename F> static F *next_definition(F *&slot, const char *name) {
    if (!slot_load(slot)) {
        errno_keeper keep;
        slot_store(slot, reinterpret_cast<F *>(dlsym(RTLD_NEXT, name)));
    }
    return slot_load(slot);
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
// Stale startup notification identifier
// ---------------------------------------------------------------------------
// The launcher hands the program a startup notification identifier in
// DESKTOP_STARTUP_ID, repeats it in ORVEL_STARTUP_ID and names in
// ORVEL_STARTUP_MARK a file that exists while the launch's sequence is open.
// A process started after the sequence ended must not present the identifier
// with windows of its own: window managers take the timestamp inside it for
// the user's last action and deny such a window the focus (metacity and marco
// mark it as demanding attention). So a process that finds its inherited
// identifier is the launch's and the file gone drops the variable before the
// program reads it. An identifier that differs (one a program set for a
// launch of its own) is left alone, and so is every identifier when the file
// cannot be told absent.

static void drop_stale_startup_id() {
    const char *id = getenv("DESKTOP_STARTUP_ID");
    const char *launch_id = getenv("ORVEL_STARTUP_ID");
    const char *mark = getenv("ORVEL_STARTUP_MARK");
    if (!id || !launch_id || !mark || !mark[0] || strcmp(id, launch_id) != 0)
        return;
    if (access(mark, F_OK) == 0 || errno != ENOENT)
        return;
    unsetenv("DESKTOP_STARTUP_ID");
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: dropped stale DESKTOP_STARTUP_ID\n", (long)getpid());
}

// ---------------------------------------------------------------------------
// Process role and constructor
// ---------------------------------------------------------------------------

/// Forbids side connections in processes whose command line holds "--type="
/// (helper processes of multi-process programs, which must not open display
/// connections). Only the first 4095 bytes of the command line are looked at.
static void detect_process_role() {
    FILE *cmdline = fopen("/proc/self/cmdline", "rb");
    if (!cmdline)
        return;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, cmdline);
    fclose(cmdline);
    text[n] = '\0';
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\0')
            text[i] = ' ';
    if (strstr(text, "--type="))
        allow_side_connection = 0;
}

__attribute__((constructor)) static void loaded() {
    errno_keeper keep;
    detect_process_role();
    drop_stale_startup_id();
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: loaded side=%d\n", (long)getpid(), allow_side_connection);
}

// ---------------------------------------------------------------------------
// Xlib and XCB placement on the program's own connection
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

/// Sets _NET_WM_DESKTOP on a top-level window through the program's Xlib
/// display and flushes it, so the property precedes the map request.
static void set_desktop(Display *display, Window window) {
    static XQueryTree_fn *fn_XQueryTree;
    static XFree_fn *fn_XFree;
    static XInternAtom_fn *fn_XInternAtom;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XFlush_fn *fn_XFlush;

    int desktop = target_desktop();
    if (desktop < 0)
        return;

    XQueryTree_fn *query_tree =
        library_symbol(fn_XQueryTree, x11_handle, x11_library, "XQueryTree");
    XFree_fn *xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
    if (!query_tree || !xfree) {
        debug_skip("Xlib", window, "not-top-level");
        return;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!query_tree(display, window, &root, &parent, &children, &count)) {
        debug_skip("Xlib", window, "not-top-level");
        return;
    }
    if (children)
        xfree(children);
    if (parent != root) {
        debug_skip("Xlib", window, "not-top-level");
        return;
    }

    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XFlush_fn *flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    if (!intern || !change || !flush) {
        debug_skip("Xlib", window, "missing-xlib-symbol");
        return;
    }
    Atom property = intern(display, "_NET_WM_DESKTOP", False);
    Atom type = intern(display, "CARDINAL", False);
    long value = desktop; // format 32 data is an array of long in Xlib
    debug_placement("Xlib", window, desktop);
    change(display, window, property, type, 32, PropModeReplace,
           reinterpret_cast<unsigned char *>(&value), 1);
    flush(display);
}

/// Interns an atom on an XCB connection, waiting for the reply; 0 when the
/// functions are missing or the server gave no reply.
static xcb_atom_t intern_xcb_atom(xcb_connection_t *connection, const char *name) {
    static xcb_intern_atom_fn *fn_xcb_intern_atom;
    static xcb_intern_atom_reply_fn *fn_xcb_intern_atom_reply;

    xcb_intern_atom_fn *intern =
        library_symbol(fn_xcb_intern_atom, xcb_handle, xcb_library, "xcb_intern_atom");
    xcb_intern_atom_reply_fn *intern_reply =
        library_symbol(fn_xcb_intern_atom_reply, xcb_handle, xcb_library, "xcb_intern_atom_reply");
    if (!intern || !intern_reply)
        return 0;
    xcb_intern_atom_cookie_t cookie =
        intern(connection, 0, static_cast<uint16_t>(strlen(name)), name);
    xcb_intern_atom_reply_t *reply = intern_reply(connection, cookie, nullptr);
    if (!reply)
        return 0;
    xcb_atom_t atom = reply->atom;
    free(reply);
    return atom;
}

/// Sets _NET_WM_DESKTOP on a top-level window through the program's XCB
/// connection and flushes it, so the property precedes the map request.
static void set_desktop_xcb(xcb_connection_t *connection, xcb_window_t window) {
    static xcb_query_tree_fn *fn_xcb_query_tree;
    static xcb_query_tree_reply_fn *fn_xcb_query_tree_reply;
    static xcb_change_property_fn *fn_xcb_change_property;
    static xcb_flush_fn *fn_xcb_flush;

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
    xcb_query_tree_reply_t *tree =
        query_tree_reply(connection, query_tree(connection, window), nullptr);
    if (!tree) {
        debug_skip("XCB", window, "not-top-level");
        return;
    }
    xcb_window_t root = tree->root, parent = tree->parent;
    free(tree);
    if (parent != root) {
        debug_skip("XCB", window, "not-top-level");
        return;
    }

    xcb_atom_t property = intern_xcb_atom(connection, "_NET_WM_DESKTOP");
    xcb_atom_t type = intern_xcb_atom(connection, "CARDINAL");
    if (!property || !type)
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
// Xlib and XCB interposers
// ---------------------------------------------------------------------------
// Each one: find the real function (or return the neutral value when there is
// none), place the window, restore errno, call the real function with the
// caller's arguments and return its result.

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

MAPSLING_EXPORT int XMapWindow(Display *display, Window window) {
    XMapWindow_fn *real =
        next_client_definition(real_XMapWindow, "XMapWindow", x11_handle, x11_library, XMapWindow);
    if (!real)
        return 0;
    {
        errno_keeper keep;
        set_desktop(display, window);
    }
    return real(display, window);
}

MAPSLING_EXPORT int XMapRaised(Display *display, Window window) {
    XMapRaised_fn *real =
        next_client_definition(real_XMapRaised, "XMapRaised", x11_handle, x11_library, XMapRaised);
    if (!real)
        return 0;
    {
        errno_keeper keep;
        set_desktop(display, window);
    }
    return real(display, window);
}

MAPSLING_EXPORT xcb_void_cookie_t xcb_map_window(xcb_connection_t *connection,
                                                 xcb_window_t window) {
    xcb_map_window_fn *real = next_client_definition(real_xcb_map_window, "xcb_map_window",
                                                     xcb_handle, xcb_library, xcb_map_window);
    if (!real)
        return xcb_void_cookie_t{0};
    {
        errno_keeper keep;
        set_desktop_xcb(connection, window);
    }
    return real(connection, window);
}

MAPSLING_EXPORT xcb_void_cookie_t xcb_map_window_checked(xcb_connection_t *connection,
                                                         xcb_window_t window) {
    xcb_map_window_checked_fn *real =
        next_client_definition(real_xcb_map_window_checked, "xcb_map_window_checked", xcb_handle,
                               xcb_library, xcb_map_window_checked);
    if (!real)
        return xcb_void_cookie_t{0};
    {
        errno_keeper keep;
        set_desktop_xcb(connection, window);
    }
    return real(connection, window);
}

/// The shared work of the four send functions: place the window of a core
/// MapWindow request.
static void place_sent_request(xcb_connection_t *connection, const struct iovec *vector,
                               const xcb_protocol_request_t *request) {
    errno_keeper keep;
    xcb_window_t window = mapped_window_of_request(vector, request);
    if (window)
        set_desktop_xcb(connection, window);
}

MAPSLING_EXPORT unsigned int xcb_send_request(xcb_connection_t *connection, int flags,
                                              struct iovec *vector,
                                              const xcb_protocol_request_t *request) {
    xcb_send_request_fn *real = next_client_definition(real_xcb_send_request, "xcb_send_request",
                                                       xcb_handle, xcb_library, xcb_send_request);
    if (!real)
        return 0;
    place_sent_request(connection, vector, request);
    return real(connection, flags, vector, request);
}

MAPSLING_EXPORT uint64_t xcb_send_request64(xcb_connection_t *connection, int flags,
                                            struct iovec *vector,
                                            const xcb_protocol_request_t *request) {
    xcb_send_request64_fn *real = next_client_definition(
        real_xcb_send_request64, "xcb_send_request64", xcb_handle, xcb_library, xcb_send_request64);
    if (!real)
        return 0;
    place_sent_request(connection, vector, request);
    return real(connection, flags, vector, request);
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
    place_sent_request(connection, vector, request);
    return real(connection, flags, vector, request, num_fds, fds);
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
    place_sent_request(connection, vector, request);
    return real(connection, flags, vector, request, num_fds, fds);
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

typedef void place_window_fn(uint32_t window);

/// Walks the X11 requests in buf from its first byte and calls place for every
/// MapWindow (core form, non-zero window) that comes before any CreateWindow
/// of the same buffer. Stops at a request cut off by the end of the buffer.
/// Returns 1 when place was called at least once. Fields are read in host
/// (little-endian) order.
static int walk_requests(const unsigned char *buf, size_t n, place_window_fn *place) {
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
                place(window);
                placement_attempted = 1;
            }
        }
        offset += static_cast<size_t>(length);
    }
    return placement_attempted;
}

// The side connection must never hand an X error to the program: its error
// handler is process-wide and may be in use by other threads. This hook on
// the side display's own error vector swallows every error there.
static Bool ignore_side_error(Display *, XErrorEvent *, xError *) {
    return False;
}

/// Sets _NET_WM_DESKTOP on window over a connection of our own to the default
/// display, synchronised so the server has processed the change before we
/// return, then closed.
static void place_over_side_connection(uint32_t window) {
    static XOpenDisplay_fn *fn_XOpenDisplay;
    static XInternAtom_fn *fn_XInternAtom;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XSync_fn *fn_XSync;
    static XCloseDisplay_fn *fn_XCloseDisplay;
    static XESetWireToError_fn *fn_XESetWireToError;

    int desktop = target_desktop();
    if (desktop < 0 || !allow_side_connection)
        return;
    XOpenDisplay_fn *open_display =
        library_symbol(fn_XOpenDisplay, x11_handle, x11_library, "XOpenDisplay");
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XSync_fn *sync = library_symbol(fn_XSync, x11_handle, x11_library, "XSync");
    XCloseDisplay_fn *close_display =
        library_symbol(fn_XCloseDisplay, x11_handle, x11_library, "XCloseDisplay");
    XESetWireToError_fn *set_error_hook =
        library_symbol(fn_XESetWireToError, x11_handle, x11_library, "XESetWireToError");
    if (!open_display || !intern || !change || !sync || !close_display || !set_error_hook) {
        debug_skip("raw-map", window, "missing-xlib-symbol");
        return;
    }

    ++raw_guard;
    Display *display = open_display(nullptr);
    if (!display) {
        --raw_guard;
        return;
    }
    for (int code = 1; code < 256; ++code)
        set_error_hook(display, code, ignore_side_error);
    Atom property = intern(display, "_NET_WM_DESKTOP", False);
    Atom type = intern(display, "CARDINAL", False);
    long value = desktop;
    change(display, window, property, type, 32, PropModeReplace,
           reinterpret_cast<unsigned char *>(&value), 1);
    sync(display, False);
    close_display(display);
    --raw_guard;
    debug_placement("raw-map", window, desktop);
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
    int placed = 0;
    if (target_desktop() >= 0 && raw_guard <= 1 && allow_side_connection && fd_may_be_x11(fd) &&
        n >= 4)
        placed = walk_requests(bytes, n, place_over_side_connection);
    errno = saved_errno;
    if (!placed)
        return -2;
    return write_all(fd, bytes, n);
}

// ---------------------------------------------------------------------------
// C library interposers
// ---------------------------------------------------------------------------

static write_fn *real_write;
static writev_fn *real_writev;

MAPSLING_EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    write_fn *real = next_definition(real_write, "write");
    if (raw_guard != 0 || !buf || n == 0)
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

/// The total length of an iovec array, or 0 when it is empty or its sum does
/// not fit in 64 bits.
static uint64_t iovec_total(const struct iovec *iov, int iovcnt) {
    uint64_t total = 0;
    for (int i = 0; i < iovcnt; ++i)
        if (__builtin_add_overflow(total, static_cast<uint64_t>(iov[i].iov_len), &total))
            return 0;
    return total;
}

/// Whether a writev may need the raw path: only then is it worth the copy.
static bool writev_worth_examining(int fd) {
    errno_keeper keep;
    return target_desktop() >= 0 && allow_side_connection && fd_may_be_x11(fd);
}

MAPSLING_EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
    writev_fn *real = next_definition(real_writev, "writev");
    if (raw_guard != 0 || !iov || iovcnt <= 0 || !writev_worth_examining(fd))
        return call_writev(real, fd, iov, iovcnt);
    uint64_t total = iovec_total(iov, iovcnt);
    if (total == 0 || total > SIZE_MAX)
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
