// Activation requests for windows placed elsewhere: the placements note each
// window they placed here, and the XSendEvent and xcb_send_request
// interposers ask whether a request is an activation to hold, and for the
// request that takes its place. Calls base.cpp only.

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// Activation requests for windows placed elsewhere
// ---------------------------------------------------------------------------
// Browsers (and GLFW) ask the window manager to activate their new window right
// after mapping it, with a _NET_ACTIVE_WINDOW request whose source is the
// application. Some managers answer by bringing the window to the current
// workspace (xfwm4's default, jwm) or the user to the window's (fluxbox), which
// undoes the placement. Such a request for a window this process placed on
// another workspace than the current one, less than two seconds before, is
// replaced by a request that does nothing (NoOperation: the program's request
// count stays the same). The program's later requests pass unchanged, and the
// user's own activations (pagers, taskbars) come from other clients.

// Windows placed lately: window and workspace in one word, the time in another.
static uint64_t placed_windows[placed_slots];
long placed_at_ms[placed_slots];
unsigned placed_next;

void note_placed_window(uint32_t window, int desktop) {
    unsigned slot = __atomic_fetch_add(&placed_next, 1, __ATOMIC_RELAXED) % placed_slots;
    __atomic_store_n(&placed_at_ms[slot], monotonic_ms(), __ATOMIC_RELAXED);
    __atomic_store_n(&placed_windows[slot],
                     static_cast<uint64_t>(static_cast<uint32_t>(desktop)) << 32 | window,
                     __ATOMIC_RELEASE);
}

/// The workspace window was placed on less than activation_hold_ms ago, or -1.
int recently_placed_on(uint32_t window) {
    if (window == 0 || __atomic_load_n(&placed_next, __ATOMIC_RELAXED) == 0)
        return -1;
    long now = monotonic_ms();
    for (unsigned slot = 0; slot < placed_slots; ++slot) {
        uint64_t entry = __atomic_load_n(&placed_windows[slot], __ATOMIC_ACQUIRE);
        if (static_cast<uint32_t>(entry) == window &&
            now - __atomic_load_n(&placed_at_ms[slot], __ATOMIC_RELAXED) < activation_hold_ms)
            return static_cast<int>(entry >> 32);
    }
    return -1;
}

void debug_held(unsigned long window, int desktop) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: held activation window=0x%lx desktop=%d\n", (long)getpid(),
                window, desktop);
}

/// _NET_CURRENT_DESKTOP of root on an Xlib display, or -1. A manager that
/// counts workspaces (_NET_NUMBER_OF_DESKTOPS) but has not set the current
/// one yet has not left its first: mutter, managing XWayland under Wayland,
/// sets it at the user's first switch only.
static long xlib_current_desktop(Display *display, Window root) {
    static XInternAtom_fn *fn_XInternAtom;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    if (!intern)
        return -1;
    Atom property = intern(display, "_NET_CURRENT_DESKTOP", True);
    if (!property)
        return -1;
    display_property current = read_display_property(display, root, property, XA_CARDINAL);
    if (!current.present) {
        Atom count = intern(display, "_NET_NUMBER_OF_DESKTOPS", True);
        return count && read_display_property(display, root, count, XA_CARDINAL).has_u32 ? 0 : -1;
    }
    return current.has_u32 ? static_cast<long>(current.u32) : -1;
}

/// For Xlib's XSendEvent: whether event, sent to destination, is an
/// activation to hold.
bool hold_xlib_activation(Display *display, Window destination, const XEvent *event) {
    static XInternAtom_fn *fn_XInternAtom;
    if (!event || event->type != ClientMessage || event->xclient.format != 32 ||
        recently_placed_on(static_cast<uint32_t>(event->xclient.window)) < 0)
        return false;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    if (!intern || event->xclient.message_type != intern(display, "_NET_ACTIVE_WINDOW", True))
        return false;
    return hold_activation(event->xclient.data.l[0], static_cast<uint32_t>(event->xclient.window),
                           [&] { return xlib_current_desktop(display, destination); });
}

/// For the XCB send functions: whether the request is an activation to hold.
/// SendEvent's fixed part is one element of 44 bytes: destination at 4, the
/// event at 12 (ClientMessage: window at 16, type at 20, data from 24). The
/// atom and the current workspace are asked over a connection of ours: a
/// program that sends raw requests (Chromium) numbers them itself, and
/// requests of ours on its connection would upset it.
static bool hold_xcb_activation(int flags, const struct iovec *vector,
                                const xcb_protocol_request_t *request) {
    static XInternAtom_fn *fn_XInternAtom;
    if (!vector || !request || request->ext || !vector[0].iov_base || vector[0].iov_len < 44)
        return false;
    const unsigned char *fixed = static_cast<const unsigned char *>(vector[0].iov_base);
    int opcode = flags & XCB_REQUEST_RAW ? fixed[0] : request->opcode;
    if (opcode != XCB_SEND_EVENT || (fixed[12] & 0x7f) != XCB_CLIENT_MESSAGE || fixed[13] != 32)
        return false;
    uint32_t window = read_u32(fixed + 16);
    if (recently_placed_on(window) < 0 || !allow_side_connection)
        return false;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    if (!intern || !side_display_functions())
        return false;
    Display *display = open_side_display();
    if (!display)
        return false;
    Window root = read_u32(fixed + 4);
    bool held = read_u32(fixed + 20) == intern(display, "_NET_ACTIVE_WINDOW", True) &&
                hold_activation(static_cast<int32_t>(read_u32(fixed + 24)), window,
                                [&] { return xlib_current_desktop(display, root); });
    close_side_display(display);
    return held;
}

bool make_neutral(int flags, const struct iovec *vector, const xcb_protocol_request_t *request,
                  neutral_request *neutral, struct iovec **neutral_vector) {
    neutral->description = *request;
    if (!(flags & XCB_REQUEST_RAW)) {
        neutral->description.opcode = 127; // NoOperation
        *neutral_vector = const_cast<struct iovec *>(vector);
        return true;
    }
    size_t count = request->count;
    if (count == 0 || count > 8 || vector[0].iov_len != sizeof neutral->header)
        return false;
    memcpy(neutral->header, vector[0].iov_base, sizeof neutral->header);
    neutral->header[0] = 127;
    for (size_t i = 0; i < count; ++i)
        neutral->parts[2 + i] = vector[i];
    neutral->parts[2].iov_base = neutral->header;
    *neutral_vector = neutral->parts + 2;
    return true;
}

/// The request to send in place of request: itself, or a NoOperation when it
/// is an activation to hold (then *vector may change too).
const xcb_protocol_request_t *unless_held(int flags, struct iovec **vector,
                                          const xcb_protocol_request_t *request,
                                          neutral_request *neutral) {
    if (__atomic_load_n(&placed_next, __ATOMIC_RELAXED) == 0)
        return request;
    errno_keeper keep;
    if (hold_xcb_activation(flags, *vector, request) &&
        make_neutral(flags, *vector, request, neutral, vector))
        return &neutral->description;
    return request;
}
