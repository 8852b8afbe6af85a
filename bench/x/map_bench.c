// Maps many top-level windows, one call each, and waits until the server has
// processed them all. Run with and without the preload library to see what a
// placement adds to every map.
//
//   map_bench xlib|xcb COUNT [--type=TEXT]
//
// xlib: XCreateSimpleWindow, then XMapWindow per window; xcb: xcb_create_window,
// then xcb_map_window per window. All windows are created first, then mapped
// in a row, then one round trip (XSync, or an xcb reply) waits for the server.
// A "--type=" argument is ignored here; on the command line it keeps the preload
// library from opening connections of its own.

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int run_xlib(int count) {
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "map_bench: cannot open display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    Window *windows = calloc((size_t)count, sizeof *windows);
    if (windows == NULL) {
        return 1;
    }
    for (int i = 0; i < count; i++) {
        windows[i] = XCreateSimpleWindow(display, root, 0, 0, 64, 48, 0, 0, 0);
    }
    for (int i = 0; i < count; i++) {
        XMapWindow(display, windows[i]);
    }
    XSync(display, False);
    free(windows);
    XCloseDisplay(display);
    return 0;
}

static int run_xcb(int count) {
    int screen_number = 0;
    xcb_connection_t *connection = xcb_connect(NULL, &screen_number);
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "map_bench: cannot connect\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number; i++) {
        xcb_screen_next(&screens);
    }
    xcb_screen_t *screen = screens.data;
    xcb_window_t *windows = calloc((size_t)count, sizeof *windows);
    if (windows == NULL) {
        return 1;
    }
    for (int i = 0; i < count; i++) {
        windows[i] = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, windows[i], screen->root, 0, 0, 64, 48,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, NULL);
    }
    for (int i = 0; i < count; i++) {
        xcb_map_window(connection, windows[i]);
    }
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), NULL));
    int broken = xcb_connection_has_error(connection);
    free(windows);
    xcb_disconnect(connection);
    return broken ? 1 : 0;
}

int main(int argc, char **argv) {
    int count = argc > 2 ? atoi(argv[2]) : 0;
    if (argc < 3 || count <= 0) {
        fprintf(stderr, "usage: map_bench xlib|xcb COUNT [--type=TEXT]\n");
        return 2;
    }
    if (strcmp(argv[1], "xlib") == 0) {
        return run_xlib(count);
    }
    if (strcmp(argv[1], "xcb") == 0) {
        return run_xcb(count);
    }
    fprintf(stderr, "map_bench: unknown path '%s'\n", argv[1]);
    return 2;
}
