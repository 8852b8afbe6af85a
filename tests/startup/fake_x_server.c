/*
 * A fake X server, for what a real one never does to the launcher's connection:
 *
 *   silent       accepts and never answers, not even the connection setup;
 *   short-reply  answers the second read of the root's _NET_CLIENT_LIST with a reply that
 *                announces 1000 windows and carries none of them;
 *   stall        answers it with 1000 windows, then stops reading for good: the helper's
 *                requests about them pile up until its writes block.
 *
 * Otherwise it answers just enough of the announcement and the helper: the setup (one
 * screen), InternAtom, GetInputFocus, GetProperty (nothing is set but the client list),
 * and a PropertyNotify with a time for every ChangeProperty on a client's window. After the
 * first read of the client list it tells the client that the list changed.
 *
 *   fake_x_server MODE LOG
 *
 * It listens on the abstract socket of a free display number, where libxcb looks first,
 * prints that number on standard output, and serves one connection after another until it
 * is killed. LOG gets "get-property WINDOW" (hexadecimal) for every GetProperty, and
 * "stalled" once it stops reading.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { ROOT = 0x100, ROOT_VISUAL = 0x21, LISTED = 1000 };

static const char *mode;
static FILE *log_file;
static char atom_names[64][64];
static int atom_count;
static uint16_t sequence;
static int client_list_reads;

static int read_all(int fd, void *buffer, size_t n) {
    unsigned char *bytes = buffer;
    while (n > 0) {
        ssize_t got = read(fd, bytes, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        bytes += got;
        n -= (size_t)got;
    }
    return 1;
}

static int write_all(int fd, const void *buffer, size_t n) {
    const unsigned char *bytes = buffer;
    while (n > 0) {
        ssize_t put = send(fd, bytes, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return 0;
        bytes += put;
        n -= (size_t)put;
    }
    return 1;
}

static void put16(unsigned char *p, uint32_t v) {
    uint16_t narrow = (uint16_t)v;
    memcpy(p, &narrow, 2);
}

static void put32(unsigned char *p, uint32_t v) {
    memcpy(p, &v, 4);
}

static uint32_t get32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static uint32_t intern(const char *name, size_t length) {
    for (int i = 0; i < atom_count; ++i)
        if (strlen(atom_names[i]) == length && memcmp(atom_names[i], name, length) == 0)
            return 300 + (uint32_t)i;
    if (atom_count == 64 || length >= sizeof atom_names[0])
        return 0;
    memcpy(atom_names[atom_count], name, length);
    atom_names[atom_count][length] = '\0';
    return 300 + (uint32_t)atom_count++;
}

static int send_setup(int fd) {
    unsigned char reply[8 + 72] = {0};
    reply[0] = 1;
    put16(reply + 2, 11);
    put16(reply + 6, 72 / 4);
    unsigned char *body = reply + 8;
    put32(body + 0, 1);          // release
    put32(body + 4, 0x00400000); // resource id base
    put32(body + 8, 0x001fffff); // resource id mask
    put16(body + 18, 65535);     // maximum request length
    body[20] = 1;                // screens
    body[24] = 32;               // scanline unit
    body[25] = 32;               // scanline pad
    body[26] = 8;                // keycodes
    body[27] = 255;
    unsigned char *screen = body + 32;
    put32(screen + 0, ROOT);
    put16(screen + 20, 1024);
    put16(screen + 22, 768);
    put32(screen + 32, ROOT_VISUAL);
    screen[38] = 24; // root depth; no depths listed
    return write_all(fd, reply, sizeof reply);
}

static int send_property_notify(int fd, uint32_t window, uint32_t atom) {
    unsigned char event[32] = {0};
    event[0] = 28;
    put16(event + 2, sequence);
    put32(event + 4, window);
    put32(event + 8, atom);
    put32(event + 12, 12345); // time
    return write_all(fd, event, sizeof event);
}

/// A GetProperty reply of `count` 32-bit values announced, `carried` of them sent.
static int send_windows(int fd, uint32_t count, uint32_t carried) {
    size_t size = 32 + 4 * (size_t)carried;
    unsigned char *reply = calloc(1, size);
    if (!reply)
        return 0;
    reply[0] = 1;
    reply[1] = 32;
    put16(reply + 2, sequence);
    put32(reply + 4, carried);
    put32(reply + 8, 33); // WINDOW
    put32(reply + 16, count);
    for (uint32_t i = 0; i < carried; ++i)
        put32(reply + 32 + 4 * i, 0x00600001 + i);
    int ok = write_all(fd, reply, size);
    free(reply);
    return ok;
}

static void serve(int fd) {
    unsigned char setup[12];
    if (!read_all(fd, setup, sizeof setup))
        return;
    uint16_t name_length, data_length;
    memcpy(&name_length, setup + 6, 2);
    memcpy(&data_length, setup + 8, 2);
    unsigned char skip[1024];
    size_t rest = ((name_length + 3u) & ~3u) + ((data_length + 3u) & ~3u);
    if (rest > sizeof skip || !read_all(fd, skip, rest) || !send_setup(fd))
        return;
    sequence = 0;
    client_list_reads = 0;
    for (;;) {
        unsigned char header[4];
        if (!read_all(fd, header, sizeof header))
            return;
        uint16_t units;
        memcpy(&units, header + 2, 2);
        if (units == 0)
            return; // no big requests here
        size_t length = 4 * (size_t)units;
        unsigned char *request = malloc(length);
        if (!request)
            return;
        memcpy(request, header, 4);
        if (!read_all(fd, request + 4, length - 4)) {
            free(request);
            return;
        }
        ++sequence;
        unsigned char reply[32] = {1};
        put16(reply + 2, sequence);
        int ok = 1;
        switch (request[0]) {
        case 16: { // InternAtom
            uint16_t n;
            memcpy(&n, request + 4, 2);
            put32(reply + 8, 8 + (size_t)n <= length ? intern((const char *)request + 8, n) : 0);
            ok = write_all(fd, reply, sizeof reply);
            break;
        }
        case 18: // ChangeProperty: on a client's window, the notification with a time
            if (get32(request + 4) != ROOT)
                ok = send_property_notify(fd, get32(request + 4), get32(request + 8));
            break;
        case 20: { // GetProperty
            uint32_t window = get32(request + 4), property = get32(request + 8);
            fprintf(log_file, "get-property %x\n", window);
            fflush(log_file);
            if (window == ROOT && property == intern("_NET_CLIENT_LIST", 16)) {
                ++client_list_reads;
                if (client_list_reads == 2 && strcmp(mode, "short-reply") == 0) {
                    ok = send_windows(fd, LISTED, 0);
                } else if (client_list_reads == 2 && strcmp(mode, "stall") == 0) {
                    send_windows(fd, LISTED, LISTED);
                    fprintf(log_file, "stalled\n");
                    fflush(log_file);
                    for (;;)
                        pause();
                } else {
                    ok = send_windows(fd, 0, 0);
                    if (ok && client_list_reads == 1)
                        ok = send_property_notify(fd, ROOT, property);
                }
            } else {
                ok = write_all(fd, reply, sizeof reply); // no such property
            }
            break;
        }
        case 43: // GetInputFocus
            put32(reply + 8, ROOT);
            ok = write_all(fd, reply, sizeof reply);
            break;
        default: // CreateWindow, ChangeWindowAttributes, SendEvent...: no reply
            break;
        }
        free(request);
        if (!ok)
            return;
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fake_x_server silent|short-reply|stall LOG\n");
        return 2;
    }
    mode = argv[1];
    log_file = fopen(argv[2], "w");
    if (!log_file)
        return 1;
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    int number = -1;
    for (int n = 150; n < 1000 && number < 0; ++n) {
        char lock[64], file[64];
        snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
        snprintf(file, sizeof file, "/tmp/.X11-unix/X%d", n);
        if (access(lock, F_OK) == 0 || access(file, F_OK) == 0)
            continue; // a real server's, or one on its way
        struct sockaddr_un address = {0};
        address.sun_family = AF_UNIX;
        int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s", file);
        socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)length);
        if (bind(listener, (struct sockaddr *)&address, size) == 0)
            number = n;
    }
    if (number < 0 || listen(listener, 8) != 0)
        return 1;
    printf("%d\n", number);
    fflush(stdout);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        if (strcmp(mode, "silent") == 0)
            continue; // held open, never read, never answered
        serve(fd);
        close(fd);
    }
}
