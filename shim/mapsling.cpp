// mapsling: a preload library that puts a program's top-level windows on a
// chosen workspace. Before a window is mapped it sets the EWMH property
// _NET_WM_DESKTOP on it, so that the window manager places the window there
// as it maps it. The workspace comes from ORVEL_DESKTOP.
//
// Programs reach the X server in three ways, and each is intercepted:
//   - Xlib: XMapWindow and XMapRaised, on the program's own display;
//   - XCB: xcb_map_window, xcb_map_window_checked and the xcb_send_request
//     family, on the program's own connection;
//   - raw protocol: MapWindow requests found in buffers written with write or
//     writev to a socket that carries X11; the property is set over a
//     short-lived connection of our own that is synchronised before the
//     program's buffer goes out.
//
// Around the placement: bspwm and herbstluftwm, which ignore the property,
// get a rule for the window from their own protocols; programs that wait for
// their window to be shown (SDL, GLFW, Tk, ...) are told it is, while it stays
// hidden on its workspace; and a program's request to activate a window just
// placed elsewhere is held, so the window manager does not pull it back.
//
// The library rides inside arbitrary programs, so it never reports an error to
// its caller, never changes a result or errno the program sees, writes only to
// stderr and only when ORVEL_DEBUG asks for it. It links nothing but the C
// library: Xlib and XCB functions are found at run time. No exceptions, no
// RTTI, no libstdc++; shared state is lock-free.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAPSLING_EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

// 1 when this process may open a display connection of its own for the raw
// path. Written once by the constructor, before any thread of the program
// exists, and only read afterwards.
static int allow_side_connection = 1;

// Nesting depth of the raw path on this thread: 1 inside
// write_x11_with_desktop_injections, 2 inside a side connection. While it is
// not 0, write and writev pass straight to the C library, so the side
// connection's own traffic is never examined.
static thread_local int raw_guard;

// Nesting depth of map calls through the client-library interposers on this
// thread. libxcb's xcb_map_window calls xcb_send_request, which calls
// xcb_send_request64, and so on, each through our interposers: only the
// outermost call of a map places the window.
static thread_local int client_map_depth;

// Set when a placement on this thread gave herbstluftwm a rule: the map
// request must reach the server before the next rule is made.
static thread_local bool map_needs_round_trip;

// Handles of the client libraries when we had to load them ourselves.
static void *x11_handle;
static void *xcb_handle;

// Descriptors known to carry the X11 protocol. One byte each, 0 or 1.
static const int x11_fd_limit = 4096;
static unsigned char x11_fds[x11_fd_limit];

static const char x11_library[] = "libX11.so.6";
static const char xcb_library[] = "libxcb.so.1";

// Cache slots and handles are shared by all threads without a lock. They only
// ever go from null to their final value, and every thread that fills one
// stores the same value, so release stores and acquire loads are enough.
template <typename T> static T slot_load(T const &slot) {
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

template <typename T> static void slot_store(T &slot, T value) {
    if (value)
        __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

static uint16_t read_u16(const unsigned char *p) {
    uint16_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

static uint32_t read_u32(const unsigned char *p) {
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

static long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Keeps the caller's errno across the library's own work: declared at the top
// of a function, it puts errno back when the function returns.
struct errno_keeper {
    int saved;
    errno_keeper() : saved(errno) {}
    ~errno_keeper() {
        errno = saved;
    }
};

// ---------------------------------------------------------------------------
// Environment contract and debug log
// ---------------------------------------------------------------------------

/// The target workspace from ORVEL_DESKTOP, read anew at every call; -1 when
/// the variable is absent, empty, not a plain decimal number, or outside
/// 0..2147483647. May change errno (strtol); callers keep the program's.
static int target_desktop() {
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

/// Debug output is on when ORVEL_DEBUG is set to anything but "" or "0".
/// Evaluated before every line, never cached.
static bool debug_enabled() {
    const char *value = getenv("ORVEL_DEBUG");
    return value && value[0] && strcmp(value, "0") != 0;
}

static void debug_placement(const char *label, unsigned long window, int desktop) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: %s window=0x%lx desktop=%d\n", (long)getpid(), label,
                window, desktop);
}

static void debug_skip(const char *label, unsigned long window, const char *reason) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: skip %s window=0x%lx reason=%s\n", (long)getpid(), label,
                window, reason);
}

// ---------------------------------------------------------------------------
// Symbol resolution
// ---------------------------------------------------------------------------

/// Fills a slot for a function the library calls: from the process's global
/// scope, else from the library's handle, loading the library if need be. The
/// slot stays null when nothing is found; the next use tries again.
template <typename F>
static void load_library_symbol(F *&slot, void *&handle, const char *library, const char *symbol) {
    errno_keeper keep;
    void *found = dlsym(RTLD_DEFAULT, symbol);
    if (!found) {
        void *loaded_handle = slot_load(handle);
        if (!loaded_handle) {
            loaded_handle = dlopen(library, RTLD_LAZY);
            slot_store(handle, loaded_handle);
        }
        if (loaded_handle)
            found = dlsym(loaded_handle, symbol);
    }
    slot_store(slot, reinterpret_cast<F *>(found));
}

template <typename F>
static F *library_symbol(F *&slot, void *&handle, const char *library, const char *symbol) {
    if (!slot_load(slot))
        load_library_symbol(slot, handle, library, symbol);
    return slot_load(slot);
}

__attribute__((noinline)) static void *find_next_definition(const char *name) {
    errno_keeper keep;
    return dlsym(RTLD_NEXT, name);
}

/// The next definition of a C library function we replace.
template <typename F> static inline F *next_definition(F *&slot, const char *name) {
    F *found = slot_load(slot);
    if (__builtin_expect(found == nullptr, 0)) {
        slot_store(slot, reinterpret_cast<F *>(find_next_definition(name)));
        found = slot_load(slot);
    }
    return found;
}

/// The next definition of an Xlib or XCB function we replace. RTLD_NEXT only
/// sees the libraries loaded with the program; a client library that was
/// loaded privately (dlopen without RTLD_GLOBAL, as Python's cffi does with
/// libxcb) still calls our interposers through its own PLT, so when RTLD_NEXT
/// finds nothing the function is taken from that library's own handle (never
/// our own interposer, self, which would call itself).
template <typename F>
static F *next_client_definition(F *&slot, const char *name, void *&handle, const char *library,
                                 F *self) {
    if (!slot_load(slot)) {
        errno_keeper keep;
        void *found = dlsym(RTLD_NEXT, name);
        if (!found) {
            void *loaded_handle = slot_load(handle);
            if (!loaded_handle) {
                loaded_handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
                slot_store(handle, loaded_handle);
            }
            if (loaded_handle)
                found = dlsym(loaded_handle, name);
        }
        if (found == reinterpret_cast<void *>(self))
            found = nullptr;
        slot_store(slot, reinterpret_cast<F *>(found));
    }
    return slot_load(slot);
}

// ---------------------------------------------------------------------------
// Client library functions the library calls
// ---------------------------------------------------------------------------

typedef decltype(XQueryTree) XQueryTree_fn;
typedef decltype(XFree) XFree_fn;
typedef decltype(XInternAtom) XInternAtom_fn;
typedef decltype(XChangeProperty) XChangeProperty_fn;
typedef decltype(XFlush) XFlush_fn;
typedef decltype(XOpenDisplay) XOpenDisplay_fn;
typedef decltype(XSync) XSync_fn;
typedef decltype(XCloseDisplay) XCloseDisplay_fn;
// From Xlib's extension interface: replaces the converter of one error code
// on one display; a converter that returns False drops the error there.
typedef Bool wire_to_error_fn(Display *, XErrorEvent *, xError *);
typedef wire_to_error_fn *XESetWireToError_fn(Display *, int, wire_to_error_fn *);
typedef decltype(xcb_query_tree) xcb_query_tree_fn;
typedef decltype(xcb_query_tree_reply) xcb_query_tree_reply_fn;
typedef decltype(xcb_change_property) xcb_change_property_fn;
typedef decltype(xcb_flush) xcb_flush_fn;
typedef decltype(xcb_intern_atom) xcb_intern_atom_fn;
typedef decltype(xcb_intern_atom_reply) xcb_intern_atom_reply_fn;
typedef decltype(xcb_get_file_descriptor) xcb_get_file_descriptor_fn;
typedef decltype(XGetWindowAttributes) XGetWindowAttributes_fn;
typedef decltype(XGetWindowProperty) XGetWindowProperty_fn;
typedef decltype(XDeleteProperty) XDeleteProperty_fn;
typedef decltype(XSendEvent) XSendEvent_fn;
typedef decltype(XCreateSimpleWindow) XCreateSimpleWindow_fn;
typedef decltype(XDestroyWindow) XDestroyWindow_fn;
typedef decltype(XSelectInput) XSelectInput_fn;
typedef decltype(XGrabServer) XGrabServer_fn;
typedef decltype(XUngrabServer) XUngrabServer_fn;
typedef decltype(XCheckTypedWindowEvent) XCheckTypedWindowEvent_fn;
typedef decltype(XPending) XPending_fn;
typedef decltype(xcb_get_property) xcb_get_property_fn;
typedef decltype(xcb_get_property_reply) xcb_get_property_reply_fn;
typedef decltype(xcb_get_property_value) xcb_get_property_value_fn;
typedef decltype(xcb_get_property_value_length) xcb_get_property_value_length_fn;
typedef decltype(xcb_get_window_attributes) xcb_get_window_attributes_fn;
typedef decltype(xcb_get_window_attributes_reply) xcb_get_window_attributes_reply_fn;
typedef decltype(xcb_get_input_focus) xcb_get_input_focus_fn;
typedef decltype(xcb_get_input_focus_reply) xcb_get_input_focus_reply_fn;
typedef decltype(xcb_parse_display) xcb_parse_display_fn;
// From libX11-xcb: the XCB connection under an Xlib display.
typedef xcb_connection_t *XGetXCBConnection_fn(Display *);

// ---------------------------------------------------------------------------
// Startup announcement made while the program starts
// ---------------------------------------------------------------------------
// The launcher may leave its startup notification announcement to its helper,
// which makes it while this program starts, so that the launch does not wait
// on the X server before its exec. ORVEL_STARTUP_GATE then reads "FD:PID:MODE":
// the read end of a pipe on which the helper writes the sequence's identifier
// once the server has handled the announcement (nothing when it failed), and
// the launcher's short-lived middle process, now a child of this process, to
// reap. The program's own code must not run before that: it may hand its
// request to an instance already running, whose window must find the sequence
// announced. So the first process waits at the gate here, bounded, then puts
// the identifier in place of the launcher's stand-in in DESKTOP_STARTUP_ID
// (MODE "new"; "change" leaves an inherited one as it is) and in
// ORVEL_STARTUP_ID, or drops them when there is none. Replacing a variable
// that exists keeps the environment array that main's envp points to.

static const long startup_gate_ms = 2000;

extern char **environ;

/// The slot of `name` in the environment array, or null. These edits work on
/// the array itself: a program may bring a setenv and unsetenv of its own
/// (bash does, for its shell variables) that never touch the array its main
/// was given, and that is the one it reads its environment from.
static char **environment_slot(const char *name) {
    size_t length = strlen(name);
    for (char **entry = environ; entry && *entry; ++entry)
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return entry;
    return nullptr;
}

/// Removes every entry of `name`, closing the gap in place.
static void remove_variable(const char *name) {
    for (char **slot = environment_slot(name); slot; slot = environment_slot(name))
        for (char **entry = slot; *entry; ++entry)
            entry[0] = entry[1];
}

/// Gives a variable that is set the value `value`, with `storage` (which
/// outlives the process image) as the new entry.
static void replace_variable(const char *name, const char *value, char *storage, size_t size) {
    char **slot = environment_slot(name);
    if (!slot)
        return;
    snprintf(storage, size, "%s=%s", name, value);
    *slot = storage;
}

/// Parses "FD:PID:MODE"; false when the text is not of that form.
static bool parse_startup_gate(const char *text, int *fd, pid_t *middle, bool *fresh) {
    char *end = nullptr;
    long descriptor = strtol(text, &end, 10);
    if (end == text || *end != ':' || descriptor < 0 || descriptor > 65535)
        return false;
    const char *next = end + 1;
    long pid = strtol(next, &end, 10);
    if (end == next || *end != ':' || pid <= 0 || pid > 0x3fffffffL)
        return false;
    *fresh = strcmp(end + 1, "new") == 0;
    if (!*fresh && strcmp(end + 1, "change") != 0)
        return false;
    *fd = static_cast<int>(descriptor);
    *middle = static_cast<pid_t>(pid);
    return true;
}

/// Reads the gate until the helper closes it or the bound passes; the
/// identifier's length, 0 when none came.
static size_t read_startup_gate(int fd, char *id, size_t size) {
    long deadline = monotonic_ms() + startup_gate_ms;
    size_t length = 0;
    for (;;) {
        long left = deadline - monotonic_ms();
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = left > 0 ? poll(&entry, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0; // no answer in time: no sequence to rely on
        ssize_t got = read(fd, id + length, size - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
        if (length == size - 1)
            return 0; // longer than any identifier the helper writes
    }
    id[length] = '\0';
    return strlen(id) == length ? length : 0;
}

static void pass_startup_gate() {
    static char desktop_entry[sizeof "DESKTOP_STARTUP_ID=" + 512];
    static char launch_entry[sizeof "ORVEL_STARTUP_ID=" + 512];
    char **gate = environment_slot("ORVEL_STARTUP_GATE");
    if (!gate)
        return;
    int fd = -1;
    pid_t middle = 0;
    bool fresh = false;
    bool valid = parse_startup_gate(*gate + sizeof "ORVEL_STARTUP_GATE", &fd, &middle, &fresh);
    remove_variable("ORVEL_STARTUP_GATE");
    if (!valid)
        return;
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    char id[512];
    size_t length = 0;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
        length = read_startup_gate(fd, id, sizeof id);
        close(fd);
    }
    if (length > 0) {
        if (fresh)
            replace_variable("DESKTOP_STARTUP_ID", id, desktop_entry, sizeof desktop_entry);
        replace_variable("ORVEL_STARTUP_ID", id, launch_entry, sizeof launch_entry);
    } else {
        if (fresh)
            remove_variable("DESKTOP_STARTUP_ID");
        remove_variable("ORVEL_STARTUP_ID");
        remove_variable("ORVEL_STARTUP_MARK");
    }
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: startup gate id=%s\n", (long)getpid(),
                length > 0 ? id : "none");
}

// ---------------------------------------------------------------------------
// Stale startup notification identifier
// ---------------------------------------------------------------------------
// The launcher hands the program a startup notification identifier in
// DESKTOP_STARTUP_ID, repeats it in ORVEL_STARTUP_ID and names in
// ORVEL_STARTUP_MARK a file that exists while the launch's sequence is open.
// A process started after the sequence ended must not present the identifier
// with windows of its own: window managers take the timestamp inside it for
// the user's last action and deny such a window the focus (metacity and marco
// mark it as demanding attention). So a process that finds its inherited
// identifier is the launch's and the file gone drops the variable before the
// program reads it. An identifier that differs (one a program set for a
// launch of its own) is left alone, and so is every identifier when the file
// cannot be told absent.

static void drop_stale_startup_id() {
    const char *id = getenv("DESKTOP_STARTUP_ID");
    const char *launch_id = getenv("ORVEL_STARTUP_ID");
    const char *mark = getenv("ORVEL_STARTUP_MARK");
    if (!id || !launch_id || !mark || !mark[0] || strcmp(id, launch_id) != 0)
        return;
    if (access(mark, F_OK) == 0 || errno != ENOENT)
        return;
    remove_variable("DESKTOP_STARTUP_ID");
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: dropped stale DESKTOP_STARTUP_ID\n", (long)getpid());
}

// ---------------------------------------------------------------------------
// Process role and constructor
// ---------------------------------------------------------------------------

/// 1 when a command line (arguments separated by NUL bytes, n bytes) is that
/// of a helper process of a multi-process program: Chromium and Electron
/// helpers carry "--type=" somewhere in it, Firefox's content processes an
/// argument "-contentproc". Such processes run in sandboxes that forbid
/// opening display connections and even asking a socket for its peer.
static int is_helper_command_line(char *text, size_t n) {
    static const char content_process[] = "-contentproc";
    for (size_t start = 0; start < n;) {
        size_t length = strnlen(text + start, n - start);
        if (length == sizeof content_process - 1 &&
            memcmp(text + start, content_process, length) == 0)
            return 1;
        start += length + 1;
    }
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\0')
            text[i] = ' ';
    return memmem(text, n, "--type=", 7) != nullptr;
}

/// Forbids side connections in helper processes (see is_helper_command_line).
/// Only the first 4095 bytes of the command line are looked at.
static void detect_process_role() {
    FILE *cmdline = fopen("/proc/self/cmdline", "rb");
    if (!cmdline)
        return;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, cmdline);
    fclose(cmdline);
    text[n] = '\0';
    if (is_helper_command_line(text, n))
        allow_side_connection = 0;
}

__attribute__((constructor)) static void loaded() {
    errno_keeper keep;
    detect_process_role();
    pass_startup_gate();
    drop_stale_startup_id();
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: loaded side=%d\n", (long)getpid(), allow_side_connection);
}

// ---------------------------------------------------------------------------
// Windows the client libraries handled
// ---------------------------------------------------------------------------
// The map request that Xlib or XCB writes after our placement reaches the
// raw path too, in the client library's writev. That window has its property
// already (or was found not to be top-level), so the raw path must not open a
// side connection for it. The client-library paths note each window they
// handled, with the connection's descriptor; the raw path takes the note when
// it meets the window's MapWindow on that descriptor. Notes live in a small
// ring: one that is never taken (a connection the raw path does not watch) is
// overwritten later, and a note lost that way costs only a second placement.

static const unsigned handled_slots = 64;
static uint64_t handled_windows[handled_slots];
static unsigned handled_next;

static uint64_t handled_key(int fd, uint32_t window) {
    return static_cast<uint64_t>(static_cast<uint32_t>(fd) + 1) << 32 | window;
}

static void note_handled_window(int fd, uint32_t window) {
    if (fd < 0 || window == 0)
        return;
    unsigned slot = __atomic_fetch_add(&handled_next, 1, __ATOMIC_RELAXED) % handled_slots;
    __atomic_store_n(&handled_windows[slot], handled_key(fd, window), __ATOMIC_RELEASE);
}

/// 1 when a note for window on fd was there; the note is used up.
static int take_handled_window(int fd, uint32_t window) {
    uint64_t key = handled_key(fd, window);
    for (unsigned slot = 0; slot < handled_slots; ++slot) {
        uint64_t expected = key;
        if (__atomic_load_n(&handled_windows[slot], __ATOMIC_ACQUIRE) == key &&
            __atomic_compare_exchange_n(&handled_windows[slot], &expected, 0, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Connections of the library's own
// ---------------------------------------------------------------------------
// Short Xlib connections to the default display, opened and closed inside one
// call of an interposer. While one is open the thread's raw_guard is raised,
// so its own writes pass straight to the C library.

static XOpenDisplay_fn *fn_side_XOpenDisplay;
static XCloseDisplay_fn *fn_side_XCloseDisplay;
static XESetWireToError_fn *fn_side_XESetWireToError;

/// Whether the functions to open and close such a connection are found.
static bool side_display_functions() {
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
static Display *open_side_display() {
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

static void close_side_display(Display *display) {
    slot_load(fn_side_XCloseDisplay)(display);
    --raw_guard;
}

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

static xcb_intern_atom_fn *fn_xcb_intern_atom;
static xcb_intern_atom_reply_fn *fn_xcb_intern_atom_reply;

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
static xcb_connection_t *xcb_of_display(Display *display) {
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
static void round_trip_after_rule(xcb_connection_t *c) {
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
static bool give_manager_rule(xcb_connection_t *c, xcb_window_t root, xcb_window_t window,
                              int desktop, const unsigned char *buf, size_t n) {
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

// ---------------------------------------------------------------------------
// Activation requests for windows placed elsewhere
// ---------------------------------------------------------------------------
// Browsers (and GLFW) ask the window manager to activate their new window right
// after mapping it, with a _NET_ACTIVE_WINDOW request whose source is the
// application. Some managers answer by bringing the window to the current
// workspace (xfwm4's default, jwm) or the user to the window's (fluxbox), which
// undoes the placement. Such a request for a window this process placed on
// another workspace than the current one, less than two seconds before, is
// replaced by a request that does nothing (NoOperation: the program's request
// count stays the same). The program's later requests pass unchanged, and the
// user's own activations (pagers, taskbars) come from other clients.

static const long activation_hold_ms = 2000;
static const unsigned placed_slots = 16;

// Windows placed lately: window and workspace in one word, the time in another.
static uint64_t placed_windows[placed_slots];
static long placed_at_ms[placed_slots];
static unsigned placed_next;

static void note_placed_window(uint32_t window, int desktop) {
    unsigned slot = __atomic_fetch_add(&placed_next, 1, __ATOMIC_RELAXED) % placed_slots;
    __atomic_store_n(&placed_at_ms[slot], monotonic_ms(), __ATOMIC_RELAXED);
    __atomic_store_n(&placed_windows[slot],
                     static_cast<uint64_t>(static_cast<uint32_t>(desktop)) << 32 | window,
                     __ATOMIC_RELEASE);
}

/// The workspace window was placed on less than activation_hold_ms ago, or -1.
static int recently_placed_on(uint32_t window) {
    if (window == 0 || __atomic_load_n(&placed_next, __ATOMIC_RELAXED) == 0)
        return -1;
    long now = monotonic_ms();
    for (unsigned slot = 0; slot < placed_slots; ++slot) {
        uint64_t entry = __atomic_load_n(&placed_windows[slot], __ATOMIC_ACQUIRE);
        if (static_cast<uint32_t>(entry) == window &&
            now - __atomic_load_n(&placed_at_ms[slot], __ATOMIC_RELAXED) < activation_hold_ms)
            return static_cast<int>(entry >> 32);
    }
    return -1;
}

static void debug_held(unsigned long window, int desktop) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: held activation window=0x%lx desktop=%d\n", (long)getpid(),
                window, desktop);
}

/// Whether an activation request (source, for window, sent to root) is to be
/// held: the window was placed lately on a workspace that is not the current
/// one. current_desktop reads _NET_CURRENT_DESKTOP of root, -1 when unknown.
template <typename Current>
static bool hold_activation(long source, uint32_t window, Current current_desktop) {
    if (source != 0 && source != 1) // 2: a pager or taskbar, for the user
        return false;
    int desktop = recently_placed_on(window);
    if (desktop < 0)
        return false;
    long current = current_desktop();
    if (current < 0 || current == desktop)
        return false;
    debug_held(window, desktop);
    return true;
}

/// _NET_CURRENT_DESKTOP of root on an Xlib display, or -1.
static long xlib_current_desktop(Display *display, Window root) {
    static XInternAtom_fn *fn_XInternAtom;
    static XGetWindowProperty_fn *fn_XGetWindowProperty;
    static XFree_fn *fn_XFree;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XGetWindowProperty_fn *get_property =
        library_symbol(fn_XGetWindowProperty, x11_handle, x11_library, "XGetWindowProperty");
    XFree_fn *xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
    if (!intern || !get_property || !xfree)
        return -1;
    Atom property = intern(display, "_NET_CURRENT_DESKTOP", True);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    long current = -1;
    if (property &&
        get_property(display, root, property, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                     &after, &data) == Success &&
        data && format == 32 && items == 1)
        current = reinterpret_cast<long *>(data)[0];
    if (data)
        xfree(data);
    return current;
}

/// For Xlib's XSendEvent: whether event, sent to destination, is an
/// activation to hold.
static bool hold_xlib_activation(Display *display, Window destination, const XEvent *event) {
    static XInternAtom_fn *fn_XInternAtom;
    if (!event || event->type != ClientMessage || event->xclient.format != 32 ||
        recently_placed_on(static_cast<uint32_t>(event->xclient.window)) < 0)
        return false;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    if (!intern || event->xclient.message_type != intern(display, "_NET_ACTIVE_WINDOW", True))
        return false;
    return hold_activation(event->xclient.data.l[0], static_cast<uint32_t>(event->xclient.window),
                           [&] { return xlib_current_desktop(display, destination); });
}

/// For the XCB send functions: whether the request is an activation to hold.
/// SendEvent's fixed part is one element of 44 bytes: destination at 4, the
/// event at 12 (ClientMessage: window at 16, type at 20, data from 24). The
/// atom and the current workspace are asked over a connection of ours: a
/// program that sends raw requests (Chromium) numbers them itself, and
/// requests of ours on its connection would upset it.
static bool hold_xcb_activation(int flags, const struct iovec *vector,
                                const xcb_protocol_request_t *request) {
    static XInternAtom_fn *fn_XInternAtom;
    if (!vector || !request || request->ext || !vector[0].iov_base || vector[0].iov_len < 44)
        return false;
    const unsigned char *fixed = static_cast<const unsigned char *>(vector[0].iov_base);
    int opcode = flags & XCB_REQUEST_RAW ? fixed[0] : request->opcode;
    if (opcode != XCB_SEND_EVENT || (fixed[12] & 0x7f) != XCB_CLIENT_MESSAGE || fixed[13] != 32)
        return false;
    uint32_t window = read_u32(fixed + 16);
    if (recently_placed_on(window) < 0 || !allow_side_connection)
        return false;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    if (!intern || !side_display_functions())
        return false;
    Display *display = open_side_display();
    if (!display)
        return false;
    Window root = read_u32(fixed + 4);
    bool held = read_u32(fixed + 20) == intern(display, "_NET_ACTIVE_WINDOW", True) &&
                hold_activation(static_cast<int32_t>(read_u32(fixed + 24)), window,
                                [&] { return xlib_current_desktop(display, root); });
    close_side_display(display);
    return held;
}

/// The request that replaces a held one: NoOperation of the same length. For
/// a raw request the header is rewritten in a copy of the first element (and
/// a copy of the vector, with the two elements before it that libxcb uses);
/// otherwise a copy of the description names the opcode.
struct neutral_request {
    xcb_protocol_request_t description;
    struct iovec parts[2 + 8];
    unsigned char header[44];
};

static bool make_neutral(int flags, const struct iovec *vector,
                         const xcb_protocol_request_t *request, neutral_request *neutral,
                         struct iovec **neutral_vector) {
    neutral->description = *request;
    if (!(flags & XCB_REQUEST_RAW)) {
        neutral->description.opcode = 127; // NoOperation
        *neutral_vector = const_cast<struct iovec *>(vector);
        return true;
    }
    size_t count = request->count;
    if (count == 0 || count > 8 || vector[0].iov_len != sizeof neutral->header)
        return false;
    memcpy(neutral->header, vector[0].iov_base, sizeof neutral->header);
    neutral->header[0] = 127;
    for (size_t i = 0; i < count; ++i)
        neutral->parts[2 + i] = vector[i];
    neutral->parts[2].iov_base = neutral->header;
    *neutral_vector = neutral->parts + 2;
    return true;
}

/// The request to send in place of request: itself, or a NoOperation when it
/// is an activation to hold (then *vector may change too).
static const xcb_protocol_request_t *unless_held(int flags, struct iovec **vector,
                                                 const xcb_protocol_request_t *request,
                                                 neutral_request *neutral) {
    if (__atomic_load_n(&placed_next, __ATOMIC_RELAXED) == 0)
        return request;
    errno_keeper keep;
    if (hold_xcb_activation(flags, *vector, request) &&
        make_neutral(flags, *vector, request, neutral, vector))
        return &neutral->description;
    return request;
}

// ---------------------------------------------------------------------------
// Xlib and XCB placement on the program's own connection
// ---------------------------------------------------------------------------

/// Sets _NET_WM_DESKTOP on a top-level window through the program's Xlib
/// display and flushes it, so the property precedes the map request. One
/// reply is awaited, the tree query's; Xlib answers the atoms from its cache
/// after the first window. Returns the workspace it set, or -1.
static int set_desktop(Display *display, Window window) {
    static XQueryTree_fn *fn_XQueryTree;
    static XFree_fn *fn_XFree;
    static XInternAtom_fn *fn_XInternAtom;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XFlush_fn *fn_XFlush;

    int desktop = target_desktop();
    if (desktop < 0)
        return -1;

    XQueryTree_fn *query_tree =
        library_symbol(fn_XQueryTree, x11_handle, x11_library, "XQueryTree");
    XFree_fn *xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
    if (!query_tree || !xfree) {
        debug_skip("Xlib", window, "not-top-level");
        return -1;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!query_tree(display, window, &root, &parent, &children, &count)) {
        debug_skip("Xlib", window, "not-top-level");
        return -1;
    }
    if (children)
        xfree(children);
    if (parent != root) {
        note_handled_window(ConnectionNumber(display), static_cast<uint32_t>(window));
        debug_skip("Xlib", window, "not-top-level");
        return -1;
    }

    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XFlush_fn *flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    if (!intern || !change || !flush) {
        debug_skip("Xlib", window, "missing-xlib-symbol");
        return -1;
    }
    Atom property = intern(display, "_NET_WM_DESKTOP", False);
    Atom type = intern(display, "CARDINAL", False);
    long value = desktop; // format 32 data is an array of long in Xlib
    debug_placement("Xlib", window, desktop);
    change(display, window, property, type, 32, PropModeReplace,
           reinterpret_cast<unsigned char *>(&value), 1);
    flush(display);
    note_handled_window(ConnectionNumber(display), static_cast<uint32_t>(window));
    note_placed_window(static_cast<uint32_t>(window), desktop);
    if (give_manager_rule(xcb_of_display(display), static_cast<xcb_window_t>(root),
                          static_cast<xcb_window_t>(window), desktop, nullptr, 0))
        map_needs_round_trip = true;
    return desktop;
}

/// The two atoms a placement needs, asked for on an XCB connection without
/// waiting: their replies are collected by xcb_atoms_of.
struct xcb_atom_cookies {
    bool sent;
    xcb_intern_atom_cookie_t property;
    xcb_intern_atom_cookie_t type;
};

static xcb_atom_cookies ask_xcb_atoms(xcb_connection_t *connection) {
    xcb_atom_cookies cookies{};
    xcb_intern_atom_fn *intern =
        library_symbol(fn_xcb_intern_atom, xcb_handle, xcb_library, "xcb_intern_atom");
    xcb_intern_atom_reply_fn *intern_reply =
        library_symbol(fn_xcb_intern_atom_reply, xcb_handle, xcb_library, "xcb_intern_atom_reply");
    if (!intern || !intern_reply)
        return cookies;
    static const char property[] = "_NET_WM_DESKTOP", type[] = "CARDINAL";
    cookies.property = intern(connection, 0, sizeof property - 1, property);
    cookies.type = intern(connection, 0, sizeof type - 1, type);
    cookies.sent = true;
    return cookies;
}

/// Waits for the atoms asked for by ask_xcb_atoms; false when they were not
/// asked for or the server gave no reply.
static bool xcb_atoms_of(xcb_connection_t *connection, xcb_atom_cookies cookies,
                         xcb_atom_t *property, xcb_atom_t *type) {
    if (!cookies.sent)
        return false;
    xcb_intern_atom_reply_fn *intern_reply = slot_load(fn_xcb_intern_atom_reply);
    xcb_intern_atom_reply_t *property_reply = intern_reply(connection, cookies.property, nullptr);
    xcb_intern_atom_reply_t *type_reply = intern_reply(connection, cookies.type, nullptr);
    *property = property_reply ? property_reply->atom : 0;
    *type = type_reply ? type_reply->atom : 0;
    free(property_reply);
    free(type_reply);
    return *property && *type;
}

/// Sets _NET_WM_DESKTOP on a top-level window through the program's XCB
/// connection and flushes it, so the property precedes the map request. The
/// tree query and both atoms are asked for before any reply is awaited: one
/// round trip.
static void set_desktop_xcb(xcb_connection_t *connection, xcb_window_t window) {
    static xcb_query_tree_fn *fn_xcb_query_tree;
    static xcb_query_tree_reply_fn *fn_xcb_query_tree_reply;
    static xcb_change_property_fn *fn_xcb_change_property;
    static xcb_flush_fn *fn_xcb_flush;
    static xcb_get_file_descriptor_fn *fn_xcb_get_file_descriptor;

    int desktop = target_desktop();
    if (desktop < 0)
        return;

    xcb_query_tree_fn *query_tree =
        library_symbol(fn_xcb_query_tree, xcb_handle, xcb_library, "xcb_query_tree");
    xcb_query_tree_reply_fn *query_tree_reply =
        library_symbol(fn_xcb_query_tree_reply, xcb_handle, xcb_library, "xcb_query_tree_reply");
    if (!query_tree || !query_tree_reply) {
        debug_skip("XCB", window, "not-top-level");
        return;
    }
    xcb_query_tree_cookie_t tree_cookie = query_tree(connection, window);
    xcb_atom_cookies atom_cookies = ask_xcb_atoms(connection);
    xcb_query_tree_reply_t *tree = query_tree_reply(connection, tree_cookie, nullptr);
    xcb_atom_t property = 0, type = 0;
    bool have_atoms = xcb_atoms_of(connection, atom_cookies, &property, &type);
    if (!tree) {
        debug_skip("XCB", window, "not-top-level");
        return;
    }
    xcb_window_t root = tree->root, parent = tree->parent;
    free(tree);
    xcb_get_file_descriptor_fn *connection_fd = library_symbol(
        fn_xcb_get_file_descriptor, xcb_handle, xcb_library, "xcb_get_file_descriptor");
    int fd = connection_fd ? connection_fd(connection) : -1;
    if (parent != root) {
        note_handled_window(fd, window);
        debug_skip("XCB", window, "not-top-level");
        return;
    }

    if (!have_atoms)
        return;
    xcb_change_property_fn *change =
        library_symbol(fn_xcb_change_property, xcb_handle, xcb_library, "xcb_change_property");
    xcb_flush_fn *flush = library_symbol(fn_xcb_flush, xcb_handle, xcb_library, "xcb_flush");
    if (!change || !flush) {
        debug_skip("XCB", window, "missing-xcb-symbol");
        return;
    }
    uint32_t value = static_cast<uint32_t>(desktop);
    debug_placement("XCB", window, desktop);
    change(connection, XCB_PROP_MODE_REPLACE, window, property, type, 32, 1, &value);
    flush(connection);
    note_handled_window(fd, window);
    note_placed_window(window, desktop);
    if (give_manager_rule(connection, root, window, desktop, nullptr, 0))
        map_needs_round_trip = true;
}

/// The window of a core MapWindow request handed to an xcb_send_request
/// function, or 0 when the request is something else. The fixed part of the
/// request is the first vector element; a shorter element than a MapWindow
/// request is never read past its end. A request sent with XCB_REQUEST_RAW
/// (Chromium sends all of its requests so) is left to the raw path: such a
/// program numbers its requests itself and must not see requests of ours
/// among them on its connection.
static xcb_window_t mapped_window_of_request(int flags, const struct iovec *vector,
                                             const xcb_protocol_request_t *request) {
    if (!vector || !request || request->ext || (flags & XCB_REQUEST_RAW) ||
        request->opcode != XCB_MAP_WINDOW)
        return 0;
    if (!vector[0].iov_base || vector[0].iov_len < 8)
        return 0;
    return read_u32(static_cast<const unsigned char *>(vector[0].iov_base) + 4);
}

// ---------------------------------------------------------------------------
// Programs that wait for their window to be shown
// ---------------------------------------------------------------------------
// Several window managers keep a window whose workspace is not the current one
// unmapped until the user goes there, while some libraries wait right after
// mapping a window until it is mapped (SDL, Allegro, Tk: MapNotify) or even
// viewable (GLFW, SFML: VisibilityNotify), some of them without a bound. In a
// process that has one of them loaded, a map we placed is followed here, on
// the program's own display: when the window manager has taken the window
// without showing it, or has not taken it within a short bound, the program is
// sent the events it waits for, as synthetic events to its own window. An
// event sent with an empty mask reaches only the client that created the
// window: the window manager never sees it, the window stays where it is,
// hidden, and the program goes on. ORVEL_MAP_FALLBACK=0 turns this off.

enum { wait_nothing = 0, wait_mapped = 1, wait_viewable = 2 };

static const struct {
    const char *soname_prefix;
    int waits_for;
} waiting_libraries[] = {
    {"libSDL2-2.0.so", wait_mapped}, {"libSDL3.so", wait_mapped},
    {"liballegro.so", wait_mapped},  {"libtk8.", wait_mapped},
    {"libglfw.so", wait_viewable},   {"libsfml-window.so", wait_viewable},
};

static const long manage_wait_ms = 100; // for the manager to take the window
static const long poll_interval_ms = 2;

static int loaded_waiting_libraries(struct dl_phdr_info *info, size_t, void *data) {
    int *waits_for = static_cast<int *>(data);
    const char *name = info->dlpi_name;
    if (!name || !name[0])
        return 0;
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    for (const auto &library : waiting_libraries)
        if (strncmp(base, library.soname_prefix, strlen(library.soname_prefix)) == 0 &&
            library.waits_for > *waits_for)
            *waits_for = library.waits_for;
    return 0;
}

/// What the libraries loaded in the process wait for after a map. A library
/// found stays found; the objects are listed again while none is.
static int waited_for_after_map() {
    static int found;
    int waits_for = __atomic_load_n(&found, __ATOMIC_RELAXED);
    if (waits_for == wait_viewable)
        return waits_for;
    dl_iterate_phdr(loaded_waiting_libraries, &waits_for);
    __atomic_store_n(&found, waits_for, __ATOMIC_RELAXED);
    return waits_for;
}

static bool map_fallback_enabled() {
    const char *value = getenv("ORVEL_MAP_FALLBACK");
    return !value || strcmp(value, "0") != 0;
}

static void pause_ms(long ms) {
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

/// The Xlib functions the fallback uses, all found or the fallback is not run.
struct waiting_calls {
    XGetWindowAttributes_fn *attributes;
    XQueryTree_fn *query_tree;
    XGetWindowProperty_fn *property;
    XSendEvent_fn *send;
    XInternAtom_fn *intern;
    XFlush_fn *flush;
    XFree_fn *xfree;
};

static XSendEvent_fn *xlib_send_event();

static bool find_waiting_calls(waiting_calls *calls) {
    static XGetWindowAttributes_fn *fn_XGetWindowAttributes;
    static XQueryTree_fn *fn_XQueryTree;
    static XGetWindowProperty_fn *fn_XGetWindowProperty;
    static XInternAtom_fn *fn_XInternAtom;
    static XFlush_fn *fn_XFlush;
    static XFree_fn *fn_XFree;
    calls->attributes =
        library_symbol(fn_XGetWindowAttributes, x11_handle, x11_library, "XGetWindowAttributes");
    calls->query_tree = library_symbol(fn_XQueryTree, x11_handle, x11_library, "XQueryTree");
    calls->property =
        library_symbol(fn_XGetWindowProperty, x11_handle, x11_library, "XGetWindowProperty");
    calls->send = xlib_send_event();
    calls->intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    calls->flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    calls->xfree = library_symbol(fn_XFree, x11_handle, x11_library, "XFree");
    return calls->attributes && calls->query_tree && calls->property && calls->send &&
           calls->intern && calls->flush && calls->xfree;
}

/// Whether the window manager has taken window: a reparenting manager has put
/// it into a frame, others set WM_STATE.
static bool taken_by_manager(const waiting_calls &calls, Display *display, Window window,
                             Atom wm_state) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (calls.query_tree(display, window, &root, &parent, &children, &count)) {
        if (children)
            calls.xfree(children);
        if (parent != root)
            return true;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    bool set = calls.property(display, window, wm_state, 0, 1, False, AnyPropertyType, &type,
                              &format, &items, &after, &data) == Success &&
               type != None;
    if (data)
        calls.xfree(data);
    return set;
}

/// Sends the program a synthetic event of type on its own window.
static void tell_program(const waiting_calls &calls, Display *display, Window window, int type,
                         Bool override_redirect) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.type = type;
    if (type == MapNotify) {
        event.xmap.event = window;
        event.xmap.window = window;
        event.xmap.override_redirect = override_redirect;
    } else {
        event.xvisibility.window = window;
        event.xvisibility.state = VisibilityUnobscured;
    }
    calls.send(display, window, False, NoEventMask, &event);
}

/// After a map of window, placed on desktop, in a process whose libraries
/// wait for the window to be shown: makes sure they get what they wait for
/// (see above).
static void keep_waiting_program_going(Display *display, Window window, int desktop) {
    int waits_for = waited_for_after_map();
    if (waits_for == wait_nothing || !map_fallback_enabled())
        return;
    waiting_calls calls;
    if (!find_waiting_calls(&calls)) {
        debug_skip("Xlib-fallback", window, "missing-xlib-symbol");
        return;
    }
    calls.flush(display); // the map request itself goes out now
    Atom wm_state = calls.intern(display, "WM_STATE", False);
    long deadline = monotonic_ms() + manage_wait_ms;
    XWindowAttributes attributes;
    for (;;) {
        if (!calls.attributes(display, window, &attributes))
            return; // gone
        bool waited = waits_for == wait_viewable ? attributes.map_state == IsViewable
                                                 : attributes.map_state != IsUnmapped;
        if (waited)
            return;
        if (taken_by_manager(calls, display, window, wm_state) || monotonic_ms() >= deadline)
            break;
        pause_ms(poll_interval_ms);
    }
    if (attributes.map_state == IsUnmapped) {
        tell_program(calls, display, window, MapNotify, attributes.override_redirect);
        if (debug_enabled())
            fprintf(stderr, "zeziveriz[%ld]: synthetic MapNotify window=0x%lx desktop=%d\n",
                    (long)getpid(), window, desktop);
    }
    if (waits_for == wait_viewable) {
        tell_program(calls, display, window, VisibilityNotify, False);
        if (debug_enabled())
            fprintf(stderr, "zeziveriz[%ld]: synthetic VisibilityNotify window=0x%lx desktop=%d\n",
                    (long)getpid(), window, desktop);
    }
    calls.flush(display);
}

// ---------------------------------------------------------------------------
// Xlib and XCB interposers
// ---------------------------------------------------------------------------
// Each one: find the real function (or return the neutral value when there is
// none), enter the map (placing the window when this is the outermost map
// call of the thread), call the real function with the caller's arguments,
// leave the map (where the placement may still have work to do) and return
// the real function's result.

typedef decltype(XMapWindow) XMapWindow_fn;
typedef decltype(XMapRaised) XMapRaised_fn;
typedef decltype(xcb_map_window) xcb_map_window_fn;
typedef decltype(xcb_map_window_checked) xcb_map_window_checked_fn;
typedef decltype(xcb_send_request) xcb_send_request_fn;
typedef decltype(xcb_send_request64) xcb_send_request64_fn;
typedef decltype(xcb_send_request_with_fds) xcb_send_request_with_fds_fn;
typedef decltype(xcb_send_request_with_fds64) xcb_send_request_with_fds64_fn;

static XMapWindow_fn *real_XMapWindow;
static XMapRaised_fn *real_XMapRaised;
static xcb_map_window_fn *real_xcb_map_window;
static xcb_map_window_checked_fn *real_xcb_map_window_checked;
static xcb_send_request_fn *real_xcb_send_request;
static xcb_send_request64_fn *real_xcb_send_request64;
static xcb_send_request_with_fds_fn *real_xcb_send_request_with_fds;
static xcb_send_request_with_fds64_fn *real_xcb_send_request_with_fds64;

/// Returns the workspace the window was placed on, or -1.
static int enter_xlib_map(Display *display, Window window) {
    if (client_map_depth++ != 0)
        return -1;
    errno_keeper keep;
    return set_desktop(display, window);
}

static void leave_xlib_map(Display *display, Window window, int desktop) {
    if (--client_map_depth != 0 || desktop < 0)
        return;
    errno_keeper keep;
    if (map_needs_round_trip) {
        static XFlush_fn *fn_XFlush;
        XFlush_fn *flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
        if (flush)
            flush(display); // Xlib holds the map request until then
        round_trip_after_rule(xcb_of_display(display));
        map_needs_round_trip = false;
    }
    keep_waiting_program_going(display, window, desktop);
}

static void enter_xcb_map(xcb_connection_t *connection, xcb_window_t window) {
    if (client_map_depth++ == 0) {
        errno_keeper keep;
        set_desktop_xcb(connection, window);
    }
}

static void leave_xcb_map(xcb_connection_t *connection) {
    if (--client_map_depth == 0 && map_needs_round_trip) {
        errno_keeper keep;
        round_trip_after_rule(connection);
        map_needs_round_trip = false;
    }
}

MAPSLING_EXPORT int XMapWindow(Display *display, Window window) {
    XMapWindow_fn *real =
        next_client_definition(real_XMapWindow, "XMapWindow", x11_handle, x11_library, XMapWindow);
    if (!real)
        return 0;
    int desktop = enter_xlib_map(display, window);
    int result = real(display, window);
    leave_xlib_map(display, window, desktop);
    return result;
}

MAPSLING_EXPORT int XMapRaised(Display *display, Window window) {
    XMapRaised_fn *real =
        next_client_definition(real_XMapRaised, "XMapRaised", x11_handle, x11_library, XMapRaised);
    if (!real)
        return 0;
    int desktop = enter_xlib_map(display, window);
    int result = real(display, window);
    leave_xlib_map(display, window, desktop);
    return result;
}

static XSendEvent_fn *real_XSendEvent;

static XSendEvent_fn *xlib_send_event() {
    return next_client_definition(real_XSendEvent, "XSendEvent", x11_handle, x11_library,
                                  XSendEvent);
}

MAPSLING_EXPORT Status XSendEvent(Display *display, Window destination, Bool propagate,
                                  long event_mask, XEvent *event) {
    static decltype(XNoOp) *fn_XNoOp;
    XSendEvent_fn *real = xlib_send_event();
    if (!real)
        return 0;
    if (__atomic_load_n(&placed_next, __ATOMIC_RELAXED) != 0) {
        errno_keeper keep;
        decltype(XNoOp) *no_op = library_symbol(fn_XNoOp, x11_handle, x11_library, "XNoOp");
        if (no_op && hold_xlib_activation(display, destination, event)) {
            no_op(display); // in the request's place, so the request count stays
            return 1;
        }
    }
    return real(display, destination, propagate, event_mask, event);
}

MAPSLING_EXPORT xcb_void_cookie_t xcb_map_window(xcb_connection_t *connection,
                                                 xcb_window_t window) {
    xcb_map_window_fn *real = next_client_definition(real_xcb_map_window, "xcb_map_window",
                                                     xcb_handle, xcb_library, xcb_map_window);
    if (!real)
        return xcb_void_cookie_t{0};
    enter_xcb_map(connection, window);
    xcb_void_cookie_t result = real(connection, window);
    leave_xcb_map(connection);
    return result;
}

MAPSLING_EXPORT xcb_void_cookie_t xcb_map_window_checked(xcb_connection_t *connection,
                                                         xcb_window_t window) {
    xcb_map_window_checked_fn *real =
        next_client_definition(real_xcb_map_window_checked, "xcb_map_window_checked", xcb_handle,
                               xcb_library, xcb_map_window_checked);
    if (!real)
        return xcb_void_cookie_t{0};
    enter_xcb_map(connection, window);
    xcb_void_cookie_t result = real(connection, window);
    leave_xcb_map(connection);
    return result;
}

// The send functions carry every request of the program; only a core
// MapWindow enters a map.

MAPSLING_EXPORT unsigned int xcb_send_request(xcb_connection_t *connection, int flags,
                                              struct iovec *vector,
                                              const xcb_protocol_request_t *request) {
    xcb_send_request_fn *real = next_client_definition(real_xcb_send_request, "xcb_send_request",
                                                       xcb_handle, xcb_library, xcb_send_request);
    if (!real)
        return 0;
    neutral_request neutral;
    request = unless_held(flags, &vector, request, &neutral);
    xcb_window_t window = mapped_window_of_request(flags, vector, request);
    if (!window)
        return real(connection, flags, vector, request);
    enter_xcb_map(connection, window);
    unsigned int result = real(connection, flags, vector, request);
    leave_xcb_map(connection);
    return result;
}

MAPSLING_EXPORT uint64_t xcb_send_request64(xcb_connection_t *connection, int flags,
                                            struct iovec *vector,
                                            const xcb_protocol_request_t *request) {
    xcb_send_request64_fn *real = next_client_definition(
        real_xcb_send_request64, "xcb_send_request64", xcb_handle, xcb_library, xcb_send_request64);
    if (!real)
        return 0;
    neutral_request neutral;
    request = unless_held(flags, &vector, request, &neutral);
    xcb_window_t window = mapped_window_of_request(flags, vector, request);
    if (!window)
        return real(connection, flags, vector, request);
    enter_xcb_map(connection, window);
    uint64_t result = real(connection, flags, vector, request);
    leave_xcb_map(connection);
    return result;
}

MAPSLING_EXPORT unsigned int xcb_send_request_with_fds(xcb_connection_t *connection, int flags,
                                                       struct iovec *vector,
                                                       const xcb_protocol_request_t *request,
                                                       unsigned int num_fds, int *fds) {
    xcb_send_request_with_fds_fn *real =
        next_client_definition(real_xcb_send_request_with_fds, "xcb_send_request_with_fds",
                               xcb_handle, xcb_library, xcb_send_request_with_fds);
    if (!real)
        return 0;
    neutral_request neutral;
    request = unless_held(flags, &vector, request, &neutral);
    xcb_window_t window = mapped_window_of_request(flags, vector, request);
    if (!window)
        return real(connection, flags, vector, request, num_fds, fds);
    enter_xcb_map(connection, window);
    unsigned int result = real(connection, flags, vector, request, num_fds, fds);
    leave_xcb_map(connection);
    return result;
}

MAPSLING_EXPORT uint64_t xcb_send_request_with_fds64(xcb_connection_t *connection, int flags,
                                                     struct iovec *vector,
                                                     const xcb_protocol_request_t *request,
                                                     unsigned int num_fds, int *fds) {
    xcb_send_request_with_fds64_fn *real =
        next_client_definition(real_xcb_send_request_with_fds64, "xcb_send_request_with_fds64",
                               xcb_handle, xcb_library, xcb_send_request_with_fds64);
    if (!real)
        return 0;
    neutral_request neutral;
    request = unless_held(flags, &vector, request, &neutral);
    xcb_window_t window = mapped_window_of_request(flags, vector, request);
    if (!window)
        return real(connection, flags, vector, request, num_fds, fds);
    enter_xcb_map(connection, window);
    uint64_t result = real(connection, flags, vector, request, num_fds, fds);
    leave_xcb_map(connection);
    return result;
}

// ---------------------------------------------------------------------------
// X11 connection tracking
// ---------------------------------------------------------------------------

static bool fd_in_range(int fd) {
    return static_cast<unsigned int>(fd) < static_cast<unsigned int>(x11_fd_limit);
}

static bool fd_flagged(int fd) {
    return fd_in_range(fd) && __atomic_load_n(&x11_fds[fd], __ATOMIC_RELAXED);
}

static void set_fd_flag(int fd, bool x11) {
    if (fd_in_range(fd))
        __atomic_store_n(&x11_fds[fd], static_cast<unsigned char>(x11), __ATOMIC_RELAXED);
}

/// Flags fd as an X11 connection when buf begins with a connection-setup
/// request (byte order byte, then protocol major version 11 in that order).
static void note_setup_request(int fd, const unsigned char *buf, size_t n) {
    if (!buf || n < 12 || !fd_in_range(fd))
        return;
    const char *order = nullptr;
    if (buf[0] == 0x6C && buf[2] == 11 && buf[3] == 0)
        order = "little";
    else if (buf[0] == 0x42 && buf[2] == 0 && buf[3] == 11)
        order = "big";
    if (!order)
        return;
    set_fd_flag(fd, true);
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: fd %d is X11 %s-endian\n", (long)getpid(), fd, order);
}

/// 1 when fd is a known X11 connection or a Unix socket whose peer name
/// contains ".X11-unix/"; 0 otherwise. Costs one getpeername for a descriptor
/// that is not flagged, and may change errno.
static int fd_may_be_x11(int fd) {
    if (fd_flagged(fd))
        return 1;
    unsigned char address[128];
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(address), &length) != 0)
        return 0;
    if (length <= 2) // no name: either end of a socket pair, for one
        return 0;
    sa_family_t family;
    memcpy(&family, address, sizeof family);
    if (family != AF_UNIX)
        return 0;
    if (length > sizeof address)
        length = sizeof address; // a truncated name: search what we have
    const unsigned char *name = address + 2;
    size_t name_length = length - 2;
    if (name[0] == '\0') { // abstract name: skip its leading zero byte
        if (name_length == 1)
            return 0;
        ++name;
        --name_length;
    }
    static const char needle[] = ".X11-unix/";
    return memmem(name, name_length, needle, sizeof needle - 1) != nullptr;
}

// ---------------------------------------------------------------------------
// Raw request stream
// ---------------------------------------------------------------------------

typedef void place_window_fn(void *context, uint32_t window);

/// Walks the X11 requests in buf from its first byte and calls place for every
/// MapWindow (core form, non-zero window) that comes before any CreateWindow
/// of the same buffer. Stops at a request cut off by the end of the buffer.
/// Returns 1 when place was called at least once. Fields are read in host
/// (little-endian) order.
static int walk_requests(const unsigned char *buf, size_t n, place_window_fn *place,
                         void *context) {
    bool create_window_seen = false;
    int placement_attempted = 0;
    size_t offset = 0;
    while (n - offset >= 4) {
        const unsigned char *request = buf + offset;
        size_t remaining = n - offset;
        uint16_t short_length = read_u16(request + 2);
        uint64_t length;
        if (short_length != 0) {
            length = static_cast<uint64_t>(short_length) * 4;
        } else { // BIG-REQUESTS form: a 32-bit length follows the header
            if (remaining < 8)
                break;
            length = static_cast<uint64_t>(read_u32(request + 4)) * 4;
            if (length == 0)
                break;
        }
        if (length > remaining)
            break;
        if (request[0] == X_CreateWindow) {
            create_window_seen = true;
        } else if (request[0] == X_MapWindow && short_length == 2) {
            uint32_t window = read_u32(request + 4);
            if (window != 0 && !create_window_seen) {
                place(context, window);
                placement_attempted = 1;
            }
        }
        offset += static_cast<size_t>(length);
    }
    return placement_attempted;
}

// ---------------------------------------------------------------------------
// Quick look at outgoing bytes
// ---------------------------------------------------------------------------
// Every write and writev of the program passes through the library, and almost
// none of them carries a MapWindow: text, files, pipes. Before the library
// reads the environment or asks the kernel about the descriptor, it looks at
// the bytes themselves, without copying them: the walk above, over the iovec
// elements as they are, for a bounded number of requests. Text and most
// binary data fail at the first request header (a length longer than the
// buffer, or a zero length). The look answers "cannot place" only when the
// full walk of the flattened buffer would place nothing; when it runs out of
// steps it answers "may place" and the full rules decide.

static const int quick_look_requests = 64;

/// The bytes of one write: offsets below its length are always readable.
struct flat_bytes {
    const unsigned char *buf;
    const unsigned char *at(size_t offset, size_t, unsigned char *) {
        return buf + offset;
    }
};

/// The bytes of one writev, read in place where a field lies within one
/// element, gathered into scratch where it spans elements. Offsets only grow.
struct iovec_bytes {
    const struct iovec *iov;
    int iovcnt;
    int element;          // the element that holds the last offset read
    size_t element_start; // its offset in the whole

    /// n bytes at offset, or null when an element on the way has no memory
    /// (the C library refuses such a call; it must not be read).
    const unsigned char *at(size_t offset, size_t n, unsigned char *scratch) {
        size_t in_element = offset - element_start;
        const struct iovec &current = iov[element];
        if (in_element < current.iov_len && current.iov_len - in_element >= n && current.iov_base)
            return static_cast<const unsigned char *>(current.iov_base) + in_element;
        return at_boundary(offset, n, scratch);
    }

    __attribute__((noinline)) const unsigned char *at_boundary(size_t offset, size_t n,
                                                               unsigned char *scratch) {
        while (element < iovcnt && offset - element_start >= iov[element].iov_len) {
            element_start += iov[element].iov_len;
            ++element;
        }
        if (element >= iovcnt)
            return nullptr;
        size_t in_element = offset - element_start, copied = 0;
        for (int e = element; copied < n && e < iovcnt; ++e, in_element = 0) {
            size_t take = iov[e].iov_len - in_element;
            if (take > n - copied)
                take = n - copied;
            if (take && !iov[e].iov_base)
                return nullptr;
            memcpy(scratch + copied,
                   static_cast<const unsigned char *>(iov[e].iov_base) + in_element, take);
            copied += take;
        }
        return scratch;
    }
};

/// 1 when the total bytes read through bytes begin with a connection-setup
/// request or may hold a MapWindow that the request walk would place; 0 when
/// they certainly hold neither. The walk's rules, for a bounded number of
/// requests.
template <typename Bytes> static int look_at_requests(Bytes &bytes, size_t total) {
    unsigned char scratch[8];
    if (total < 4)
        return 0;
    const unsigned char *header = bytes.at(0, 4, scratch);
    if (!header)
        return 0;
    if (total >= 12 && ((header[0] == 0x6C && header[2] == 11 && header[3] == 0) ||
                        (header[0] == 0x42 && header[2] == 0 && header[3] == 11)))
        return 1;
    size_t offset = 0;
    for (int step = 0; step < quick_look_requests; ++step) {
        size_t remaining = total - offset;
        if (remaining < 4)
            return 0;
        header = bytes.at(offset, remaining >= 8 ? 8 : 4, scratch);
        if (!header)
            return 0;
        uint16_t short_length = read_u16(header + 2);
        uint64_t length;
        if (short_length != 0) {
            length = static_cast<uint64_t>(short_length) * 4;
        } else {
            if (remaining < 8)
                return 0;
            length = static_cast<uint64_t>(read_u32(header + 4)) * 4;
            if (length == 0)
                return 0;
        }
        if (length > remaining)
            return 0;
        if (header[0] == X_CreateWindow)
            return 0; // no later MapWindow of the buffer is placed
        if (header[0] == X_MapWindow && short_length == 2 && read_u32(header + 4) != 0)
            return 1;
        offset += static_cast<size_t>(length);
    }
    return 1;
}

static int may_concern_x11(const void *buf, size_t n) {
    flat_bytes bytes = {static_cast<const unsigned char *>(buf)};
    return look_at_requests(bytes, n);
}

static int may_concern_x11(const struct iovec *iov, int iovcnt, size_t total) {
    iovec_bytes bytes = {iov, iovcnt, 0, 0};
    return look_at_requests(bytes, total);
}

// ---------------------------------------------------------------------------
// Raw request stream: placement over a side connection
// ---------------------------------------------------------------------------

/// Sets _NET_WM_DESKTOP on window over a connection of our own to the default
/// display, synchronised so the server has processed the change before we
/// return, then closed. buf (n bytes) is the program's buffer that holds the
/// map request, for the manager rule.
static void place_over_side_connection(uint32_t window, const unsigned char *buf, size_t n) {
    static XInternAtom_fn *fn_XInternAtom;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XSync_fn *fn_XSync;

    int desktop = target_desktop();
    if (desktop < 0 || !allow_side_connection)
        return;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XSync_fn *sync = library_symbol(fn_XSync, x11_handle, x11_library, "XSync");
    if (!intern || !change || !sync || !side_display_functions()) {
        debug_skip("raw-map", window, "missing-xlib-symbol");
        return;
    }
    Display *display = open_side_display();
    if (!display)
        return;
    Atom property = intern(display, "_NET_WM_DESKTOP", False);
    Atom type = intern(display, "CARDINAL", False);
    long value = desktop;
    change(display, window, property, type, 32, PropModeReplace,
           reinterpret_cast<unsigned char *>(&value), 1);
    sync(display, False);
    debug_placement("raw-map", window, desktop);
    note_placed_window(window, desktop);
    give_manager_rule(xcb_of_display(display),
                      static_cast<xcb_window_t>(DefaultRootWindow(display)), window, desktop, buf,
                      n);
    close_side_display(display);
}

/// What one walk of the raw path is about: the descriptor, and whether a side
/// connection was tried for any of its windows.
struct raw_walk {
    int fd;
    const unsigned char *buf;
    size_t n;
    int placement_attempted;
};

/// Places a window met in the raw stream, unless the client library of this
/// process already handled it on the same connection.
static void place_raw_window(void *context, uint32_t window) {
    raw_walk *walk = static_cast<raw_walk *>(context);
    if (take_handled_window(walk->fd, window)) {
        if (target_desktop() >= 0)
            debug_skip("raw-map", window, "handled-by-client-library");
        return;
    }
    walk->placement_attempted = 1;
    place_over_side_connection(window, walk->buf, walk->n);
}

typedef decltype(write) write_fn;
typedef decltype(writev) writev_fn;

/// The C library's write, or the system call itself should the loader find no
/// next definition: the program's bytes must go out either way.
static ssize_t call_write(write_fn *real, int fd, const void *buf, size_t n) {
    if (real)
        return real(fd, buf, n);
    return syscall(SYS_write, fd, buf, n);
}

/// Writes all n bytes with the C library's write, repeating after EINTR.
/// Returns n, or the count written before a failure or a zero return, or -1
/// when nothing was written (errno from write).
static ssize_t write_all(int fd, const unsigned char *buf, size_t n) {
    static write_fn *real_write;
    write_fn *real = next_definition(real_write, "write");
    size_t done = 0;
    while (done < n) {
        ssize_t written = call_write(real, fd, buf + done, n - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
}

/// Examines a buffer on its way to fd. When it holds qualifying MapWindow
/// requests and fd is an X11 connection, places each window over a side
/// connection and then writes the whole buffer itself, returning what
/// write_all returns. Returns -2 when it did not handle the buffer; the caller
/// then makes the real call. errno is the program's unless the write fails.
static ssize_t write_x11_with_desktop_injections(int fd, const void *buf, size_t n) {
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    int saved_errno = errno;
    note_setup_request(fd, bytes, n);
    raw_walk walk = {fd, bytes, n, 0};
    if (target_desktop() >= 0 && raw_guard <= 1 && allow_side_connection && fd_may_be_x11(fd) &&
        n >= 4)
        walk_requests(bytes, n, place_raw_window, &walk);
    errno = saved_errno;
    if (!walk.placement_attempted)
        return -2;
    return write_all(fd, bytes, n);
}

// ---------------------------------------------------------------------------
// C library interposers
// ---------------------------------------------------------------------------
// write and writev look at the bytes first (see Quick look): a call that
// cannot concern the raw path goes to the C library at once.

static write_fn *real_write;
static writev_fn *real_writev;

MAPSLING_EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    write_fn *real = next_definition(real_write, "write");
    if (!buf || n == 0 || !may_concern_x11(buf, n) || raw_guard != 0)
        return call_write(real, fd, buf, n);
    ++raw_guard;
    ssize_t result = write_x11_with_desktop_injections(fd, buf, n);
    --raw_guard;
    if (result == -2)
        return call_write(real, fd, buf, n);
    return result;
}

static ssize_t call_writev(writev_fn *real, int fd, const struct iovec *iov, int iovcnt) {
    if (real)
        return real(fd, iov, iovcnt);
    return syscall(SYS_writev, fd, iov, iovcnt);
}

/// The total length of an iovec array, or 0 when it is empty, its sum does not
/// fit in 64 bits, or an element has a length but no memory (the C library
/// refuses such a call; we must not read it).
static uint64_t iovec_total(const struct iovec *iov, int iovcnt) {
    uint64_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len && !iov[i].iov_base)
            return 0;
        if (__builtin_add_overflow(total, static_cast<uint64_t>(iov[i].iov_len), &total))
            return 0;
    }
    return total;
}

/// Whether a writev may need the raw path: only then is it worth the copy.
static bool writev_worth_examining(int fd) {
    errno_keeper keep;
    return target_desktop() >= 0 && allow_side_connection && fd_may_be_x11(fd);
}

MAPSLING_EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
    writev_fn *real = next_definition(real_writev, "writev");
    if (!iov || iovcnt <= 0)
        return call_writev(real, fd, iov, iovcnt);
    uint64_t total = iovec_total(iov, iovcnt);
    if (total == 0 || total > SIZE_MAX || !may_concern_x11(iov, iovcnt, total) || raw_guard != 0 ||
        !writev_worth_examining(fd))
        return call_writev(real, fd, iov, iovcnt);
    int saved_errno = errno;
    unsigned char *copy = static_cast<unsigned char *>(malloc(static_cast<size_t>(total)));
    if (!copy) {
        errno = saved_errno;
        return call_writev(real, fd, iov, iovcnt);
    }
    size_t offset = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len)
            memcpy(copy + offset, iov[i].iov_base, iov[i].iov_len);
        offset += iov[i].iov_len;
    }
    ++raw_guard;
    ssize_t result = write_x11_with_desktop_injections(fd, copy, static_cast<size_t>(total));
    --raw_guard;
    int result_errno = errno;
    free(copy);
    errno = result_errno;
    if (result == -2)
        return call_writev(real, fd, iov, iovcnt);
    return result;
}

typedef decltype(close) close_fn;
typedef decltype(dup) dup_fn;
typedef decltype(dup2) dup2_fn;
typedef decltype(dup3) dup3_fn;

static close_fn *real_close;
static dup_fn *real_dup;
static dup2_fn *real_dup2;
static dup3_fn *real_dup3;

// Should the loader find no next definition, the system calls stand in: the
// program's descriptors must behave as it expects either way.

MAPSLING_EXPORT int close(int fd) {
    close_fn *real = next_definition(real_close, "close");
    set_fd_flag(fd, false);
    return real ? real(fd) : static_cast<int>(syscall(SYS_close, fd));
}

MAPSLING_EXPORT int dup(int oldfd) {
    dup_fn *real = next_definition(real_dup, "dup");
    int result = real ? real(oldfd) : static_cast<int>(syscall(SYS_dup, oldfd));
    if (fd_in_range(result))
        set_fd_flag(result, fd_flagged(oldfd));
    return result;
}

MAPSLING_EXPORT int dup2(int oldfd, int newfd) {
    dup2_fn *real = next_definition(real_dup2, "dup2");
    int result = real ? real(oldfd, newfd) : static_cast<int>(syscall(SYS_dup2, oldfd, newfd));
    if (result >= 0 && fd_in_range(newfd))
        set_fd_flag(newfd, fd_flagged(oldfd));
    return result;
}

MAPSLING_EXPORT int dup3(int oldfd, int newfd, int flags) {
    dup3_fn *real = next_definition(real_dup3, "dup3");
    int result =
        real ? real(oldfd, newfd, flags) : static_cast<int>(syscall(SYS_dup3, oldfd, newfd, flags));
    if (result >= 0 && fd_in_range(newfd))
        set_fd_flag(newfd, fd_flagged(oldfd));
    return result;
}
