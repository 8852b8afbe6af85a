// mapsling: a preload library that puts a program's top-level windows on a
// chosen workspace. Before a window is mapped it sets the EWMH property
// _NET_WM_DESKTOP on it, so that the window manager places the window there
// as it maps it. The workspace comes from ORVEL_DESKTOP.
//
// Programs reach the X server in three ways, and each is intercepted:
//   - Xlib: XMapWindow and XMapRaised, on the program's own display (and
//     XUnmapWindow and XWithdrawWindow, to follow a placed window after, and
//     XDestroyWindow, XCreateWindow and XSelectInput, to follow it into the
//     window the program re-creates it as);
//   - XCB: xcb_map_window, xcb_map_window_checked and the xcb_send_request
//     family, on the program's own connection;
//   - raw protocol: MapWindow requests found in buffers written with write or
//     writev to a socket that carries X11; the property is set over a
//     short-lived connection of our own that is synchronised before the
//     program's buffer goes out.
//
// Around the placement: bspwm and herbstluftwm, which ignore the property,
// get a rule for the window from their own protocols, and sway, which does
// too, a rule for the process (at its first map, or at its Wayland connection:
// wl_display_connect is interposed for that alone), as KWin on Wayland gets a
// script for it; programs that wait for
// their window to be shown (SDL, GLFW, Tk, ...) are told it is, while it stays
// hidden on its workspace; and a program's request to activate a window just
// placed elsewhere is held, so the window manager does not pull it back.
//
// The library rides inside arbitrary programs, so it never reports an error to
// its caller, never changes a result or errno the program sees, writes only to
// stderr and only when ORVEL_DEBUG asks for it. It links nothing but the C
// library: Xlib and XCB functions are found at run time. No exceptions, no
// RTTI, no libstdc++; shared state is lock-free.
//
// This file is the front door: the constructor and every exported function
// (the interposers), each finding the next definition, handing the work to
// the file that owns it and calling through. The rest of the library, from
// the top down (each file calls only files below it; mapsling_internal.h says
// what each one owns):
//   raw_stream.cpp     raw requests: descriptors, request walk, side connection
//   placement.cpp      Xlib and XCB placement on the program's connection
//   waiting.cpp        programs that wait for their window to be shown
//   activation.cpp     held activations of windows placed elsewhere
//   manager_rules.cpp  which manager runs, and the rule it gets instead
//   bspwm_rules.cpp    bspwm's one-shot rules over its socket
//   herbstluftwm_rules.cpp  herbstluftwm's rules over X properties
//   sway_rules.cpp     sway's rule for the process, over its IPC socket
//   kwin_rules.cpp     KWin's script for the process, over D-Bus
//   manager_conventions.cpp  what KWin, sawfish, fvwm, cwm and flwm read
//                      besides _NET_WM_DESKTOP
//   window_facts.cpp   replies read for the rules: class, process, ...
//   startup.cpp        process role, startup gate, stale identifiers
//   base.cpp           shared state, environment, debug log, finding
//                      functions, the library's own connections
//   quick_look.h       the inline look at every write's bytes

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// Constructor
// ---------------------------------------------------------------------------

__attribute__((constructor)) static void loaded() {
    errno_keeper keep;
    detect_process_role();
    pass_startup_gate();
    drop_stale_startup_id();
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: loaded side=%d\n", (long)getpid(), allow_side_connection);
}

// ---------------------------------------------------------------------------
// Xlib and XCB interposers
// ---------------------------------------------------------------------------
// Each one: find the real function (or return the neutral value when there is
// none), enter the map (placing the window when this is the outermost map
// call of the thread), call the real function with the caller's arguments,
// leave the map (where the placement may still have work to do) and return
// the real function's result.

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

/// Returns the workspace the window was placed on, or -1; *again as
/// set_desktop.
static int enter_xlib_map(Display *display, Window window, bool *again) {
    if (client_map_depth++ != 0)
        return -1;
    errno_keeper keep;
    register_with_sway("x11-map");
    return set_desktop(display, window, again);
}

/// program_waits: false for a map of the library's own, which the program
/// does not know of and waits for nothing after.
static void leave_xlib_map(Display *display, Window window, int desktop, bool again,
                           bool program_waits = true) {
    if (--client_map_depth != 0 || desktop < 0)
        return;
    errno_keeper keep;
    if (map_needs_round_trip) {
        static XFlush_fn *fn_XFlush;
        XFlush_fn *flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
        if (flush)
            flush(display); // Xlib holds the map request until then
        xcb_connection_t *connection = xcb_of_display(display);
        round_trip_after_rule(connection);
        settle_bspwm_rule(connection);
        map_needs_round_trip = false;
    }
    if (program_waits)
        keep_waiting_program_going(display, window, desktop, again);
}

static void enter_xcb_map(xcb_connection_t *connection, xcb_window_t window) {
    if (client_map_depth++ == 0) {
        errno_keeper keep;
        register_with_sway("x11-map");
        set_desktop_xcb(connection, window);
    }
}

static void leave_xcb_map(xcb_connection_t *connection) {
    if (--client_map_depth == 0 && map_needs_round_trip) {
        errno_keeper keep;
        round_trip_after_rule(connection);
        settle_bspwm_rule(connection);
        map_needs_round_trip = false;
    }
}

/// Whether the program's map of window was made for it already (see
/// waiting.cpp): then it is told what the map would have told it.
static bool mapped_for_program(Display *display, Window window) {
    if (client_map_depth != 0 || !take_mapped_for_program(static_cast<uint32_t>(window)))
        return false;
    errno_keeper keep;
    debug_skip("Xlib", window, "mapped-for-program");
    keep_waiting_program_going(display, window, target_desktop(), false);
    return true;
}

MAPSLING_EXPORT int XMapWindow(Display *display, Window window) {
    XMapWindow_fn *real =
        next_client_definition(real_XMapWindow, "XMapWindow", x11_handle, x11_library, XMapWindow);
    if (!real)
        return 0;
    if (mapped_for_program(display, window))
        return 1;
    bool again = false;
    int desktop = enter_xlib_map(display, window, &again);
    int result = real(display, window);
    leave_xlib_map(display, window, desktop, again);
    return result;
}

MAPSLING_EXPORT int XMapRaised(Display *display, Window window) {
    XMapRaised_fn *real =
        next_client_definition(real_XMapRaised, "XMapRaised", x11_handle, x11_library, XMapRaised);
    if (!real)
        return 0;
    if (mapped_for_program(display, window))
        return 1;
    bool again = false;
    int desktop = enter_xlib_map(display, window, &again);
    int result = real(display, window);
    leave_xlib_map(display, window, desktop, again);
    return result;
}

// An unmap of a window placed here: see waiting.cpp for what follows it.
// XWithdrawWindow unmaps through XUnmapWindow and then tells the manager
// itself; withdraw_depth says so to the unmap inside it.

typedef decltype(XUnmapWindow) XUnmapWindow_fn;
typedef decltype(XWithdrawWindow) XWithdrawWindow_fn;
static XUnmapWindow_fn *real_XUnmapWindow;
static XWithdrawWindow_fn *real_XWithdrawWindow;
static __thread int withdraw_depth;

MAPSLING_EXPORT int XUnmapWindow(Display *display, Window window) {
    XUnmapWindow_fn *real = next_client_definition(real_XUnmapWindow, "XUnmapWindow", x11_handle,
                                                   x11_library, XUnmapWindow);
    if (!real)
        return 0;
    if (__atomic_load_n(&placed_next, __ATOMIC_RELAXED) == 0 || client_map_depth != 0)
        return real(display, window);
    unmap_follow follow;
    {
        errno_keeper keep;
        follow = before_unmap(display, window);
    }
    int result = real(display, window);
    errno_keeper keep;
    after_unmap(display, window, follow, withdraw_depth != 0);
    return result;
}

MAPSLING_EXPORT Status XWithdrawWindow(Display *display, Window window, int screen) {
    XWithdrawWindow_fn *real = next_client_definition(real_XWithdrawWindow, "XWithdrawWindow",
                                                      x11_handle, x11_library, XWithdrawWindow);
    if (!real)
        return 0;
    ++withdraw_depth;
    Status result = real(display, window, screen);
    --withdraw_depth;
    return result;
}

MAPSLING_EXPORT Status XSendEvent(Display *display, Window destination, Bool propagate,
                                  long event_mask, XEvent *event) {
    static decltype(XNoOp) *fn_XNoOp;
    XSendEvent_fn *real = xlib_send_event();
    if (!real)
        return 0;
    if (__atomic_load_n(&placed_next, __ATOMIC_RELAXED) != 0) {
        errno_keeper keep;
        // ICCCM withdrawal: an UnmapNotify for window sent to the root.
        if (event && event->type == UnmapNotify && event->xunmap.window != destination)
            note_withdrawn(static_cast<uint32_t>(event->xunmap.window));
        if (is_frame_extents_request(display, event))
            return send_frame_extents_request(display, destination, propagate, event_mask, event);
        decltype(XNoOp) *no_op = library_symbol(fn_XNoOp, x11_handle, x11_library, "XNoOp");
        if (no_op && hold_xlib_activation(display, destination, event)) {
            no_op(display); // in the request's place, so the request count stays
            return 1;
        }
    }
    return real(display, destination, propagate, event_mask, event);
}

// A window the program re-creates: see waiting.cpp. The successor of a
// destroyed window is mapped here, once the program has set it up, as the
// program would have mapped it.

typedef decltype(XDestroyWindow) XDestroyWindow_fn;
typedef decltype(XCreateWindow) XCreateWindow_fn;
static XDestroyWindow_fn *real_XDestroyWindow;
static XCreateWindow_fn *real_XCreateWindow;
static XSelectInput_fn *real_XSelectInput;

MAPSLING_EXPORT int XDestroyWindow(Display *display, Window window) {
    XDestroyWindow_fn *real = next_client_definition(real_XDestroyWindow, "XDestroyWindow",
                                                     x11_handle, x11_library, XDestroyWindow);
    if (!real)
        return 0;
    if (__atomic_load_n(&placed_next, __ATOMIC_RELAXED) != 0) {
        errno_keeper keep;
        before_destroy(display, window);
    }
    return real(display, window);
}

MAPSLING_EXPORT Window XCreateWindow(Display *display, Window parent, int x, int y,
                                     unsigned int width, unsigned int height,
                                     unsigned int border_width, int depth,
                                     unsigned int window_class, Visual *visual,
                                     unsigned long valuemask, XSetWindowAttributes *attributes) {
    XCreateWindow_fn *real = next_client_definition(real_XCreateWindow, "XCreateWindow", x11_handle,
                                                    x11_library, XCreateWindow);
    if (!real)
        return None;
    Window window = real(display, parent, x, y, width, height, border_width, depth, window_class,
                         visual, valuemask, attributes);
    if (__atomic_load_n(&placed_next, __ATOMIC_RELAXED) != 0) {
        errno_keeper keep;
        after_create(display, parent, window, window_class,
                     (valuemask & CWOverrideRedirect) && attributes &&
                         attributes->override_redirect);
    }
    return window;
}

MAPSLING_EXPORT int XSelectInput(Display *display, Window window, long mask) {
    XSelectInput_fn *real = next_client_definition(real_XSelectInput, "XSelectInput", x11_handle,
                                                   x11_library, XSelectInput);
    if (!real)
        return 0;
    int result = real(display, window, mask);
    if (__atomic_load_n(&placed_next, __ATOMIC_RELAXED) == 0)
        return result;
    errno_keeper keep;
    XMapWindow_fn *map =
        next_client_definition(real_XMapWindow, "XMapWindow", x11_handle, x11_library, XMapWindow);
    if (map && successor_set_up(display, window, mask)) {
        bool again = false;
        int desktop = enter_xlib_map(display, window, &again);
        debug_placement("successor", window, desktop);
        map(display, window);
        leave_xlib_map(display, window, desktop, again, false);
        if (desktop >= 0)
            note_mapped_for_program(static_cast<uint32_t>(window));
    }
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
    leave_xcb_map(connection);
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
    leave_xcb_map(connection);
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
    neutral_request neutral;
    request = unless_held(flags, &vector, request, &neutral);
    xcb_window_t window = mapped_window_of_request(flags, vector, request);
    if (!window)
        return real(connection, flags, vector, request);
    enter_xcb_map(connection, window);
    unsigned int result = real(connection, flags, vector, request);
    leave_xcb_map(connection);
    return result;
}

MAPSLING_EXPORT uint64_t xcb_send_request64(xcb_connection_t *connection, int flags,
                                            struct iovec *vector,
                                            const xcb_protocol_request_t *request) {
    xcb_send_request64_fn *real = next_client_definition(
        real_xcb_send_request64, "xcb_send_request64", xcb_handle, xcb_library, xcb_send_request64);
    if (!real)
        return 0;
    neutral_request neutral;
    request = unless_held(flags, &vector, request, &neutral);
    xcb_window_t window = mapped_window_of_request(flags, vector, request);
    if (!window)
        return real(connection, flags, vector, request);
    enter_xcb_map(connection, window);
    uint64_t result = real(connection, flags, vector, request);
    leave_xcb_map(connection);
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
    neutral_request neutral;
    request = unless_held(flags, &vector, request, &neutral);
    xcb_window_t window = mapped_window_of_request(flags, vector, request);
    if (!window)
        return real(connection, flags, vector, request, num_fds, fds);
    enter_xcb_map(connection, window);
    unsigned int result = real(connection, flags, vector, request, num_fds, fds);
    leave_xcb_map(connection);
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
    neutral_request neutral;
    request = unless_held(flags, &vector, request, &neutral);
    xcb_window_t window = mapped_window_of_request(flags, vector, request);
    if (!window)
        return real(connection, flags, vector, request, num_fds, fds);
    enter_xcb_map(connection, window);
    uint64_t result = real(connection, flags, vector, request, num_fds, fds);
    leave_xcb_map(connection);
    return result;
}

// ---------------------------------------------------------------------------
// Wayland
// ---------------------------------------------------------------------------
// A native Wayland client's windows are made on the connection it opens here,
// so the process gets sway's rule, or KWin's script, once it has one. libwayland-client is never
// loaded by the library: a program without it never calls this, and one that
// loaded it privately (dlopen without RTLD_GLOBAL) is found through the
// library's handle, as for Xlib and XCB.

struct wl_display;
typedef wl_display *wl_display_connect_fn(const char *name);

static wl_display_connect_fn *real_wl_display_connect;
static void *wayland_handle;

MAPSLING_EXPORT wl_display *wl_display_connect(const char *name) {
    wl_display_connect_fn *real =
        next_client_definition(real_wl_display_connect, "wl_display_connect", wayland_handle,
                               "libwayland-client.so.0", wl_display_connect);
    if (!real) {
        errno = ENOENT;
        return nullptr;
    }
    wl_display *display = real(name);
    if (display) {
        register_with_sway("wayland-connect"); // both keep errno
        register_with_kwin("wayland-connect");
    }
    return display;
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
