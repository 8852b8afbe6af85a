// What every other file of the library stands on: the shared state's
// definitions, the environment contract (ORVEL_DESKTOP, ORVEL_DEBUG) and the
// debug log, finding the next definition of a function we replace, and the
// short connections of the library's own. Calls nothing of the library's.

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------
// What each one means: mapsling_internal.h.

int allow_side_connection = 1;
__thread int raw_guard;
__thread int client_map_depth;
__thread bool map_needs_round_trip;
void *x11_handle;
void *xcb_handle;
xcb_intern_atom_fn *fn_xcb_intern_atom;
xcb_intern_atom_reply_fn *fn_xcb_intern_atom_reply;

// ---------------------------------------------------------------------------
// Environment contract and debug log
// ---------------------------------------------------------------------------

/// The target workspace from ORVEL_DESKTOP, read anew at every call; -1 when
/// the variable is absent, empty, not a plain decimal number, or outside
/// 0..2147483647. May change errno (strtol); callers keep the program's.
int target_desktop() {
    const char *text = getenv("ORVEL_DESKTOP");
    if (!text || !text[0])
        return -1;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0')
        return -1;
    if (value < 0 || value > 2147483647L)
        return -1;
    return static_cast<int>(value);
}

/// The process id in the environment variable name (the launcher's word that
/// it did something for that process), or -1 when unset, empty or not a
/// plain positive decimal number. May change errno.
long pid_in_environment(const char *name) {
    const char *text = getenv(name);
    if (!text || !text[0])
        return -1;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? value : -1;
}

/// Claims the one try that each process makes of something, *tried_by holding
/// the process that made it: true for the first caller in this process; a
/// forked child has another process id, and tries for itself.
bool first_try_in_process(pid_t *tried_by) {
    pid_t self = getpid();
    pid_t seen = __atomic_load_n(tried_by, __ATOMIC_RELAXED);
    return seen != self && __atomic_compare_exchange_n(tried_by, &seen, self, false,
                                                       __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

/// Replaces the control bytes of text, an answer from another program, so a
/// debug line stays one line.
void make_printable(char *text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) < 0x20)
            *text = '?';
}

/// Debug output is on when ORVEL_DEBUG is set to anything but "" or "0".
/// Evaluated before every line, never cached.
bool debug_enabled() {
    const char *value = getenv("ORVEL_DEBUG");
    return value && value[0] && strcmp(value, "0") != 0;
}

void debug_placement(const char *label, unsigned long window, int desktop) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: %s window=0x%lx desktop=%d\n", (long)getpid(), label,
                window, desktop);
}

void debug_skip(const char *label, unsigned long window, const char *reason) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: skip %s window=0x%lx reason=%s\n", (long)getpid(), label,
                window, reason);
}

// ---------------------------------------------------------------------------
// Symbol resolution
// ---------------------------------------------------------------------------
// The slot templates that use it are in mapsling_internal.h.

__attribute__((noinline)) void *find_next_definition(const char *name) {
    errno_keeper keep;
    return dlsym(RTLD_NEXT, name);
}

// ---------------------------------------------------------------------------
// Connections of the library's own
// ---------------------------------------------------------------------------
// See mapsling_internal.h.

static XOpenDisplay_fn *fn_side_XOpenDisplay;
static XCloseDisplay_fn *fn_side_XCloseDisplay;
static XESetWireToError_fn *fn_side_XESetWireToError;

/// Whether the functions to open and close such a connection are found.
bool side_display_functions() {
    return library_symbol(fn_side_XOpenDisplay, x11_handle, x11_library, "XOpenDisplay") &&
           library_symbol(fn_side_XCloseDisplay, x11_handle, x11_library, "XCloseDisplay") &&
           library_symbol(fn_side_XESetWireToError, x11_handle, x11_library, "XESetWireToError");
}

// A connection of ours must never hand an X error to the program: its error
// handler is process-wide and may be in use by other threads. This hook on
// the side display's own error vector swallows every error there.
static Bool ignore_side_error(Display *, XErrorEvent *, xError *) {
    return False;
}

/// Opens a connection to the default display whose X errors are dropped;
/// null when it cannot be opened. side_display_functions() must be true.
Display *open_side_display() {
    ++raw_guard;
    Display *display = slot_load(fn_side_XOpenDisplay)(nullptr);
    if (!display) {
        --raw_guard;
        return nullptr;
    }
    XESetWireToError_fn *set_error_hook = slot_load(fn_side_XESetWireToError);
    for (int code = 1; code < 256; ++code)
        set_error_hook(display, code, ignore_side_error);
    return display;
}

void close_side_display(Display *display) {
    slot_load(fn_side_XCloseDisplay)(display);
    --raw_guard;
}
