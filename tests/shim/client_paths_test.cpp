// The library's Xlib and XCB paths under AddressSanitizer and UBSan: the
// library's sources are compiled into this instrumented program, which maps
// windows through every client-library entry point the library replaces
// (its writes go through the raw path as well).
//
//   client_paths_test
//
// Prints "NAME window=0xID" for each window, "ready", and exits when its
// standard input closes. A sanitizer report ends it with a failure status.

#include "mapsling_internal.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace {

int errors_seen;
int count_error(Display *, XErrorEvent *) {
    ++errors_seen;
    return 0;
}

Window xlib_window(Display *display, Window parent) {
    return XCreateSimpleWindow(display, parent, 10, 10, 120, 80, 0, 0, 0);
}

xcb_window_t xcb_window(xcb_connection_t *connection, const xcb_screen_t *screen) {
    xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 120, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    return window;
}

// A core MapWindow through the request-sending functions, as bindings do.
void send_map(xcb_connection_t *connection, xcb_window_t window, bool with_fds) {
    struct {
        uint8_t opcode, pad;
        uint16_t length;
        uint32_t window;
    } request = {XCB_MAP_WINDOW, 0, 2, window};
    struct iovec parts[4] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_protocol_request_t description = {1, nullptr, XCB_MAP_WINDOW, 1};
    if (with_fds)
        xcb_send_request_with_fds(connection, 0, parts + 2, &description, 0, nullptr);
    else
        xcb_send_request(connection, 0, parts + 2, &description);
}

} // namespace

int main() {
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    XSetErrorHandler(count_error);
    Window root = DefaultRootWindow(display);
    Window mapped = xlib_window(display, root), raised = xlib_window(display, root);
    Window child = xlib_window(display, mapped);
    XMapWindow(display, mapped);
    XMapRaised(display, raised);
    XMapWindow(display, child);
    XMapWindow(display, 0x7ffffff); // names no window: errors for our query and the map
    XSync(display, False);
    printf("xlib-map window=0x%lx\nxlib-raise window=0x%lx\nxlib-child window=0x%lx\n", mapped,
           raised, child);
    printf("xlib-errors count=%d\n", errors_seen);

    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection))
        return 3;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_window_t a = xcb_window(connection, screen), b = xcb_window(connection, screen);
    xcb_window_t c = xcb_window(connection, screen), d = xcb_window(connection, screen);
    xcb_map_window(connection, a);
    xcb_void_cookie_t checked = xcb_map_window_checked(connection, b);
    send_map(connection, c, false);
    send_map(connection, d, true);
    free(xcb_request_check(connection, checked));
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    printf("xcb-map window=0x%x\nxcb-checked window=0x%x\nxcb-send window=0x%x\n"
           "xcb-sendfds window=0x%x\n",
           a, b, c, d);
    puts("ready");
    fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0)
        ;
    xcb_disconnect(connection);
    XCloseDisplay(display);
    return 0;
}
