/* Window soak through the raw request stream: a client that writes X11
 * requests to the socket itself (tests/raw/raw_x11.h), with neither Xlib nor
 * XCB linked. The MapWindow requests of a round go out, in turn, one per
 * write call, all in one write call, or all in one writev call split in
 * pieces that no request fits in. See soak_windows.h for the loop, the checks
 * and the options. */
#include "soak_windows.h"

#include "raw_x11.h"

/* Holds the raw connection, the two atoms interned in main, a running count of X errors seen on
   this connection and one request buffer that every batch reuses and main frees at the end. */
struct raw_client {
    struct raw_x11 x;
    uint32_t client_list, net_wm_desktop;
    /* Counts the errors read_responses reads (including those answering requests outside its
       batch) and those raw_round_trip reports; raw_soak_errors hands this total to the loop. */
    long errors;
    unsigned char *buffer; /* requests of one batch */
    size_t buffer_size;
};

/* A buffer for n requests of at most 32 bytes each. */
static unsigned char *request_buffer(struct raw_client *c, size_t n) {
    /* The buffer only grows, and old contents are not kept because each caller fills it afresh.
       With a batch of 20, create asks for 640 bytes; the first query asks for 1 + 2 * 20 = 41
       requests and grows it to 1312 bytes. */
    if (c->buffer_size < n * 32) {
        free(c->buffer);
        c->buffer_size = n * 32;
        c->buffer = malloc(c->buffer_size);
        if (!c->buffer)
            soak_die("out of memory");
    }
    return c->buffer;
}

typedef void response_fn(void *data, size_t index, const unsigned char *reply,
                         const unsigned char *extra);

/* Reads responses until each of the count requests that follow sequence
 * number first has been answered, by a reply (handed to handle with the
 * request's index and the reply's extra bytes) or by an error (counted).
 * Events are passed over. */
static void read_responses(struct raw_client *c, uint16_t first, size_t count, response_fn *handle,
                           void *data) {
    size_t answered = 0;
    unsigned char *extra = NULL;
    size_t extra_size = 0;
    while (answered < count) {
        unsigned char packet[32];
        raw_read_all(c->x.fd, packet, sizeof packet);
        /* The 16-bit sequence number is taken relative to first + 1 and wrapped, so the request
           sent right after first was read gets index 0 even across a wrap. With first = 65534 and
           a response numbered 1, the index is (uint16_t)(1 - 65535) = 2. Answers to earlier
           requests give a large index and are skipped. */
        size_t index = (uint16_t)(get16(packet + 2) - (uint16_t)(first + 1));
        /* Type 0 is an error and type 1 a reply; anything else is a 32-byte event that needs no
           further read and is dropped. Only the first five errors are printed, but all are
           counted. */
        if (packet[0] == 0) {
            if (c->errors++ < 5)
                fprintf(stderr, "xerror request=%u error=%u resource=0x%x\n", packet[10], packet[1],
                        get32(packet + 4));
            if (index < count)
                answered++;
        } else if (packet[0] == 1) {
            /* The reply's length field counts 4-byte units beyond the 32-byte packet. These bytes
               are read even for a reply outside the batch, because leaving them would misalign
               every later packet. */
            size_t length = (size_t)get32(packet + 4) * 4;
            if (length > extra_size) {
                free(extra);
                extra = malloc(length);
                extra_size = length;
                if (!extra)
                    soak_die("out of memory");
            }
            raw_read_all(c->x.fd, extra, length);
            if (index < count) {
                handle(data, index, packet, extra);
                answered++;
            }
        }
    }
    free(extra);
}

/* An InternAtom reply carries the atom at byte 8; data is an array indexed by request index. */
static void keep_atom(void *data, size_t index, const unsigned char *reply,
                      const unsigned char *extra) {
    (void)extra;
    ((uint32_t *)data)[index] = get32(reply + 8);
}

static uint32_t intern(struct raw_client *c, const char *name) {
    size_t length = strlen(name);
    unsigned char request[64];
    /* Caps the name at 56 bytes so that the name, padded to four, fits after the 8-byte header. */
    if (length > sizeof request - 8)
        soak_die("atom name too long");
    memset(request, 0, sizeof request);
    request[0] = 16; /* InternAtom, only-if-exists false */
    /* The length is in 4-byte units: 2 for the header plus the padded name. "_NET_WM_DESKTOP" has
       15 bytes, so 2 + 4 = 6 units and 24 bytes are sent, the last pad byte zero from the memset. */
    put16(request + 2, (uint16_t)(2 + (length + 3) / 4));
    put16(request + 4, (uint16_t)length);
    memcpy(request + 8, name, length);
    /* The sequence is advanced only after sending, so the reply is expected as first + 1, index 0. */
    uint16_t first = c->x.sequence;
    raw_send(&c->x, request, 8 + (length + 3) / 4 * 4);
    c->x.sequence++;
    uint32_t atom = 0;
    read_responses(c, first, 1, keep_atom, &atom);
    /* An error answer never calls keep_atom, so the atom stays 0. */
    if (!atom)
        soak_die("cannot intern an atom");
    return atom;
}

static void raw_soak_create(void *context, uint32_t *windows, int n) {
    struct raw_client *c = context;
    unsigned char *buffer = request_buffer(c, (size_t)n);
    size_t size = 0;
    for (int i = 0; i < n; i++) {
        windows[i] = raw_new_id(&c->x);
        size += raw_create_window(&c->x, buffer + size, windows[i]);
    }
    raw_send(&c->x, buffer, size);
    /* The round trip makes sure the server has created every window before the first map. */
    c->errors += raw_round_trip(&c->x);
}

static void raw_soak_map(void *context, const uint32_t *windows, int n, int round) {
    struct raw_client *c = context;
    unsigned char *buffer = request_buffer(c, (size_t)n);
    /* Rounds 0, 3, 6, … write each MapWindow on its own, reusing the start of the buffer. No reply
       is read here, so an error a map provokes is counted later by read_responses or
       raw_round_trip. */
    if (round % 3 == 0) {
        for (int i = 0; i < n; i++)
            raw_send(&c->x, buffer, raw_map_window(&c->x, buffer, windows[i]));
        return;
    }
    size_t size = 0;
    for (int i = 0; i < n; i++)
        size += raw_map_window(&c->x, buffer + size, windows[i]);
    /* writev is switched on only for round % 3 == 2 and off again right after, so every other send
       uses plain writes. */
    c->x.use_writev = round % 3 == 2;
    raw_send(&c->x, buffer, size);
    c->x.use_writev = 0;
}

struct query {
    const uint32_t *windows;
    int n;
    struct window_state *states;
    uint32_t *listed;
    size_t listed_count;
};

/* Response 0 is the client list; then, per window, its _NET_WM_DESKTOP and
 * its attributes. */
static void keep_state(void *data, size_t index, const unsigned char *reply,
                       const unsigned char *extra) {
    struct query *q = data;
    if (index == 0) {
        /* Only a format-32 property of type WINDOW is kept; otherwise listed stays NULL with count
           0, and no window counts as managed. */
        if (reply[1] == 32 && get32(reply + 8) == 33 /* WINDOW */) {
            q->listed_count = get32(reply + 16);
            q->listed = malloc(q->listed_count * sizeof *q->listed + 1);
            if (!q->listed)
                soak_die("out of memory");
            memcpy(q->listed, extra, q->listed_count * 4);
        }
        return;
    }
    /* After index 0, the indices alternate per window: index 3 is window 1's _NET_WM_DESKTOP and
       index 4 is its attributes. */
    struct window_state *state = &q->states[(index - 1) / 2];
    if (index % 2 == 1) {
        /* A value length of 0 means the property is absent, so the desktop keeps the -1 preset in
           raw_soak_query. */
        if (reply[1] == 32 && get32(reply + 16) >= 1)
            state->desktop = get32(extra);
    } else {
        state->map_state = reply[26];
    }
}

/* Builds a 6-unit GetProperty with offset 0 (from the memset). length is in 4-byte units, and type
   0 accepts any type. The sequence is advanced as each request is put in the buffer, before
   anything is sent. */
static size_t put_get_property(struct raw_client *c, unsigned char *out, uint32_t window,
                               uint32_t property, uint32_t type, uint32_t length) {
    memset(out, 0, 24);
    out[0] = 20; /* GetProperty, delete false */
    put16(out + 2, 6);
    put32(out + 4, window);
    put32(out + 8, property);
    put32(out + 12, type);
    put32(out + 20, length);
    c->x.sequence++;
    return 24;
}

static size_t put_window_request(struct raw_client *c, unsigned char *out, uint8_t opcode,
                                 uint32_t window) {
    out[0] = opcode;
    out[1] = 0;
    put16(out + 2, 2);
    put32(out + 4, window);
    c->x.sequence++;
    return 8;
}

static void raw_soak_query(void *context, const uint32_t *windows, int n,
                           struct window_state *states) {
    struct raw_client *c = context;
    unsigned char *buffer = request_buffer(c, 1 + 2 * (size_t)n);
    /* first is read before any request is numbered, so the client list answers as index 0. */
    uint16_t first = c->x.sequence;
    size_t size = put_get_property(c, buffer, c->x.root, c->client_list, 33, 1u << 20);
    for (int i = 0; i < n; i++) {
        /* The -1 presets stay when the answer to a request is an error. */
        states[i].desktop = -1;
        states[i].map_state = -1;
        size += put_get_property(c, buffer + size, windows[i], c->net_wm_desktop, 0, 1);
        size += put_window_request(c, buffer + size, 3 /* GetWindowAttributes */, windows[i]);
    }
    raw_send(&c->x, buffer, size);
    struct query q = {windows, n, states, NULL, 0};
    read_responses(c, first, 1 + 2 * (size_t)n, keep_state, &q);
    for (int i = 0; i < n; i++)
        states[i].managed = soak_listed(q.listed, q.listed_count, windows[i]);
    free(q.listed);
}

static void raw_soak_destroy(void *context, const uint32_t *windows, int n) {
    struct raw_client *c = context;
    unsigned char *buffer = request_buffer(c, (size_t)n);
    size_t size = 0;
    for (int i = 0; i < n; i++)
        size += put_window_request(c, buffer + size, 4 /* DestroyWindow */, windows[i]);
    raw_send(&c->x, buffer, size);
    c->errors += raw_round_trip(&c->x);
}

static long raw_soak_errors(void *context) {
    return ((struct raw_client *)context)->errors;
}

int main(int argc, char **argv) {
    struct soak_options options = soak_parse(argc, argv);
    struct raw_client client;
    memset(&client, 0, sizeof client);
    raw_connect(&client.x);
    client.client_list = intern(&client, "_NET_CLIENT_LIST");
    client.net_wm_desktop = intern(&client, "_NET_WM_DESKTOP");
    struct soak_path path = {"raw",          &client,          raw_soak_create, raw_soak_map,
                             raw_soak_query, raw_soak_destroy, raw_soak_errors};
    int status = soak_run(&path, &options);
    free(client.buffer);
    /* A failed check exits before "ready", so the holder never sees the client as ready. */
    if (status != 0)
        return 1;
    soak_hold();
    return 0;
}
