/* Time from a map call to the window on its workspace, for a client whose
 * display (DISPLAY) may be far away: the client creates a top-level window,
 * makes a round trip, then maps it and flushes; a watcher on a direct
 * connection to the server (WATCH_DISPLAY) waits until the window manager
 * lists the window (_NET_CLIENT_LIST) and reads its _NET_WM_DESKTOP.
 *
 *   map_latency xlib|xcb|raw WATCH_DISPLAY WINDOWS
 *
 * Maps WINDOWS windows one after the other and prints, for each, one line
 * "call_ms=C listed_ms=L desktop=D": C the time the map call (with its flush)
 * took, L the time from the call to the window in the list.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "raw_x11.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static Display *watcher;
static Atom client_list, wm_desktop;

static int listed(Window window) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = NULL;
    int found = 0;
    if (XGetWindowProperty(watcher, DefaultRootWindow(watcher), client_list, 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        for (unsigned long i = 0; i < count && !found; i++)
            found = ((Window *)data)[i] == window;
    }
    if (data)
        XFree(data);
    return found;
}

static long desktop_of(Window window) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = NULL;
    long desktop = -1;
    if (XGetWindowProperty(watcher, window, wm_desktop, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1)
        desktop = ((long *)data)[0];
    if (data)
        XFree(data);
    return desktop;
}

/* Waits for the next change of the client list that names window. */
static void wait_listed(Window window) {
    while (!listed(window)) {
        XEvent event;
        XNextEvent(watcher, &event);
    }
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: map_latency xlib|xcb|raw WATCH_DISPLAY WINDOWS\n");
        return 2;
    }
    const char *path = argv[1];
    int windows = atoi(argv[3]);
    watcher = XOpenDisplay(argv[2]);
    if (!watcher) {
        fprintf(stderr, "map_latency: cannot open %s\n", argv[2]);
        return 1;
    }
    client_list = XInternAtom(watcher, "_NET_CLIENT_LIST", False);
    wm_desktop = XInternAtom(watcher, "_NET_WM_DESKTOP", False);
    XSelectInput(watcher, DefaultRootWindow(watcher), PropertyChangeMask);
    XSync(watcher, False);

    Display *display = NULL;
    xcb_connection_t *connection = NULL;
    xcb_window_t root = 0;
    struct raw_x11 raw;
    memset(&raw, 0, sizeof raw);
    if (strcmp(path, "xlib") == 0) {
        display = XOpenDisplay(NULL);
        if (!display)
            return 1;
    } else if (strcmp(path, "xcb") == 0) {
        connection = xcb_connect(NULL, NULL);
        if (xcb_connection_has_error(connection))
            return 1;
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    } else {
        raw_connect(&raw);
    }

    for (int i = 0; i < windows; i++) {
        Window window;
        double start, called;
        if (display) {
            window =
                XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 80, 60, 0, 0, 0);
            XSync(display, False);
            start = now_ms();
            XMapWindow(display, window);
            XFlush(display);
        } else if (connection) {
            window = xcb_generate_id(connection);
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, (xcb_window_t)window, root, 0, 0,
                              80, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0,
                              NULL);
            free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), NULL));
            start = now_ms();
            xcb_map_window(connection, (xcb_window_t)window);
            xcb_flush(connection);
        } else {
            unsigned char buf[64];
            window = raw_new_id(&raw);
            raw_send(&raw, buf, raw_create_window(&raw, buf, (uint32_t)window));
            raw_round_trip(&raw);
            start = now_ms();
            raw_send(&raw, buf, raw_map_window(&raw, buf, (uint32_t)window));
        }
        called = now_ms();
        wait_listed(window);
        double done = now_ms();
        printf("call_ms=%.1f listed_ms=%.1f desktop=%ld\n", called - start, done - start,
               desktop_of(window));
        fflush(stdout);
    }
    return 0;
}
