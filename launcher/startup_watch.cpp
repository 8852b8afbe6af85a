// The helper's side of startup notification: a detached process that watches the windows
// the window manager takes on and the command's process, and ends the sequence with
// "remove:" once the launch's window is there, or once the command has ended and no
// window is on its way, or at the latest a few seconds after the launch.
#include "startup_watch.h"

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
#include <unistd.h>

#include "startup_notify.h"

// How long the helper keeps the sequence open after the command has ended, when no window
// is on its way: the instance the request was handed to may not have begun its window
// yet. Past this the request is taken to have opened no window (a new tab, say) and the
// busy cursor ends.
static const int64_t grace_after_exit_ms = 500;
// The longest a sequence stays open, counted from the launch.
static const int64_t helper_bound_ms = 5000;
// How long the helper may take to end the sequence once its time is up.
static const int64_t remove_budget_ms = 1000;
static const size_t max_pieces = (max_message + 1 + 19) / 20;

const char *const startup_atom_names[ATOM_COUNT] = {
    "_NET_STARTUP_INFO_BEGIN",
    "_NET_STARTUP_INFO",
    "_NET_CLIENT_LIST",
    "_NET_STARTUP_ID",
    "_NET_WM_PID",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_WM_NAME",
    "__HERBST_HOOK_WIN_ID",
};

static uint32_t get_u32(const unsigned char *p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

/// Whether `window` is among the first `count` of `windows`.
static bool listed_in(const uint32_t *windows, size_t count, uint32_t window) {
    for (size_t i = 0; i < count; ++i)
        if (windows[i] == window)
            return true;
    return false;
}

static bool is_pending(const StartupWatch &watch, uint32_t window) {
    return listed_in(watch.pending, watch.pending_count, window);
}

static void forget_pending(StartupWatch *watch, uint32_t window) {
    for (size_t i = 0; i < watch->pending_count; ++i) {
        if (watch->pending[i] == window) {
            watch->pending[i] = watch->pending[--watch->pending_count];
            return;
        }
    }
}

/// Notes a new top-level window as made since the launch and on its way, unless it is an
/// override-redirect window (menus, tooltips), ours, or the window manager's (frames).
static void note_created(StartupWatch *watch, const unsigned char *event) {
    uint32_t parent = get_u32(event + 4), window = get_u32(event + 8);
    uint32_t client_bits = ~watch->connection.id_mask;
    bool override_redirect = event[22] != 0;
    if (parent != watch->connection.root || override_redirect ||
        (window & client_bits) == (watch->window & client_bits) ||
        (watch->wm_client && (window & client_bits) == watch->wm_client))
        return;
    if (watch->created_count < max_known_windows)
        watch->created[watch->created_count++] = window;
    if (watch->pending_count < max_pending_windows)
        watch->pending[watch->pending_count++] = window;
}

/// Forgets a destroyed window, so that the windows made since the launch are live ones.
static void forget_created(StartupWatch *watch, uint32_t window) {
    for (size_t i = 0; i < watch->created_count; ++i) {
        if (watch->created[i] == window) {
            watch->created[i] = watch->created[--watch->created_count];
            return;
        }
    }
}

void note_watch_event(void *context, const unsigned char *event) {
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
        forget_created(watch, get_u32(event + 8));
        break;
    case X11_REPARENT_NOTIFY: // into a frame: the window manager has taken it on
        if (get_u32(event + 12) != watch->connection.root)
            forget_pending(watch, get_u32(event + 8));
        break;
    }
}

static bool known_window(const StartupWatch &watch, uint32_t window) {
    return listed_in(watch.known, watch.known_count, window);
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

int broadcast_startup_message(StartupWatch *watch, const char *message) {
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

/// What a window says of the sequence it belongs to: its _NET_STARTUP_ID, or else its
/// group leader's (where toolkits put the identifier the program started with).
enum CarriedId { CARRIES_NONE, CARRIES_OURS, CARRIES_OTHER };

/// Compares property _NET_STARTUP_ID of `window` with the sequence's identifier; an empty
/// property counts as none.
static CarriedId startup_id_on(StartupWatch *watch, uint32_t window, int64_t deadline_ms) {
    char value[512];
    long length = x11_get_property(&watch->connection, window, watch->atoms[ATOM_STARTUP_ID],
                                   deadline_ms, value, sizeof value, nullptr);
    if (length <= 0)
        return CARRIES_NONE;
    size_t id_length = std::strlen(watch->id);
    return length == static_cast<long>(id_length) && std::memcmp(value, watch->id, id_length) == 0
               ? CARRIES_OURS
               : CARRIES_OTHER;
}

static CarriedId carried_id(StartupWatch *watch, uint32_t window, int64_t deadline_ms) {
    CarriedId own = startup_id_on(watch, window, deadline_ms);
    if (own != CARRIES_NONE)
        return own;
    uint32_t hints[9];
    int format = 0;
    long length = x11_get_property(&watch->connection, window, X11_ATOM_WM_HINTS, deadline_ms,
                                   hints, sizeof hints, &format);
    if (length == sizeof hints && format == 32 && (hints[0] & (1u << 6)) && hints[8] != window)
        return startup_id_on(watch, hints[8], deadline_ms);
    return CARRIES_NONE;
}

static bool was_created(const StartupWatch &watch, uint32_t window) {
    return listed_in(watch.created, watch.created_count, window);
}

/// 1 when `window` ends the sequence. A window that carries an identifier does when it is
/// the sequence's: the instance that a request was handed to also opens the windows of
/// other launches, each with its own. A window that carries none does when it belongs to
/// the command or one of its descendants (_NET_WM_PID), or when it was made since the
/// launch and has the command's name as its WM_CLASS instance or class, letter case aside
/// (as openbox matches BIN): a program without startup notification support ends the
/// sequence with its first window too.
static int window_is_launched(StartupWatch *watch, uint32_t window, int64_t deadline_ms) {
    CarriedId carried = carried_id(watch, window, deadline_ms);
    if (carried != CARRIES_NONE)
        return carried == CARRIES_OURS;
    XConnection *connection = &watch->connection;
    uint32_t pid = 0;
    int format = 0;
    long length = x11_get_property(connection, window, watch->atoms[ATOM_WM_PID], deadline_ms, &pid,
                                   sizeof pid, &format);
    if (length == sizeof pid && format == 32 && pid > 1 &&
        descends_from(static_cast<pid_t>(pid), watch->command_pid))
        return 1;
    if (!watch->command_name[0] || !was_created(*watch, window))
        return 0;
    char wm_class[256];
    length = x11_get_property(connection, window, X11_ATOM_WM_CLASS, deadline_ms, wm_class,
                              sizeof wm_class - 1, &format);
    if (length <= 0 || format != 8)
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

void close_other_descriptors(int keep_a, int keep_b) {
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

void run_startup_helper(StartupWatch *watch, int pidfd) {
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

    // Left to the helper by the announcement: the window manager's client bits (of the check
    // window it read), to tell its frames apart, and the windows listed before the launch,
    // which are not the launch's. A window made since the announcement selected the root's
    // events is on its way, not one of those: its CreateNotify came before the list.
    int64_t deadline = monotonic_ms() + 1000;
    if (uint32_t check = watch->wm_check) {
        watch->wm_client = check & ~watch->connection.id_mask;
        for (size_t i = watch->pending_count; i-- > 0;)
            if ((watch->pending[i] & ~watch->connection.id_mask) == watch->wm_client)
                watch->pending[i] = watch->pending[--watch->pending_count];
        for (size_t i = watch->created_count; i-- > 0;)
            if ((watch->created[i] & ~watch->connection.id_mask) == watch->wm_client)
                watch->created[i] = watch->created[--watch->created_count];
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
                note_watch_event(watch, packet);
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
                note_watch_event(watch, packet);
        }
    }
    if (watch->mark[0])
        unlink(watch->mark);
    if (done)
        return;
    char message[max_message];
    const StartupField fields[] = {{"ID", watch->id}};
    if (compose_startup_message("remove", fields, 1, message, sizeof message) &&
        broadcast_startup_message(watch, message))
        x11_sync(&watch->connection, monotonic_ms() + 1000);
}
