// Follows, from a connection of its own, how the window manager takes on new
// top-level windows, and prints what it sees as it happens:
//
//   wm_watch
//
//   composited=0|1                      whether a compositing manager owns _NET_WM_CM_Sn
//   ready                               watching; start the clients now
//   current desktop=D ms=T              _NET_CURRENT_DESKTOP is D (at start and on change)
//   listed window=0xID desktop=D ms=T startup_id=S
//                                       the window first appears in _NET_CLIENT_LIST;
//                                       D is its _NET_WM_DESKTOP at that moment, S its
//                                       _NET_STARTUP_ID then (empty when it has none;
//                                       some programs take it off again later)
//   desktop window=0xID desktop=D ms=T  a listed window's _NET_WM_DESKTOP changed to D
//   shown window=0xID current=D ms=T    part of the window became visible on screen
//                                       while desktop D was the current one
//   mapped window=0xID current=D ms=T   a child of the root (a client or the window
//                                       manager's frame around one) was mapped while
//                                       desktop D was the current one
//   state window=0xID state=S current=D ms=T
//                                       the window manager set the window's WM_STATE to
//                                       S (normal, iconic, withdrawn or none) while
//                                       desktop D was the current one
//
// D is a number or "none" (no property, or not a single CARDINAL); T counts
// milliseconds from the start. When standard input reaches its end it prints,
// for every window it has seen listed,
//
//   final window=0xID desktop=D viewable=0|1 current=D frame=0xID state=S
//
// and exits; frame is the child of the root that holds the window (the window
// itself when the manager does not reparent). Windows already listed at the
// start are left out.
//
// A compositing manager may keep a window of another desktop mapped and leave
// it out of what it draws; mutter and the managers built on it mark such a
// window iconic in WM_STATE, and a window they show normal. "state" lines are
// what tells shown from hidden under them.
//
// A window is followed from its CreateNotify on the root; "shown" comes from
// VisibilityNotify, or from the window already being viewable when the watch
// began. That can miss a frame that the manager maps and unmaps again at once,
// before the watch has selected its events; "mapped" cannot, as it comes from
// the root, watched from the start. Events reach this
// connection in the order the server made them, so a _NET_WM_DESKTOP change
// still queued when a new listing is handled happened after the listing: the
// desktop at the listing is then the one known before it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { max_windows = 1024, unknown = -2, no_desktop = -1 };

struct watched {
    Window window;
    long desktop; // last value read, no_desktop or unknown
    long state;   // last WM_STATE read, or unknown
    int listed;
    int preexisting;
};

struct watch {
    Display *display;
    Window root;
    Atom client_list;
    Atom current_desktop;
    Atom wm_desktop;
    Atom startup_id;
    Atom wm_state;
    long current;
    struct watched windows[max_windows];
    int count;
    struct timespec start;
};

static int ignore_errors(Display *display, XErrorEvent *error) {
    (void)display;
    (void)error;
    return 0;
}

static long elapsed_ms(const struct watch *w) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - w->start.tv_sec) * 1000 + (now.tv_nsec - w->start.tv_nsec) / 1000000;
}

// Reads a single-CARDINAL property of window; no_desktop when absent or malformed.
static long read_cardinal(struct watch *w, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = NULL;
    long value = no_desktop;
    if (XGetWindowProperty(w->display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && items == 1 && after == 0)
        value = (long)(*(unsigned long *)data & 0xffffffffUL);
    if (data)
        XFree(data);
    return value;
}

// Reads _NET_CLIENT_LIST into list (at most max entries); returns the count, 0 when absent.
static int read_client_list(struct watch *w, Window *list, int max) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = NULL;
    int n = 0;
    if (XGetWindowProperty(w->display, w->root, w->client_list, 0, max, False, XA_WINDOW, &type,
                           &format, &items, &after, &data) == Success &&
        type == XA_WINDOW && format == 32) {
        for (unsigned long i = 0; i < items && n < max; i++)
            list[n++] = ((unsigned long *)data)[i];
    }
    if (data)
        XFree(data);
    return n;
}

// Prints _NET_STARTUP_ID of window, nothing when it has none; bytes that would break the
// line or its fields print as '?'.
static void print_startup_id(struct watch *w, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = NULL;
    if (XGetWindowProperty(w->display, window, w->startup_id, 0, 1024, False, AnyPropertyType,
                           &type, &format, &items, &after, &data) == Success &&
        format == 8) {
        for (unsigned long i = 0; i < items; i++)
            putchar(data[i] <= ' ' || data[i] == 0x7f ? '?' : data[i]);
    }
    if (data)
        XFree(data);
}

// Reads the state field of window's WM_STATE: NormalState, IconicState,
// WithdrawnState, or no_desktop when it has none.
static long read_wm_state(struct watch *w, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = NULL;
    long value = no_desktop;
    if (XGetWindowProperty(w->display, window, w->wm_state, 0, 2, False, w->wm_state, &type,
                           &format, &items, &after, &data) == Success &&
        type == w->wm_state && format == 32 && items >= 1)
        value = (long)(*(unsigned long *)data & 0xffffffffUL);
    if (data)
        XFree(data);
    return value;
}

static void print_state(long state) {
    switch (state) {
    case NormalState:
        printf("normal");
        break;
    case IconicState:
        printf("iconic");
        break;
    case WithdrawnState:
        printf("withdrawn");
        break;
    default:
        printf("none");
        break;
    }
}

static void print_desktop(long desktop) {
    if (desktop < 0)
        printf("none");
    else
        printf("%ld", desktop);
}

static struct watched *find(struct watch *w, Window window) {
    for (int i = 0; i < w->count; i++)
        if (w->windows[i].window == window)
            return &w->windows[i];
    return NULL;
}

static struct watched *add(struct watch *w, Window window) {
    struct watched *found = find(w, window);
    if (found || w->count == max_windows)
        return found;
    found = &w->windows[w->count++];
    memset(found, 0, sizeof *found);
    found->window = window;
    found->desktop = unknown;
    found->state = unknown;
    return found;
}

static void report_shown(struct watch *w, Window window) {
    printf("shown window=0x%lx current=", window);
    print_desktop(w->current);
    printf(" ms=%ld\n", elapsed_ms(w));
}

// Starts following a new top-level window: its property changes, visibility
// and map state; reports it shown when it is already viewable.
static void follow(struct watch *w, Window window) {
    struct watched *entry = add(w, window);
    if (!entry)
        return;
    XSelectInput(w->display, window, PropertyChangeMask | VisibilityChangeMask);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(w->display, window, &attributes))
        return;
    entry->desktop = read_cardinal(w, window, w->wm_desktop);
    if (attributes.map_state == IsViewable)
        report_shown(w, window);
}

// Predicate for XCheckIfEvent: walks the queue in order, never taking an
// event out of it, and notes where the first _NET_WM_DESKTOP change of the
// window in arg and the next change of _NET_CLIENT_LIST stand.
struct pending_query {
    Window window;
    Window root;
    Atom property;
    Atom client_list;
    int seen;         // events walked so far
    int desktop_at;   // position of the window's first desktop change, or -1
    int next_list_at; // position of the next client list change, or -1
};

static Bool note_pending(Display *display, XEvent *event, XPointer arg) {
    (void)display;
    struct pending_query *query = (struct pending_query *)arg;
    if (event->type == PropertyNotify) {
        if (event->xproperty.window == query->window && event->xproperty.atom == query->property &&
            query->desktop_at < 0)
            query->desktop_at = query->seen;
        if (event->xproperty.window == query->root && event->xproperty.atom == query->client_list &&
            query->next_list_at < 0)
            query->next_list_at = query->seen;
    }
    query->seen++;
    return False;
}

// The list is read as it is now, which may be ahead of the event being
// handled: a window in it may have been listed by a change still queued. The
// window's desktop at its listing is the value before its queued desktop
// changes when they all come after the next queued list change (or there is
// none); when one comes before it, the window may not have been listed yet, and
// it is looked at again at that change, once the events before it are handled.
static void client_list_changed(struct watch *w) {
    static Window list[max_windows];
    int n = read_client_list(w, list, max_windows);
    for (int i = 0; i < n; i++) {
        struct watched *entry = find(w, list[i]);
        if (entry && entry->listed)
            continue;
        if (!entry) {
            // Created before the watch could follow it; read it now.
            follow(w, list[i]);
            entry = find(w, list[i]);
            if (!entry)
                continue;
        }
        long now = read_cardinal(w, list[i], w->wm_desktop);
        XEvent unused;
        struct pending_query query = {list[i], w->root, w->wm_desktop, w->client_list, 0, -1, -1};
        XCheckIfEvent(w->display, &unused, note_pending, (XPointer)&query);
        int queued_change = query.desktop_at >= 0;
        if (queued_change && query.next_list_at >= 0 && query.desktop_at < query.next_list_at)
            continue;
        long at_listing = queued_change && entry->desktop != unknown ? entry->desktop : now;
        entry->listed = 1;
        entry->desktop = at_listing;
        printf("listed window=0x%lx desktop=", list[i]);
        print_desktop(at_listing);
        printf(" ms=%ld startup_id=", elapsed_ms(w));
        print_startup_id(w, list[i]);
        putchar('\n');
    }
}

static void window_desktop_changed(struct watch *w, Window window) {
    struct watched *entry = find(w, window);
    if (!entry)
        return;
    long desktop = read_cardinal(w, window, w->wm_desktop);
    if (entry->listed && !entry->preexisting && desktop != entry->desktop) {
        printf("desktop window=0x%lx desktop=", window);
        print_desktop(desktop);
        printf(" ms=%ld\n", elapsed_ms(w));
    }
    entry->desktop = desktop;
}

static void window_state_changed(struct watch *w, Window window) {
    struct watched *entry = find(w, window);
    if (!entry || entry->preexisting)
        return;
    long state = read_wm_state(w, window);
    if (state == entry->state)
        return;
    entry->state = state;
    printf("state window=0x%lx state=", window);
    print_state(state);
    printf(" current=");
    print_desktop(w->current);
    printf(" ms=%ld\n", elapsed_ms(w));
}

// Prints the child of the root that holds window, or None when it is gone.
static Window top_level_of(struct watch *w, Window window) {
    for (;;) {
        Window root = None, parent = None, *children = NULL;
        unsigned int n = 0;
        if (!XQueryTree(w->display, window, &root, &parent, &children, &n))
            return None;
        if (children)
            XFree(children);
        if (parent == w->root || parent == None)
            return window;
        window = parent;
    }
}

static void current_desktop_changed(struct watch *w) {
    long current = read_cardinal(w, w->root, w->current_desktop);
    if (current == w->current)
        return;
    w->current = current;
    printf("current desktop=");
    print_desktop(current);
    printf(" ms=%ld\n", elapsed_ms(w));
}

static void handle(struct watch *w, XEvent *event) {
    switch (event->type) {
    case CreateNotify:
        if (event->xcreatewindow.parent == w->root && !event->xcreatewindow.override_redirect)
            follow(w, event->xcreatewindow.window);
        break;
    case PropertyNotify:
        if (event->xproperty.window == w->root) {
            if (event->xproperty.atom == w->client_list)
                client_list_changed(w);
            else if (event->xproperty.atom == w->current_desktop)
                current_desktop_changed(w);
        } else if (event->xproperty.atom == w->wm_desktop) {
            window_desktop_changed(w, event->xproperty.window);
        } else if (event->xproperty.atom == w->wm_state) {
            window_state_changed(w, event->xproperty.window);
        }
        break;
    case MapNotify:
        if (event->xmap.event == w->root) {
            printf("mapped window=0x%lx current=", event->xmap.window);
            print_desktop(w->current);
            printf(" ms=%ld\n", elapsed_ms(w));
        }
        break;
    case VisibilityNotify:
        if (event->xvisibility.state != VisibilityFullyObscured) {
            struct watched *entry = find(w, event->xvisibility.window);
            if (entry && !entry->preexisting)
                report_shown(w, event->xvisibility.window);
        }
        break;
    default:
        break;
    }
}

static void print_final(struct watch *w) {
    for (int i = 0; i < w->count; i++) {
        struct watched *entry = &w->windows[i];
        if (!entry->listed || entry->preexisting)
            continue;
        XWindowAttributes attributes;
        int viewable = XGetWindowAttributes(w->display, entry->window, &attributes) &&
                       attributes.map_state == IsViewable;
        printf("final window=0x%lx desktop=", entry->window);
        print_desktop(read_cardinal(w, entry->window, w->wm_desktop));
        printf(" viewable=%d current=", viewable);
        print_desktop(read_cardinal(w, w->root, w->current_desktop));
        printf(" frame=0x%lx state=", top_level_of(w, entry->window));
        print_state(read_wm_state(w, entry->window));
        putchar('\n');
    }
}

int main(void) {
    static struct watch w;
    clock_gettime(CLOCK_MONOTONIC, &w.start);
    w.display = XOpenDisplay(NULL);
    if (!w.display) {
        fprintf(stderr, "wm_watch: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    w.root = DefaultRootWindow(w.display);
    w.client_list = XInternAtom(w.display, "_NET_CLIENT_LIST", False);
    w.current_desktop = XInternAtom(w.display, "_NET_CURRENT_DESKTOP", False);
    w.wm_desktop = XInternAtom(w.display, "_NET_WM_DESKTOP", False);
    w.startup_id = XInternAtom(w.display, "_NET_STARTUP_ID", False);
    w.wm_state = XInternAtom(w.display, "WM_STATE", False);
    w.current = unknown;
    char selection[32];
    snprintf(selection, sizeof selection, "_NET_WM_CM_S%d", DefaultScreen(w.display));
    int composited =
        XGetSelectionOwner(w.display, XInternAtom(w.display, selection, False)) != None;

    XGrabServer(w.display);
    XSelectInput(w.display, w.root, PropertyChangeMask | SubstructureNotifyMask);
    Window list[max_windows];
    int n = read_client_list(&w, list, max_windows);
    for (int i = 0; i < n; i++) {
        struct watched *entry = add(&w, list[i]);
        if (entry) {
            entry->listed = 1;
            entry->preexisting = 1;
        }
    }
    XUngrabServer(w.display);
    current_desktop_changed(&w);
    XSync(w.display, False);
    printf("composited=%d\nready\n", composited);
    fflush(stdout);

    struct pollfd fds[2] = {{ConnectionNumber(w.display), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        while (XPending(w.display)) {
            XEvent event;
            XNextEvent(w.display, &event);
            handle(&w, &event);
        }
        fflush(stdout);
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents) {
            char buffer[256];
            if (read(0, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    // Events that came before the end still count.
    XSync(w.display, False);
    while (XPending(w.display)) {
        XEvent event;
        XNextEvent(w.display, &event);
        handle(&w, &event);
    }
    print_final(&w);
    fflush(stdout);
    XCloseDisplay(w.display);
    return 0;
}
