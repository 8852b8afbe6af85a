// Xlib test client: maps windows in the ways a test asks for and reports what it did.
//
//   xlib_client [--errors record|abort] STEP...
//
// Steps, run in order:
//   map          a new top-level window, mapped with XMapWindow
//   raise        a new top-level window, mapped with XMapRaised
//   child        a new child of the last top-level window, mapped with XMapWindow
//   override     a new override-redirect top-level window, mapped with XMapWindow
//   bogus        XMapWindow on a window id that names no window
//   create       a new top-level window, created and flushed but not mapped
//   again        XMapWindow on the last top-level window (after "create": its
//                first map, in a buffer of its own without the CreateWindow)
//   hints-input  a new top-level window with WM_HINTS (input hint), mapped
//   hints-normal the same with initial state NormalState in WM_HINTS
//   desktop=TEXT setenv("ORVEL_DESKTOP", TEXT)
//   nodesktop    unsetenv("ORVEL_DESKTOP")
//   sync         XSync: every request so far has reached the server
//   pause        XSync, then prints "paused" and waits for a line on standard input
//   --type=TEXT  nothing: puts "--type=" on the command line, which keeps the
//                preload library from opening connections of its own
//
// Every map prints "STEP window=0xID requests=N" on standard output, N being the
// number of requests the map call put on the connection. After the last step the
// client waits for the server (XSync), prints "ready" and then stays connected
// until standard input reaches its end or a signal ends it.
//
// X errors: by default Xlib's own handler (which ends the program). With
// "--errors record" each error prints "xerror request=MAJOR error=CODE
// resource=0xID" on standard output and the client goes on; with "--errors abort"
// the same line goes to standard error and the client aborts.

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "client_common.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int print_error_line(FILE *out, const XErrorEvent *error) {
    return fprintf(out, "xerror request=%d error=%d resource=0x%lx\n", error->request_code,
                   error->error_code, error->resourceid);
}

static int record_error(Display *display, XErrorEvent *error) {
    (void)display;
    print_error_line(stdout, error);
    fflush(stdout);
    return 0;
}

static int abort_on_error(Display *display, XErrorEvent *error) {
    (void)display;
    print_error_line(stderr, error);
    abort();
}

struct client {
    Display *display;
    Window root;
    Window last_top_level;
    int windows_made;
};

// Creates an unmapped window of size 120x90 under parent, titled after the step.
static Window new_window(struct client *c, Window parent, const char *step, int override) {
    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.override_redirect = override ? True : False;
    attributes.background_pixel = WhitePixel(c->display, DefaultScreen(c->display));
    Window window =
        XCreateWindow(c->display, parent, 10, 10, 120, 90, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    char title[64];
    snprintf(title, sizeof title, "tavo-xlib-%s-%d", step, ++c->windows_made);
    XStoreName(c->display, window, title);
    // What toolkits set before a map, and window managers' rules match.
    XClassHint class_hint = {(char *)"tavo-xlib", (char *)"TavoXlib"};
    XSetClassHint(c->display, window, &class_hint);
    long pid = getpid();
    XChangeProperty(c->display, window, XInternAtom(c->display, "_NET_WM_PID", False), XA_CARDINAL,
                    32, PropModeReplace, (unsigned char *)&pid, 1);
    return window;
}

// Maps window with map_fn and prints the step line with the requests the call sent.
static void map_and_report(struct client *c, const char *step, Window window,
                           int (*map_fn)(Display *, Window)) {
    unsigned long before = XNextRequest(c->display);
    map_fn(c->display, window);
    unsigned long after = XNextRequest(c->display);
    printf("%s window=0x%lx requests=%lu\n", step, window, after - before);
    fflush(stdout);
}

// A new top-level window with WM_HINTS before its map: "hints-input" sets the
// input hint alone, "hints-normal" the input hint and initial state NormalState.
static int step_hints(struct client *c, const char *step) {
    c->last_top_level = new_window(c, c->root, step, 0);
    XWMHints hints;
    memset(&hints, 0, sizeof hints);
    hints.flags = InputHint;
    hints.input = True;
    if (strcmp(step, "hints-normal") == 0) {
        hints.flags |= StateHint;
        hints.initial_state = NormalState;
    }
    XSetWMHints(c->display, c->last_top_level, &hints);
    map_and_report(c, step, c->last_top_level, XMapWindow);
    return 1;
}

static int step_map(struct client *c, const char *step) {
    c->last_top_level = new_window(c, c->root, step, 0);
    map_and_report(c, step, c->last_top_level, XMapWindow);
    return 1;
}

static int step_raise(struct client *c, const char *step) {
    c->last_top_level = new_window(c, c->root, step, 0);
    map_and_report(c, step, c->last_top_level, XMapRaised);
    return 1;
}

static int step_child(struct client *c, const char *step) {
    if (c->last_top_level == None) {
        fprintf(stderr, "xlib_client: '%s' needs a top-level window first\n", step);
        return 0;
    }
    Window child = new_window(c, c->last_top_level, step, 0);
    map_and_report(c, step, child, XMapWindow);
    return 1;
}

static int step_override(struct client *c, const char *step) {
    Window window = new_window(c, c->root, step, 1);
    map_and_report(c, step, window, XMapWindow);
    return 1;
}

static int step_bogus(struct client *c, const char *step) {
    // An id from the client's own range that no request has created.
    Window nothing = XAllocID(c->display);
    map_and_report(c, step, nothing, XMapWindow);
    return 1;
}

static int step_create(struct client *c, const char *step) {
    c->last_top_level = new_window(c, c->root, step, 0);
    XFlush(c->display);
    return 1;
}

static int step_again(struct client *c, const char *step) {
    if (c->last_top_level == None) {
        fprintf(stderr, "xlib_client: '%s' needs a top-level window first\n", step);
        return 0;
    }
    map_and_report(c, step, c->last_top_level, XMapWindow);
    return 1;
}

static int step_nodesktop(struct client *c, const char *step) {
    (void)c;
    (void)step;
    unsetenv("ORVEL_DESKTOP");
    return 1;
}

static int step_pause(struct client *c, const char *step) {
    (void)step;
    XSync(c->display, False);
    puts("paused");
    fflush(stdout);
    char c_;
    while (read(STDIN_FILENO, &c_, 1) == 1 && c_ != '\n')
        ;
    return 1;
}

static int step_sync(struct client *c, const char *step) {
    (void)step;
    XSync(c->display, False);
    return 1;
}

static const struct {
    const char *name;
    int (*run)(struct client *, const char *);
} steps[] = {
    {"map", step_map},           {"raise", step_raise},
    {"sync", step_sync},         {"pause", step_pause},
    {"child", step_child},       {"override", step_override},
    {"bogus", step_bogus},       {"create", step_create},
    {"again", step_again},       {"nodesktop", step_nodesktop},
    {"hints-input", step_hints}, {"hints-normal", step_hints},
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
    fprintf(stderr, "xlib_client: unknown step '%s'\n", arg);
    return 0;
}

int main(int argc, char **argv) {
    int first_step = 1;
    if (argc > 2 && strcmp(argv[1], "--errors") == 0) {
        if (strcmp(argv[2], "record") == 0) {
            XSetErrorHandler(record_error);
        } else if (strcmp(argv[2], "abort") == 0) {
            XSetErrorHandler(abort_on_error);
        } else {
            fprintf(stderr, "xlib_client: --errors wants record or abort\n");
            return 2;
        }
        first_step = 3;
    }

    struct client c = {0};
    c.display = XOpenDisplay(NULL);
    if (c.display == NULL) {
        fprintf(stderr, "xlib_client: cannot open display '%s'\n", XDisplayName(NULL));
        return 1;
    }
    c.root = DefaultRootWindow(c.display);

    for (int i = first_step; i < argc; i++) {
        if (!run_step(&c, argv[i])) {
            return 2;
        }
    }
    XSync(c.display, False);
    printf("ready\n");
    fflush(stdout);

    wait_for_end_of_input();
    XCloseDisplay(c.display);
    return 0;
}
