/* Window soak through Xlib: maps with XMapWindow (even rounds) and XMapRaised
 * (odd rounds) on one long-lived display. See soak_windows.h for the loop,
 * the checks and the options. */
#include "soak_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

/* Context shared by every callback through the void pointer; errors counts X errors reported
   asynchronously, so a failing request raises the count rather than stopping the soak. */
struct xlib_client {
    Display *display;
    Window root;
    Atom client_list, net_wm_desktop;
    long errors;
};

/* count_error receives no context, so main points this at its one client before installing the
   handler. */
static struct xlib_client *error_client;

static int count_error(Display *display, XErrorEvent *error) {
    (void)display;
    /* Only the first five errors are printed; later ones just raise the count. */
    if (error_client->errors++ < 5)
        fprintf(stderr, "xerror request=%d error=%d resource=0x%lx\n", error->request_code,
                error->error_code, error->resourceid);
    return 0;
}

static void xlib_create(void *context, uint32_t *windows, int n) {
    struct xlib_client *c = context;
    XSetWindowAttributes attributes;
    /* Zeroed so background_pixel, the only field CWBackPixel selects, is the one value that
       matters. */
    memset(&attributes, 0, sizeof attributes);
    attributes.background_pixel = WhitePixel(c->display, DefaultScreen(c->display));
    for (int i = 0; i < n; i++)
        windows[i] = (uint32_t)XCreateWindow(c->display, c->root, 10, 10, 64, 48, 0, CopyFromParent,
                                             InputOutput, CopyFromParent, CWBackPixel, &attributes);
    /* XSync waits until the server has handled every creation, so their errors are counted before
       the loop goes on. */
    XSync(c->display, False);
}

static void xlib_map(void *context, const uint32_t *windows, int n, int round) {
    struct xlib_client *c = context;
    for (int i = 0; i < n; i++) {
        /* Round 4 maps with XMapWindow and round 5 with XMapRaised, so both requests are
           exercised. */
        if (round % 2 == 0)
            XMapWindow(c->display, windows[i]);
        else
            XMapRaised(c->display, windows[i]);
    }
    /* Only flushed: the map requests go out without waiting for replies, leaving the window
       manager to act before the query. */
    XFlush(c->display);
}

/* The first 32-bit item of a property, or -1 when the window has none. */
static long read_cardinal(struct xlib_client *c, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = NULL;
    long value = -1;
    /* Asks for a single 4-byte unit of any type; only a format-32 property with at least one item
       changes the -1 result. */
    if (XGetWindowProperty(c->display, window, property, 0, 1, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        type != None && format == 32 && items >= 1)
        value = ((long *)data)[0];
    if (data)
        XFree(data);
    return value;
}

/* The windows of the root's _NET_CLIENT_LIST; *count is 0 when it is absent. */
static uint32_t *read_client_list(struct xlib_client *c, size_t *count) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = NULL;
    *count = 0;
    /* Up to 1<<20 units of 4 bytes in one request, typed WINDOW; any other type or format reads as
       absent. */
    if (XGetWindowProperty(c->display, c->root, c->client_list, 0, 1L << 20, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) != Success ||
        type != XA_WINDOW || format != 32) {
        if (data)
            XFree(data);
        return NULL;
    }
    /* The extra byte keeps the size nonzero when the list is empty, so malloc returning NULL means
       no memory. */
    uint32_t *list = malloc(items * sizeof *list + 1);
    if (!list)
        soak_die("out of memory");
    for (unsigned long i = 0; i < items; i++)
        list[i] = (uint32_t)((long *)data)[i];
    XFree(data);
    *count = items;
    return list;
}

static void xlib_query(void *context, const uint32_t *windows, int n, struct window_state *states) {
    struct xlib_client *c = context;
    size_t listed = 0;
    /* The client list is read once per query, not once per window. */
    uint32_t *list = read_client_list(c, &listed);
    for (int i = 0; i < n; i++) {
        states[i].managed = soak_listed(list, listed, windows[i]);
        states[i].desktop = read_cardinal(c, windows[i], c->net_wm_desktop);
        XWindowAttributes attributes;
        states[i].map_state =
            XGetWindowAttributes(c->display, windows[i], &attributes) ? attributes.map_state : -1;
    }
    free(list);
}

static void xlib_destroy(void *context, const uint32_t *windows, int n) {
    struct xlib_client *c = context;
    for (int i = 0; i < n; i++)
        XDestroyWindow(c->display, windows[i]);
    /* The sync makes destroy errors land in errors before xlib_errors is read. */
    XSync(c->display, False);
}

static long xlib_errors(void *context) {
    return ((struct xlib_client *)context)->errors;
}

int main(int argc, char **argv) {
    struct soak_options options = soak_parse(argc, argv);
    struct xlib_client client;
    memset(&client, 0, sizeof client);
    client.display = XOpenDisplay(NULL);
    if (!client.display)
        soak_die("cannot open the display");
    /* Set before the handler is installed, since count_error dereferences it on the first error. */
    error_client = &client;
    XSetErrorHandler(count_error);
    client.root = DefaultRootWindow(client.display);
    client.client_list = XInternAtom(client.display, "_NET_CLIENT_LIST", False);
    client.net_wm_desktop = XInternAtom(client.display, "_NET_WM_DESKTOP", False);
    struct soak_path path = {"xlib",     &client,      xlib_create, xlib_map,
                             xlib_query, xlib_destroy, xlib_errors};
    if (soak_run(&path, &options) != 0)
        return 1;
    soak_hold();
    return 0;
}
