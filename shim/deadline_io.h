// Bounded exchanges over a local stream socket: the monotonic clock in
// milliseconds, the wait for a descriptor to be ready, and the send of a whole
// buffer, each ending at a deadline; and the address of a socket's path. Shared by the library's
// talks with window managers and compositors (bspwm, notion, sway's IPC, D-Bus) and by the
// launcher, which includes the IPC headers too; C library only, errno left as
// the calls set it.

#ifndef TAVO_DEADLINE_IO_H
#define TAVO_DEADLINE_IO_H

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>

static inline long deadline_now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

/// Waits until fd is ready for events, or hung up or in error (the next call
/// on it then says which), up to deadline (deadline_now_ms time).
static inline bool deadline_wait(int fd, short events, long deadline) {
    for (;;) {
        long left = deadline - deadline_now_ms();
        if (left <= 0)
            return false;
        struct pollfd entry = {fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

/// Sends the n bytes at bytes on the non-blocking socket fd by deadline,
/// without raising SIGPIPE; false when they could not all go.
static inline bool deadline_send_all(int fd, const void *bytes, size_t n, long deadline) {
    const char *at = static_cast<const char *>(bytes);
    size_t sent = 0;
    while (sent < n) {
        ssize_t done = send(fd, at + sent, n - sent, MSG_NOSIGNAL);
        if (done > 0)
            sent += static_cast<size_t>(done);
        else if (done < 0 && errno == EINTR)
            continue;
        else if (done < 0 && errno == EAGAIN && deadline_wait(fd, POLLOUT, deadline))
            continue;
        else
            return false;
    }
    return true;
}

/// Fills *address with the Unix socket at path; false when path does not fit.
static inline bool unix_socket_address(const char *path, struct sockaddr_un *address) {
    size_t length = strlen(path);
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (length >= sizeof address->sun_path)
        return false;
    memcpy(address->sun_path, path, length);
    return true;
}

#endif
