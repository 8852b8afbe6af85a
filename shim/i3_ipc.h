// One command to a compositor that speaks i3's IPC on a Unix socket (sway, at
// $SWAYSOCK), with a bounded wait for its answer. Shared by the launcher and
// the preload library, so it uses the C library alone: no allocation, no
// exceptions, nothing of libstdc++, and every function is static inline.
//
// The wire format, in the host's byte order: the six bytes "i3-ipc", a 32-bit
// payload length, a 32-bit message type (0: run a command), the payload. The
// answer to a command has the same header and a JSON array with one object
// per command, such as [ { "success": true } ].

#ifndef TAVO_I3_IPC_H
#define TAVO_I3_IPC_H

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "deadline_io.h"

enum { i3_ipc_run_command = 0, i3_ipc_header_size = 14 };

enum i3_ipc_outcome {
    i3_ipc_no_answer = -1, // no connection, or no whole answer in time
    i3_ipc_refused = 0,    // answered, without success
    i3_ipc_done = 1,       // answered with success
};

/// The socket path of a compositor speaking i3's IPC for this session: the
/// value of SWAYSOCK when it names a socket that belongs to the effective user
/// (a path someone else made could take the commands meant for ours); null
/// otherwise, as when the variable is unset or empty.
static inline const char *i3_ipc_session_socket() {
    const char *path = getenv("SWAYSOCK");
    if (!path || !path[0] || strlen(path) >= sizeof(((struct sockaddr_un *)0)->sun_path))
        return 0;
    struct stat status;
    if (lstat(path, &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != geteuid())
        return 0;
    return path;
}

/// Whether an answer holds "success" followed by true, as JSON writes it with
/// or without spaces.
static inline bool i3_ipc_succeeded(const char *answer) {
    static const char key[] = "\"success\"";
    for (const char *at = strstr(answer, key); at; at = strstr(at + 1, key)) {
        const char *p = at + sizeof key - 1;
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        if (*p++ != ':')
            continue;
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        if (strncmp(p, "true", 4) == 0)
            return true;
    }
    return false;
}

/// Sends command to the socket at path and waits for the answer, all within
/// timeout_ms. The first answer_size - 1 bytes of the answer's payload go to
/// answer, NUL-ended ("" when none came). Never raises SIGPIPE; keeps errno.
static inline i3_ipc_outcome i3_ipc_command(const char *path, const char *command, long timeout_ms,
                                            char *answer, size_t answer_size) {
    int saved_errno = errno;
    answer[0] = '\0';
    long deadline = deadline_now_ms() + timeout_ms;
    size_t command_length = strlen(command);
    unsigned char message[i3_ipc_header_size + 256];
    if (command_length > sizeof message - i3_ipc_header_size)
        return i3_ipc_no_answer;
    uint32_t length = static_cast<uint32_t>(command_length);
    uint32_t type = i3_ipc_run_command;
    memcpy(message, "i3-ipc", 6);
    memcpy(message + 6, &length, 4);
    memcpy(message + 10, &type, 4);
    memcpy(message + i3_ipc_header_size, command, command_length);
    size_t message_length = i3_ipc_header_size + command_length;

    i3_ipc_outcome outcome = i3_ipc_no_answer;
    struct sockaddr_un address;
    int fd = unix_socket_address(path, &address)
                 ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)
                 : -1;
    if (fd < 0) {
        errno = saved_errno;
        return outcome;
    }
    size_t got = 0, kept = 0;
    unsigned char header[i3_ipc_header_size];
    uint32_t payload_length = 0;
    // A Unix socket connects at once or fails (EAGAIN: the listener's queue is full).
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0)
        goto done;
    if (!deadline_send_all(fd, message, message_length, deadline))
        goto done;
    // The header, then the payload; what does not fit in answer is read and dropped.
    for (;;) {
        unsigned char chunk[256];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!deadline_wait(fd, POLLIN, deadline))
                goto done;
            continue;
        }
        if (n <= 0)
            goto done;
        for (ssize_t i = 0; i < n; ++i, ++got) {
            if (got < i3_ipc_header_size) {
                header[got] = chunk[i];
                if (got + 1 == i3_ipc_header_size) {
                    if (memcmp(header, "i3-ipc", 6) != 0)
                        goto done;
                    memcpy(&payload_length, header + 6, 4);
                }
            } else if (kept + 1 < answer_size) {
                answer[kept++] = static_cast<char>(chunk[i]);
            }
        }
        answer[kept] = '\0';
        if (got >= i3_ipc_header_size && got - i3_ipc_header_size >= payload_length)
            break;
    }
    // A NUL inside the payload would hide what follows it; JSON has none.
    outcome = i3_ipc_succeeded(answer) ? i3_ipc_done : i3_ipc_refused;
done:
    close(fd);
    errno = saved_errno;
    return outcome;
}

#endif
