// A few method calls on the D-Bus session bus, with a bounded wait for their
// answers: the smallest client that KWin's scripting interface needs. Shared
// by the launcher and the preload library, so it uses the C library alone: no
// allocation, no exceptions, nothing of libstdc++, every function static
// inline, and nothing of libdbus (a program may have its own copy, in any
// state).
//
// One exchange is one connection: connect to the Unix socket named by
// DBUS_SESSION_BUS_ADDRESS (path= or abstract=), authenticate as this user
// (EXTERNAL, the credentials the kernel passes), say Hello, make the calls,
// read their answers, close. The authentication, the Hello and the first
// calls go out in one write; the bus handles them in order.
//
// Messages are written in little-endian order ('l') with protocol version 1:
// a 12-byte fixed header (endianness, type, flags, version, body length,
// serial), an array of header fields, each a code byte and a variant, padded
// to 8 bytes, then the body. Only the types the calls here use are written (s,
// o, g, u, i), and only the header fields an answer needs are read back (its
// reply serial, error name and signature); an answer in big-endian order is
// read as well.

#ifndef TAVO_DBUS_CLIENT_H
#define TAVO_DBUS_CLIENT_H

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "deadline_io.h"

enum {
    dbus_method_call = 1,
    dbus_method_return = 2,
    dbus_error = 3,
    dbus_max_message = 4096, // the calls here are far smaller
};

// ---------------------------------------------------------------------------
// The bus address
// ---------------------------------------------------------------------------

/// The first Unix socket address in DBUS_SESSION_BUS_ADDRESS (entries split
/// by ';', keys by ','; values %-escaped), as a sockaddr_un of *length bytes.
/// False when the variable is unset or names no path= or abstract= socket.
static inline bool dbus_session_address(struct sockaddr_un *address, socklen_t *length) {
    const char *text = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!text)
        return false;
    while (*text) {
        const char *end = strchr(text, ';');
        if (!end)
            end = text + strlen(text);
        if (strncmp(text, "unix:", 5) == 0) {
            for (const char *key = text + 5; key < end;) {
                const char *key_end = key;
                while (key_end < end && *key_end != ',')
                    ++key_end;
                bool abstract = strncmp(key, "abstract=", 9) == 0;
                if (abstract || strncmp(key, "path=", 5) == 0) {
                    memset(address, 0, sizeof *address);
                    address->sun_family = AF_UNIX;
                    size_t at = abstract ? 1 : 0; // an abstract name starts with a NUL
                    const char *value = key + (abstract ? 9 : 5);
                    while (value < key_end) {
                        if (at + 1 >= sizeof address->sun_path)
                            return false;
                        char c = *value++;
                        if (c == '%') {
                            char hex[3] = {0, 0, 0};
                            if (key_end - value < 2)
                                return false;
                            hex[0] = value[0];
                            hex[1] = value[1];
                            char *hex_end = nullptr;
                            c = static_cast<char>(strtol(hex, &hex_end, 16));
                            if (hex_end != hex + 2)
                                return false;
                            value += 2;
                        }
                        address->sun_path[at++] = c;
                    }
                    if (at == (abstract ? 1u : 0u))
                        return false;
                    *length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + at +
                                                     (abstract ? 0 : 1));
                    return true;
                }
                key = key_end < end ? key_end + 1 : end;
            }
        }
        text = *end ? end + 1 : end;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Writing a message
// ---------------------------------------------------------------------------

struct dbus_writer {
    unsigned char *bytes; // the message starts here; alignment counts from it
    size_t size, used;
    bool overflow;
};

static inline void dbus_put(dbus_writer *w, const void *data, size_t n) {
    if (w->overflow || n > w->size - w->used) {
        w->overflow = true;
        return;
    }
    memcpy(w->bytes + w->used, data, n);
    w->used += n;
}

static inline void dbus_align(dbus_writer *w, size_t alignment) {
    static const unsigned char zeros[8] = {0};
    size_t pad = (alignment - w->used % alignment) % alignment;
    dbus_put(w, zeros, pad);
}

static inline void dbus_put_u32(dbus_writer *w, uint32_t value) {
    dbus_align(w, 4);
    unsigned char le[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    dbus_put(w, le, 4);
}

/// A string or object path: its length, its bytes, a NUL.
static inline void dbus_put_string(dbus_writer *w, const char *text) {
    size_t n = strlen(text);
    dbus_put_u32(w, static_cast<uint32_t>(n));
    dbus_put(w, text, n + 1);
}

/// A signature: a one-byte length, its bytes, a NUL.
static inline void dbus_put_signature(dbus_writer *w, const char *signature) {
    unsigned char n = static_cast<unsigned char>(strlen(signature));
    dbus_put(w, &n, 1);
    dbus_put(w, signature, n + 1u);
}

/// A header field whose value is a string-like type (s, o or g).
static inline void dbus_put_field(dbus_writer *w, unsigned char code, char type,
                                  const char *value) {
    dbus_align(w, 8);
    dbus_put(w, &code, 1);
    char signature[2] = {type, 0};
    dbus_put_signature(w, signature);
    if (type == 'g')
        dbus_put_signature(w, value);
    else
        dbus_put_string(w, value);
}

/// Appends to w a method call with serial: destination, path, interface,
/// member and string arguments (count of them; the signature is that many
/// 's'). False when it does not fit.
static inline bool dbus_put_call(dbus_writer *w, uint32_t serial, const char *destination,
                                 const char *path, const char *interface, const char *member,
                                 const char *const *arguments, int count) {
    if (count > 8)
        return false;
    dbus_writer m = {w->bytes + w->used, w->size - w->used, 0, w->overflow};
    const unsigned char fixed[4] = {'l', dbus_method_call, 0, 1};
    dbus_put(&m, fixed, 4);
    dbus_put_u32(&m, 0); // the body's length, filled in below
    dbus_put_u32(&m, serial);
    dbus_put_u32(&m, 0); // the fields' length, filled in below
    size_t fields_start = m.used + (8 - m.used % 8) % 8;
    dbus_put_field(&m, 1, 'o', path);
    if (interface)
        dbus_put_field(&m, 2, 's', interface);
    dbus_put_field(&m, 3, 's', member);
    dbus_put_field(&m, 6, 's', destination);
    char signature[9];
    for (int i = 0; i < count; ++i)
        signature[i] = 's';
    signature[count] = '\0';
    if (count > 0)
        dbus_put_field(&m, 8, 'g', signature);
    size_t fields_length = m.used - fields_start;
    dbus_align(&m, 8);
    size_t body_start = m.used;
    for (int i = 0; i < count; ++i)
        dbus_put_string(&m, arguments[i]);
    if (m.overflow) {
        w->overflow = true;
        return false;
    }
    uint32_t lengths[2] = {static_cast<uint32_t>(m.used - body_start),
                           static_cast<uint32_t>(fields_length)};
    dbus_writer patch = {m.bytes + 4, 4, 0, false};
    dbus_put_u32(&patch, lengths[0]);
    patch = {m.bytes + 12, 4, 0, false};
    dbus_put_u32(&patch, lengths[1]);
    w->used += m.used;
    return true;
}

// ---------------------------------------------------------------------------
// Reading answers
// ---------------------------------------------------------------------------

/// What an answer to one of the calls says.
struct dbus_answer {
    uint32_t serial;     // of the call it answers; 0 while none came
    int type;            // dbus_method_return or dbus_error
    char error[96];      // the error's name, for an error
    char signature[16];  // the body's signature
    int32_t first_int;   // the body's first value when the signature starts with i or b
    char first_text[96]; // or its first string (an error's message)
};

static inline uint32_t dbus_get_u32(const unsigned char *p, bool big) {
    return big ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
               : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

static inline void dbus_copy_text(char *dst, size_t size, const unsigned char *src, size_t n) {
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/// The length of the whole message at bytes (have of them): 0 while its
/// fixed header is incomplete, (size_t)-1 when it is no message this client
/// can take.
static inline size_t dbus_message_length(const unsigned char *bytes, size_t have) {
    if (have < 16)
        return 0;
    if ((bytes[0] != 'l' && bytes[0] != 'B') || bytes[3] != 1)
        return static_cast<size_t>(-1);
    bool big = bytes[0] == 'B';
    uint64_t fields = dbus_get_u32(bytes + 12, big);
    uint64_t body = dbus_get_u32(bytes + 4, big);
    uint64_t total = ((16 + fields + 7) & ~uint64_t(7)) + body;
    return total > dbus_max_message ? static_cast<size_t>(-1) : static_cast<size_t>(total);
}

/// Reads the answer in the whole message at bytes (length of them) into
/// *answer; false for a message that answers nothing (a signal) or that this
/// client cannot read.
static inline bool dbus_read_answer(const unsigned char *bytes, size_t length,
                                    dbus_answer *answer) {
    bool big = bytes[0] == 'B';
    int type = bytes[1];
    if (type != dbus_method_return && type != dbus_error)
        return false;
    memset(answer, 0, sizeof *answer);
    answer->type = type;
    size_t fields_end = 16 + dbus_get_u32(bytes + 12, big);
    size_t at = 16;
    while (at < fields_end) {
        at = (at + 7) & ~size_t(7);
        if (at + 4 > fields_end)
            return false;
        unsigned char code = bytes[at];
        unsigned char signature_length = bytes[at + 1];
        if (signature_length != 1 || bytes[at + 3] != 0)
            return false;
        char kind = static_cast<char>(bytes[at + 2]);
        at += 4;
        if (kind == 'u') {
            at = (at + 3) & ~size_t(3);
            if (at + 4 > fields_end)
                return false;
            if (code == 5)
                answer->serial = dbus_get_u32(bytes + at, big);
            at += 4;
        } else if (kind == 's' || kind == 'o') {
            at = (at + 3) & ~size_t(3);
            if (at + 4 > fields_end)
                return false;
            size_t n = dbus_get_u32(bytes + at, big);
            if (n > fields_end || at + 4 + n + 1 > fields_end)
                return false;
            if (code == 4)
                dbus_copy_text(answer->error, sizeof answer->error, bytes + at + 4, n);
            at += 4 + n + 1;
        } else if (kind == 'g') {
            if (at + 1 > fields_end)
                return false;
            size_t n = bytes[at];
            if (at + 1 + n + 1 > fields_end)
                return false;
            if (code == 8)
                dbus_copy_text(answer->signature, sizeof answer->signature, bytes + at + 1, n);
            at += 1 + n + 1;
        } else {
            return false;
        }
    }
    size_t body = (fields_end + 7) & ~size_t(7);
    char first = answer->signature[0];
    if ((first == 'i' || first == 'b') && body + 4 <= length) {
        answer->first_int = static_cast<int32_t>(dbus_get_u32(bytes + body, big));
    } else if (first == 's' && body + 4 <= length) {
        size_t n = dbus_get_u32(bytes + body, big);
        if (n <= length && body + 4 + n <= length)
            dbus_copy_text(answer->first_text, sizeof answer->first_text, bytes + body + 4, n);
    }
    return answer->serial != 0;
}

// ---------------------------------------------------------------------------
// A connection
// ---------------------------------------------------------------------------

struct dbus_link {
    int fd;
    long deadline; // deadline_now_ms time
    bool authenticated;
    unsigned char in[dbus_max_message];
    size_t have;
};

static inline bool dbus_send_all(dbus_link *link, const unsigned char *bytes, size_t n) {
    return deadline_send_all(link->fd, bytes, n, link->deadline);
}

/// Reads more bytes into link->in; false at the deadline, an error or the end.
static inline bool dbus_receive(dbus_link *link) {
    for (;;) {
        if (link->have == sizeof link->in)
            return false;
        ssize_t n = recv(link->fd, link->in + link->have, sizeof link->in - link->have, 0);
        if (n > 0) {
            link->have += static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && deadline_wait(link->fd, POLLIN, link->deadline))
            continue;
        return false;
    }
}

static inline void dbus_consume(dbus_link *link, size_t n) {
    memmove(link->in, link->in + n, link->have - n);
    link->have -= n;
}

/// Connects to the session bus and sends the authentication, BEGIN, the Hello
/// (serial 1) and first (first_length bytes of method calls, serials from 2
/// on) at once; the deadline is timeout_ms from now. False, with nothing left
/// open, when the bus cannot be reached.
static inline bool dbus_open(dbus_link *link, long timeout_ms, const unsigned char *first,
                             size_t first_length) {
    link->fd = -1;
    link->deadline = deadline_now_ms() + timeout_ms;
    link->authenticated = false;
    link->have = 0;
    struct sockaddr_un address;
    socklen_t address_length;
    if (!dbus_session_address(&address, &address_length))
        return false;
    unsigned char out[dbus_max_message];
    // The user id, its decimal digits written in hex.
    char uid_text[16], auth[96];
    snprintf(uid_text, sizeof uid_text, "%u", static_cast<unsigned>(geteuid()));
    int n = snprintf(auth, sizeof auth, "%cAUTH EXTERNAL ", 0);
    for (const char *c = uid_text; *c; ++c)
        n += snprintf(auth + n, sizeof auth - n, "%02x", static_cast<unsigned char>(*c));
    n += snprintf(auth + n, sizeof auth - n, "\r\nBEGIN\r\n");
    dbus_writer w = {out, sizeof out, 0, false};
    dbus_put(&w, auth, static_cast<size_t>(n));
    size_t message_start = w.used;
    dbus_writer hello = {out + message_start, sizeof out - message_start, 0, false};
    if (!dbus_put_call(&hello, 1, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "Hello", nullptr, 0))
        return false;
    w.used += hello.used;
    dbus_put(&w, first, first_length);
    if (w.overflow)
        return false;
    link->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (link->fd < 0)
        return false;
    if (connect(link->fd, reinterpret_cast<struct sockaddr *>(&address), address_length) != 0 ||
        !dbus_send_all(link, out, w.used)) {
        close(link->fd);
        link->fd = -1;
        return false;
    }
    return true;
}

/// Sends more method calls (as dbus_put_call wrote them) on an open link.
static inline bool dbus_send_calls(dbus_link *link, const unsigned char *calls, size_t length) {
    return link->fd >= 0 && dbus_send_all(link, calls, length);
}

/// Waits for the next answer to any call (skipping the rest: signals);
/// false at the deadline or on a broken link.
static inline bool dbus_next_answer(dbus_link *link, dbus_answer *answer) {
    if (link->fd < 0)
        return false;
    for (;;) {
        if (!link->authenticated) {
            // The server's answer to the authentication: "OK <guid>\r\n".
            unsigned char *line_end =
                static_cast<unsigned char *>(memchr(link->in, '\n', link->have));
            if (line_end) {
                if (link->have < 3 || memcmp(link->in, "OK ", 3) != 0)
                    return false;
                dbus_consume(link, static_cast<size_t>(line_end - link->in) + 1);
                link->authenticated = true;
                continue;
            }
        } else {
            size_t length = dbus_message_length(link->in, link->have);
            if (length == static_cast<size_t>(-1))
                return false;
            if (length != 0 && length <= link->have) {
                bool answered = dbus_read_answer(link->in, length, answer);
                dbus_consume(link, length);
                if (answered)
                    return true;
                continue;
            }
        }
        if (!dbus_receive(link))
            return false;
    }
}

/// Waits for the answer to the call with serial, skipping other messages
/// (the Hello's answer, signals, answers to other calls); false at the
/// deadline or on a broken link.
static inline bool dbus_await(dbus_link *link, uint32_t serial, dbus_answer *answer) {
    while (dbus_next_answer(link, answer))
        if (answer->serial == serial)
            return true;
    return false;
}

static inline void dbus_close(dbus_link *link) {
    if (link->fd >= 0)
        close(link->fd);
    link->fd = -1;
}

#endif
