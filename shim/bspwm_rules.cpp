// bspwm's rules: a one-shot rule for a window's class and instance over
// bspwm's socket, acknowledged before the window's map request goes out, and
// the removal of rules of ours that no window will take. Offers
// add_bspwm_rule to manager_rules.cpp and settle_bspwm_rule to the front door;
// calls window_facts.cpp and base.cpp.

#include "mapsling_internal.h"

// --- bspwm: a one-shot rule over its socket --------------------------------
// A message is the arguments of a bspc command, each ended by a NUL, sent at
// once right after connecting: bspwm reads it with one recv. The answer is
// nothing at all for a command without output, text for a listing, or the
// byte 0x07 and a message on failure; bspwm then closes the connection.
// Rules carry a key bspwm ignores, "tavo=0xWINDOW@MS" (MS: the monotonic clock
// when the rule was made), so that our rules, their windows and their age are
// told in "rule -l". Rules are removed by their index only (removal by pattern
// would take the user's rules too).
//
// A rule matches any window of its class and instance, so one that its window
// does not take would place the next window of that class, started without
// us. Hence:
// - bspwm must answer a listing before the rule is sent: a stopped bspwm
//   would take a rule late, after its window, and keep it for the next one.
// - bspwm applies the first matching one-shot rule and stops there, so a
//   one-shot rule of the user's for the window's class would be taken and
//   ours left behind. Ours takes such a rule over (it is removed, and ours
//   carries its effect too); when that cannot be done, no rule of ours is
//   made.
// - After the map, once bspwm has handled it (two more exchanges: bspwm
//   accepts one connection per turn of its loop and handles the X events
//   after it), a rule of ours still listed is removed unless its window took
//   another rule of ours (windows of one class mapped at once).
// - Only bspwm's own acknowledgement counts as added: an empty answer, then
//   the end of the connection.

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
    if (!unix_socket_address(path, &address))
        return -3;
    // Non-blocking: a full backlog (a stopped bspwm) fails at once instead of
    // waiting without bound.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result = -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        result = -2;
        bool sent = deadline_send_all(fd, message, length, deadline);
        int first = -1;
        while (sent) {
            if (!deadline_wait(fd, POLLIN, deadline))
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
    const char *marker; // " tavo=0xW@MS" to look for (whole_line: the line), or null
    bool whole_line;
    int marker_line; // its line number, 1-based, or 0
    int wanted_line; // a line to keep, or 0
    char kept[1200]; // the marker's line, or the wanted line
    char markers[16][48];
    int marker_count;
    const char *klass;          // the class and instance of the window a one-shot
    const char *instance;       // rule may preempt, or null
    int preempting;             // how many one-shot rules not ours match them
    char preempting_line[1200]; // the first of those
};

/// Whether a field of a rule's pattern matches a window's value.
static bool pattern_field_matches(const char *field, size_t n, const char *value) {
    return (n == 1 && field[0] == '*') || (strlen(value) == n && memcmp(field, value, n) == 0);
}

/// Whether a listed rule "CLASS:INSTANCE:NAME -> EFFECT" is a one-shot rule
/// (not ours) that bspwm would apply to the window instead of a later one.
/// The window's name is not known here: any name counts as matching.
static bool preempts(const char *line, const char *klass, const char *instance_value) {
    const char *arrow = strstr(line, " -> ");
    if (!arrow || strstr(line, " tavo=0x"))
        return false;
    const char *instance = static_cast<const char *>(memchr(line, ':', arrow - line));
    if (!instance)
        return false;
    ++instance;
    const char *name = static_cast<const char *>(memchr(instance, ':', arrow - instance));
    if (!name)
        return false;
    return pattern_field_matches(line, instance - 1 - line, klass) &&
           pattern_field_matches(instance, name - instance, instance_value);
}

static void rule_line_done(rule_lines *scan) {
    ++scan->lines;
    size_t n = scan->current_length < sizeof scan->current - 1 ? scan->current_length
                                                               : sizeof scan->current - 1;
    scan->current[n] = '\0';
    scan->current_length = 0;
    const char *marker = strstr(scan->current, " tavo=0x");
    const char *compared = scan->whole_line ? scan->current : marker;
    if (scan->marker && !scan->marker_line && compared && strcmp(compared, scan->marker) == 0) {
        scan->marker_line = scan->lines;
        memcpy(scan->kept, scan->current, n + 1);
    }
    if (scan->wanted_line == scan->lines)
        memcpy(scan->kept, scan->current, n + 1);
    if (marker && scan->marker_count < 16)
        copy_text(scan->markers[scan->marker_count++], sizeof scan->markers[0], marker,
                  strlen(marker));
    if (scan->klass && n < sizeof scan->current - 1 &&
        preempts(scan->current, scan->klass, scan->instance) && scan->preempting++ == 0)
        memcpy(scan->preempting_line, scan->current, n + 1);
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

/// Removes our rule with marker (whole_line: the rule listed as the line
/// `marker`), if it is still listed, by its index: one message lists the rules
/// and removes line N, so the listing shows what the index applied to. When
/// the list changed in between and another rule went, that rule is added back
/// and the search starts again. 1 removed, 0 not listed, negative as
/// bspwm_exchange.
static int remove_bspwm_rule(const char *path, const char *marker, bool whole_line, long deadline) {
    static const char *const list[] = {"rule", "-l"};
    for (int attempt = 0; attempt < 3; ++attempt) {
        rule_lines scan;
        memset(&scan, 0, sizeof scan);
        scan.marker = marker;
        scan.whole_line = whole_line;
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
            remove_bspwm_rule(path, scan.markers[i], false, deadline);
    }
}

/// The rule this thread added for the window it is mapping, settled after the
/// map by settle_bspwm_rule.
struct bspwm_pending {
    bool set;
    xcb_window_t window;
    int desktop;
    char path[108];
    char marker[56];         // " tavo=0xW@MS", as rule_lines finds it
    char users_pattern[600]; // a one-shot rule of the user's that this one took
    char users_effect[600];  // over, to give back when the window does not take it
};
static __thread bspwm_pending pending_rule;

/// Counts the bytes of an answer that should have none.
static void count_bytes(void *context, const char *, size_t n) {
    *static_cast<size_t *>(context) += n;
}

/// Gives bspwm a one-shot rule for window: class and instance to desktop
/// ^(desktop + 1), counted over all monitors as the EWMH index is.
void add_bspwm_rule(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window, int desktop,
                    const window_facts &facts) {
    pending_rule.set = false;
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
    long deadline = monotonic_ms() + manager_answer_ms;
    // bspwm answers now, and no one-shot rule of the user's comes first.
    static const char *const list[] = {"rule", "-l"};
    rule_lines scan;
    memset(&scan, 0, sizeof scan);
    scan.klass = facts.klass;
    scan.instance = facts.instance;
    int result = bspwm_exchange(path, list, 2, rule_lines_sink, &scan, deadline);
    // A one-shot rule of the user's that matches any window of the class
    // would be the window's: ours takes it over, effect and all, so that the
    // window still gets it and lands on the desktop. Only one, and not one for
    // a name (the window's name is not known here): otherwise no rule of ours.
    char users_pattern[600] = "", users_effect[600] = "";
    if (result == 0 && scan.preempting > 0) {
        char *arrow = strstr(scan.preempting_line, " -> ");
        size_t length = arrow ? static_cast<size_t>(arrow - scan.preempting_line) : 0;
        bool for_any_name = length >= 2 && scan.preempting_line[length - 1] == '*' &&
                            scan.preempting_line[length - 2] == ':';
        // Taken over only where the map follows here and settle_bspwm_rule
        // can give it back.
        if (client_map_depth > 0 && scan.preempting == 1 && for_any_name &&
            length < sizeof users_pattern && strlen(arrow + 4) < sizeof users_effect) {
            memcpy(users_pattern, scan.preempting_line, length);
            users_pattern[length] = '\0';
            memcpy(users_effect, arrow + 4, strlen(arrow + 4) + 1);
        }
        if (!users_pattern[0] ||
            remove_bspwm_rule(path, scan.preempting_line, true, deadline) != 1) {
            debug_rule("bspwm", window, desktop, "preempted");
            return;
        }
    }
    size_t answered = 0;
    char pattern[520], effect[32], marker[48];
    snprintf(pattern, sizeof pattern, "%s:%s", facts.klass[0] ? facts.klass : "*",
             facts.instance[0] ? facts.instance : "*");
    snprintf(effect, sizeof effect, "desktop=^%d", desktop + 1);
    snprintf(marker, sizeof marker, "tavo=0x%x@%ld", window, monotonic_ms());
    if (result == 0 && users_pattern[0]) {
        const char *const add[] = {"rule", "-a", pattern, "-o", users_effect, effect, marker};
        result = bspwm_exchange(path, add, 7, count_bytes, &answered, deadline);
    } else if (result == 0) {
        const char *const add[] = {"rule", "-a", pattern, "-o", effect, marker};
        result = bspwm_exchange(path, add, 6, count_bytes, &answered, deadline);
    }
    debug_rule("bspwm", window, desktop,
               result == 0 && answered == 0 ? "added"
               : result == 0                ? "garbled"
               : result == 1                ? "refused"
               : result == -2               ? "no-answer"
                                            : "unreachable");
    if (result == -2) {
        __atomic_store_n(&manager_unanswered, 1, __ATOMIC_RELAXED);
        return;
    }
    if ((result != 0 || answered != 0) && users_pattern[0]) {
        const char *const give_back[] = {"rule", "-a", users_pattern, "-o", users_effect};
        bspwm_exchange(path, give_back, 5, nullptr, nullptr, deadline);
    }
    if (result != 0 || answered != 0)
        return;
    if (client_map_depth > 0) { // the map follows on this thread: settle after it
        pending_rule.set = true;
        pending_rule.window = window;
        pending_rule.desktop = desktop;
        memcpy(pending_rule.path, path, sizeof path);
        snprintf(pending_rule.marker, sizeof pending_rule.marker, " %s", marker);
        memcpy(pending_rule.users_pattern, users_pattern, sizeof users_pattern);
        memcpy(pending_rule.users_effect, users_effect, sizeof users_effect);
        map_needs_round_trip = true;
    }
    sweep_bspwm_rules(x, c, path, deadline);
}

void settle_bspwm_rule(xcb_connection_t *c) {
    if (!pending_rule.set)
        return;
    pending_rule.set = false;
    const bspwm_pending &rule = pending_rule;
    long deadline = monotonic_ms() + manager_answer_ms;
    // The program's map request has reached the server (the round trip before
    // this). bspwm handles the X events of a turn after the one connection it
    // accepts in it, so the second of two listings shows the rules as they are
    // once the map was handled.
    static const char *const list[] = {"rule", "-l"};
    if (bspwm_exchange(rule.path, list, 2, nullptr, nullptr, deadline) != 0)
        return;
    rule_lines scan;
    memset(&scan, 0, sizeof scan);
    scan.marker = rule.marker;
    if (bspwm_exchange(rule.path, list, 2, rule_lines_sink, &scan, deadline) != 0 ||
        !scan.marker_line)
        return; // taken, or bspwm stopped meanwhile (a later sweep removes it)
    // Still listed. The window may have taken another rule of ours for its
    // class, made for a window of another placement that then takes this one:
    // it is then managed on the desktop.
    xcb_calls x;
    if (c && find_xcb_calls(&x)) {
        static const char *const names[] = {"WM_STATE", "_NET_WM_DESKTOP"};
        xcb_atom_t atoms[2] = {0, 0};
        intern_atoms(x, c, names, 2, atoms);
        xcb_get_property_reply_t *state =
            atoms[0]
                ? property_of(
                      x, c, ask_property(x, c, rule.window, atoms[0], XCB_GET_PROPERTY_TYPE_ANY, 1))
                : nullptr;
        bool managed = state != nullptr;
        free(state);
        if (managed && atoms[1]) {
            xcb_get_property_reply_t *where =
                property_of(x, c, ask_property(x, c, rule.window, atoms[1], XCB_ATOM_CARDINAL, 1));
            if (where && first_u32(where) == static_cast<uint32_t>(rule.desktop))
                return;
        }
    }
    int removed = remove_bspwm_rule(rule.path, rule.marker, false, deadline);
    debug_rule("bspwm", rule.window, rule.desktop, removed == 1 ? "removed-untaken" : "untaken");
    if (removed == 1 && rule.users_pattern[0]) { // the user's rule, as it was
        const char *const add[] = {"rule", "-a", rule.users_pattern, "-o", rule.users_effect};
        bspwm_exchange(rule.path, add, 5, nullptr, nullptr, deadline);
    }
}
