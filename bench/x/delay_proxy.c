/* An X display that is far away: listens on /tmp/.X11-unix/X<LISTEN> and
 * forwards every connection to the display named by DISPLAY (":N", a Unix
 * socket), holding each chunk of bytes for DELAY_MS milliseconds in each
 * direction, as a link with that one-way latency would. Byte order and chunk
 * boundaries are kept. Runs until killed.
 *
 *   delay_proxy LISTEN DELAY_MS
 *
 * The socket lies under a ".X11-unix/" directory, so the preload library's raw
 * path treats connections to it as X11 connections, as it would a local one.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { max_links = 64, max_chunks = 256, chunk_size = 65536 };

struct chunk {
    uint64_t due_ms;
    size_t length, sent;
    unsigned char *bytes;
};

/* One direction of one connection: bytes read from `from`, held, written to `to`. */
struct pipe_dir {
    int from, to;
    struct chunk queue[max_chunks];
    int head, count;
    int closed; /* `from` reached its end: close `to` once the queue is empty */
};

struct link {
    int used;
    struct pipe_dir up, down; /* client to server, server to client */
};

static struct link links[max_links];
static uint64_t delay_ms;

static uint64_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

static int connect_unix(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&address, sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

/* The server's socket: the path name, else the abstract name Xorg also binds. */
static int connect_display(int display) {
    char path[108];
    snprintf(path, sizeof path, "/tmp/.X11-unix/X%d", display);
    int fd = connect_unix(path);
    if (fd >= 0)
        return fd;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    size_t length = strlen(path);
    memcpy(address.sun_path + 1, path, length);
    if (connect(fd, (struct sockaddr *)&address, (socklen_t)(sizeof(sa_family_t) + 1 + length)) ==
        0)
        return fd;
    close(fd);
    return -1;
}

static void close_link(struct link *l) {
    close(l->up.from);
    close(l->down.from);
    for (int i = 0; i < l->up.count; i++)
        free(l->up.queue[(l->up.head + i) % max_chunks].bytes);
    for (int i = 0; i < l->down.count; i++)
        free(l->down.queue[(l->down.head + i) % max_chunks].bytes);
    memset(l, 0, sizeof *l);
}

/* Reads what `from` has into a new chunk, due delay_ms from now. 0 at end of input. */
static int take_in(struct pipe_dir *d) {
    if (d->count == max_chunks)
        return 1; /* full: read later */
    unsigned char *bytes = malloc(chunk_size);
    ssize_t n = bytes ? read(d->from, bytes, chunk_size) : -1;
    if (n <= 0) {
        free(bytes);
        return n < 0 && (errno == EINTR || errno == EAGAIN) ? 1 : 0;
    }
    struct chunk *c = &d->queue[(d->head + d->count) % max_chunks];
    *c = (struct chunk){now_ms() + delay_ms, (size_t)n, 0, bytes};
    d->count++;
    return 1;
}

/* Writes every chunk that is due. 0 when the peer is gone. */
static int give_out(struct pipe_dir *d, uint64_t now) {
    while (d->count > 0) {
        struct chunk *c = &d->queue[d->head];
        if (c->due_ms > now)
            return 1;
        ssize_t n = write(d->to, c->bytes + c->sent, c->length - c->sent);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        c->sent += (size_t)n;
        if (c->sent < c->length)
            return 1;
        free(c->bytes);
        d->head = (d->head + 1) % max_chunks;
        d->count--;
    }
    if (d->closed)
        shutdown(d->to, SHUT_WR);
    return 1;
}

int main(int argc, char **argv) {
    const char *display = getenv("DISPLAY");
    if (argc != 3 || !display || display[0] != ':') {
        fprintf(stderr, "usage: DISPLAY=:N delay_proxy LISTEN DELAY_MS\n");
        return 2;
    }
    int server_display = atoi(display + 1);
    delay_ms = (uint64_t)atol(argv[2]);
    char path[108];
    snprintf(path, sizeof path, "/tmp/.X11-unix/X%s", argv[1]);
    unlink(path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        perror("delay_proxy: listen");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    for (;;) {
        struct pollfd fds[1 + 2 * max_links];
        int owner[1 + 2 * max_links];
        int n = 0;
        fds[n++] = (struct pollfd){listener, POLLIN, 0};
        uint64_t now = now_ms(), next_due = UINT64_MAX;
        for (int i = 0; i < max_links; i++) {
            struct link *l = &links[i];
            if (!l->used)
                continue;
            struct pipe_dir *dirs[2] = {&l->up, &l->down};
            for (int k = 0; k < 2; k++) {
                if (dirs[k]->count > 0 && dirs[k]->queue[dirs[k]->head].due_ms < next_due)
                    next_due = dirs[k]->queue[dirs[k]->head].due_ms;
                if (!dirs[k]->closed) {
                    owner[n] = i * 2 + k;
                    fds[n++] = (struct pollfd){dirs[k]->from, POLLIN, 0};
                }
            }
        }
        int timeout = next_due == UINT64_MAX ? -1 : next_due <= now ? 0 : (int)(next_due - now);
        if (poll(fds, (nfds_t)n, timeout) < 0 && errno != EINTR)
            return 1;
        if (fds[0].revents & POLLIN) {
            int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
            int server = client >= 0 ? connect_display(server_display) : -1;
            int slot = -1;
            for (int i = 0; i < max_links && slot < 0; i++)
                if (!links[i].used)
                    slot = i;
            if (client >= 0 && server >= 0 && slot >= 0) {
                links[slot].used = 1;
                links[slot].up.from = client;
                links[slot].up.to = server;
                links[slot].down.from = server;
                links[slot].down.to = client;
            } else {
                if (client >= 0)
                    close(client);
                if (server >= 0)
                    close(server);
            }
        }
        for (int j = 1; j < n; j++) {
            if (!(fds[j].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            struct link *l = &links[owner[j] / 2];
            struct pipe_dir *d = owner[j] % 2 ? &l->down : &l->up;
            if (l->used && !take_in(d))
                d->closed = 1;
        }
        now = now_ms();
        for (int i = 0; i < max_links; i++) {
            struct link *l = &links[i];
            if (!l->used)
                continue;
            if (!give_out(&l->up, now) || !give_out(&l->down, now) ||
                (l->up.closed && l->down.closed && l->up.count == 0 && l->down.count == 0))
                close_link(l);
        }
    }
}
