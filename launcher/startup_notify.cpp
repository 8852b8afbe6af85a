#include "startup_notify.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "x11_client.h"

// How long the launcher may spend on the announcement before the command runs.
static const int64_t announce_budget_ms = 2000;
// How long the helper keeps the sequence open after the command has ended, when no window
// is on its way: the instance the request was handed to may not have begun its window
// yet. Past this the request is taken to have opened no window (a new tab, say) and the
// busy cursor ends.
static const int64_t grace_after_exit_ms = 500;
// The longest a sequence stays open, counted from the launch.
static const int64_t helper_bound_ms = 5000;
// How long the helper may take to end the sequence once its time is up.
static const int64_t remove_budget_ms = 1000;
// The most windows the helper remembers as already looked at, and as on their way.
static const size_t max_known_windows = 1024;
static const size_t max_pending_windows = 64;
static const size_t max_message = 1024;
static const size_t max_pieces = (max_message + 1 + 19) / 20;

size_t compose_startup_message(const char *type, const StartupField *fields, size_t count,
                               char *buffer, size_t capacity) {
    size_t length = 0;
    auto put = [&](char c) {
        if (length + 1 < capacity)
            buffer[length] = c;
        ++length;
    };
    for (const char *p = type; *p; ++p)
        put(*p);
    put(':');
    for (size_t i = 0; i < count; ++i) {
        put(' ');
        for (const char *p = fields[i].key; *p; ++p)
            put(*p);
        put('=');
        const char *value = fields[i].value ? fields[i].value : "";
        if (!*value) {
            put('"');
            put('"');
        }
        for (const char *p = value; *p; ++p) {
            if (*p == ' ' || *p == '"' || *p == '\\')
                put('\\');
            put(*p);
        }
    }
    if (!buffer || length >= capacity)
        return 0;
    buffer[length] = '\0';
    return length;
}

size_t startup_message_pieces(const char *message, unsigned char (*pieces)[20],
                              size_t max_pieces_wanted) {
    size_t total = std::strlen(message) + 1;
    size_t count = (total + 19) / 20;
    if (count > max_pieces_wanted)
        return 0;
    for (size_t i = 0; i < count; ++i) {
        size_t offset = 20 * i;
        size_t n = total - offset < 20 ? total - offset : 20;
        std::memset(pieces[i], 0, 20);
        std::memcpy(pieces[i], message + offset, n);
    }
    return count;
}

void identifier_part(const char *text, char *buffer, size_t capacity) {
    if (capacity == 0)
        return;
    size_t n = 0;
    for (; text && text[n] && n + 1 < capacity; ++n) {
        char c = text[n];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-' || c == '_' || c == '+';
        buffer[n] = plain ? c : '_';
    }
    buffer[n] = '\0';
}

/// The length of the valid UTF-8 sequence at `p` (1 to 4), or 0 when there is none.
static size_t utf8_length(const unsigned char *p) {
    if (p[0] < 0x80)
        return 1;
    size_t length;
    uint32_t code;
    if ((p[0] & 0xe0) == 0xc0) {
        length = 2;
        code = p[0] & 0x1f;
    } else if ((p[0] & 0xf0) == 0xe0) {
        length = 3;
        code = p[0] & 0x0f;
    } else if ((p[0] & 0xf8) == 0xf0) {
        length = 4;
        code = p[0] & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3f);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

void utf8_text(const char *text, char *buffer, size_t capacity) {
    if (capacity == 0)
        return;
    size_t out = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : "");
    while (*p) {
        size_t n = utf8_length(p);
        bool keep = n > 0 && !(n == 1 && (*p < 0x20 || *p == 0x7f));
        size_t width = keep ? n : 1;
        if (out + width + 1 > capacity)
            break;
        if (keep)
            std::memcpy(buffer + out, p, n);
        else
            buffer[out] = '?';
        out += width;
        p += width;
    }
    buffer[out] = '\0';
}

/// "tavo/COMMAND/PID-0-HOST", the identifier without the server's time, followed by
/// `suffix`. Returns 0 when it does not fit.
static int startup_id_with(const char *command_name, long pid, const char *hostname,
                           const char *suffix, char *buffer, size_t capacity) {
    char command_part[64], host_part[64];
    identifier_part(command_name, command_part, sizeof command_part);
    identifier_part(hostname, host_part, sizeof host_part);
    int needed =
        std::snprintf(buffer, capacity, "tavo/%s/%ld-0-%s%s", command_part, pid, host_part, suffix);
    return needed > 0 && static_cast<size_t>(needed) < capacity;
}

int make_startup_id(const char *command_name, long pid, const char *hostname, uint32_t timestamp,
                    char *buffer, size_t capacity) {
    char time_part[24];
    std::snprintf(time_part, sizeof time_part, "_TIME%lu", static_cast<unsigned long>(timestamp));
    return startup_id_with(command_name, pid, hostname, time_part, buffer, capacity);
}

// ---------------------------------------------------------------------------
// The launch's side: announcing the sequence
// ---------------------------------------------------------------------------

enum AtomIndex {
    ATOM_INFO_BEGIN,
    ATOM_INFO,
    ATOM_CLIENT_LIST,
    ATOM_STARTUP_ID,
    ATOM_WM_PID,
    ATOM_WM_CHECK,
    ATOM_COUNT,
};

static const char *const atom_names[ATOM_COUNT] = {
    "_NET_STARTUP_INFO_BEGIN", "_NET_STARTUP_INFO", "_NET_CLIENT_LIST",
    "_NET_STARTUP_ID",         "_NET_WM_PID",       "_NET_SUPPORTING_WM_CHECK",
};

/// What the announcement and the helper share: the connection, the sequence and the
/// windows already looked at.
struct StartupWatch {
    XConnection connection;
    uint32_t atoms[ATOM_COUNT];
    uint32_t window; // ours: identifies our messages and receives the timestamp
    uint32_t timestamp;
    int timestamp_seen;
    int list_changed; // _NET_CLIENT_LIST changed since it was last read
    char id[512];
    char mark[4096];
    char command_name[256];
    pid_t command_pid;
    int64_t started_ms;
    size_t known_count;
    uint32_t known[max_known_windows];
    // The window manager's client id bits (of its check window), to tell its frames apart.
    uint32_t wm_client;
    // Top-level windows of other clients made since the launch and neither taken on by the
    // window manager nor destroyed yet: a window may be on its way.
    size_t pending_count;
    uint32_t pending[max_pending_windows];
};

static uint32_t get_u32(const unsigned char *p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

static bool is_pending(const StartupWatch &watch, uint32_t window) {
    for (size_t i = 0; i < watch.pending_count; ++i)
        if (watch.pending[i] == window)
            return true;
    return false;
}

static void forget_pending(StartupWatch *watch, uint32_t window) {
    for (size_t i = 0; i < watch->pending_count; ++i) {
        if (watch->pending[i] == window) {
            watch->pending[i] = watch->pending[--watch->pending_count];
            return;
        }
    }
}

/// Notes a new top-level window as on its way, unless it is an override-redirect window
/// (menus, tooltips), ours, or the window manager's (frames).
static void note_created(StartupWatch *watch, const unsigned char *event) {
    uint32_t parent = get_u32(event + 4), window = get_u32(event + 8);
    uint32_t client_bits = ~watch->connection.id_mask;
    bool override_redirect = event[22] != 0;
    if (parent != watch->connection.root || override_redirect ||
        (window & client_bits) == (watch->window & client_bits) ||
        (watch->wm_client && (window & client_bits) == watch->wm_client))
        return;
    if (watch->pending_count < max_pending_windows)
        watch->pending[watch->pending_count++] = window;
}

static void note_event(void *context, const unsigned char *event) {
    StartupWatch *watch = static_cast<StartupWatch *>(context);
    switch (event[0] & 0x7f) {
    case X11_PROPERTY_NOTIFY: {
        uint32_t window = get_u32(event + 4), atom = get_u32(event + 8);
        if (window == watch->window && !watch->timestamp_seen) {
            watch->timestamp = get_u32(event + 12);
            watch->timestamp_seen = 1;
        } else if (window == watch->connection.root && atom == watch->atoms[ATOM_CLIENT_LIST]) {
            watch->list_changed = 1;
        }
        break;
    }
    case X11_CREATE_NOTIFY:
        note_created(watch, event);
        break;
    case X11_DESTROY_NOTIFY:
        forget_pending(watch, get_u32(event + 8));
        break;
    case X11_REPARENT_NOTIFY: // into a frame: the window manager has taken it on
        if (get_u32(event + 12) != watch->connection.root)
            forget_pending(watch, get_u32(event + 8));
        break;
    }
}

static bool known_window(const StartupWatch &watch, uint32_t window) {
    for (size_t i = 0; i < watch.known_count; ++i)
        if (watch.known[i] == window)
            return true;
    return false;
}

static void remember_window(StartupWatch *watch, uint32_t window) {
    if (watch->known_count < max_known_windows)
        watch->known[watch->known_count++] = window;
}

/// Reads _NET_CLIENT_LIST into a new array; returns the number of windows (0 on failure).
static size_t read_client_list(StartupWatch *watch, uint32_t **windows, int64_t deadline_ms) {
    const size_t capacity = 4 * max_known_windows;
    *windows = static_cast<uint32_t *>(std::malloc(capacity));
    if (!*windows)
        return 0;
    int format = 0;
    long length =
        x11_get_property(&watch->connection, watch->connection.root, watch->atoms[ATOM_CLIENT_LIST],
                         deadline_ms, *windows, capacity, &format);
    if (length <= 0 || format != 32)
        return 0;
    return static_cast<size_t>(length) / 4;
}

/// Sends `message` as a broadcast on the root window, from our window.
static int broadcast(StartupWatch *watch, const char *message) {
    unsigned char pieces[max_pieces][20];
    size_t count = startup_message_pieces(message, pieces, max_pieces);
    if (count == 0)
        return 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t type = watch->atoms[i == 0 ? ATOM_INFO_BEGIN : ATOM_INFO];
        if (!x11_send_client_message(&watch->connection, watch->connection.root,
                                     X11_EVENT_MASK_PROPERTY_CHANGE, watch->window, type,
                                     pieces[i]))
            return 0;
    }
    return 1;
}

/// Creates the file that tells the preload library the sequence is open. Returns 1, or 0
/// (no file) when it cannot be made.
static int create_mark(StartupWatch *watch, const char *directory) {
    if (!directory)
        return 0;
    int needed = std::snprintf(watch->mark, sizeof watch->mark, "%s/startup-%ld", directory,
                               static_cast<long>(watch->command_pid));
    if (needed <= 0 || static_cast<size_t>(needed) >= sizeof watch->mark) {
        watch->mark[0] = '\0';
        return 0;
    }
    int fd = open(watch->mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        watch->mark[0] = '\0';
        return 0;
    }
    close(fd);
    return 1;
}

static void debug_line(int debug, const char *format, const char *a, const char *b) {
    if (debug)
        std::fprintf(stderr, format, a, b);
}

/// The inherited DESKTOP_STARTUP_ID, or null when it is unset, empty, or the identifier of
/// an earlier launch whose sequence has ended (its mark file is gone): a process that did
/// not load the preload library, tavo itself for one, may still carry such a stale one.
static const char *inherited_startup_id() {
    const char *id = std::getenv("DESKTOP_STARTUP_ID");
    if (!id || !*id)
        return nullptr;
    const char *launch_id = std::getenv("ORVEL_STARTUP_ID");
    const char *mark = std::getenv("ORVEL_STARTUP_MARK");
    if (launch_id && mark && *mark && std::strcmp(id, launch_id) == 0 && access(mark, F_OK) != 0 &&
        errno == ENOENT)
        return nullptr;
    return id;
}

/// What the announcement needs to know of the launch, gathered before it.
struct Launch {
    DisplayName display;
    XAuthorization auth;
    char host[256];
    int32_t workspace;
    char inherited[512]; // the sequence to change, or empty for a new one
    int debug;
};

/// Connects and broadcasts the launch's "new:" (or "change:") message, then waits until the
/// server has handled it: from then on the window manager reads it before the map request
/// of any window the command makes. Fills the watch's connection, window, atoms and
/// identifier. Returns 1, or 0 with one debug line (with `launch.debug`) and no connection.
static int announce(StartupWatch *watch, const Launch &launch, int64_t deadline, char *message,
                    size_t message_capacity) {
    const char *reason = nullptr;
    if (!x11_connect(launch.display, launch.auth, deadline, &watch->connection, &reason)) {
        debug_line(launch.debug, "tavo: startup notification skipped: %s%s\n", reason, "");
        return 0;
    }
    XConnection &connection = watch->connection;
    connection.on_event = note_event;
    connection.event_context = watch;
    bool inherited = launch.inherited[0] != '\0';

    // One round trip: our window, an empty append to it whose PropertyNotify carries the
    // server's current time, the root's events from here on (windows made from now on are
    // candidates for the launch's, those listed before are not), and the atoms. The server
    // handles them in order, so the notification has come once the atoms have.
    watch->window = x11_new_id(&connection);
    bool ready =
        x11_create_input_window(&connection, watch->window, X11_EVENT_MASK_PROPERTY_CHANGE) &&
        (inherited || x11_change_property(&connection, X11_PROP_MODE_APPEND, watch->window,
                                          X11_ATOM_WM_NAME, X11_ATOM_STRING, 8, "", 0)) &&
        x11_select_input(&connection, connection.root,
                         X11_EVENT_MASK_PROPERTY_CHANGE | X11_EVENT_MASK_SUBSTRUCTURE_NOTIFY) &&
        x11_intern_atoms(&connection, atom_names, ATOM_COUNT, watch->atoms, deadline);
    if (ready && !inherited)
        ready = watch->timestamp_seen &&
                make_startup_id(watch->command_name, static_cast<long>(watch->command_pid),
                                launch.host, watch->timestamp, watch->id, sizeof watch->id);
    else if (ready)
        std::snprintf(watch->id, sizeof watch->id, "%s", launch.inherited);

    char name[256], workspace_text[16], screen_text[16], time_text[16];
    utf8_text(watch->command_name, name, sizeof name);
    std::snprintf(workspace_text, sizeof workspace_text, "%d", launch.workspace);
    std::snprintf(screen_text, sizeof screen_text, "%d", launch.display.screen);
    size_t message_length = 0;
    if (ready && !inherited) {
        std::snprintf(time_text, sizeof time_text, "%lu",
                      static_cast<unsigned long>(watch->timestamp));
        const StartupField fields[] = {
            {"ID", watch->id},           {"NAME", name},
            {"SCREEN", screen_text},     {"BIN", name},
            {"DESKTOP", workspace_text}, {"TIMESTAMP", time_text},
        };
        message_length = compose_startup_message("new", fields, sizeof fields / sizeof *fields,
                                                 message, message_capacity);
    } else if (ready) {
        const StartupField fields[] = {{"ID", watch->id}, {"DESKTOP", workspace_text}};
        message_length = compose_startup_message("change", fields, sizeof fields / sizeof *fields,
                                                 message, message_capacity);
    }
    if (ready && message_length > 0 && broadcast(watch, message) && x11_sync(&connection, deadline))
        return 1;
    debug_line(launch.debug, "tavo: startup notification skipped: %s%s\n",
               ready ? "message not sent" : "no answer from the display", "");
    x11_close(&connection);
    return 0;
}

static void run_helper(StartupWatch *watch, int pidfd);
static void close_other_descriptors(int keep_a, int keep_b);

/// Starts the helper as a grandchild that the launcher's own process never sees again: the
/// middle process ends at once and is reaped here, so COMMAND inherits no child. Returns
/// the helper's process id (as the middle process reports it), or -1.
static pid_t start_helper(StartupWatch *watch, int pidfd) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    pid_t middle = fork();
    if (middle < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (middle == 0) {
        close(report[0]);
        pid_t helper = fork();
        if (helper == 0) {
            close(report[1]);
            run_helper(watch, pidfd);
            _exit(0);
        }
        ssize_t ignored = write(report[1], &helper, sizeof helper);
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    pid_t helper = -1;
    ssize_t got;
    do
        got = read(report[0], &helper, sizeof helper);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got != sizeof helper)
        helper = -1;
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    return helper;
}

/// Announces, then starts the helper and exports the sequence, all before the exec.
static void announce_before_exec(StartupWatch *watch, const Launch &launch,
                                 const char *mark_directory) {
    char message[max_message];
    if (!announce(watch, launch, watch->started_ms + announce_budget_ms, message, sizeof message))
        return;
    int have_mark = create_mark(watch, mark_directory);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, watch->command_pid, 0));
    pid_t helper = start_helper(watch, pidfd);
    if (pidfd >= 0)
        close(pidfd);
    x11_close(&watch->connection);
    if (!launch.inherited[0])
        setenv("DESKTOP_STARTUP_ID", watch->id, 1);
    if (have_mark && helper > 0) {
        setenv("ORVEL_STARTUP_ID", watch->id, 1);
        setenv("ORVEL_STARTUP_MARK", watch->mark, 1);
    } else if (have_mark) {
        unlink(watch->mark);
    }
    if (launch.debug)
        std::fprintf(stderr, "tavo: startup notification %s desktop=%d helper=%ld\n", message,
                     launch.workspace, static_cast<long>(helper));
}

/// The helper of a gated launch: announces while COMMAND starts, hands the identifier
/// through the gate (nothing when the announcement failed) and goes on as the helper.
static void announce_in_helper(StartupWatch *watch, const Launch &launch, int gate) {
    // COMMAND's descriptors go at once: a caller waiting for its output to end must not wait
    // for the announcement. Standard error stays for the debug line.
    close_other_descriptors(gate, launch.debug ? STDERR_FILENO : -1);
    setsid();
    signal(SIGPIPE, SIG_IGN); // COMMAND may be gone before the gate is written
    char message[max_message];
    if (!announce(watch, launch, watch->started_ms + announce_budget_ms, message, sizeof message)) {
        if (watch->mark[0])
            unlink(watch->mark);
        return;
    }
    if (launch.debug)
        std::fprintf(stderr, "tavo: startup notification %s desktop=%d helper=%ld\n", message,
                     launch.workspace, static_cast<long>(getpid()));
    size_t length = std::strlen(watch->id);
    ssize_t put;
    do
        put = write(gate, watch->id, length);
    while (put < 0 && errno == EINTR);
    close(gate);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, watch->command_pid, 0));
    run_helper(watch, pidfd);
}

/// Starts the helper, which announces while COMMAND starts, and exports what the preload
/// library needs to wait for the announcement (ORVEL_STARTUP_GATE: the gate's descriptor,
/// the middle process for the library to reap, and whether DESKTOP_STARTUP_ID holds a
/// stand-in to replace). Returns 0, touching nothing, when no helper could be started.
static int announce_while_starting(StartupWatch *watch, const Launch &launch,
                                   const char *mark_directory) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return 0;
    int have_mark = create_mark(watch, mark_directory);
    pid_t middle = fork();
    if (middle == 0) {
        close(gate[0]);
        if (fork() == 0)
            announce_in_helper(watch, launch, gate[1]);
        _exit(0);
    }
    close(gate[1]);
    if (middle < 0 || fcntl(gate[0], F_SETFD, 0) != 0) {
        if (middle > 0)
            while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
            }
        close(gate[0]);
        if (have_mark)
            unlink(watch->mark);
        return 0;
    }
    bool fresh = launch.inherited[0] == '\0';
    char stand_in[512], value[64];
    if (fresh) // the identifier without the server's time, which only the helper learns
        startup_id_with(watch->command_name, static_cast<long>(watch->command_pid), launch.host, "",
                        stand_in, sizeof stand_in);
    std::snprintf(value, sizeof value, "%d:%ld:%s", gate[0], static_cast<long>(middle),
                  fresh ? "new" : "change");
    setenv("ORVEL_STARTUP_GATE", value, 1);
    if (fresh)
        setenv("DESKTOP_STARTUP_ID", stand_in, 1);
    setenv("ORVEL_STARTUP_ID", fresh ? stand_in : launch.inherited, 1);
    if (have_mark)
        setenv("ORVEL_STARTUP_MARK", watch->mark, 1);
    return 1;
}

void announce_startup(const char *command, int32_t workspace, const char *mark_directory, int debug,
                      int gated) {
    const char *display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name)
        return; // nothing to announce to, and nothing to say
    Launch *launch = static_cast<Launch *>(std::calloc(1, sizeof(Launch)));
    StartupWatch *watch = static_cast<StartupWatch *>(std::calloc(1, sizeof(StartupWatch)));
    if (!launch || !watch) {
        std::free(launch);
        std::free(watch);
        return;
    }
    if (!parse_display_name(display_name, &launch->display)) {
        debug_line(debug, "tavo: startup notification skipped: %s%s\n",
                   "not a local display: ", display_name);
        std::free(launch);
        std::free(watch);
        return;
    }
    struct utsname host;
    if (uname(&host) != 0)
        host.nodename[0] = '\0';
    std::snprintf(launch->host, sizeof launch->host, "%s", host.nodename);
    const char *slash = std::strrchr(command, '/');
    std::snprintf(watch->command_name, sizeof watch->command_name, "%s",
                  slash ? slash + 1 : command);
    launch->workspace = workspace;
    launch->debug = debug;
    const char *inherited = inherited_startup_id();
    if (inherited)
        utf8_text(inherited, launch->inherited, sizeof launch->inherited);
    watch->started_ms = monotonic_ms();
    watch->command_pid = getpid();

    if (!gated || !announce_while_starting(watch, *launch, mark_directory))
        announce_before_exec(watch, *launch, mark_directory);
    std::free(launch);
    std::free(watch);
}

// ---------------------------------------------------------------------------
// The helper's side: ending the sequence
// ---------------------------------------------------------------------------

/// Reads the state letter and the parent of process `pid` from /proc/PID/stat;
/// 0 when the process is gone or the file cannot be read.
static int process_status(pid_t pid, char *state, long *parent) {
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0)
        return 0;
    stat[n] = '\0';
    const char *end = std::strrchr(stat, ')');
    return end && std::sscanf(end + 1, " %c %ld", state, parent) == 2;
}

/// 1 when process `pid` is `ancestor` or one of its descendants, read from /proc.
static int descends_from(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        if (pid == ancestor)
            return 1;
        char state = 0;
        long parent = 0;
        if (!process_status(pid, &state, &parent))
            return 0;
        pid = static_cast<pid_t>(parent);
    }
    return 0;
}

/// 1 when process `pid` has ended (gone, or a zombie), read from /proc.
static int process_ended(pid_t pid) {
    char state = 0;
    long parent = 0;
    return !process_status(pid, &state, &parent) || state == 'Z' || state == 'X';
}

/// 1 when `window` carries the sequence's identifier, itself or on its group leader,
/// belongs to the command or one of its descendants (_NET_WM_PID), or has the command's
/// name as its WM_CLASS instance or class, letter case aside (as openbox matches BIN): a
/// program without startup notification support ends the sequence with its first window
/// too.
static int window_is_launched(StartupWatch *watch, uint32_t window, int64_t deadline_ms) {
    XConnection *connection = &watch->connection;
    char value[512];
    size_t id_length = std::strlen(watch->id);
    long length = x11_get_property(connection, window, watch->atoms[ATOM_STARTUP_ID], deadline_ms,
                                   value, sizeof value, nullptr);
    if (length == static_cast<long>(id_length) && std::memcmp(value, watch->id, id_length) == 0)
        return 1;
    uint32_t hints[9];
    int format = 0;
    length = x11_get_property(connection, window, X11_ATOM_WM_HINTS, deadline_ms, hints,
                              sizeof hints, &format);
    if (length == sizeof hints && format == 32 && (hints[0] & (1u << 6)) && hints[8] != window) {
        length = x11_get_property(connection, hints[8], watch->atoms[ATOM_STARTUP_ID], deadline_ms,
                                  value, sizeof value, nullptr);
        if (length == static_cast<long>(id_length) && std::memcmp(value, watch->id, id_length) == 0)
            return 1;
    }
    uint32_t pid = 0;
    length = x11_get_property(connection, window, watch->atoms[ATOM_WM_PID], deadline_ms, &pid,
                              sizeof pid, &format);
    if (length == sizeof pid && format == 32 && pid > 1 &&
        descends_from(static_cast<pid_t>(pid), watch->command_pid))
        return 1;
    char wm_class[256];
    length = x11_get_property(connection, window, X11_ATOM_WM_CLASS, deadline_ms, wm_class,
                              sizeof wm_class - 1, &format);
    if (length <= 0 || format != 8 || !watch->command_name[0])
        return 0;
    wm_class[length] = '\0';
    const char *instance = wm_class;
    const char *class_name = instance + std::strlen(instance) + 1;
    return strcasecmp(instance, watch->command_name) == 0 ||
           (class_name < wm_class + length && strcasecmp(class_name, watch->command_name) == 0);
}

/// Looks at the windows newly listed in _NET_CLIENT_LIST. Returns 1 when one of them is
/// the launch's: the window manager has taken it on, with the sequence's workspace.
static int launched_window_listed(StartupWatch *watch) {
    int64_t deadline = monotonic_ms() + 1000;
    uint32_t *listed = nullptr;
    size_t count = read_client_list(watch, &listed, deadline);
    int found = 0;
    for (size_t i = 0; i < count && !found; ++i) {
        if (known_window(*watch, listed[i]))
            continue;
        remember_window(watch, listed[i]);
        forget_pending(watch, listed[i]);
        found = window_is_launched(watch, listed[i], deadline);
    }
    std::free(listed);
    return found;
}

/// Closes every descriptor but `keep_a` and `keep_b` (either may be -1) and puts /dev/null
/// on 0, 1 and 2, so that the helper holds neither the terminal nor any pipe of COMMAND.
static void close_other_descriptors(int keep_a, int keep_b) {
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        if (fd != keep_a && fd != keep_b && null_fd >= 0 && null_fd != fd)
            dup2(null_fd, fd);
    if (null_fd > 2 && null_fd != keep_a && null_fd != keep_b)
        close(null_fd);
    DIR *fds = opendir("/proc/self/fd");
    if (!fds) {
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep_a && fd != keep_b)
                close(fd);
        return;
    }
    int own = dirfd(fds);
    int found[1024];
    size_t count = 0;
    while (struct dirent *entry = readdir(fds)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd > 2 && fd != own &&
            fd != keep_a && fd != keep_b && count < sizeof found / sizeof *found)
            found[count++] = fd;
    }
    closedir(fds);
    for (size_t i = 0; i < count; ++i)
        close(found[i]);
}

static void run_helper(StartupWatch *watch, int pidfd) {
    // Ending the sequence a little later never matters; taking processor time from the
    // program that is starting does: the helper runs only when a processor has nothing else
    // to do.
    struct sched_param idle = {};
    sched_setscheduler(0, SCHED_IDLE, &idle);
    setsid();
    if (chdir("/") != 0) {
        // nothing keeps a directory busy either way
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    close_other_descriptors(watch->connection.fd, pidfd);
    // Nothing the server does keeps the helper past the sequence's bound and the time to
    // end it: the connection is shut down then, a write blocked on a server that stopped
    // reading included.
    x11_set_limit(&watch->connection, watch->started_ms + helper_bound_ms + remove_budget_ms);

    // Left to the helper by the announcement: the window manager's client bits, to tell its
    // frames apart, and the windows listed before the launch, which are not the launch's. A
    // window made since the announcement selected the root's events is on its way, not one
    // of those: its CreateNotify came before the list.
    int64_t deadline = monotonic_ms() + 1000;
    uint32_t check = 0;
    int format = 0;
    if (x11_get_property(&watch->connection, watch->connection.root, watch->atoms[ATOM_WM_CHECK],
                         deadline, &check, sizeof check, &format) == sizeof check &&
        format == 32) {
        watch->wm_client = check & ~watch->connection.id_mask;
        for (size_t i = watch->pending_count; i-- > 0;)
            if ((watch->pending[i] & ~watch->connection.id_mask) == watch->wm_client)
                watch->pending[i] = watch->pending[--watch->pending_count];
    }
    watch->list_changed = 0;
    uint32_t *listed = nullptr;
    size_t listed_count = read_client_list(watch, &listed, deadline);
    for (size_t i = 0; i < listed_count; ++i)
        if (!is_pending(*watch, listed[i]))
            remember_window(watch, listed[i]);
    std::free(listed);

    int64_t bound_ms = watch->started_ms + helper_bound_ms;
    int64_t ended_ms = -1; // when the command ended, once it has
    int done = 0;
    while (!done) {
        if (watch->list_changed) {
            watch->list_changed = 0;
            if (launched_window_listed(watch))
                break;
        }
        int64_t now = monotonic_ms();
        if (ended_ms < 0 && pidfd < 0 && process_ended(watch->command_pid))
            ended_ms = now;
        int64_t end_ms = bound_ms;
        if (ended_ms >= 0 && watch->pending_count == 0 && ended_ms + grace_after_exit_ms < end_ms)
            end_ms = ended_ms + grace_after_exit_ms;
        if (now >= end_ms)
            break;
        if (watch->connection.buffered >= 32) {
            unsigned char packet[32];
            if (!x11_read_packet(&watch->connection, now + 1000, packet))
                done = 1;
            else if (packet[0] > 1)
                note_event(watch, packet);
            continue;
        }
        struct pollfd entries[2] = {{watch->connection.fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        nfds_t count = ended_ms < 0 && pidfd >= 0 ? 2 : 1;
        int64_t wait_ms = end_ms - now;
        if (ended_ms < 0 && pidfd < 0 && wait_ms > 100)
            wait_ms = 100; // no process descriptor: look at /proc again soon
        int ready = poll(entries, count, static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (count == 2 && entries[1].revents)
            ended_ms = monotonic_ms();
        if (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            done = 1; // the server is gone, and the sequence with it
        } else if (entries[0].revents & POLLIN) {
            unsigned char packet[32];
            if (!x11_read_packet(&watch->connection, monotonic_ms() + 1000, packet))
                done = 1;
            else if (packet[0] > 1)
                note_event(watch, packet);
        }
    }
    if (watch->mark[0])
        unlink(watch->mark);
    if (done)
        return;
    char message[max_message];
    const StartupField fields[] = {{"ID", watch->id}};
    if (compose_startup_message("remove", fields, 1, message, sizeof message) &&
        broadcast(watch, message))
        x11_sync(&watch->connection, monotonic_ms() + 1000);
}
