// Rules for the window managers that do not read _NET_WM_DESKTOP of a new
// window: which manager runs (read once per process), bspwm's one-shot rules
// over its socket, herbstluftwm's over its X-property protocol. Offers
// give_manager_rule to the placements, and xcb_of_display and
// round_trip_after_rule to the front door. Calls base.cpp only.

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// Window-manager rules: bspwm and herbstluftwm
// ---------------------------------------------------------------------------
// bspwm and herbstluftwm do not read _NET_WM_DESKTOP of a new window: they put
// it where their rules say, when they take it. Under them a placement also
// gives the manager a rule for the window, acknowledged before the map request
// goes out: bspwm a one-shot rule for the window's class and instance over its
// socket, herbstluftwm a one-time rule for the window's process (or its class
// and instance) over its X-property protocol, on a connection of ours. Every
// wait is bounded; a manager that does not answer in time gets no more rules
// from this process. Helper processes talk to no manager.
//
// Which manager runs is read once per process from the check window the
// manager names on the root (_NET_SUPPORTING_WM_CHECK) and its _NET_WM_NAME;
// herbstluftwm's name can be set by its user, so its hook window counts too.
// Everything here is read over XCB with replies that carry their errors: a
// window that is gone costs nothing, and nothing lands in the program's event
// queue. Xlib's connection is reached through libX11-xcb.

enum { manager_unknown = 0, manager_other, manager_bspwm, manager_herbstluftwm };

static int window_manager;     // manager_*, once found
static int manager_unanswered; // a manager that did not answer in time

static const long manager_answer_ms = 200;

/// The XCB functions this section uses, all found or none of it runs.
struct xcb_calls {
    xcb_intern_atom_fn *intern;
    xcb_intern_atom_reply_fn *intern_reply;
    xcb_get_property_fn *get_property;
    xcb_get_property_reply_fn *property_reply;
    xcb_get_property_value_fn *value;
    xcb_get_property_value_length_fn *value_length;
    xcb_get_window_attributes_fn *attributes;
    xcb_get_window_attributes_reply_fn *attributes_reply;
};

static bool find_xcb_calls(xcb_calls *x) {
    static xcb_get_property_fn *fn_xcb_get_property;
    static xcb_get_property_reply_fn *fn_xcb_get_property_reply;
    static xcb_get_property_value_fn *fn_xcb_get_property_value;
    static xcb_get_property_value_length_fn *fn_xcb_get_property_value_length;
    static xcb_get_window_attributes_fn *fn_xcb_get_window_attributes;
    static xcb_get_window_attributes_reply_fn *fn_xcb_get_window_attributes_reply;
    x->intern = library_symbol(fn_xcb_intern_atom, xcb_handle, xcb_library, "xcb_intern_atom");
    x->intern_reply =
        library_symbol(fn_xcb_intern_atom_reply, xcb_handle, xcb_library, "xcb_intern_atom_reply");
    x->get_property =
        library_symbol(fn_xcb_get_property, xcb_handle, xcb_library, "xcb_get_property");
    x->property_reply = library_symbol(fn_xcb_get_property_reply, xcb_handle, xcb_library,
                                       "xcb_get_property_reply");
    x->value = library_symbol(fn_xcb_get_property_value, xcb_handle, xcb_library,
                              "xcb_get_property_value");
    x->value_length = library_symbol(fn_xcb_get_property_value_length, xcb_handle, xcb_library,
                                     "xcb_get_property_value_length");
    x->attributes = library_symbol(fn_xcb_get_window_attributes, xcb_handle, xcb_library,
                                   "xcb_get_window_attributes");
    x->attributes_reply = library_symbol(fn_xcb_get_window_attributes_reply, xcb_handle,
                                         xcb_library, "xcb_get_window_attributes_reply");
    return x->intern && x->intern_reply && x->get_property && x->property_reply && x->value &&
           x->value_length && x->attributes && x->attributes_reply;
}

/// The XCB connection under an Xlib display, or null when libX11-xcb is not
/// to be had.
xcb_connection_t *xcb_of_display(Display *display) {
    static XGetXCBConnection_fn *fn_XGetXCBConnection;
    static void *x11_xcb_handle;
    XGetXCBConnection_fn *get = library_symbol(fn_XGetXCBConnection, x11_xcb_handle,
                                               "libX11-xcb.so.1", "XGetXCBConnection");
    return get ? get(display) : nullptr;
}

/// Interns names[0..count) on c, asking for all before waiting; 0 for each
/// that got no reply.
static void intern_atoms(const xcb_calls &x, xcb_connection_t *c, const char *const *names,
                         int count, xcb_atom_t *atoms) {
    xcb_intern_atom_cookie_t cookies[8];
    for (int i = 0; i < count; ++i)
        cookies[i] = x.intern(c, 0, static_cast<uint16_t>(strlen(names[i])), names[i]);
    for (int i = 0; i < count; ++i) {
        xcb_intern_atom_reply_t *reply = x.intern_reply(c, cookies[i], nullptr);
        atoms[i] = reply ? reply->atom : 0;
        free(reply);
    }
}

/// Asks for up to `longs` 32-bit units of a property of the given type
/// (XCB_GET_PROPERTY_TYPE_ANY for any).
static xcb_get_property_cookie_t ask_property(const xcb_calls &x, xcb_connection_t *c,
                                              xcb_window_t window, xcb_atom_t property,
                                              xcb_atom_t type, uint32_t longs) {
    return x.get_property(c, 0, window, property, type, 0, longs);
}

/// The reply to ask_property, or null (no reply, an error, or the property
/// is absent or of another type). The caller frees it.
static xcb_get_property_reply_t *property_of(const xcb_calls &x, xcb_connection_t *c,
                                             xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = x.property_reply(c, cookie, &error);
    free(error);
    if (reply && reply->type == XCB_NONE) {
        free(reply);
        return nullptr;
    }
    return reply;
}

/// The first 32-bit value of a property reply (freed here), or 0.
static uint32_t first_u32(const xcb_calls &x, xcb_get_property_reply_t *reply) {
    uint32_t value = 0;
    if (reply && reply->format == 32 && x.value_length(reply) >= 4)
        memcpy(&value, x.value(reply), sizeof value);
    free(reply);
    return value;
}

static bool window_exists(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window) {
    xcb_generic_error_t *error = nullptr;
    xcb_get_window_attributes_reply_t *reply =
        x.attributes_reply(c, x.attributes(c, window), &error);
    free(error);
    bool exists = reply != nullptr;
    free(reply);
    return exists;
}

/// Which manager runs on the display of c: read once per process (while no
/// manager has its check window up, read again at the next placement).
static int manager_of(const xcb_calls &x, xcb_connection_t *c, xcb_window_t root) {
    int known = __atomic_load_n(&window_manager, __ATOMIC_RELAXED);
    if (known != manager_unknown)
        return known;
    static const char *const names[] = {"_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME", "UTF8_STRING",
                                        "__HERBST_HOOK_WIN_ID"};
    enum { check_atom, name_atom, utf8_atom, hook_atom };
    xcb_atom_t atoms[4];
    intern_atoms(x, c, names, 4, atoms);
    if (!atoms[check_atom] || !atoms[name_atom] || !atoms[utf8_atom] || !atoms[hook_atom])
        return manager_unknown;
    xcb_get_property_cookie_t check_cookie =
        ask_property(x, c, root, atoms[check_atom], XCB_ATOM_WINDOW, 1);
    xcb_get_property_cookie_t hook_cookie =
        ask_property(x, c, root, atoms[hook_atom], XCB_ATOM_ATOM, 1);
    xcb_window_t check = first_u32(x, property_of(x, c, check_cookie));
    xcb_window_t hook = first_u32(x, property_of(x, c, hook_cookie));
    int manager = manager_unknown;
    if (check) {
        xcb_get_property_cookie_t self_cookie =
            ask_property(x, c, check, atoms[check_atom], XCB_ATOM_WINDOW, 1);
        xcb_get_property_cookie_t name_cookie =
            ask_property(x, c, check, atoms[name_atom], atoms[utf8_atom], 16);
        bool alive = first_u32(x, property_of(x, c, self_cookie)) == check;
        xcb_get_property_reply_t *name = property_of(x, c, name_cookie);
        if (alive) {
            manager = manager_other;
            int length = name && name->format == 8 ? x.value_length(name) : 0;
            const char *text = length ? static_cast<const char *>(x.value(name)) : "";
            if (length == 5 && memcmp(text, "bspwm", 5) == 0)
                manager = manager_bspwm;
            else if (length == 12 && memcmp(text, "herbstluftwm", 12) == 0)
                manager = manager_herbstluftwm;
        }
        free(name);
    }
    // A herbstluftwm renamed by its user: its hook window, if it is alive (a
    // herbstluftwm that died leaves the property behind).
    if (manager != manager_bspwm && hook && window_exists(x, c, hook))
        manager = manager_herbstluftwm;
    if (manager != manager_unknown)
        __atomic_store_n(&window_manager, manager, __ATOMIC_RELAXED);
    return manager;
}

/// What a rule is made of. WM_CLASS is "instance\0class\0".
struct window_facts {
    char instance[256];
    char klass[256];
    long pid; // _NET_WM_PID, or -1
    bool override_redirect;
    xcb_atom_t pid_atom; // _NET_WM_PID's atom, when it was asked for
};

/// Copies n bytes of text into dst of size bytes, cut to fit, NUL-ended.
static void copy_text(char *dst, size_t size, const char *src, size_t n) {
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/// Copies WM_CLASS bytes as bspwm and herbstluftwm read them: a value whose
/// length is a multiple of 4 without a final NUL loses its last byte in
/// bspwm's reading (xcb-icccm ends the text in place), so it does here too.
static void take_class(window_facts *facts, const char *bytes, size_t n) {
    if (n && n % 4 == 0 && bytes[n - 1] != '\0')
        --n;
    size_t first = strnlen(bytes, n);
    copy_text(facts->instance, sizeof facts->instance, bytes, first);
    facts->klass[0] = '\0';
    if (first + 1 < n)
        copy_text(facts->klass, sizeof facts->klass, bytes + first + 1,
                  strnlen(bytes + first + 1, n - first - 1));
}

/// Reads the window's class, process id and override-redirect flag on c.
/// want_pid: herbstluftwm's rules match _NET_WM_PID, bspwm's do not.
static bool read_window_facts(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window,
                              bool want_pid, window_facts *facts) {
    memset(facts, 0, sizeof *facts);
    facts->pid = -1;
    xcb_get_window_attributes_cookie_t attributes_cookie = x.attributes(c, window);
    xcb_get_property_cookie_t class_cookie =
        ask_property(x, c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 128);
    xcb_intern_atom_cookie_t pid_atom_cookie{};
    if (want_pid)
        pid_atom_cookie = x.intern(c, 0, 11, "_NET_WM_PID");
    xcb_generic_error_t *error = nullptr;
    xcb_get_window_attributes_reply_t *attributes =
        x.attributes_reply(c, attributes_cookie, &error);
    free(error);
    xcb_get_property_reply_t *wm_class = property_of(x, c, class_cookie);
    if (wm_class && wm_class->format == 8)
        take_class(facts, static_cast<const char *>(x.value(wm_class)),
                   static_cast<size_t>(x.value_length(wm_class)));
    free(wm_class);
    bool exists = attributes != nullptr;
    facts->override_redirect = attributes && attributes->override_redirect;
    free(attributes);
    if (want_pid) {
        xcb_intern_atom_reply_t *pid_atom = x.intern_reply(c, pid_atom_cookie, nullptr);
        if (pid_atom && pid_atom->atom) {
            uint32_t pid = first_u32(
                x, property_of(x, c,
                               ask_property(x, c, window, pid_atom->atom, XCB_ATOM_CARDINAL, 1)));
            facts->pid = pid ? static_cast<long>(pid) : -1;
            facts->pid_atom = pid_atom->atom;
        }
        free(pid_atom);
    }
    return exists;
}

/// Writes args[0..count) into buffer, each ended by a NUL, as both managers
/// take a command's arguments. The length written, or 0 when they do not fit.
static size_t join_arguments(const char *const *args, int count, char *buffer, size_t size) {
    size_t length = 0;
    for (int i = 0; i < count; ++i) {
        size_t n = strlen(args[i]) + 1;
        if (length + n > size)
            return 0;
        memcpy(buffer + length, args[i], n);
        length += n;
    }
    return length;
}

static void debug_rule(const char *manager, unsigned long window, int desktop,
                       const char *outcome) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: rule %s window=0x%lx desktop=%d outcome=%s\n",
                (long)getpid(), manager, window, desktop, outcome);
}

// --- bspwm: a one-shot rule over its socket --------------------------------
// A message is the arguments of a bspc command, each ended by a NUL, sent at
// once right after connecting: bspwm reads it with one recv. The answer is
// nothing at all for a command without output, text for a listing, or the
// byte 0x07 and a message on failure; bspwm then closes the connection.
// Rules carry a key bspwm ignores, "tavo=0xWINDOW@MS" (MS: the monotonic clock
// when the rule was made), so that our rules, their windows and their age are
// told in "rule -l". Rules are removed by their index only (removal by pattern
// would take the user's rules too).

// A rule of ours this old whose window is managed or gone will not be taken:
// the rule is made right before its window's map request goes out.
static const long bspwm_rule_stale_ms = 2000;

/// The socket bspwm listens on: $BSPWM_SOCKET, else the path it derives from
/// the display as bspc does. False when DISPLAY cannot be read.
static bool bspwm_socket_path(char *path, size_t size) {
    static xcb_parse_display_fn *fn_xcb_parse_display;
    const char *given = getenv("BSPWM_SOCKET");
    if (given)
        return snprintf(path, size, "%s", given) < static_cast<int>(size);
    xcb_parse_display_fn *parse =
        library_symbol(fn_xcb_parse_display, xcb_handle, xcb_library, "xcb_parse_display");
    char *host = nullptr;
    int display = 0, screen = 0;
    if (!parse || !parse(nullptr, &host, &display, &screen))
        return false;
    int n = snprintf(path, size, "/tmp/bspwm%s_%i_%i-socket", host, display, screen);
    free(host);
    // The default path lies in /tmp: talk only to a socket of our own user.
    struct stat status;
    return n > 0 && static_cast<size_t>(n) < size && lstat(path, &status) == 0 &&
           S_ISSOCK(status.st_mode) && status.st_uid == getuid();
}

/// Receives an answer of bspwm piece by piece.
typedef void bspwm_sink(void *context, const char *bytes, size_t n);

/// One message to bspwm, its answer passed to sink (without the failure
/// byte). 0 answered, 1 answered with a failure, -1 nobody listens, -2 no
/// answer by the deadline (monotonic ms), -3 the message does not fit.
static int bspwm_exchange(const char *path, const char *const *args, int count, bspwm_sink *sink,
                          void *context, long deadline) {
    char message[2048];
    size_t length = join_arguments(args, count, message, sizeof message);
    if (length == 0)
        return -3;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path)
        return -3;
    memcpy(address.sun_path, path, strlen(path));
    // Non-blocking: a full backlog (a stopped bspwm) fails at once instead of
    // waiting without bound.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result = -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        result = -2;
        size_t sent = 0;
        while (sent < length) {
            ssize_t n = send(fd, message + sent, length - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            struct pollfd wait = {fd, POLLOUT, 0};
            long left = deadline - monotonic_ms();
            if (n < 0 && errno == EAGAIN && left > 0 && poll(&wait, 1, static_cast<int>(left)) > 0)
                continue;
            break;
        }
        int first = -1;
        while (sent == length) {
            struct pollfd wait = {fd, POLLIN, 0};
            long left = deadline - monotonic_ms();
            int ready = left > 0 ? poll(&wait, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0)
                break;
            if (n == 0) { // bspwm closes the connection when it has answered
                result = first == 0x07 ? 1 : 0;
                break;
            }
            const char *bytes = buffer;
            if (first < 0) {
                first = static_cast<unsigned char>(buffer[0]);
                if (first == 0x07) {
                    ++bytes;
                    --n;
                }
            }
            if (sink && n > 0)
                sink(context, bytes, static_cast<size_t>(n));
        }
    }
    close(fd);
    return result;
}

/// A "rule -l" listing, read line by line: finds the line with a given
/// marker, keeps a given line, and collects our markers.
struct rule_lines {
    int lines;
    char current[1200];
    size_t current_length;
    const char *marker; // " tavo=0xW@MS" to look for, or null
    int marker_line;    // its line number, 1-based, or 0
    int wanted_line;    // a line to keep, or 0
    char kept[1200];    // the marker's line, or the wanted line
    char markers[16][48];
    int marker_count;
};

static void rule_line_done(rule_lines *scan) {
    ++scan->lines;
    size_t n = scan->current_length < sizeof scan->current - 1 ? scan->current_length
                                                               : sizeof scan->current - 1;
    scan->current[n] = '\0';
    scan->current_length = 0;
    const char *marker = strstr(scan->current, " tavo=0x");
    if (scan->marker && !scan->marker_line && marker && strcmp(marker, scan->marker) == 0) {
        scan->marker_line = scan->lines;
        memcpy(scan->kept, scan->current, n + 1);
    }
    if (scan->wanted_line == scan->lines)
        memcpy(scan->kept, scan->current, n + 1);
    if (marker && scan->marker_count < 16)
        copy_text(scan->markers[scan->marker_count++], sizeof scan->markers[0], marker,
                  strlen(marker));
}

static void rule_lines_sink(void *context, const char *bytes, size_t n) {
    rule_lines *scan = static_cast<rule_lines *>(context);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '\n') {
            rule_line_done(scan);
        } else {
            if (scan->current_length < sizeof scan->current - 1)
                scan->current[scan->current_length] = bytes[i];
            ++scan->current_length;
        }
    }
}

/// Removes our rule with marker, if it is still listed, by its index: one
/// message lists the rules and removes line N, so the listing shows what the
/// index applied to. When the list changed in between and another rule went,
/// that rule is added back and the search starts again. 1 removed, 0 not
/// listed, negative as bspwm_exchange.
static int remove_bspwm_rule(const char *path, const char *marker, long deadline) {
    static const char *const list[] = {"rule", "-l"};
    for (int attempt = 0; attempt < 3; ++attempt) {
        rule_lines scan;
        memset(&scan, 0, sizeof scan);
        scan.marker = marker;
        int result = bspwm_exchange(path, list, 2, rule_lines_sink, &scan, deadline);
        if (result != 0)
            return result < 0 ? result : -3;
        if (!scan.marker_line)
            return 0;
        char ours[1200], index[16];
        memcpy(ours, scan.kept, sizeof ours);
        snprintf(index, sizeof index, "^%d", scan.marker_line);
        rule_lines removal;
        memset(&removal, 0, sizeof removal);
        removal.wanted_line = scan.marker_line;
        // "-l" first: "-r" takes every argument after it as a rule to remove.
        const char *const remove[] = {"rule", "-l", "-r", index};
        result = bspwm_exchange(path, remove, 4, rule_lines_sink, &removal, deadline);
        if (result != 0)
            return result < 0 ? result : -3;
        if (removal.lines < scan.marker_line)
            continue; // the list got shorter: nothing was removed
        if (strcmp(removal.kept, ours) == 0)
            return 1;
        // Another rule went ("C:I:N -> EFFECT" one-shot, "=>" lasting): back it goes.
        char *arrow = strstr(removal.kept, " -> ");
        bool one_shot = arrow != nullptr;
        if (!arrow)
            arrow = strstr(removal.kept, " => ");
        if (!arrow)
            return -3;
        *arrow = '\0';
        const char *effect = arrow + 4;
        const char *const add_back[] = {"rule", "-a", removal.kept, one_shot ? "-o" : effect,
                                        effect};
        if (bspwm_exchange(path, add_back, one_shot ? 5 : 4, nullptr, nullptr, deadline) != 0)
            return -3;
    }
    return -3;
}

/// Removes rules of ours that no window will take: older than
/// bspwm_rule_stale_ms, and their window is gone, already managed (a user's
/// one-shot rule took it first, or a stopped bspwm added the rule after the
/// window), or override-redirect. A young rule is left alone: a window of the
/// same class may have taken its window's rule, and then takes this one.
static void sweep_bspwm_rules(const xcb_calls &x, xcb_connection_t *c, const char *path,
                              long deadline) {
    static const char *const list[] = {"rule", "-l"};
    rule_lines scan;
    memset(&scan, 0, sizeof scan);
    if (bspwm_exchange(path, list, 2, rule_lines_sink, &scan, deadline) != 0)
        return;
    xcb_atom_t wm_state = 0;
    long now = monotonic_ms();
    for (int i = 0; i < scan.marker_count; ++i) {
        char *at = nullptr;
        uint32_t window = static_cast<uint32_t>(strtoul(scan.markers[i] + 8, &at, 16));
        if (*at != '@' || now - strtol(at + 1, nullptr, 10) < bspwm_rule_stale_ms)
            continue;
        if (!wm_state) {
            static const char *const name[] = {"WM_STATE"};
            intern_atoms(x, c, name, 1, &wm_state);
        }
        xcb_get_window_attributes_cookie_t attributes_cookie = x.attributes(c, window);
        xcb_get_property_cookie_t state_cookie =
            ask_property(x, c, window, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 1);
        xcb_generic_error_t *error = nullptr;
        xcb_get_window_attributes_reply_t *attributes =
            x.attributes_reply(c, attributes_cookie, &error);
        free(error);
        xcb_get_property_reply_t *state = property_of(x, c, state_cookie);
        bool stale = !attributes || attributes->override_redirect || state;
        free(attributes);
        free(state);
        if (stale)
            remove_bspwm_rule(path, scan.markers[i], deadline);
    }
}

/// Gives bspwm a one-shot rule for window: class and instance to desktop
/// ^(desktop + 1), counted over all monitors as the EWMH index is.
static void add_bspwm_rule(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window,
                           int desktop, const window_facts &facts) {
    if (facts.override_redirect) { // bspwm never takes these: the rule would stay
        debug_skip("bspwm", window, "override-redirect");
        return;
    }
    // The pattern is CLASS:INSTANCE, split at ':'; an empty part would be
    // skipped, so it becomes '*'; a window without any is not matched.
    if ((!facts.klass[0] && !facts.instance[0]) || strchr(facts.klass, ':') ||
        strchr(facts.instance, ':')) {
        debug_skip("bspwm", window, "no-class");
        return;
    }
    char path[108];
    if (!bspwm_socket_path(path, sizeof path)) {
        debug_skip("bspwm", window, "no-socket");
        return;
    }
    char pattern[520], effect[32], marker[48];
    snprintf(pattern, sizeof pattern, "%s:%s", facts.klass[0] ? facts.klass : "*",
             facts.instance[0] ? facts.instance : "*");
    snprintf(effect, sizeof effect, "desktop=^%d", desktop + 1);
    snprintf(marker, sizeof marker, "tavo=0x%x@%ld", window, monotonic_ms());
    const char *const add[] = {"rule", "-a", pattern, "-o", effect, marker};
    long deadline = monotonic_ms() + manager_answer_ms;
    int result = bspwm_exchange(path, add, 6, nullptr, nullptr, deadline);
    debug_rule("bspwm", window, desktop,
               result == 0    ? "added"
               : result == 1  ? "refused"
               : result == -2 ? "no-answer"
                              : "unreachable");
    if (result == -2) {
        __atomic_store_n(&manager_unanswered, 1, __ATOMIC_RELAXED);
        return;
    }
    if (result == 0)
        sweep_bspwm_rules(x, c, path, deadline);
}

// --- herbstluftwm: a rule over its X-property protocol ---------------------
// A command is a window of ours of class HERBST_IPC_CLASS (set before
// herbstluftwm sees the window created: it looks once, on CreateNotify) whose
// _HERBST_IPC_ARGS holds the arguments, NUL between them and none at the end.
// herbstluftwm answers in properties of that window, the exit status
// (_HERBST_IPC_EXIT_STATUS) last; PropertyNotify events tell us, so the
// connection must be ours. The window is destroyed after the call, also after
// a timeout, so a stopped manager never runs the command late.

/// Runs a herbstluftwm command on a display of ours (errors dropped). Its
/// exit status, -1 when herbstluftwm is not there, -2 no answer by the
/// deadline, -3 a local failure.
static int herbstluftwm_call(Display *display, const char *const *args, int count, long deadline) {
    static XInternAtom_fn *fn_XInternAtom;
    static XGetWindowProperty_fn *fn_XGetWindowProperty;
    static XGetWindowAttributes_fn *fn_XGetWindowAttributes;
    static XGrabServer_fn *fn_XGrabServer;
    static XUngrabServer_fn *fn_XUngrabServer;
    static XCreateSimpleWindow_fn *fn_XCreateSimpleWindow;
    static XDestroyWindow_fn *fn_XDestroyWindow;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XSelectInput_fn *fn_XSelectInput;
    static XFlush_fn *fn_XFlush;
    static XSync_fn *fn_XSync;
    static XCheckTypedWindowEvent_fn *fn_XCheckTypedWindowEvent;
    static XPending_fn *fn_XPending;
    static XFree_fn *fn_XFree;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XGetWindowProperty_fn *get_property =
        library_symbol(fn_XGetWindowProperty, x11_handle, x11_library, "XGetWindowProperty");
    XGetWindowAttributes_fn *attributes =
        library_symbol(fn_XGetWindowAttributes, x11_handle, x11_library, "XGetWindowAttributes");
    XGrabServer_fn *grab = library_symbol(fn_XGrabServer, x11_handle, x11_library, "XGrabServer");
    XUngrabServer_fn *ungrab =
        library_symbol(fn_XUngrabServer, x11_handle, x11_library, "XUngrabServer");
    XCreateSimpleWindow_fn *create =
        library_symbol(fn_XCreateSimpleWindow, x11_handle, x11_library, "XCreateSimpleWindow");
    XDestroyWindow_fn *destroy =
        library_symbol(fn_XDestroyWindow, x11_handle, x11_library, "XDestroyWindow");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XSelectInput_fn *select =
        library_symbol(fn_XSelectInput, x11_handle, x11_library, "XSelectInput");
    XFlush_fn *flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    XSync_fn *sync = library_symbol(fn_XSync, x11_handle, x11_library, "XSync");
    XCheckTypedWindowEvent_fn *check_event = library_symbol(fn_XCheckTypedWindowEvent, x11_handle,
                                                            x11_library, "XCheckTypedWindowEvent");
    XPending_fn *pending = library_symbol(fn_XPending, x11_handle, x11_library, "XPending");
    XFree_fn *xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
    if (!intern || !get_property || !attributes || !grab || !ungrab || !create || !destroy ||
        !change || !select || !flush || !sync || !check_event || !pending || !xfree)
        return -3;

    char arguments[2048];
    size_t length = join_arguments(args, count, arguments, sizeof arguments);
    if (length == 0)
        return -3;
    Window root = DefaultRootWindow(display);
    Atom hook_atom = intern(display, "__HERBST_HOOK_WIN_ID", False);
    Atom args_atom = intern(display, "_HERBST_IPC_ARGS", False);
    Atom status_atom = intern(display, "_HERBST_IPC_EXIT_STATUS", False);
    Atom utf8 = intern(display, "UTF8_STRING", False);
    // The hook window, named on the root (type ATOM): herbstluftwm is there
    // when the window is.
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    Window hook = None;
    if (get_property(display, root, hook_atom, 0, 1, False, XA_ATOM, &type, &format, &items, &after,
                     &data) == Success &&
        data && format == 32 && items == 1)
        hook = static_cast<Window>(reinterpret_cast<unsigned long *>(data)[0]);
    if (data)
        xfree(data);
    XWindowAttributes hook_attributes;
    if (!hook || !attributes(display, hook, &hook_attributes))
        return -1;

    grab(display);
    Window window = create(display, root, 42, 42, 42, 42, 0, 0, 0);
    static const char ipc_class[] = "HERBST_IPC_CLASS\0HERBST_IPC_CLASS"; // and its final NUL
    change(display, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
           reinterpret_cast<const unsigned char *>(ipc_class), sizeof ipc_class);
    select(display, window, PropertyChangeMask);
    ungrab(display);
    change(display, window, args_atom, utf8, 8, PropModeReplace,
           reinterpret_cast<unsigned char *>(arguments), static_cast<int>(length - 1));
    flush(display);
    int status = -2;
    while (status == -2) {
        XEvent event;
        if (check_event(display, window, PropertyNotify, &event)) {
            if (event.xproperty.atom != status_atom || event.xproperty.state != PropertyNewValue)
                continue;
            data = nullptr;
            if (get_property(display, window, status_atom, 0, 1, False, XA_ATOM, &type, &format,
                             &items, &after, &data) == Success &&
                data && format == 32 && items == 1)
                status = static_cast<int>(reinterpret_cast<unsigned long *>(data)[0]);
            else
                status = -3;
            if (data)
                xfree(data);
            continue;
        }
        long left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        struct pollfd wait = {ConnectionNumber(display), POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && !pending(display) && (wait.revents & (POLLHUP | POLLERR)))
            break;
    }
    destroy(display, window);
    sync(display, False);
    return status;
}

/// Gives herbstluftwm a one-time rule that sends the window's process (or,
/// without _NET_WM_PID, its class and instance) to the tag at index desktop,
/// the tag's name looked up in the same command. True when it was added.
static bool add_herbstluftwm_rule(xcb_window_t window, int desktop, const window_facts &facts) {
    if (facts.override_redirect) {
        debug_skip("herbstluftwm", window, "override-redirect");
        return false;
    }
    char condition[300], instance[300], tag_name[40], label[64];
    instance[0] = '\0';
    if (facts.pid > 0) {
        snprintf(condition, sizeof condition, "pid=%ld", facts.pid);
    } else if (facts.klass[0]) {
        snprintf(condition, sizeof condition, "class=%s", facts.klass);
        snprintf(instance, sizeof instance, "instance=%s", facts.instance);
    } else {
        debug_skip("herbstluftwm", window, "no-class");
        return false;
    }
    if (!side_display_functions()) {
        debug_skip("herbstluftwm", window, "missing-xlib-symbol");
        return false;
    }
    snprintf(tag_name, sizeof tag_name, "tags.%d.name", desktop);
    snprintf(label, sizeof label, "tavo-%ld-0x%x", (long)getpid(), window);
    char label_arg[80];
    snprintf(label_arg, sizeof label_arg, "label=%s", label);
    // sprintf puts the tag's name in place of every argument equal to the
    // identifier; a tag that does not exist fails the command, and no rule is
    // added. "maxage" (seconds) ends a rule whose window never came.
    const char *args[12] = {"sprintf", "@TAVO_TAG@", "tag=%s",  tag_name, "rule",
                            "once",    "maxage=2",   label_arg, condition};
    int count = 9;
    if (instance[0])
        args[count++] = instance;
    args[count++] = "@TAVO_TAG@";
    Display *display = open_side_display();
    if (!display) {
        debug_skip("herbstluftwm", window, "no-connection");
        return false;
    }
    int status = herbstluftwm_call(display, args, count, monotonic_ms() + manager_answer_ms);
    close_side_display(display);
    debug_rule("herbstluftwm", window, desktop,
               status == 0    ? "added"
               : status == -1 ? "unreachable"
               : status == -2 ? "no-answer"
               : status == -3 ? "failed"
                              : "refused");
    if (status == -2)
        __atomic_store_n(&manager_unanswered, 1, __ATOMIC_RELAXED);
    return status == 0;
}

/// One round trip on the program's connection after a map whose placement
/// gave herbstluftwm a rule: the map request has then reached the server, and
/// herbstluftwm's queue, before the next rule of the process is made.
void round_trip_after_rule(xcb_connection_t *c) {
    static xcb_get_input_focus_fn *fn_xcb_get_input_focus;
    static xcb_get_input_focus_reply_fn *fn_xcb_get_input_focus_reply;
    xcb_get_input_focus_fn *focus =
        library_symbol(fn_xcb_get_input_focus, xcb_handle, xcb_library, "xcb_get_input_focus");
    xcb_get_input_focus_reply_fn *focus_reply = library_symbol(
        fn_xcb_get_input_focus_reply, xcb_handle, xcb_library, "xcb_get_input_focus_reply");
    if (c && focus && focus_reply)
        free(focus_reply(c, focus(c), nullptr));
}

/// The class and process id a raw client sets on window in the same buffer
/// as its map request, before it: the server has not seen them yet when the
/// rule is made. Fills what it finds.
static void facts_in_buffer(const unsigned char *buf, size_t n, xcb_window_t window,
                            window_facts *facts) {
    size_t offset = 0;
    while (n - offset >= 8) {
        const unsigned char *request = buf + offset;
        uint64_t length = static_cast<uint64_t>(read_u16(request + 2)) * 4;
        if (length == 0 || length > n - offset)
            return; // the big-request form and cut requests carry nothing of this
        uint32_t target = read_u32(request + 4);
        if (request[0] == X_MapWindow && length == 8 && target == window)
            return;
        if (request[0] == X_ChangeProperty && length >= 24 && target == window &&
            request[1] == PropModeReplace) {
            uint32_t property = read_u32(request + 8);
            uint32_t items = read_u32(request + 20);
            unsigned format = request[16];
            uint64_t bytes = static_cast<uint64_t>(items) * (format / 8);
            if (bytes <= length - 24) {
                if (property == XA_WM_CLASS && format == 8)
                    take_class(facts, reinterpret_cast<const char *>(request + 24),
                               static_cast<size_t>(bytes));
                else if (property == facts->pid_atom && facts->pid_atom && format == 32 &&
                         items == 1)
                    facts->pid = static_cast<long>(read_u32(request + 24));
            }
        }
        offset += static_cast<size_t>(length);
    }
}

/// Under bspwm or herbstluftwm, gives the manager a rule for a top-level
/// window about to be mapped on the display of c, root its root. buf (n
/// bytes), when not null, is the raw client's buffer that holds the map
/// request. Returns true when herbstluftwm got a rule: the program's map
/// request must then reach the server before any later rule does, as every
/// rule for the process matches every window of it.
bool give_manager_rule(xcb_connection_t *c, xcb_window_t root, xcb_window_t window, int desktop,
                       const unsigned char *buf, size_t n) {
    if (!allow_side_connection || !c || __atomic_load_n(&manager_unanswered, __ATOMIC_RELAXED))
        return false;
    xcb_calls x;
    if (!find_xcb_calls(&x))
        return false;
    int manager = manager_of(x, c, root);
    if (manager != manager_bspwm && manager != manager_herbstluftwm)
        return false;
    window_facts facts;
    if (!read_window_facts(x, c, window, manager == manager_herbstluftwm, &facts))
        return false;
    if (buf)
        facts_in_buffer(buf, n, window, &facts);
    if (manager == manager_bspwm) {
        add_bspwm_rule(x, c, window, desktop, facts);
        return false;
    }
    return add_herbstluftwm_rule(window, desktop, facts);
}
