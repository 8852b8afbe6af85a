#include "x11_client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xauth.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

static const char magic_cookie_name[] = "MIT-MAGIC-COOKIE-1";

int parse_display_name(const char *name, DisplayName *display) {
    if (!name || !*name || !display) // libxcb would read DISPLAY for these
        return 0;
    std::memset(display, 0, sizeof *display);
    char *host = nullptr;
    int number = 0, screen = 0;
    if (!xcb_parse_display(name, &host, &number, &screen))
        return 0;
    // libxcb keeps the protocol, the part before the last '/', to itself; its connection
    // goes to a local socket for the protocol "unix", or without a protocol for an empty
    // host or the host "unix".
    const char *slash = std::strrchr(name, '/');
    bool local;
    if (slash)
        local = slash - name == 4 && std::memcmp(name, "unix", 4) == 0;
    else
        local = host[0] == '\0' || std::strcmp(host, "unix") == 0;
    std::free(host);
    display->local = local;
    display->number = number;
    display->screen = screen;
    return local;
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// The limit: a timer whose signal shuts the connection's socket down
// ---------------------------------------------------------------------------

// libxcb waits without a deadline: for the setup reply, and in every write when the server
// has stopped reading. A shut down socket ends each of those waits at once with an error,
// so the timer's handler does only that.
static volatile sig_atomic_t limited_fd = -1;
static volatile sig_atomic_t limit_passed = 0;

static struct {
    int active;
    pid_t owner; // the process whose timer `timer` is
    timer_t timer;
    struct sigaction old_alarm, old_pipe;
    sigset_t old_mask;
} limit_state;

static void on_limit(int, siginfo_t *info, void *) {
    if (info->si_code != SI_TIMER)
        return; // an alarm of somebody else's
    int saved = errno;
    int fd = limited_fd;
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        limit_passed = 1;
    }
    errno = saved;
}

/// Arms the limit for socket `fd` at `limit_ms`, installing the handler and a timer of this
/// process first where needed. Returns 0 when no timer can be made.
static int arm_limit(int fd, int64_t limit_ms) {
    if (!limit_state.active) {
        struct sigaction action = {};
        action.sa_sigaction = on_limit;
        action.sa_flags = SA_SIGINFO; // no SA_RESTART: a blocked connect ends with EINTR
        sigemptyset(&action.sa_mask);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGALRM, &action, &limit_state.old_alarm);
        sigaction(SIGPIPE, &ignore, &limit_state.old_pipe); // libxcb writes without MSG_NOSIGNAL
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm, &limit_state.old_mask);
        limit_state.active = 1;
        limit_state.owner = 0;
    }
    if (limit_state.owner != getpid()) { // new, or the timer of the process this one forked from
        struct sigevent event = {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        if (timer_create(CLOCK_MONOTONIC, &event, &limit_state.timer) != 0)
            return 0;
        limit_state.owner = getpid();
    }
    limited_fd = fd;
    limit_passed = 0;
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(limit_ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(limit_ms % 1000) * 1000000 + 1; // never 0: disarms
    return timer_settime(limit_state.timer, TIMER_ABSTIME, &when, nullptr) == 0;
}

/// Deletes this process's timer and puts back the signal handling and mask.
static void disarm_limit() {
    if (!limit_state.active)
        return;
    if (limit_state.owner == getpid())
        timer_delete(limit_state.timer);
    limited_fd = -1;
    sigprocmask(SIG_SETMASK, &limit_state.old_mask, nullptr);
    sigaction(SIGALRM, &limit_state.old_alarm, nullptr);
    sigaction(SIGPIPE, &limit_state.old_pipe, nullptr);
    limit_state.active = 0;
}

// ---------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------

/// Opens a stream socket to `path` (`length` bytes, counting the leading zero byte of an
/// abstract name), retrying while the server's backlog is full, until `deadline_ms`.
/// Returns a close-on-exec descriptor above standard error, or -1 with errno set.
static int connect_unix(const char *path, size_t length, int64_t deadline_ms) {
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && fd <= STDERR_FILENO) { // where libxcb would write a refusal's text
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    if (fd < 0)
        return -1;
    for (;;) {
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), size) == 0)
            return fd;
        if (errno != EAGAIN && errno != EINTR)
            break;
        if (monotonic_ms() >= deadline_ms) {
            errno = ETIMEDOUT;
            break;
        }
        struct timespec pause = {0, 10 * 1000000};
        nanosleep(&pause, nullptr);
    }
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

/// The display's socket: the abstract name first and, only where there is none, the file,
/// as libxcb does. Returns the descriptor or -1.
static int open_display_socket(int number, int64_t deadline_ms) {
    char path[64];
    int length = std::snprintf(path + 1, sizeof path - 1, "/tmp/.X11-unix/X%d", number);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path - 1)
        return -1;
    path[0] = '\0';
    int fd = connect_unix(path, static_cast<size_t>(length) + 1, deadline_ms);
    if (fd >= 0 || (errno != ENOENT && errno != ECONNREFUSED))
        return fd;
    return connect_unix(path + 1, static_cast<size_t>(length), deadline_ms);
}

/// The MIT-MAGIC-COOKIE-1 that libXau finds for local display `number`, as libxcb asks for
/// it (the host name, the display number in decimal), or null. libXau reads the file by its
/// name (XAUTHORITY, else HOME/.Xauthority) with a blocking open, which a FIFO would hold
/// forever: the file is opened here without blocking and must be a regular file, and libXau
/// is pointed at this very descriptor's file, so a name changed meanwhile cannot matter.
static Xauth *authority_entry(int number) {
    const char *name = XauFileName();
    if (!name)
        return nullptr;
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    char number_text[16];
    std::snprintf(number_text, sizeof number_text, "%d", number);
    char *types[] = {const_cast<char *>(magic_cookie_name)};
    int type_lengths[] = {static_cast<int>(sizeof magic_cookie_name - 1)};
    auto find = [&] {
        return XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned>(std::strlen(host)), host,
                                    static_cast<unsigned>(std::strlen(number_text)), number_text, 1,
                                    types, type_lengths);
    };
    char own_path[32];
    std::snprintf(own_path, sizeof own_path, "/proc/self/fd/%d", fd);
    if (access(own_path, R_OK) != 0) { // no /proc: the name, checked a moment ago
        close(fd);
        return find();
    }
    const char *before = std::getenv("XAUTHORITY");
    char *saved = before ? strdup(before) : nullptr;
    if (before && !saved) {
        close(fd);
        return nullptr;
    }
    setenv("XAUTHORITY", own_path, 1);
    Xauth *entry = find();
    if (saved)
        setenv("XAUTHORITY", saved, 1);
    else
        unsetenv("XAUTHORITY");
    std::free(saved);
    close(fd);
    return entry;
}

/// Points standard error at /dev/null (libxcb writes a refusal's reason there) and returns
/// what restore_stderr needs to put it back.
static int quiet_stderr() {
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0 && null_fd != STDERR_FILENO) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    return saved;
}

static void restore_stderr(int saved) {
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    } else {
        close(STDERR_FILENO); // it was closed before
    }
}

int x11_connect(const DisplayName &display, const XAuthorization &auth, int64_t deadline_ms,
                XConnection *connection, const char **reason) {
    std::memset(connection, 0, sizeof *connection);
    connection->fd = -1;
    if (!display.local) {
        *reason = "not a local display";
        return 0;
    }
    int fd = open_display_socket(display.number, deadline_ms);
    if (fd < 0) {
        *reason = "cannot connect to the display's socket";
        return 0;
    }
    xcb_auth_info_t info = {};
    Xauth *entry = nullptr;
    if (auth.data_length) {
        info.namelen = sizeof magic_cookie_name - 1;
        info.name = const_cast<char *>(magic_cookie_name);
        info.datalen = static_cast<int>(auth.data_length);
        info.data = const_cast<char *>(reinterpret_cast<const char *>(auth.data));
    } else if ((entry = authority_entry(display.number))) {
        info.namelen = entry->name_length;
        info.name = entry->name;
        info.datalen = entry->data_length;
        info.data = entry->data;
    }
    if (!arm_limit(fd, deadline_ms)) {
        close(fd);
        if (entry)
            XauDisposeAuth(entry);
        *reason = "no timer for the connection";
        return 0;
    }
    connection->limit_ms = deadline_ms;
    int saved_stderr = quiet_stderr();
    xcb_connection_t *xcb = xcb_connect_to_fd(fd, info.namelen ? &info : nullptr);
    restore_stderr(saved_stderr);
    if (entry)
        XauDisposeAuth(entry);
    if (xcb_connection_has_error(xcb)) { // libxcb has closed the socket
        *reason = limit_passed ? "no answer to the connection setup"
                               : "the server refused the connection";
        xcb_disconnect(xcb);
        disarm_limit();
        return 0;
    }
    connection->xcb = xcb;
    connection->fd = xcb_get_file_descriptor(xcb);
    const xcb_setup_t *setup = xcb_get_setup(xcb);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int index = 0; index < display.screen && screens.rem > 0; ++index)
        xcb_screen_next(&screens);
    if (display.screen < 0 || screens.rem <= 0 || setup->resource_id_mask == 0) {
        *reason = "the display has no such screen";
        x11_close(connection);
        return 0;
    }
    connection->root = screens.data->root;
    connection->root_visual = screens.data->root_visual;
    connection->id_mask = setup->resource_id_mask;
    return 1;
}

void x11_set_limit(XConnection *connection, int64_t limit_ms) {
    connection->limit_ms = limit_ms;
    if (connection->xcb && !arm_limit(connection->fd, limit_ms))
        shutdown(connection->fd, SHUT_RDWR); // unbounded is worse than nothing
}

void x11_close(XConnection *connection) {
    disarm_limit();
    if (connection->xcb) {
        // xcb_disconnect shuts the socket down before closing it, which would end it for a
        // forked process that still uses it too: it gets /dev/null in the socket's place.
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup3(null_fd, connection->fd, O_CLOEXEC);
            close(null_fd);
        }
        xcb_disconnect(connection->xcb);
    }
    connection->xcb = nullptr;
    connection->fd = -1;
    connection->buffered = 0;
}

// ---------------------------------------------------------------------------
// Requests, replies and events
// ---------------------------------------------------------------------------

static int64_t bounded(const XConnection *connection, int64_t deadline_ms) {
    return deadline_ms < connection->limit_ms ? deadline_ms : connection->limit_ms;
}

/// Waits until `fd` is readable (or at its end) or `deadline_ms` passes. Returns 1 when
/// ready.
static int wait_readable(int fd, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return 0;
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR)
            return 0;
    }
}

/// Takes an event that libxcb has already read into `buffer`, when there is none there.
static void take_queued_event(XConnection *connection) {
    if (connection->buffered)
        return;
    xcb_generic_event_t *event = xcb_poll_for_queued_event(connection->xcb);
    if (event) {
        std::memcpy(connection->buffer, event, 32);
        connection->buffered = 32;
        std::free(event);
    }
}

/// Hands every event libxcb has read to the connection's handler, in order.
static void deliver_events(XConnection *connection) {
    if (!connection->on_event) {
        take_queued_event(connection);
        return;
    }
    if (connection->buffered) {
        connection->buffered = 0;
        connection->on_event(connection->event_context, connection->buffer);
    }
    while (xcb_generic_event_t *event = xcb_poll_for_queued_event(connection->xcb)) {
        unsigned char bytes[32];
        std::memcpy(bytes, event, sizeof bytes);
        std::free(event);
        connection->on_event(connection->event_context, bytes);
    }
}

/// Sends what libxcb holds and waits for the reply to request `sequence`, handing events to
/// the connection's handler. Returns the reply (to free), or null on an error for that
/// request, a failed connection or a timeout (the reply is dropped when it comes).
static void *await_reply(XConnection *connection, unsigned int sequence, int64_t deadline_ms) {
    deadline_ms = bounded(connection, deadline_ms);
    if (xcb_flush(connection->xcb) <= 0) // blocks at most until the limit
        return nullptr;
    for (;;) {
        void *reply = nullptr;
        xcb_generic_error_t *error = nullptr;
        if (xcb_poll_for_reply(connection->xcb, sequence, &reply, &error)) {
            deliver_events(connection);
            std::free(error);
            return reply;
        }
        if (!wait_readable(connection->fd, deadline_ms)) {
            xcb_discard_reply(connection->xcb, sequence);
            deliver_events(connection);
            return nullptr;
        }
    }
}

int x11_read_packet(XConnection *connection, int64_t deadline_ms, unsigned char *packet) {
    if (connection->buffered) {
        std::memcpy(packet, connection->buffer, 32);
        connection->buffered = 0;
        take_queued_event(connection);
        return 1;
    }
    if (!connection->xcb)
        return 0;
    deadline_ms = bounded(connection, deadline_ms);
    for (bool waited = false;; waited = true) {
        xcb_generic_event_t *event = xcb_poll_for_event(connection->xcb);
        if (event) {
            std::memcpy(packet, event, 32);
            std::free(event);
            take_queued_event(connection);
            return 1;
        }
        if (xcb_connection_has_error(connection->xcb))
            return 0;
        if (waited) { // what came was no event: a reply nobody waits for, or part of a packet
            std::memset(packet, 0, 32);
            packet[0] = 1;
            return 1;
        }
        if (!wait_readable(connection->fd, deadline_ms))
            return 0;
    }
}

uint32_t x11_new_id(XConnection *connection) {
    return xcb_generate_id(connection->xcb);
}

static int still_connected(XConnection *connection) {
    return !xcb_connection_has_error(connection->xcb);
}

int x11_create_input_window(XConnection *connection, uint32_t window, uint32_t event_mask) {
    const uint32_t values[] = {1, event_mask}; // override-redirect, event-mask
    xcb_create_window(connection->xcb, XCB_COPY_FROM_PARENT, window, connection->root, -100, -100,
                      1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    return still_connected(connection);
}

int x11_select_input(XConnection *connection, uint32_t window, uint32_t event_mask) {
    xcb_change_window_attributes(connection->xcb, window, XCB_CW_EVENT_MASK, &event_mask);
    return still_connected(connection);
}

int x11_change_property(XConnection *connection, int mode, uint32_t window, uint32_t property,
                        uint32_t type, int format, const void *data, uint32_t count) {
    size_t data_length = static_cast<size_t>(count) * static_cast<size_t>(format / 8);
    if ((24 + data_length + 3) / 4 > 0xffff)
        return 0; // libxcb would ask the server for big requests first
    xcb_change_property(connection->xcb, static_cast<uint8_t>(mode), window, property, type,
                        static_cast<uint8_t>(format), count, data);
    return still_connected(connection);
}

int x11_send_client_message(XConnection *connection, uint32_t destination, uint32_t event_mask,
                            uint32_t window, uint32_t type, const unsigned char *data20) {
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    event.window = window;
    event.type = type;
    std::memcpy(event.data.data8, data20, 20);
    xcb_send_event(connection->xcb, 0, destination, event_mask,
                   reinterpret_cast<const char *>(&event));
    return still_connected(connection);
}

int x11_intern_atoms(XConnection *connection, const char *const *names, size_t count,
                     uint32_t *atoms, int64_t deadline_ms) {
    xcb_intern_atom_cookie_t cookies[64];
    if (count > sizeof cookies / sizeof *cookies)
        return 0;
    for (size_t i = 0; i < count; ++i) {
        size_t name_length = std::strlen(names[i]);
        if (name_length > 200)
            return 0;
        cookies[i] =
            xcb_intern_atom(connection->xcb, 0, static_cast<uint16_t>(name_length), names[i]);
    }
    int ok = 1;
    for (size_t i = 0; i < count; ++i) {
        if (!ok) {
            xcb_discard_reply(connection->xcb, cookies[i].sequence);
            continue;
        }
        auto *reply = static_cast<xcb_intern_atom_reply_t *>(
            await_reply(connection, cookies[i].sequence, deadline_ms));
        atoms[i] = reply ? reply->atom : 0;
        ok = atoms[i] != 0;
        std::free(reply);
    }
    return ok;
}

int x11_sync(XConnection *connection, int64_t deadline_ms) {
    xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(connection->xcb);
    void *reply = await_reply(connection, cookie.sequence, deadline_ms);
    std::free(reply);
    return reply != nullptr;
}

/// Copies the value of a GetProperty reply into value, at most capacity bytes
/// and never more than the reply carries (its value length as announced, cut
/// to the reply's own length, which is what libxcb has read); the bytes
/// copied, or -1 when the property is not set or its format is not 8, 16 or 32.
static long copy_property_value(const xcb_get_property_reply_t *reply, void *value,
                                size_t capacity) {
    unsigned property_format = reply->format;
    if (reply->type == XCB_NONE ||
        (property_format != 8 && property_format != 16 && property_format != 32))
        return -1;
    size_t announced = static_cast<size_t>(reply->value_len) * (property_format / 8);
    size_t carried = 4 * static_cast<size_t>(reply->length);
    size_t length = announced < carried ? announced : carried;
    if (length > capacity)
        length = capacity;
    std::memcpy(value, xcb_get_property_value(reply), length);
    return static_cast<long>(length);
}

long x11_get_property(XConnection *connection, uint32_t window, uint32_t property,
                      int64_t deadline_ms, void *value, size_t capacity, int *format) {
    xcb_get_property_cookie_t cookie =
        xcb_get_property(connection->xcb, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         static_cast<uint32_t>((capacity + 3) / 4));
    auto *reply = static_cast<xcb_get_property_reply_t *>(
        await_reply(connection, cookie.sequence, deadline_ms));
    if (!reply)
        return -1;
    long result = copy_property_value(reply, value, capacity);
    if (result >= 0 && format)
        *format = reply->format;
    std::free(reply);
    return result;
}

unsigned int x11_ask_property(XConnection *connection, uint32_t window, uint32_t property,
                              uint32_t longs) {
    if (longs > 16)
        longs = 16;
    return xcb_get_property(connection->xcb, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                            longs)
        .sequence;
}

int x11_take_property(XConnection *connection, unsigned int sequence, int64_t deadline_ms,
                      XProperty *property) {
    *property = XProperty{};
    auto *reply =
        static_cast<xcb_get_property_reply_t *>(await_reply(connection, sequence, deadline_ms));
    if (!reply)
        return 0;
    long length = copy_property_value(reply, property->value, sizeof property->value);
    if (length >= 0) {
        property->found = 1;
        property->type = reply->type;
        property->format = reply->format;
        property->length = static_cast<size_t>(length);
    }
    std::free(reply);
    return 1;
}
