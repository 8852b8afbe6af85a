// XCB test client: maps windows through each XCB entry point and reports what it did.
//
//   xcb_client STEP...
//
// Steps, run in order (map to bogus each make a new window):
//   map          xcb_map_window
//   checked      xcb_map_window_checked, then xcb_request_check
//   send         a MapWindow request built here, through xcb_send_request
//   send64       the same through xcb_send_request64
//   sendfds      the same through xcb_send_request_with_fds, with no descriptors
//   sendfds64    the same through xcb_send_request_with_fds64, with no descriptors
//   short        the same through xcb_send_request, the 8 bytes split into two
//                vector elements of 4; the first ends right before an unreadable page
//   child        a new child of the last top-level window, mapped with xcb_map_window
//   bogus        xcb_map_window_checked on a window id that names no window
//   create       a new top-level window, created and flushed but not mapped
//   again        xcb_map_window on the last top-level window (after "create":
//                its first map, in a buffer of its own without the CreateWindow)
//   desktop=TEXT setenv("ORVEL_DESKTOP", TEXT)
//   nodesktop    unsetenv("ORVEL_DESKTOP")
//   sync         one round trip: every request so far has reached the server
//   --type=TEXT  nothing: puts "--type=" on the command line, which keeps the
//                preload library from opening connections of its own
//
// Every map prints "STEP window=0xID requests=N" on standard output, N being the
// distance between the sequence number of the map request and that of the last
// request the client itself sent before it: 1 when nothing else was sent. An error
// that reaches the client (from xcb_request_check or as an event) prints
// "xerror request=MAJOR error=CODE resource=0xID". After the last step the client
// makes one round trip, prints the errors that arrived as events, prints "ready"
// and stays connected until standard input reaches its end or a signal ends it.

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "client_common.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

struct client {
    xcb_connection_t *connection;
    xcb_screen_t *screen;
    xcb_window_t last_top_level;
    unsigned int last_sequence; // sequence of the client's own last request
    int windows_made;
    xcb_atom_t net_wm_pid;
};

static void print_error(const xcb_generic_error_t *error) {
    printf("xerror request=%d error=%d resource=0x%x\n", error->major_code, error->error_code,
           error->resource_id);
    fflush(stdout);
}

// Creates an unmapped 120x90 window under parent, titled after the step.
static xcb_window_t new_window(struct client *c, xcb_window_t parent, const char *step) {
    xcb_window_t window = xcb_generate_id(c->connection);
    uint32_t values[] = {c->screen->white_pixel};
    xcb_create_window(c->connection, XCB_COPY_FROM_PARENT, window, parent, 10, 10, 120, 90, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, c->screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    char title[64];
    int length = snprintf(title, sizeof title, "tavo-xcb-%s-%d", step, ++c->windows_made);
    xcb_change_property(c->connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, length, title);
    // What toolkits set before a map, and window managers' rules match.
    static const char class_hint[] = "tavo-xcb\0TavoXcb";
    xcb_change_property(c->connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, sizeof class_hint, class_hint);
    uint32_t pid = (uint32_t)getpid();
    c->last_sequence = xcb_change_property(c->connection, XCB_PROP_MODE_REPLACE, window,
                                           c->net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid)
                           .sequence;
    return window;
}

static void report(struct client *c, const char *step, xcb_window_t window, unsigned int sequence) {
    printf("%s window=0x%x requests=%u\n", step, window, sequence - c->last_sequence);
    fflush(stdout);
    c->last_sequence = sequence;
}

// The fixed part of a core MapWindow request as the XCB library lays it out.
struct map_request {
    uint8_t major_opcode;
    uint8_t pad;
    uint16_t length;
    uint32_t window;
};

static const xcb_protocol_request_t map_description = {
    .count = 2, .ext = NULL, .opcode = XCB_MAP_WINDOW, .isvoid = 1};

// Fills parts[2] and parts[3] (request and padding) for window; the XCB send
// functions use the two elements before the first one for their own purposes.
static void build_map_request(struct iovec parts[4], struct map_request *request,
                              xcb_window_t window) {
    request->major_opcode = XCB_MAP_WINDOW;
    request->pad = 0;
    request->length = 2;
    request->window = window;
    parts[2].iov_base = request;
    parts[2].iov_len = sizeof *request;
    parts[3].iov_base = NULL;
    parts[3].iov_len = 0;
}

enum send_kind { SEND, SEND64, SEND_FDS, SEND_FDS64 };

static unsigned int send_map(struct client *c, xcb_window_t window, enum send_kind kind) {
    struct iovec parts[4];
    struct map_request request;
    build_map_request(parts, &request, window);
    switch (kind) {
    case SEND:
        return xcb_send_request(c->connection, 0, parts + 2, &map_description);
    case SEND64:
        return (unsigned int)xcb_send_request64(c->connection, 0, parts + 2, &map_description);
    case SEND_FDS:
        return xcb_send_request_with_fds(c->connection, 0, parts + 2, &map_description, 0, NULL);
    case SEND_FDS64:
        return (unsigned int)xcb_send_request_with_fds64(c->connection, 0, parts + 2,
                                                         &map_description, 0, NULL);
    }
    return 0;
}

static int step_map(struct client *c, const char *step) {
    c->last_top_level = new_window(c, c->screen->root, step);
    report(c, step, c->last_top_level, xcb_map_window(c->connection, c->last_top_level).sequence);
    return 1;
}

static int step_checked(struct client *c, const char *step) {
    c->last_top_level = new_window(c, c->screen->root, step);
    xcb_void_cookie_t cookie = xcb_map_window_checked(c->connection, c->last_top_level);
    report(c, step, c->last_top_level, cookie.sequence);
    xcb_generic_error_t *error = xcb_request_check(c->connection, cookie);
    if (error != NULL) {
        print_error(error);
        free(error);
    }
    return 1;
}

static int step_send_kind(struct client *c, const char *step, enum send_kind kind) {
    c->last_top_level = new_window(c, c->screen->root, step);
    report(c, step, c->last_top_level, send_map(c, c->last_top_level, kind));
    return 1;
}

static int step_send(struct client *c, const char *step) {
    return step_send_kind(c, step, SEND);
}

static int step_send64(struct client *c, const char *step) {
    return step_send_kind(c, step, SEND64);
}

static int step_sendfds(struct client *c, const char *step) {
    return step_send_kind(c, step, SEND_FDS);
}

static int step_sendfds64(struct client *c, const char *step) {
    return step_send_kind(c, step, SEND_FDS64);
}

// A MapWindow whose first vector element holds only the 4 header bytes, placed at
// the very end of a readable page: reading the window field through that element
// faults instead of passing unnoticed.
static int step_short(struct client *c, const char *step) {
    long page = sysconf(_SC_PAGESIZE);
    uint8_t *pages =
        mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED || mprotect(pages + page, page, PROT_NONE) != 0) {
        perror("xcb_client: mmap");
        return 0;
    }
    uint8_t *header = pages + page - 4;
    header[0] = XCB_MAP_WINDOW;
    header[1] = 0;
    uint16_t length = 2;
    memcpy(header + 2, &length, sizeof length);

    c->last_top_level = new_window(c, c->screen->root, step);
    uint32_t window = c->last_top_level;
    struct iovec parts[5];
    parts[2].iov_base = header;
    parts[2].iov_len = 4;
    parts[3].iov_base = &window;
    parts[3].iov_len = sizeof window;
    parts[4].iov_base = NULL;
    parts[4].iov_len = 0;
    xcb_protocol_request_t description = map_description;
    description.count = 3;
    report(c, step, c->last_top_level, xcb_send_request(c->connection, 0, parts + 2, &description));
    xcb_flush(c->connection);
    munmap(pages, 2 * page);
    return 1;
}

static int step_child(struct client *c, const char *step) {
    if (c->last_top_level == XCB_NONE) {
        fprintf(stderr, "xcb_client: '%s' needs a top-level window first\n", step);
        return 0;
    }
    xcb_window_t child = new_window(c, c->last_top_level, step);
    report(c, step, child, xcb_map_window(c->connection, child).sequence);
    return 1;
}

static int step_bogus(struct client *c, const char *step) {
    // An id from the client's own range that no request has created.
    xcb_window_t nothing = xcb_generate_id(c->connection);
    xcb_void_cookie_t cookie = xcb_map_window_checked(c->connection, nothing);
    report(c, step, nothing, cookie.sequence);
    xcb_generic_error_t *error = xcb_request_check(c->connection, cookie);
    if (error != NULL) {
        print_error(error);
        free(error);
    }
    return 1;
}

static int step_nodesktop(struct client *c, const char *step) {
    (void)c;
    (void)step;
    unsetenv("ORVEL_DESKTOP");
    return 1;
}

static int step_create(struct client *c, const char *step) {
    c->last_top_level = new_window(c, c->screen->root, step);
    xcb_flush(c->connection);
    return 1;
}

static int step_again(struct client *c, const char *step) {
    if (c->last_top_level == 0) {
        fprintf(stderr, "xcb_client: '%s' needs a top-level window first\n", step);
        return 0;
    }
    report(c, step, c->last_top_level, xcb_map_window(c->connection, c->last_top_level).sequence);
    return 1;
}

static int step_sync(struct client *c, const char *step) {
    (void)step;
    free(xcb_get_input_focus_reply(c->connection, xcb_get_input_focus(c->connection), NULL));
    return 1;
}

static const struct {
    const char *name;
    int (*run)(struct client *, const char *);
} steps[] = {
    {"map", step_map},         {"checked", step_checked},
    {"send", step_send},       {"send64", step_send64},
    {"sendfds", step_sendfds}, {"sendfds64", step_sendfds64},
    {"short", step_short},     {"child", step_child},
    {"bogus", step_bogus},     {"nodesktop", step_nodesktop},
    {"sync", step_sync},       {"create", step_create},
    {"again", step_again},
};

// Runs one step argument; returns 0 after printing a message when it is unknown or fails.
static int run_step(struct client *c, const char *arg) {
    if (run_common_step(arg)) {
        return 1;
    }
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        if (strcmp(arg, steps[i].name) == 0) {
            return steps[i].run(c, arg);
        }
    }
    fprintf(stderr, "xcb_client: unknown step '%s'\n", arg);
    return 0;
}

// Makes one round trip, then prints every error that arrived as an event.
static void drain_errors(struct client *c) {
    free(xcb_get_input_focus_reply(c->connection, xcb_get_input_focus(c->connection), NULL));
    xcb_generic_event_t *event;
    while ((event = xcb_poll_for_event(c->connection)) != NULL) {
        if (event->response_type == 0) {
            print_error((xcb_generic_error_t *)event);
        }
        free(event);
    }
}

int main(int argc, char **argv) {
    int screen_number = 0;
    struct client c = {0};
    c.connection = xcb_connect(NULL, &screen_number);
    if (xcb_connection_has_error(c.connection)) {
        fprintf(stderr, "xcb_client: cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.connection));
    for (int i = 0; i < screen_number; i++) {
        xcb_screen_next(&screens);
    }
    c.screen = screens.data;
    xcb_intern_atom_reply_t *pid_atom = xcb_intern_atom_reply(
        c.connection, xcb_intern_atom(c.connection, 0, 11, "_NET_WM_PID"), NULL);
    c.net_wm_pid = pid_atom ? pid_atom->atom : XCB_ATOM_NONE;
    free(pid_atom);

    for (int i = 1; i < argc; i++) {
        if (!run_step(&c, argv[i])) {
            return 2;
        }
    }
    drain_errors(&c);
    if (xcb_connection_has_error(c.connection)) {
        fprintf(stderr, "xcb_client: the connection broke\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    wait_for_end_of_input();
    xcb_disconnect(c.connection);
    return 0;
}
