// The raw request stream: programs that write X11 requests to the socket
// themselves. Which descriptors carry X11 (flagged at their connection-setup
// request, else told by their peer's name), the walk of a buffer's requests,
// and the placement of each window it maps over a side connection, synchronised
// before the program's buffer goes out, which the write loop here then sends.
// The quick look in front of it all is inline, in quick_look.h. Calls
// placement.cpp (the ring of handled windows), manager_rules.cpp,
// activation.cpp and base.cpp.

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// X11 connection tracking
// ---------------------------------------------------------------------------
// fd_in_range, fd_flagged and set_fd_flag are inline in mapsling_internal.h:
// close and the dup family use them on every call.

unsigned char x11_fds[x11_fd_limit];

/// Flags fd as an X11 connection when buf begins with a connection-setup
/// request (byte order byte, then protocol major version 11 in that order).
void note_setup_request(int fd, const unsigned char *buf, size_t n) {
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
int fd_may_be_x11(int fd) {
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

/// Walks the X11 requests in buf from its first byte and calls place for every
/// MapWindow (core form, non-zero window) that comes before any CreateWindow
/// of the same buffer. Stops at a request cut off by the end of the buffer.
/// Returns 1 when place was called at least once. Fields are read in host
/// (little-endian) order.
int walk_requests(const unsigned char *buf, size_t n, place_window_fn *place, void *context) {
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
// Raw request stream: placement over a side connection
// ---------------------------------------------------------------------------

/// Sets _NET_WM_DESKTOP on window over a connection of our own to the default
/// display, synchronised so the server has processed the change before we
/// return, then closed. buf (n bytes) is the program's buffer that holds the
/// map request, for the manager rule.
static void place_over_side_connection(uint32_t window, const unsigned char *buf, size_t n) {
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
    // The reads that confirm the manager the launcher named go out with the
    // atom's request, in its round trip.
    xcb_connection_t *xc = xcb_of_display(display);
    xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(display));
    manager_check check;
    ask_manager_check(xc, &check);
    Atom property = intern(display, "_NET_WM_DESKTOP", False);
    take_manager_check(xc, root, &check);
    long value = follow_manager_convention(xc, root, window, desktop);
    change(display, window, property, XA_CARDINAL, 32, PropModeReplace,
           reinterpret_cast<unsigned char *>(&value), 1);
    sync(display, False);
    debug_placement("raw-map", window, desktop);
    note_placed_window(window, desktop);
    give_manager_rule(xc, root, window, desktop, buf, n);
    close_side_display(display);
}

/// What one walk of the raw path is about: the descriptor, and whether a side
/// connection was tried for any of its windows.
struct raw_walk {
    int fd;
    const unsigned char *buf;
    size_t n;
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
    register_with_sway("x11-map");
    place_over_side_connection(window, walk->buf, walk->n);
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
ssize_t write_x11_with_desktop_injections(int fd, const void *buf, size_t n) {
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    int saved_errno = errno;
    note_setup_request(fd, bytes, n);
    raw_walk walk = {fd, bytes, n, 0};
    if (target_desktop() >= 0 && raw_guard <= 1 && allow_side_connection && fd_may_be_x11(fd) &&
        n >= 4)
        walk_requests(bytes, n, place_raw_window, &walk);
    errno = saved_errno;
    if (!walk.placement_attempted)
        return -2;
    return write_all(fd, bytes, n);
}
