/* A minimal X11 client that speaks the protocol itself over the display's
 * Unix socket with write and writev: no Xlib, no XCB. Enough to create and
 * map windows and to wait until the server has processed them. Used by the
 * raw-path test clients; every function exits the program on a failure. */
#ifndef RAW_X11_H
#define RAW_X11_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

struct raw_x11 {
    int fd;
    uint32_t id_base, id_mask, next_id;
    uint32_t root;
    uint16_t sequence; /* of the last request sent */
    int use_writev;    /* send every buffer with writev, split in pieces */
};

static inline void raw_die(const char *what) {
    fprintf(stderr, "raw_x11: %s: %s\n", what, errno ? strerror(errno) : "protocol error");
    exit(3);
}

static inline void raw_read_all(int fd, void *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, (char *)buf + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            raw_die("read");
        done += (size_t)got;
    }
}

/* Sends a buffer with one write call, or with one writev call whose elements
 * split it at 1, 3 and 7 bytes (so no request lies in one element). A short
 * count is an error: the sockets here are blocking. */
static inline void raw_send(struct raw_x11 *x, const unsigned char *buf, size_t n) {
    ssize_t sent;
    if (x->use_writev) {
        struct iovec parts[4];
        size_t cuts[5] = {0, 1, 3, 7, n};
        for (int i = 0; i < 4; i++) {
            size_t from = cuts[i] < n ? cuts[i] : n;
            size_t to = cuts[i + 1] < n ? cuts[i + 1] : n;
            parts[i].iov_base = (void *)(buf + from);
            parts[i].iov_len = to - from;
        }
        sent = writev(x->fd, parts, 4);
    } else {
        sent = write(x->fd, buf, n);
    }
    if (sent != (ssize_t)n)
        raw_die("send");
}

static inline void put16(unsigned char *p, uint16_t v) {
    memcpy(p, &v, 2);
}
static inline void put32(unsigned char *p, uint32_t v) {
    memcpy(p, &v, 4);
}
static inline uint16_t get16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
static inline uint32_t get32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

/* Connects to the display named by DISPLAY (":N" or ":N.S"), sends the
 * connection setup with write (never writev: the library learns that the
 * descriptor is an X11 connection from this request) and reads the reply. */
static inline void raw_connect(struct raw_x11 *x) {
    const char *display = getenv("DISPLAY");
    if (!display || display[0] != ':')
        raw_die("DISPLAY must be :N");
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", atoi(display + 1));
    x->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (x->fd < 0 || connect(x->fd, (struct sockaddr *)&address, sizeof address) != 0)
        raw_die("connect");

    unsigned char setup[12] = {0x6C, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (write(x->fd, setup, sizeof setup) != sizeof setup)
        raw_die("setup");
    unsigned char head[8];
    raw_read_all(x->fd, head, sizeof head);
    if (head[0] != 1)
        raw_die("setup refused");
    size_t rest = (size_t)get16(head + 6) * 4;
    unsigned char *reply = (unsigned char *)malloc(8 + rest);
    if (!reply)
        raw_die("malloc");
    memcpy(reply, head, 8);
    raw_read_all(x->fd, reply + 8, rest);
    x->id_base = get32(reply + 12);
    x->id_mask = get32(reply + 16);
    uint16_t vendor_length = get16(reply + 24);
    uint8_t formats = reply[29];
    size_t screen = 40 + ((vendor_length + 3u) & ~3u) + 8u * formats;
    x->root = get32(reply + screen);
    free(reply);
    x->next_id = 1;
    x->sequence = 0;
}

static inline uint32_t raw_new_id(struct raw_x11 *x) {
    uint32_t id = x->id_base | (x->next_id & x->id_mask);
    x->next_id++;
    return id;
}

/* Appends requests to a buffer of at least 32 free bytes; returns the size. */
static inline size_t raw_create_window(struct raw_x11 *x, unsigned char *out, uint32_t window) {
    memset(out, 0, 32);
    out[0] = 1; /* CreateWindow, depth CopyFromParent */
    put16(out + 2, 8);
    put32(out + 4, window);
    put32(out + 8, x->root);
    put16(out + 12, 10);  /* x */
    put16(out + 14, 10);  /* y */
    put16(out + 16, 120); /* width */
    put16(out + 18, 80);  /* height */
    put16(out + 22, 1);   /* InputOutput; visual CopyFromParent, no values */
    x->sequence++;
    return 32;
}

/* Appends a ChangeProperty that sets WM_CLASS ("tavo-raw", "TavoRaw") on
 * window, as toolkits do before a map; 44 bytes. */
static inline size_t raw_set_class(struct raw_x11 *x, unsigned char *out, uint32_t window) {
    static const char value[] = "tavo-raw\0TavoRaw"; /* and its final NUL: 17 bytes */
    memset(out, 0, 44);
    out[0] = 18; /* ChangeProperty */
    out[1] = 0;  /* Replace */
    put16(out + 2, 11);
    put32(out + 4, window);
    put32(out + 8, 67);  /* WM_CLASS */
    put32(out + 12, 31); /* STRING */
    out[16] = 8;
    put32(out + 20, sizeof value);
    memcpy(out + 24, value, sizeof value);
    x->sequence++;
    return 44;
}

static inline size_t raw_map_window(struct raw_x11 *x, unsigned char *out, uint32_t window) {
    out[0] = 8;
    out[1] = 0;
    put16(out + 2, 2);
    put32(out + 4, window);
    x->sequence++;
    return 8;
}

/* Sends GetInputFocus and reads until its reply: every request before it has
 * been processed. Errors on the way are counted and returned. */
static inline int raw_round_trip(struct raw_x11 *x) {
    unsigned char request[4] = {43, 0, 1, 0};
    if (write(x->fd, request, sizeof request) != sizeof request)
        raw_die("round trip");
    uint16_t wanted = ++x->sequence;
    int errors = 0;
    for (;;) {
        unsigned char packet[32];
        raw_read_all(x->fd, packet, sizeof packet);
        if (packet[0] == 0) {
            fprintf(stderr, "raw_x11: X error %u for request %u\n", packet[1], get16(packet + 2));
            errors++;
        } else if (packet[0] == 1) {
            size_t extra = (size_t)get32(packet + 4) * 4;
            while (extra > 0) {
                unsigned char skip[256];
                size_t n = extra < sizeof skip ? extra : sizeof skip;
                raw_read_all(x->fd, skip, n);
                extra -= n;
            }
            if (get16(packet + 2) == wanted)
                return errors;
        }
        /* events are passed over */
    }
}

#endif
