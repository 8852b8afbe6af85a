// The launch's side of startup notification: connects to the display, announces the
// sequence ("new:", or "change:" of an inherited one) and exports its identifier, and starts
// the helper (startup_watch.cpp) that ends it, either before the exec or, for a gated
// launch, announcing while the command starts.
#include "startup_announce.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../shim/manager_identity.h"
#include "startup_notify.h"
#include "startup_watch.h"
#include "x11_client.h"

// How long the launcher may spend on the announcement before the command runs.
static const int64_t announce_budget_ms = 2000;
// How much longer the launcher waits for a helper that is making the announcement.
static const int64_t grace_for_helper_ms = 500;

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

/// Waits until the server has handled the message, reading on the way which window manager
/// runs, as the preload library would: the root's check window and herbstluftwm's hook
/// window in the round trip that ends with the message handled, then the check window's
/// name and whether the hook window is alive. Fills the watch's check window and, when a
/// manager with a check window was made out, `manager` with ORVEL_WM's text for
/// `display` (manager_identity.h), so that the command's processes need not read it
/// again. Returns 1 once the server has handled the message, 0 when it did not answer.
static int handled_and_identified(StartupWatch *watch, const char *display, int64_t deadline) {
    XConnection *connection = &watch->connection;
    uint32_t root = connection->root;
    unsigned int check_request = x11_ask_property(connection, root, watch->atoms[ATOM_WM_CHECK], 1);
    unsigned int hook_request =
        x11_ask_property(connection, root, watch->atoms[ATOM_HERBST_HOOK], 1);
    XProperty check_property, hook_property;
    int check_read = x11_take_property(connection, check_request, deadline, &check_property);
    if (!x11_take_property(connection, hook_request, deadline, &hook_property))
        return 0;
    auto first_window = [](const XProperty &p) -> uint32_t {
        uint32_t window = 0;
        if (p.found && p.format == 32 && p.length >= 4)
            std::memcpy(&window, p.value, 4);
        return window;
    };
    uint32_t check = check_read ? first_window(check_property) : 0;
    uint32_t hook = first_window(hook_property);
    watch->wm_check = check;
    if (!check || !display || std::strlen(display) > 100)
        return 1;
    unsigned int name_request =
        x11_ask_property(connection, check, watch->atoms[ATOM_WM_NAME], manager_name_longs);
    unsigned int alive_request =
        hook ? x11_ask_property(connection, hook, watch->atoms[ATOM_HERBST_HOOK], 1) : 0;
    XProperty name, ignored;
    int check_alive = x11_take_property(connection, name_request, deadline, &name);
    int hook_alive = hook && x11_take_property(connection, alive_request, deadline, &ignored);
    if (!check_alive || (name.found && name.format != 8))
        return 1; // a check window that is gone, or a name the library would not take
    int manager = manager_of_name(name.value, name.found ? name.length : 0);
    if (manager != manager_bspwm && hook_alive)
        manager = manager_herbstluftwm;
    std::snprintf(
        watch->manager, sizeof watch->manager, "%s:%lu:%lu:%lu:%lu:%lu:%s", manager_words[manager],
        static_cast<unsigned long>(root), static_cast<unsigned long>(check),
        static_cast<unsigned long>(watch->atoms[ATOM_WM_CHECK]),
        static_cast<unsigned long>(watch->atoms[ATOM_WM_NAME]),
        static_cast<unsigned long>(manager_name_hash(name.value, name.found ? name.length : 0)),
        display);
    return 1;
}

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
    connection.on_event = note_watch_event;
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
        x11_intern_atoms(&connection, startup_atom_names, ATOM_COUNT, watch->atoms, deadline);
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
    if (ready && message_length > 0 && broadcast_startup_message(watch, message) &&
        handled_and_identified(watch, std::getenv("DISPLAY"), deadline))
        return 1;
    debug_line(launch.debug, "tavo: startup notification skipped: %s%s\n",
               ready ? "message not sent" : "no answer from the display", "");
    x11_close(&connection);
    return 0;
}

/// The helper: announces, hands the identifier through the gate (nothing when the
/// announcement failed) and goes on to end the sequence.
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
    // The identifier, then the manager after a NUL when one was made out: one write, which
    // a pipe keeps whole.
    char handed[sizeof watch->id + sizeof watch->manager];
    size_t length = std::strlen(watch->id);
    std::memcpy(handed, watch->id, length);
    if (watch->manager[0]) {
        handed[length++] = '\0';
        size_t manager_length = std::strlen(watch->manager);
        std::memcpy(handed + length, watch->manager, manager_length);
        length += manager_length;
    }
    ssize_t put;
    do
        put = write(gate, handed, length);
    while (put < 0 && errno == EINTR);
    close(gate);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, watch->command_pid, 0));
    run_startup_helper(watch, pidfd);
}

/// Starts the helper (announce_in_helper) as a grandchild that the launcher's own process
/// never sees again: the middle process ends at once, so COMMAND inherits no child. The
/// helper writes to `gate[1]`, which is closed here. Returns the middle process, or -1 when
/// it could not be started. The helper makes the announcement itself, so that no sequence
/// goes out without a helper to end it.
static pid_t start_helper(StartupWatch *watch, const Launch &launch, const int gate[2]) {
    pid_t middle = fork();
    if (middle == 0) {
        close(gate[0]);
        if (fork() == 0)
            announce_in_helper(watch, launch, gate[1]);
        _exit(0);
    }
    close(gate[1]);
    return middle;
}

static void reap(pid_t child) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

/// Reads what the helper hands through the gate until it closes, or until `deadline_ms`.
/// Returns the identifier's length in `buffer`, or 0 when there is none or it does not fit.
static size_t read_gate(int gate, char *buffer, size_t capacity, int64_t deadline_ms) {
    size_t length = 0;
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        struct pollfd entry = {gate, POLLIN, 0};
        int ready = left > 0 ? poll(&entry, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        ssize_t got = read(gate, buffer + length, capacity - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return 0;
        if (got == 0)
            break;
        length += static_cast<size_t>(got);
        if (length == capacity)
            return 0;
    }
    buffer[length] = '\0';
    return length;
}

/// Starts the helper and waits until it has announced (COMMAND will run no library that
/// could wait for it), then exports the sequence: nothing when no helper could be started
/// or the announcement failed.
static void announce_before_exec(StartupWatch *watch, const Launch &launch,
                                 const char *mark_directory) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return;
    int have_mark = create_mark(watch, mark_directory);
    pid_t middle = start_helper(watch, launch, gate);
    char id[sizeof watch->id + sizeof watch->manager];
    size_t length = 0;
    if (middle > 0) {
        reap(middle);
        length = read_gate(gate[0], id, sizeof id - 1,
                           watch->started_ms + announce_budget_ms + grace_for_helper_ms);
    } else {
        debug_line(launch.debug, "tavo: startup notification skipped: %s%s\n",
                   "no helper process could be started", "");
    }
    close(gate[0]);
    // What the helper handed: the identifier, and after a NUL the manager it made out.
    size_t id_length = length ? std::strlen(id) : 0;
    if (id_length < length && id_length + 1 < length)
        setenv("ORVEL_WM", id + id_length + 1, 1);
    else
        unsetenv("ORVEL_WM");
    if (id_length == 0 || id_length >= sizeof watch->id) {
        if (have_mark)
            unlink(watch->mark);
        return;
    }
    if (!launch.inherited[0])
        setenv("DESKTOP_STARTUP_ID", id, 1);
    if (have_mark) {
        setenv("ORVEL_STARTUP_ID", id, 1);
        setenv("ORVEL_STARTUP_MARK", watch->mark, 1);
    }
}

/// Starts the helper, which announces while COMMAND starts, and exports what the preload
/// library needs to wait for the announcement (ORVEL_STARTUP_GATE: the gate's descriptor
/// with the device and inode of its pipe, so that the library can tell it from any other
/// descriptor of that number, the middle process for the library to reap, and whether
/// DESKTOP_STARTUP_ID holds a stand-in to replace). Returns 0, touching nothing, when no
/// helper could be started.
static int announce_while_starting(StartupWatch *watch, const Launch &launch,
                                   const char *mark_directory) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return 0;
    struct stat pipe_status;
    if (fstat(gate[0], &pipe_status) != 0) {
        close(gate[0]);
        close(gate[1]);
        return 0;
    }
    int have_mark = create_mark(watch, mark_directory);
    pid_t middle = start_helper(watch, launch, gate);
    if (middle < 0 || fcntl(gate[0], F_SETFD, 0) != 0) {
        if (middle > 0)
            reap(middle);
        close(gate[0]);
        if (have_mark)
            unlink(watch->mark);
        return 0;
    }
    bool fresh = launch.inherited[0] == '\0';
    char stand_in[512], value[128];
    if (fresh) // the identifier without the server's time, which only the helper learns
        make_stand_in_startup_id(watch->command_name, static_cast<long>(watch->command_pid),
                                 launch.host, stand_in, sizeof stand_in);
    std::snprintf(value, sizeof value, "%d:%llu:%llu:%ld:%s", gate[0],
                  static_cast<unsigned long long>(pipe_status.st_dev),
                  static_cast<unsigned long long>(pipe_status.st_ino), static_cast<long>(middle),
                  fresh ? "new" : "change");
    setenv("ORVEL_STARTUP_GATE", value, 1);
    // The library puts the manager the helper makes out in place of this, or drops it.
    setenv("ORVEL_WM", "", 1);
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
    // An inherited identifier goes out byte for byte or not at all: a change: of anything
    // else would miss the sequence, and the helper's remove: would end no sequence.
    const char *inherited = inherited_startup_id();
    if (inherited && (std::strlen(inherited) >= sizeof launch->inherited || !is_utf8(inherited))) {
        debug_line(debug, "tavo: startup notification skipped: %s%s\n",
                   "the inherited DESKTOP_STARTUP_ID is too long or not UTF-8", "");
        std::free(launch);
        std::free(watch);
        return;
    }
    if (inherited)
        std::memcpy(launch->inherited, inherited, std::strlen(inherited) + 1);
    watch->started_ms = monotonic_ms();
    watch->command_pid = getpid();

    if (!gated || !announce_while_starting(watch, *launch, mark_directory))
        announce_before_exec(watch, *launch, mark_directory);
    std::free(launch);
    std::free(watch);
}
