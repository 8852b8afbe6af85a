#include "x11_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char magic_cookie_name[] = "MIT-MAGIC-COOKIE-1";
static const uint16_t family_local = 256;
static const uint16_t family_wild = 65535;
static const int max_display_number = 65535;
static const int max_screen_number = 255;

/// Parses the decimal digits at the start of `text`, at most 9 of them. Returns the number
/// and sets `*end` past it, or -1 when there is no digit.
static long parse_decimal(const char *text, const char **end) {
    long value = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9' && digits < 9) {
        value = value * 10 + (*text - '0');
        ++text;
        ++digits;
    }
    *end = text;
    return digits ? value : -1;
}

int parse_display_name(const char *name, DisplayName *display) {
    if (!name || !display)
        return 0;
    std::memset(display, 0, sizeof *display);
    if (name[0] == '/') { // a path to the server's socket: display 0
        if (std::strlen(name) >= sizeof display->socket_path)
            return 0;
        std::strcpy(display->socket_path, name);
        display->local = 1;
        return 1;
    }
    const char *slash = std::strrchr(name, '/');
    const char *protocol = nullptr;
    size_t protocol_length = 0;
    if (slash) {
        protocol = name;
        protocol_length = static_cast<size_t>(slash - name);
        name = slash + 1;
    }
    const char *colon = std::strrchr(name, ':');
    if (!colon)
        return 0;
    size_t host_length = static_cast<size_t>(colon - name);
    if (host_length > 0 && name[host_length - 1] == ':')
        return 0; // "host::N" is DECnet
    const char *end = nullptr;
    long number = parse_decimal(colon + 1, &end);
    if (number < 0 || number > max_display_number)
        return 0;
    long screen = 0;
    if (*end == '.') {
        screen = parse_decimal(end + 1, &end);
        if (screen < 0 || screen > max_screen_number)
            return 0;
    }
    if (*end != '\0')
        return 0;
    display->number = static_cast<int>(number);
    display->screen = static_cast<int>(screen);
    bool unix_protocol = protocol && protocol_length == 4 && std::memcmp(protocol, "unix", 4) == 0;
    bool unix_host = host_length == 0 || (host_length == 4 && std::memcmp(name, "unix", 4) == 0);
    if (protocol && !unix_protocol)
        return 0; // tcp, inet, inet6 or unknown
    display->local = unix_protocol || unix_host;
    return display->local;
}

/// Reads a big-endian 16-bit length and the field it announces. Returns 0 when the file
/// ends before the field does.
static int read_field(const unsigned char *file, size_t size, size_t *offset,
                      const unsigned char **field, size_t *length) {
    if (size - *offset < 2)
        return 0;
    size_t n = (static_cast<size_t>(file[*offset]) << 8) | file[*offset + 1];
    *offset += 2;
    if (size - *offset < n)
        return 0;
    *field = file + *offset;
    *length = n;
    *offset += n;
    return 1;
}

static bool field_is(const unsigned char *field, size_t length, const char *text) {
    return length == std::strlen(text) && std::memcmp(field, text, length) == 0;
}

int find_magic_cookie(const unsigned char *file, size_t size, const char *hostname, int number,
                      XAuthorization *auth) {
    if (!file || !hostname || !auth)
        return 0;
    char number_text[16];
    std::snprintf(number_text, sizeof number_text, "%d", number);
    size_t offset = 0;
    while (size - offset >= 2) {
        uint16_t family = static_cast<uint16_t>((file[offset] << 8) | file[offset + 1]);
        offset += 2;
        const unsigned char *address, *display, *name, *data;
        size_t address_length, display_length, name_length, data_length;
        if (!read_field(file, size, &offset, &address, &address_length) ||
            !read_field(file, size, &offset, &display, &display_length) ||
            !read_field(file, size, &offset, &name, &name_length) ||
            !read_field(file, size, &offset, &data, &data_length))
            return 0;
        bool host_matches = family == family_wild ||
                            (family == family_local && field_is(address, address_length, hostname));
        bool number_matches = display_length == 0 || field_is(display, display_length, number_text);
        if (host_matches && number_matches && field_is(name, name_length, magic_cookie_name) &&
            data_length == sizeof auth->data) {
            std::memcpy(auth->data, data, data_length);
            auth->data_length = data_length;
            return 1;
        }
    }
    return 0;
}

int authority_file_path(char *buffer, size_t capacity) {
    const char *explicit_path = std::getenv("XAUTHORITY");
    int needed;
    if (explicit_path) {
        needed = std::snprintf(buffer, capacity, "%s", explicit_path);
    } else {
        const char *home = std::getenv("HOME");
        if (!home)
            return 0;
        needed = std::snprintf(buffer, capacity, "%s/.Xauthority", home);
    }
    return needed >= 0 && static_cast<size_t>(needed) < capacity;
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// Waits until `fd` is ready for `events` or `deadline_ms` passes. Returns 1 when ready.
static int wait_ready(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return 0;
        struct pollfd entry = {fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR)
            return 0;
    }
}

/// Writes all `n` bytes, repeating after EINTR and short writes. Returns 1, or 0 on a
/// failure or timeout. SIGPIPE is never raised.
static int send_all(int fd, const void *data, size_t n, int64_t deadline_ms) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (n > 0) {
        ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, deadline_ms))
                return 0;
            continue;
        }
        if (sent <= 0)
            return 0;
        bytes += sent;
        n -= static_cast<size_t>(sent);
    }
    return 1;
}

/// Reads until the buffer holds at least `wanted` bytes (at most its size). Returns 0 on
/// timeout, end of stream or an error.
static int fill_buffer(XConnection *connection, size_t wanted, int64_t deadline_ms) {
    while (connection->buffered < wanted) {
        if (!wait_ready(connection->fd, POLLIN, deadline_ms))
            return 0;
        ssize_t got = recv(connection->fd, connection->buffer + connection->buffered,
                           sizeof connection->buffer - connection->buffered, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return 0;
        connection->buffered += static_cast<size_t>(got);
    }
    return 1;
}

/// Drops `n` bytes from the front of the buffer, reading and discarding those not yet read.
static int consume(XConnection *connection, size_t n, int64_t deadline_ms) {
    while (n > 0) {
        if (connection->buffered == 0 && !fill_buffer(connection, 1, deadline_ms))
            return 0;
        size_t step = n < connection->buffered ? n : connection->buffered;
        std::memmove(connection->buffer, connection->buffer + step, connection->buffered - step);
        connection->buffered -= step;
        n -= step;
    }
    return 1;
}

// The connection speaks the host's byte order (the setup's first byte says which), so
// fields are plain host-order copies.
static uint16_t get16(const unsigned char *p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

static uint32_t get32(const unsigned char *p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

static void put16(unsigned char *p, uint32_t value) {
    uint16_t narrow = static_cast<uint16_t>(value);
    std::memcpy(p, &narrow, sizeof narrow);
}

static void put32(unsigned char *p, uint32_t value) {
    std::memcpy(p, &value, sizeof value);
}

static size_t padded(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

/// Opens a stream socket to `address` (its path `length` bytes long, counting a leading
/// zero byte of an abstract name). Returns the descriptor or -1.
static int connect_unix(const char *path, size_t length, int64_t deadline_ms) {
    struct sockaddr_un address;
    if (length == 0 || length > sizeof address.sun_path)
        return -1;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), size) == 0)
        return fd;
    if (errno == EINPROGRESS || errno == EAGAIN) {
        int error = 0;
        socklen_t error_size = sizeof error;
        if (wait_ready(fd, POLLOUT, deadline_ms) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 && error == 0)
            return fd;
    }
    close(fd);
    return -1;
}

static int open_display_socket(const DisplayName &display, int64_t deadline_ms) {
    if (display.socket_path[0])
        return connect_unix(display.socket_path, std::strlen(display.socket_path), deadline_ms);
    char path[64];
    int length = std::snprintf(path + 1, sizeof path - 1, "/tmp/.X11-unix/X%d", display.number);
    path[0] = '\0'; // the abstract name first, as libxcb tries it
    int fd = connect_unix(path, static_cast<size_t>(length) + 1, deadline_ms);
    if (fd < 0)
        fd = connect_unix(path + 1, static_cast<size_t>(length), deadline_ms);
    return fd;
}

/// Takes the root window and id range of screen `screen` from a successful setup reply
/// (`body` is the reply after its first 8 bytes). Returns 0 when the reply is malformed.
static int read_setup(const unsigned char *body, size_t size, int screen, XConnection *connection) {
    if (size < 32)
        return 0;
    connection->id_base = get32(body + 4);
    connection->id_mask = get32(body + 8);
    size_t vendor_length = get16(body + 16);
    size_t screens = body[20];
    size_t formats = body[21];
    size_t offset = 32 + padded(vendor_length) + 8 * formats;
    for (size_t index = 0; index < screens; ++index) {
        if (size < offset || size - offset < 40)
            return 0;
        const unsigned char *entry = body + offset;
        if (static_cast<int>(index) == screen) {
            connection->root = get32(entry);
            connection->root_visual = get32(entry + 32);
            return connection->id_mask != 0;
        }
        size_t depths = entry[39];
        offset += 40;
        for (size_t d = 0; d < depths; ++d) {
            if (size < offset || size - offset < 8)
                return 0;
            offset += 8 + 24 * static_cast<size_t>(get16(body + offset + 2));
        }
    }
    return 0;
}

int x11_connect(const DisplayName &display, const XAuthorization &auth, int64_t deadline_ms,
                XConnection *connection, const char **reason) {
    std::memset(connection, 0, sizeof *connection);
    connection->fd = open_display_socket(display, deadline_ms);
    if (connection->fd < 0) {
        *reason = "cannot connect to the display's socket";
        return 0;
    }
    unsigned char request[12 + 20 + 16] = {};
    request[0] = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 'B' : 'l';
    put16(request + 2, 11);
    size_t length = 12;
    if (auth.data_length) {
        put16(request + 6, sizeof magic_cookie_name - 1);
        put16(request + 8, static_cast<uint32_t>(auth.data_length));
        std::memcpy(request + 12, magic_cookie_name, sizeof magic_cookie_name - 1);
        std::memcpy(request + 12 + 20, auth.data, auth.data_length);
        length = sizeof request;
    }
    if (!send_all(connection->fd, request, length, deadline_ms) ||
        !fill_buffer(connection, 8, deadline_ms)) {
        *reason = "no answer to the connection setup";
        x11_close(connection);
        return 0;
    }
    unsigned char status = connection->buffer[0];
    size_t body = 4 * static_cast<size_t>(get16(connection->buffer + 6));
    if (status != 1) {
        *reason = "the server refused the connection";
        x11_close(connection);
        return 0;
    }
    unsigned char *setup = static_cast<unsigned char *>(std::malloc(body ? body : 1));
    int ok = setup != nullptr && consume(connection, 8, deadline_ms);
    for (size_t done = 0; ok && done < body;) {
        ok = fill_buffer(connection, 1, deadline_ms);
        if (!ok)
            break;
        size_t step = body - done < connection->buffered ? body - done : connection->buffered;
        std::memcpy(setup + done, connection->buffer, step);
        done += step;
        ok = consume(connection, step, deadline_ms);
    }
    ok = ok && read_setup(setup, body, display.screen, connection);
    std::free(setup);
    if (!ok) {
        *reason = "unreadable connection setup";
        x11_close(connection);
        return 0;
    }
    return 1;
}

void x11_close(XConnection *connection) {
    if (connection->fd >= 0)
        close(connection->fd);
    connection->fd = -1;
}

int x11_read_packet(XConnection *connection, int64_t deadline_ms, unsigned char *packet) {
    if (!fill_buffer(connection, 32, deadline_ms))
        return 0;
    std::memcpy(packet, connection->buffer, 32);
    size_t extra = packet[0] == 1 ? 4 * static_cast<size_t>(get32(packet + 4)) : 0;
    return consume(connection, 32, deadline_ms) && consume(connection, extra, deadline_ms);
}

uint32_t x11_new_id(XConnection *connection) {
    uint32_t mask = connection->id_mask;
    uint32_t step = mask & (~mask + 1); // the lowest bit of the mask
    uint32_t id = connection->id_base | (connection->next_id & mask);
    connection->next_id += step;
    return id;
}

static int send_request(XConnection *connection, const unsigned char *request, size_t length) {
    ++connection->sequence;
    return send_all(connection->fd, request, length, monotonic_ms() + 1000);
}

int x11_create_input_window(XConnection *connection, uint32_t window, uint32_t event_mask) {
    unsigned char request[40] = {};
    request[0] = 1; // CreateWindow, depth CopyFromParent
    put16(request + 2, 10);
    put32(request + 4, window);
    put32(request + 8, connection->root);
    put16(request + 12, static_cast<uint16_t>(-100));
    put16(request + 14, static_cast<uint16_t>(-100));
    put16(request + 16, 1);
    put16(request + 18, 1);
    put16(request + 22, 2);             // InputOnly
    put32(request + 28, 0x200 | 0x800); // override-redirect, event-mask
    put32(request + 32, 1);
    put32(request + 36, event_mask);
    return send_request(connection, request, sizeof request);
}

int x11_select_input(XConnection *connection, uint32_t window, uint32_t event_mask) {
    unsigned char request[16] = {};
    request[0] = 2; // ChangeWindowAttributes
    put16(request + 2, 4);
    put32(request + 4, window);
    put32(request + 8, 0x800); // event-mask
    put32(request + 12, event_mask);
    return send_request(connection, request, sizeof request);
}

int x11_change_property(XConnection *connection, int mode, uint32_t window, uint32_t property,
                        uint32_t type, int format, const void *data, uint32_t count) {
    size_t data_length = static_cast<size_t>(count) * static_cast<size_t>(format / 8);
    size_t length = 24 + padded(data_length);
    if (length / 4 > 0xffff)
        return 0;
    unsigned char *request = static_cast<unsigned char *>(std::calloc(1, length));
    if (!request)
        return 0;
    request[0] = 18; // ChangeProperty
    request[1] = static_cast<unsigned char>(mode);
    put16(request + 2, static_cast<uint32_t>(length / 4));
    put32(request + 4, window);
    put32(request + 8, property);
    put32(request + 12, type);
    request[16] = static_cast<unsigned char>(format);
    put32(request + 20, count);
    if (data_length)
        std::memcpy(request + 24, data, data_length);
    int sent = send_request(connection, request, length);
    std::free(request);
    return sent;
}

int x11_send_client_message(XConnection *connection, uint32_t destination, uint32_t event_mask,
                            uint32_t window, uint32_t type, const unsigned char *data20) {
    unsigned char request[44] = {};
    request[0] = 25; // SendEvent, propagate false
    put16(request + 2, 11);
    put32(request + 4, destination);
    put32(request + 8, event_mask);
    unsigned char *event = request + 12;
    event[0] = X11_CLIENT_MESSAGE;
    event[1] = 8; // format
    put32(event + 4, window);
    put32(event + 8, type);
    std::memcpy(event + 12, data20, 20);
    return send_request(connection, request, sizeof request);
}

/// Waits for the reply to request `wanted`, handing events to the connection's handler.
/// Copies the reply's first 32 bytes to `head` and up to `capacity` bytes of its extra data
/// to `extra`; returns 1, or 0 on an error for that request or a timeout.
static int await_reply(XConnection *connection, uint16_t wanted, int64_t deadline_ms,
                       unsigned char *head, void *extra, size_t capacity) {
    for (;;) {
        if (!fill_buffer(connection, 32, deadline_ms))
            return 0;
        unsigned char *packet = connection->buffer;
        uint8_t kind = packet[0];
        uint16_t sequence = get16(packet + 2);
        if (kind == 1) {
            size_t extra_length = 4 * static_cast<size_t>(get32(packet + 4));
            if (sequence != wanted) { // a reply we no longer wait for
                if (!consume(connection, 32 + extra_length, deadline_ms))
                    return 0;
                continue;
            }
            std::memcpy(head, packet, 32);
            if (!consume(connection, 32, deadline_ms))
                return 0;
            size_t copied = 0;
            while (copied < extra_length) {
                if (!fill_buffer(connection, 1, deadline_ms))
                    return 0;
                size_t step = extra_length - copied < connection->buffered ? extra_length - copied
                                                                           : connection->buffered;
                if (copied < capacity) {
                    size_t keep = capacity - copied < step ? capacity - copied : step;
                    std::memcpy(static_cast<unsigned char *>(extra) + copied, connection->buffer,
                                keep);
                }
                copied += step;
                if (!consume(connection, step, deadline_ms))
                    return 0;
            }
            return 1;
        }
        unsigned char event[32];
        std::memcpy(event, packet, 32);
        if (!consume(connection, 32, deadline_ms))
            return 0;
        if (kind == 0) {
            if (sequence == wanted)
                return 0;
            continue;
        }
        if (connection->on_event)
            connection->on_event(connection->event_context, event);
    }
}

int x11_intern_atoms(XConnection *connection, const char *const *names, size_t count,
                     uint32_t *atoms, int64_t deadline_ms) {
    uint16_t first = static_cast<uint16_t>(connection->sequence + 1);
    for (size_t i = 0; i < count; ++i) {
        size_t name_length = std::strlen(names[i]);
        if (name_length > 200)
            return 0;
        unsigned char request[8 + 204] = {};
        request[0] = 16; // InternAtom, only-if-exists false
        size_t length = 8 + padded(name_length);
        put16(request + 2, static_cast<uint32_t>(length / 4));
        put16(request + 4, static_cast<uint32_t>(name_length));
        std::memcpy(request + 8, names[i], name_length);
        if (!send_request(connection, request, length))
            return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        unsigned char reply[32];
        if (!await_reply(connection, static_cast<uint16_t>(first + i), deadline_ms, reply, nullptr,
                         0))
            return 0;
        atoms[i] = get32(reply + 8);
        if (!atoms[i])
            return 0;
    }
    return 1;
}

int x11_sync(XConnection *connection, int64_t deadline_ms) {
    unsigned char request[4] = {43, 0, 1, 0}; // GetInputFocus
    unsigned char reply[32];
    return send_request(connection, request, sizeof request) &&
           await_reply(connection, connection->sequence, deadline_ms, reply, nullptr, 0);
}

long x11_get_property(XConnection *connection, uint32_t window, uint32_t property,
                      int64_t deadline_ms, void *value, size_t capacity, int *format) {
    unsigned char request[24] = {};
    request[0] = 20; // GetProperty, delete false
    put16(request + 2, 6);
    put32(request + 4, window);
    put32(request + 8, property);
    put32(request + 12, 0); // AnyPropertyType
    put32(request + 16, 0);
    put32(request + 20, static_cast<uint32_t>((capacity + 3) / 4));
    unsigned char reply[32];
    if (!send_request(connection, request, sizeof request) ||
        !await_reply(connection, connection->sequence, deadline_ms, reply, value, capacity))
        return -1;
    int property_format = reply[1];
    if (property_format == 0 || get32(reply + 8) == 0)
        return -1; // no such property
    size_t length = static_cast<size_t>(get32(reply + 16)) * (property_format / 8);
    if (format)
        *format = property_format;
    return static_cast<long>(length < capacity ? length : capacity);
}
