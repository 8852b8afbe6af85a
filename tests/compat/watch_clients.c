// Watches the window manager's client list and tells, for every client that
// appears there, which desktop the window is on at that moment and whether it is
// ever shown on the screen.
//
//   watch_clients [--desktop N] [--clients K] [--env NAME=VALUE]... -- COMMAND [ARG...]
//
// --env sets NAME to VALUE in COMMAND's environment only (a benchmark's way to preload
// a library without starting one more program in front of COMMAND).
//
// The watcher connects first, then starts COMMAND in a process group of its own
// (COMMAND's standard output goes to the watcher's standard error), and from then
// on reports on standard output, every line carrying the milliseconds since the
// moment just before COMMAND was started:
//
//   launched pid=P
//   seen window=0xW desktop=D ms=T      W entered _NET_CLIENT_LIST; D is its
//                                       _NET_WM_DESKTOP at that moment: a number,
//                                       "none", or "unknown" when it cannot be told
//   desktop window=0xW desktop=D ms=T   a listed window's desktop changed
//   shown window=0xW desktop=D ms=T     W became visible on the screen (first time)
//   on window=0xW desktop=N ms=T        a listed window is on desktop N (first time)
//   ready                               K listed windows have been on desktop N
//                                       (without --desktop: K windows were seen)
//   exited status=S ms=T                COMMAND ended (S: exit status, or 128+signal)
//
// At the end of standard input, or on SIGTERM/SIGINT, the watcher first lets the
// window manager catch up (it maps a marker window of its own, never reported,
// and waits until the window manager lists it), so that whatever was done to the
// earlier windows has been reported; then it gives COMMAND a second to end by
// itself, ends COMMAND's process group and exits.
//
// How "at that moment" is exact: the X server delivers events and replies in one
// ordered stream, and every event carries the sequence number of the last request
// of ours the server had processed. Replies are therefore applied in stream order
// (a reply before every event numbered at or after its request), so the watcher
// always knows the property values at the point of the stream it is handling. A
// window is watched (PropertyChange, VisibilityChange, StructureNotify) from its
// CreateNotify on, and its property is read after every change. At every change
// of the client list the watcher notes each unlisted window's desktop at that
// point, and reads the list; a window the read finds newly listed is reported
// with the desktop it had at the last change of the list before the read, the
// earliest point known to have it listed. When the window had changed just
// before that point and changed again before a read pinned the value down, or
// was listed before the watcher could select its events, the desktop is
// "unknown".

#include <xcb/xcb.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_windows = 2048, max_reads = 8192 };
enum { value_none = -1, value_unknown = -2 };

struct window_record {
    int used;
    uint32_t window;
    unsigned generation;
    int watched;     // created after the watcher started: its events are selected
    int value_known; // a read has been applied
    int dirty;       // a change was seen after the last applied read
    long value;      // value_none or the desktop
    int listed;
    int destroyed;     // gone from the server; kept until the client list drops it
    int first_pending; // listed with a pending snapshot: its read tells the first desktop
    int snap_state;    // the window's desktop at the last change of the client list
    long snap_value;
    double snap_ms;
    int on_target; // has been on the target desktop while listed
    int seen_printed;
    int shown;         // became visible on the screen
    int shown_pending; // shown while dirty: the next read tells the desktop it had
    int shown_printed;
    long shown_value;
    double shown_ms;
    long last_printed;
};

enum snap_state { snap_none, snap_exact, snap_pending, snap_unknown };

enum read_kind { read_desktop, read_list };

struct pending_read {
    enum read_kind kind;
    uint32_t sequence;
    int record;
    unsigned generation;
    xcb_get_property_cookie_t cookie;
};

static xcb_connection_t *connection;
static xcb_window_t root;
static xcb_atom_t atom_client_list, atom_desktop;
static struct window_record records[max_windows];
static unsigned next_generation = 1;
static struct pending_read reads[max_reads];
static size_t reads_head, reads_count;
static struct timespec launch_time;
static long target_desktop = -1;
static long clients_wanted = -1;
static long clients_on_target, clients_seen;
static int ready_printed;
static pid_t child = -1;
static int child_status = -1;
static volatile sig_atomic_t stop_requested;
static xcb_window_t marker_window; // created by settle(), never reported
static int marker_listed;

static double elapsed_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - launch_time.tv_sec) * 1e3 +
           (double)(now.tv_nsec - launch_time.tv_nsec) / 1e6;
}

// True when sequence a comes before sequence b (32-bit wrap-around).
static int sequence_before(uint32_t a, uint32_t b) {
    return (int32_t)(a - b) < 0;
}

static const char *value_text(long value, char *buffer, size_t size) {
    if (value == value_none) {
        return "none";
    }
    if (value == value_unknown) {
        return "unknown";
    }
    snprintf(buffer, size, "%ld", value);
    return buffer;
}

static void report_at(const char *what, uint32_t window, long value, double ms) {
    char buffer[32];
    printf("%s window=0x%x desktop=%s ms=%.1f\n", what, window,
           value_text(value, buffer, sizeof buffer), ms);
}

// Prints when a client was shown, once its "seen" line is out and the desktop it
// had then is settled. Windows that never become clients (frames) are not told.
static void flush_shown(struct window_record *r) {
    if (r->listed && r->seen_printed && r->shown && !r->shown_pending && !r->shown_printed) {
        r->shown_printed = 1;
        report_at("shown", r->window, r->shown_value, r->shown_ms);
    }
}

static void report_seen(struct window_record *r, long value, double ms) {
    report_at("seen", r->window, value, ms);
    r->seen_printed = 1;
    flush_shown(r);
}

static void check_ready(void) {
    if (ready_printed || clients_wanted < 0) {
        return;
    }
    long count = target_desktop >= 0 ? clients_on_target : clients_seen;
    if (count >= clients_wanted) {
        puts("ready");
        ready_printed = 1;
    }
}

static int find_record(uint32_t window) {
    for (int i = 0; i < max_windows; i++) {
        if (records[i].used && records[i].window == window) {
            return i;
        }
    }
    return -1;
}

// Starts a fresh record for window; returns its index, or -1 when the table is full.
static int new_record(uint32_t window) {
    int index = find_record(window);
    for (int i = 0; index < 0 && i < max_windows; i++) {
        if (!records[i].used) {
            index = i;
        }
    }
    if (index < 0) {
        fprintf(stderr, "watch_clients: too many windows\n");
        return -1;
    }
    struct window_record *r = &records[index];
    memset(r, 0, sizeof *r);
    r->used = 1;
    r->window = window;
    r->generation = next_generation++;
    r->value = value_unknown;
    r->last_printed = value_unknown;
    return index;
}

// The window's desktop at the point of the stream being handled, or value_unknown.
static long exact_value(const struct window_record *r) {
    return r->value_known && !r->dirty ? r->value : value_unknown;
}

static void queue_read(enum read_kind kind, int record, xcb_window_t window, xcb_atom_t atom,
                       xcb_atom_t type, uint32_t length) {
    if (reads_count == max_reads) {
        fprintf(stderr, "watch_clients: too many reads outstanding\n");
        exit(1);
    }
    struct pending_read *p = &reads[(reads_head + reads_count++) % max_reads];
    p->kind = kind;
    p->record = record;
    p->generation = record >= 0 ? records[record].generation : 0;
    p->cookie = xcb_get_property(connection, 0, window, atom, type, 0, length);
    p->sequence = p->cookie.sequence;
}

static void read_desktop_of(int record) {
    queue_read(read_desktop, record, records[record].window, atom_desktop, XCB_ATOM_CARDINAL, 1);
}

// Notes that the listed window was on value at time ms and prints what changed.
static void note_listed_value(struct window_record *r, long value, double ms) {
    if (value != r->last_printed && r->last_printed != value_unknown) {
        report_at("desktop", r->window, value, ms);
    }
    r->last_printed = value;
    if (target_desktop >= 0 && value == target_desktop && !r->on_target) {
        r->on_target = 1;
        clients_on_target++;
        report_at("on", r->window, value, ms);
        check_ready();
    }
}

// The client list changed: the windows not listed so far may be among those it
// names now, so each one's desktop at this point of the stream is kept.
static void snapshot_unlisted(void) {
    double now = elapsed_ms();
    for (int i = 0; i < max_windows; i++) {
        struct window_record *r = &records[i];
        if (!r->used || r->listed) {
            continue;
        }
        r->snap_ms = now;
        r->snap_value = exact_value(r);
        if (r->snap_value != value_unknown) {
            r->snap_state = snap_exact;
        } else if (r->watched && r->value_known) {
            // Changed, and its read comes later: that read tells, unless it changes again.
            r->snap_state = snap_pending;
        } else {
            // Not watched yet at this point: its earlier changes were not seen.
            r->snap_state = snap_unknown;
        }
    }
}

static void window_listed(uint32_t window) {
    if (window == marker_window) {
        marker_listed = 1;
        return;
    }
    int index = find_record(window);
    if (index < 0) {
        index = new_record(window);
        if (index < 0) {
            return;
        }
    }
    struct window_record *r = &records[index];
    r->listed = 1;
    r->seen_printed = 0;
    clients_seen++;
    // The last change of the list before this read is the earliest point known
    // to have the window listed.
    if (r->snap_state == snap_exact) {
        report_seen(r, r->snap_value, r->snap_ms);
        note_listed_value(r, r->snap_value, r->snap_ms);
        long now = exact_value(r);
        if (now != value_unknown) {
            note_listed_value(r, now, elapsed_ms());
        }
    } else if (r->snap_state == snap_pending) {
        r->first_pending = 1;
    } else {
        report_seen(r, value_unknown, r->snap_state == snap_none ? elapsed_ms() : r->snap_ms);
        r->last_printed = value_unknown;
        if (!r->watched) {
            read_desktop_of(index);
        }
    }
    check_ready();
}

static void window_unlisted(struct window_record *r) {
    r->listed = 0;
    r->first_pending = 0;
    r->last_printed = value_unknown;
    if (r->on_target) {
        r->on_target = 0;
        clients_on_target--;
    }
}

static void apply_list(const xcb_get_property_reply_t *reply) {
    const uint32_t *list = NULL;
    int count = 0;
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_WINDOW) {
        list = xcb_get_property_value(reply);
        count = xcb_get_property_value_length(reply) / 4;
    }
    for (int i = 0; i < max_windows; i++) {
        if (!records[i].used || (!records[i].listed && !records[i].destroyed)) {
            continue;
        }
        int still = 0;
        for (int j = 0; j < count && !still; j++) {
            still = list[j] == records[i].window;
        }
        if (!still) {
            window_unlisted(&records[i]);
            if (records[i].destroyed) {
                records[i].used = 0;
            }
        }
    }
    for (int j = 0; j < count; j++) {
        int index = find_record(list[j]);
        if (index < 0 || (!records[index].listed && !records[index].destroyed)) {
            window_listed(list[j]);
        }
    }
}

static void apply_desktop(struct window_record *r, const xcb_get_property_reply_t *reply) {
    long value = value_none;
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_CARDINAL &&
        xcb_get_property_value_length(reply) >= 4) {
        value = *(const uint32_t *)xcb_get_property_value(reply);
    }
    r->value = value;
    r->value_known = 1;
    r->dirty = 0;
    if (r->shown_pending) {
        r->shown_pending = 0;
        r->shown_value = value;
    }
    if (r->snap_state == snap_pending) {
        r->snap_state = snap_exact;
        r->snap_value = value;
    }
    if (r->first_pending) {
        r->first_pending = 0;
        report_seen(r, value, r->snap_ms);
        note_listed_value(r, value, r->snap_ms);
    } else if (r->listed) {
        note_listed_value(r, value, elapsed_ms());
        flush_shown(r);
    }
}

// Applies the oldest outstanding read; its reply is taken as given (or awaited).
static void apply_head(xcb_get_property_reply_t *reply) {
    struct pending_read p = reads[reads_head];
    reads_head = (reads_head + 1) % max_reads;
    reads_count--;
    if (p.kind == read_list) {
        apply_list(reply);
    } else if (p.record >= 0 && records[p.record].used &&
               records[p.record].generation == p.generation) {
        if (reply) {
            apply_desktop(&records[p.record], reply);
        }
    }
    free(reply);
}

static xcb_get_property_reply_t *reply_of_head(void) {
    xcb_generic_error_t *error = NULL;
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(connection, reads[reads_head].cookie, &error);
    free(error);
    return reply;
}

// Applies every outstanding read the server answered before it generated an
// event numbered sequence. Those replies are already in hand.
static void apply_reads_before(uint32_t sequence) {
    while (reads_count > 0 && !sequence_before(sequence, reads[reads_head].sequence)) {
        apply_head(reply_of_head());
    }
}

static void on_create(const xcb_create_notify_event_t *e) {
    if (e->parent != root || e->override_redirect || e->window == marker_window) {
        return;
    }
    int index = new_record(e->window);
    if (index < 0) {
        return;
    }
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_VISIBILITY_CHANGE |
                    XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, e->window, XCB_CW_EVENT_MASK, &mask);
    records[index].watched = 1;
    read_desktop_of(index);
    xcb_flush(connection);
}

static void on_property(const xcb_property_notify_event_t *e) {
    if (e->window == root && e->atom == atom_client_list) {
        snapshot_unlisted();
        queue_read(read_list, -1, root, atom_client_list, XCB_ATOM_WINDOW, 65536);
        xcb_flush(connection);
        return;
    }
    if (e->atom != atom_desktop) {
        return;
    }
    int index = find_record(e->window);
    if (index < 0) {
        return;
    }
    struct window_record *r = &records[index];
    // Changed again before a read pinned down the value it had when listed or shown.
    if (r->shown_pending) {
        r->shown_pending = 0;
        r->shown_value = value_unknown;
    }
    if (r->snap_state == snap_pending) {
        r->snap_state = snap_unknown;
    }
    if (r->first_pending) {
        r->first_pending = 0;
        report_seen(r, value_unknown, r->snap_ms);
    }
    r->dirty = 1;
    read_desktop_of(index);
    xcb_flush(connection);
}

static void on_visibility(const xcb_visibility_notify_event_t *e) {
    int index = find_record(e->window);
    if (index < 0 || records[index].shown || e->state == XCB_VISIBILITY_FULLY_OBSCURED) {
        return;
    }
    struct window_record *r = &records[index];
    r->shown = 1;
    r->shown_ms = elapsed_ms();
    r->shown_value = exact_value(r);
    r->shown_pending = r->shown_value == value_unknown && r->watched && r->value_known;
    flush_shown(r);
}

static void on_destroy(const xcb_destroy_notify_event_t *e) {
    int index = find_record(e->window);
    if (index < 0) {
        return;
    }
    struct window_record *r = &records[index];
    if (r->on_target) {
        r->on_target = 0;
        clients_on_target--;
    }
    // A list read may still name it until the window manager has caught up.
    r->destroyed = 1;
}

static void handle_event(xcb_generic_event_t *event) {
    apply_reads_before(event->full_sequence);
    switch (event->response_type & 0x7f) {
    case 0: // an error: a window that was gone before our request reached it
        break;
    case XCB_CREATE_NOTIFY:
        on_create((const xcb_create_notify_event_t *)event);
        break;
    case XCB_PROPERTY_NOTIFY:
        on_property((const xcb_property_notify_event_t *)event);
        break;
    case XCB_VISIBILITY_NOTIFY:
        on_visibility((const xcb_visibility_notify_event_t *)event);
        break;
    case XCB_DESTROY_NOTIFY:
        on_destroy((const xcb_destroy_notify_event_t *)event);
        break;
    default:
        break;
    }
    free(event);
}

// With no event waiting: applies the oldest outstanding read once its reply is
// in, after the events that came before that reply.
static void apply_idle_read(void) {
    if (reads_count == 0) {
        return;
    }
    uint32_t sequence = reads[reads_head].sequence;
    xcb_get_property_reply_t *reply = reply_of_head();
    xcb_generic_event_t *event;
    // Reading the reply may have queued events; those numbered before the read
    // happened before it.
    while ((event = xcb_poll_for_queued_event(connection)) != NULL) {
        if (sequence_before(event->full_sequence, sequence)) {
            handle_event(event);
            continue;
        }
        apply_head(reply);
        handle_event(event);
        return;
    }
    apply_head(reply);
}

static xcb_atom_t intern(const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
    if (!reply) {
        fprintf(stderr, "watch_clients: cannot intern %s\n", name);
        exit(1);
    }
    xcb_atom_t atom = reply->atom;
    free(reply);
    return atom;
}

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static void reap_child(int options) {
    if (child <= 0 || child_status >= 0) {
        return;
    }
    int status;
    pid_t pid;
    do {
        pid = waitpid(child, &status, options);
    } while (pid < 0 && errno == EINTR);
    if (pid != child) {
        return;
    }
    child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("exited status=%d ms=%.1f\n", child_status, elapsed_ms());
}

// Waits up to tenths/10 seconds for the command to end.
static void wait_child(int tenths) {
    for (int i = 0; i < tenths && child_status < 0; i++) {
        reap_child(WNOHANG);
        if (child_status < 0) {
            usleep(100000);
        }
    }
}

// Handles what the server sent, then waits up to 100 ms for more (or, with
// watch_input, for the end of standard input, which requests the stop).
static void pump(int watch_input) {
    xcb_generic_event_t *event;
    while ((event = xcb_poll_for_event(connection)) != NULL) {
        handle_event(event);
    }
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "watch_clients: the X connection broke\n");
        exit(1);
    }
    if (reads_count > 0) {
        apply_idle_read();
        return;
    }
    reap_child(WNOHANG);
    struct pollfd fds[2] = {
        {xcb_get_file_descriptor(connection), POLLIN, 0},
        {watch_input ? STDIN_FILENO : -1, POLLIN, 0},
    };
    if (poll(fds, 2, 100) < 0 && errno != EINTR) {
        perror("watch_clients: poll");
        exit(1);
    }
    if (fds[1].revents) {
        char buffer[256];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            stop_requested = 1;
        }
    }
}

// Waits until the window manager has caught up with everything before this
// moment: it manages windows in order, so once it lists a window mapped now,
// whatever it did to the windows mapped earlier has reached the watcher.
static void settle(void) {
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    marker_window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, marker_window, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, NULL);
    xcb_map_window(connection, marker_window);
    xcb_flush(connection);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pump(0);
        if (marker_listed) {
            break;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 10) {
            fprintf(stderr, "watch_clients: the window manager did not list the marker window\n");
            break;
        }
    }
    xcb_destroy_window(connection, marker_window);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), NULL));
    // Everything the server sent before that reply is in hand: handle it all.
    for (;;) {
        xcb_generic_event_t *event = xcb_poll_for_queued_event(connection);
        if (event) {
            handle_event(event);
        } else if (reads_count > 0) {
            apply_idle_read();
        } else {
            break;
        }
    }
}

static void finish(void) {
    settle();
    wait_child(10);
    if (child_status < 0) {
        kill(-child, SIGTERM);
        wait_child(50);
    }
    if (child_status < 0) {
        kill(-child, SIGKILL);
        reap_child(0);
    } else {
        kill(-child, SIGTERM); // what the command left behind in its group
    }
    xcb_disconnect(connection);
    exit(0);
}

enum { max_env = 16 };
static char *child_env[max_env];
static int child_env_count;

static pid_t launch(char **command) {
    clock_gettime(CLOCK_MONOTONIC, &launch_time);
    pid_t pid = fork();
    if (pid < 0) {
        perror("watch_clients: fork");
        exit(1);
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        close(xcb_get_file_descriptor(connection));
        for (int e = 0; e < child_env_count; e++) {
            putenv(child_env[e]);
        }
        execvp(command[0], command);
        fprintf(stderr, "watch_clients: cannot run %s: %s\n", command[0], strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid); // both sides, so that the group exists before any kill
    return pid;
}

static void usage(void) {
    fprintf(stderr, "usage: watch_clients [--desktop N] [--clients K] [--env NAME=VALUE]... -- "
                    "COMMAND [ARG...]\n");
    exit(2);
}

static long number_argument(const char *text) {
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end || value < 0) {
        usage();
    }
    return value;
}

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--desktop") == 0 && i + 1 < argc) {
            target_desktop = number_argument(argv[++i]);
        } else if (strcmp(argv[i], "--clients") == 0 && i + 1 < argc) {
            clients_wanted = number_argument(argv[++i]);
        } else if (strcmp(argv[i], "--env") == 0 && i + 1 < argc && strchr(argv[i + 1], '=') &&
                   child_env_count < max_env) {
            child_env[child_env_count++] = argv[++i];
        } else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            usage();
        }
    }
    if (i >= argc) {
        usage();
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    int screen_number;
    connection = xcb_connect(NULL, &screen_number);
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "watch_clients: cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int s = 0; s < screen_number; s++) {
        xcb_screen_next(&screens);
    }
    root = screens.data->root;
    atom_client_list = intern("_NET_CLIENT_LIST");
    atom_desktop = intern("_NET_WM_DESKTOP");

    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // The clients listed already are not the command's.
    queue_read(read_list, -1, root, atom_client_list, XCB_ATOM_WINDOW, 65536);
    xcb_get_property_reply_t *initial = reply_of_head();
    reads_head = (reads_head + 1) % max_reads;
    reads_count--;
    if (initial && initial->format == 32) {
        const uint32_t *list = xcb_get_property_value(initial);
        for (int j = 0; j < xcb_get_property_value_length(initial) / 4; j++) {
            int index = new_record(list[j]);
            if (index >= 0) {
                records[index].listed = 1;
            }
        }
    }
    free(initial);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);

    child = launch(argv + i);
    printf("launched pid=%d\n", (int)child);

    for (;;) {
        pump(1);
        if (stop_requested) {
            finish();
        }
    }
}
