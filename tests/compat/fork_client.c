// A program that forks and goes on in both processes: the parent maps a window
// through Xlib, then forks; the child closes its copy of the parent's connection,
// opens a connection of its own through XCB and maps a second window there.
//
//   fork_client
//
// Prints "parent window=0xID" and "child window=0xID" (each after a round trip
// that follows its map), then "ready". At the end of standard input both make one
// more round trip that reads their window back; the child exits 0 when that
// worked, and the parent exits 0 when its own check and the child's exit were
// both good. An X error in the parent ends it with status 1.

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "client_common.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int on_x_error(Display *display, XErrorEvent *error) {
    (void)display;
    fprintf(stderr, "fork_client: X error %d on request %d\n", error->error_code,
            error->request_code);
    exit(1);
}

// The child's part: a window on a connection of its own, mapped with
// xcb_map_window. Returns the exit status.
static int run_child(int ready_fd) {
    xcb_connection_t *c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "fork_client: the child cannot connect\n");
        return 1;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    uint32_t background = screen->white_pixel;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 150, 10, 120, 90, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      &background);
    static const char title[] = "tavo-compat-fork-child";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);
    xcb_map_window(c, window);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    printf("child window=0x%x\n", window);
    fflush(stdout);
    if (write(ready_fd, "r", 1) != 1) {
        return 1;
    }
    close(ready_fd);
    wait_for_end_of_input();
    xcb_generic_error_t *error = NULL;
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error);
    int status = attributes && !error ? 0 : 1;
    free(attributes);
    free(error);
    xcb_disconnect(c);
    return status;
}

int main(void) {
    XSetErrorHandler(on_x_error);
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "fork_client: cannot open display\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.background_pixel = WhitePixel(display, screen);
    Window window =
        XCreateWindow(display, RootWindow(display, screen), 10, 10, 120, 90, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixel, &attributes);
    XStoreName(display, window, "tavo-compat-fork-parent");
    XMapWindow(display, window);
    XSync(display, False);
    printf("parent window=0x%lx\n", window);
    fflush(stdout);

    int ready[2];
    if (pipe(ready) != 0) {
        perror("fork_client: pipe");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("fork_client: fork");
        return 1;
    }
    if (child == 0) {
        close(ready[0]);
        // The parent's connection stays the parent's.
        close(ConnectionNumber(display));
        _exit(run_child(ready[1]));
    }
    close(ready[1]);
    char byte;
    ssize_t got;
    do {
        got = read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (got != 1) {
        fprintf(stderr, "fork_client: the child did not map its window\n");
        return 1;
    }
    puts("ready");
    fflush(stdout);

    wait_for_end_of_input();
    XWindowAttributes now;
    int parent_ok = XGetWindowAttributes(display, window, &now) != 0;
    XCloseDisplay(display);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int child_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!child_ok) {
        fprintf(stderr, "fork_client: the child ended with status 0x%x\n", status);
    }
    return parent_ok && child_ok ? 0 : 1;
}
