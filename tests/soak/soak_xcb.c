/* Window soak through XCB: maps with xcb_map_window, xcb_map_window_checked
 * (each checked) and a MapWindow request handed to xcb_send_request, one way
 * per round in turn, on one long-lived connection. See soak_windows.h for the
 * loop, the checks and the options. */
#include "soak_windows.h"

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

/* Shared by every callback of the xcb path; errors counts both checked and unchecked failures. */
struct xcb_client {
    xcb_connection_t *connection;
    xcb_screen_t *screen;
    xcb_atom_t client_list, net_wm_desktop;
    long errors;
};

static void note_error(struct xcb_client *c, const xcb_generic_error_t *error) {
    if (c->errors++ < 5)
        fprintf(stderr, "xerror request=%d error=%d resource=0x%x\n", error->major_code,
                error->error_code, error->resource_id);
}

/* Takes the errors of unchecked requests out of the event queue. */
static void drain_events(struct xcb_client *c) {
    /* Unchecked requests deliver their errors here as events with response type 0; every other
       event is discarded. */
    xcb_generic_event_t *event;
    while ((event = xcb_poll_for_event(c->connection))) {
        if (event->response_type == 0)
            note_error(c, (xcb_generic_error_t *)event);
        free(event);
    }
    if (xcb_connection_has_error(c->connection))
        soak_die("the XCB connection broke");
}

/* One round trip: every request sent so far has been processed. */
static void round_trip(struct xcb_client *c) {
    /* Replies and errors come in request order, so once the GetInputFocus reply is in, errors of
       all earlier unchecked requests are already queued for drain_events. */
    free(xcb_get_input_focus_reply(c->connection, xcb_get_input_focus(c->connection), NULL));
    drain_events(c);
}

static xcb_atom_t intern(struct xcb_client *c, const char *name) {
    /* only_if_exists is 0, so the server creates the atom if it is missing. */
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        c->connection, xcb_intern_atom(c->connection, 0, (uint16_t)strlen(name), name), NULL);
    if (!reply)
        soak_die("cannot intern an atom");
    xcb_atom_t atom = reply->atom;
    free(reply);
    return atom;
}

static void xcb_soak_create(void *context, uint32_t *windows, int n) {
    struct xcb_client *c = context;
    /* Only the background pixel is set, matching the single XCB_CW_BACK_PIXEL bit. */
    uint32_t values[] = {c->screen->white_pixel};
    for (int i = 0; i < n; i++) {
        windows[i] = xcb_generate_id(c->connection);
        xcb_create_window(c->connection, XCB_COPY_FROM_PARENT, windows[i], c->screen->root, 10, 10,
                          64, 48, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, c->screen->root_visual,
                          XCB_CW_BACK_PIXEL, values);
    }
    round_trip(c);
}

/* A core MapWindow request as the XCB library lays it out. */
struct map_request {
    uint8_t major_opcode;
    uint8_t pad;
    uint16_t length;
    uint32_t window;
};

static void send_map(struct xcb_client *c, xcb_window_t window) {
    /* count 2 covers the request and the empty trailing element; isvoid marks a request with no
       reply. */
    static const xcb_protocol_request_t description = {
        .count = 2, .ext = NULL, .opcode = XCB_MAP_WINDOW, .isvoid = 1};
    struct map_request request = {XCB_MAP_WINDOW, 0, 2, window};
    /* The send functions use the two elements before the first one themselves. */
    struct iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = NULL;
    parts[3].iov_len = 0;
    /* Flags 0 make the request unchecked, so its errors arrive through drain_events. */
    xcb_send_request(c->connection, 0, parts + 2, &description);
}

static void xcb_soak_map(void *context, const uint32_t *windows, int n, int round) {
    struct xcb_client *c = context;
    for (int i = 0; i < n; i++) {
        /* Case 1 blocks on each map until the server has handled it, so that way costs one round
           trip per window. */
        switch (round % 3) {
        case 0:
            xcb_map_window(c->connection, windows[i]);
            break;
        case 1: {
            xcb_generic_error_t *error =
                xcb_request_check(c->connection, xcb_map_window_checked(c->connection, windows[i]));
            if (error) {
                note_error(c, error);
                free(error);
            }
            break;
        }
        default:
            send_map(c, windows[i]);
            break;
        }
    }
    /* The flush puts unchecked maps on the wire before the query that follows. */
    xcb_flush(c->connection);
    drain_events(c);
}

static void xcb_soak_query(void *context, const uint32_t *windows, int n,
                           struct window_state *states) {
    struct xcb_client *c = context;
    /* Every request is sent before any reply is read, so one query costs a single round trip. The
       length is in 4-byte units. */
    xcb_get_property_cookie_t list_cookie = xcb_get_property(
        c->connection, 0, c->screen->root, c->client_list, XCB_ATOM_WINDOW, 0, 1u << 20);
    xcb_get_property_cookie_t *desktops = malloc((size_t)n * sizeof *desktops);
    xcb_get_window_attributes_cookie_t *attributes = malloc((size_t)n * sizeof *attributes);
    if (!desktops || !attributes)
        soak_die("out of memory");
    for (int i = 0; i < n; i++) {
        desktops[i] = xcb_get_property(c->connection, 0, windows[i], c->net_wm_desktop,
                                       XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
        attributes[i] = xcb_get_window_attributes(c->connection, windows[i]);
    }

    xcb_get_property_reply_t *list = xcb_get_property_reply(c->connection, list_cookie, NULL);
    const uint32_t *listed = NULL;
    size_t listed_count = 0;
    /* listed points into the list reply, which is freed only after every window has been checked
       against it. */
    if (list && list->format == 32 && list->type == XCB_ATOM_WINDOW) {
        listed = xcb_get_property_value(list);
        /* The value length is in bytes here; dividing by 4 gives the number of window ids. */
        listed_count = (size_t)xcb_get_property_value_length(list) / 4;
    }
    for (int i = 0; i < n; i++) {
        states[i].managed = soak_listed(listed, listed_count, windows[i]);
        xcb_get_property_reply_t *desktop =
            xcb_get_property_reply(c->connection, desktops[i], NULL);
        states[i].desktop = -1;
        /* At least 4 bytes means one 32-bit item; otherwise the desktop stays -1. */
        if (desktop && desktop->format == 32 && xcb_get_property_value_length(desktop) >= 4)
            states[i].desktop = *(const uint32_t *)xcb_get_property_value(desktop);
        free(desktop);
        xcb_get_window_attributes_reply_t *reply =
            xcb_get_window_attributes_reply(c->connection, attributes[i], NULL);
        states[i].map_state = reply ? reply->map_state : -1;
        free(reply);
    }
    free(list);
    free(desktops);
    free(attributes);
}

static void xcb_soak_destroy(void *context, const uint32_t *windows, int n) {
    struct xcb_client *c = context;
    for (int i = 0; i < n; i++)
        xcb_destroy_window(c->connection, windows[i]);
    round_trip(c);
}

static long xcb_soak_errors(void *context) {
    struct xcb_client *c = context;
    /* Draining first counts errors that arrived after the last round trip. */
    drain_events(c);
    return c->errors;
}

int main(int argc, char **argv) {
    struct soak_options options = soak_parse(argc, argv);
    struct xcb_client client;
    memset(&client, 0, sizeof client);
    int screen_number = 0;
    client.connection = xcb_connect(NULL, &screen_number);
    if (xcb_connection_has_error(client.connection))
        soak_die("cannot connect to the display");
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(client.connection));
    /* xcb_connect sets screen_number to the screen the display name chose; the iterator is
       advanced to it. */
    for (int i = 0; i < screen_number; i++)
        xcb_screen_next(&screens);
    client.screen = screens.data;
    client.client_list = intern(&client, "_NET_CLIENT_LIST");
    client.net_wm_desktop = intern(&client, "_NET_WM_DESKTOP");
    struct soak_path path = {"xcb",          &client,          xcb_soak_create, xcb_soak_map,
                             xcb_soak_query, xcb_soak_destroy, xcb_soak_errors};
    if (soak_run(&path, &options) != 0)
        return 1;
    soak_hold();
    return 0;
}
