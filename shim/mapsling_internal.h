// What the files of the preload library share: the client-library headers,
// the state shared by several files (defined once, in base.cpp unless noted),
// the small helpers every file uses, and the functions one file offers the
// files above it. Nothing here is exported: the library's only global symbols
// are the interposers in mapsling.cpp.
//
// Files, each calling only files below it (never one above):
//   mapsling.cpp       the interposers and the constructor: the front door
//   raw_stream.cpp     descriptor tracking, request walk, raw-path placement
//                      over a side connection, the write loop
//   placement.cpp      Xlib and XCB placement on the program's connection,
//                      the ring of windows the client libraries handled
//   waiting.cpp        programs that wait for their window to be shown
//   activation.cpp     held activations of windows placed elsewhere
//   manager_rules.cpp  which manager runs, and the rule it gets instead
//   bspwm_rules.cpp    bspwm's one-shot rules over its socket
//   herbstluftwm_rules.cpp  herbstluftwm's rules over X properties
//   notion_rules.cpp   notion's winprops over mod_notionflux
//   sway_rules.cpp     sway's rule for the process, over its IPC socket
//                      (i3_ipc.h: the one exchange, shared with the launcher)
//   kwin_rules.cpp     KWin's script for the process, over D-Bus
//                      (kwin_script.h, dbus_client.h: shared with the launcher)
//   manager_conventions.cpp  what KWin, sawfish, fvwm, cwm and flwm read
//                      besides _NET_WM_DESKTOP
//   window_facts.cpp   replies read for the rules: class, process, ...
//   startup.cpp        process role, the startup gate, stale identifiers
//   base.cpp           shared state, environment contract and debug log,
//                      finding functions, connections of the library's own
// quick_look.h (included here) holds the look at outgoing bytes that the write
// interposers run on every call; it is inline so that the fast path of write
// and writev stays within their own function.

#ifndef MAPSLING_INTERNAL_H
#define MAPSLING_INTERNAL_H

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include "deadline_io.h"
#include "manager_identity.h"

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

// Declarations below bind within the library: calls and loads are direct.
#pragma GCC visibility push(hidden)

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

// 1 when this process may open a display connection of its own for the raw
// path. Written once by the constructor, before any thread of the program
// exists, and only read afterwards.
extern int allow_side_connection;

// Nesting depth of the raw path on this thread: 1 inside
// write_x11_with_desktop_injections, 2 inside a side connection. While it is
// not 0, write and writev pass straight to the C library, so the side
// connection's own traffic is never examined.
extern __thread int raw_guard;

// Nesting depth of map calls through the client-library interposers on this
// thread. libxcb's xcb_map_window calls xcb_send_request, which calls
// xcb_send_request64, and so on, each through our interposers: only the
// outermost call of a map places the window.
extern __thread int client_map_depth;

// Set when a placement on this thread gave herbstluftwm a rule: the map
// request must reach the server before the next rule is made.
extern __thread bool map_needs_round_trip;

// Handles of the client libraries when we had to load them ourselves.
extern void *x11_handle;
extern void *xcb_handle;

// Descriptors known to carry the X11 protocol. One byte each, 0 or 1.
// Defined in raw_stream.cpp.
static const int x11_fd_limit = 4096;
extern unsigned char x11_fds[x11_fd_limit];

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

static inline uint16_t read_u16(const unsigned char *p) {
    uint16_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

static inline uint32_t read_u32(const unsigned char *p) {
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

static inline long monotonic_ms() {
    return deadline_now_ms();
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
// Environment contract and debug log (base.cpp)
// ---------------------------------------------------------------------------

int target_desktop();
long pid_in_environment(const char *name);
bool first_try_in_process(pid_t *tried_by);
bool debug_enabled();
void make_printable(char *text);
void debug_placement(const char *label, unsigned long window, int desktop);
void debug_skip(const char *label, unsigned long window, const char *reason);

// ---------------------------------------------------------------------------
// Symbol resolution (base.cpp)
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

__attribute__((noinline)) void *find_next_definition(const char *name);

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
typedef decltype(xcb_get_window_attributes) xcb_get_window_attributes_fn;
typedef decltype(xcb_get_window_attributes_reply) xcb_get_window_attributes_reply_fn;
typedef decltype(xcb_get_input_focus) xcb_get_input_focus_fn;
typedef decltype(xcb_get_input_focus_reply) xcb_get_input_focus_reply_fn;
typedef decltype(xcb_parse_display) xcb_parse_display_fn;
// From libX11-xcb: the XCB connection under an Xlib display.
typedef xcb_connection_t *XGetXCBConnection_fn(Display *);

// Slots shared by the manager rules and the XCB placement.
extern xcb_intern_atom_fn *fn_xcb_intern_atom;
extern xcb_intern_atom_reply_fn *fn_xcb_intern_atom_reply;

// ---------------------------------------------------------------------------
// Connections of the library's own (base.cpp)
// ---------------------------------------------------------------------------
// Short Xlib connections to the default display, opened and closed inside one
// call of an interposer. While one is open the thread's raw_guard is raised,
// so its own writes pass straight to the C library.

/// Whether the functions to open and close such a connection are found.
bool side_display_functions();
/// Opens a connection to the default display whose X errors are dropped;
/// null when it cannot be opened. side_display_functions() must be true.
Display *open_side_display();
void close_side_display(Display *display);

// ---------------------------------------------------------------------------
// Process role, startup gate, stale identifiers (startup.cpp)
// ---------------------------------------------------------------------------

void detect_process_role();

/// What ORVEL_STARTUP_GATE names: the read end of the launcher's pipe (its
/// descriptor number, and the device and inode the pipe has), the launcher's
/// middle process, and whether DESKTOP_STARTUP_ID holds a stand-in to replace.
struct startup_gate {
    int fd;
    unsigned long long device;
    unsigned long long inode;
    pid_t middle;
    bool fresh;
};

/// Parses "FD:DEV:INO:PID:MODE" (plain decimal numbers, MODE "new" or
/// "change"); false when the text is not exactly of that form.
bool parse_startup_gate(const char *text, startup_gate *gate);
void pass_startup_gate();
void drop_stale_startup_id();

// ---------------------------------------------------------------------------
// Window-manager rules (manager_rules.cpp)
// ---------------------------------------------------------------------------

/// What a placement asks for to confirm the manager the launcher named
/// (ORVEL_WM), with its own requests.
struct manager_check {
    bool sent;
    handed_manager handed;
    xcb_get_property_cookie_t root_cookie;
    xcb_get_property_cookie_t name_cookie;
};
/// Asks for the reads that confirm the manager handed down, without waiting;
/// asks nothing when the manager is known already or none was handed down.
void ask_manager_check(xcb_connection_t *c, manager_check *check);
/// Takes the answers (root: the root of the window placed, 0 when unknown):
/// when they name the manager handed down, it is the one that runs.
void take_manager_check(xcb_connection_t *c, xcb_window_t root, manager_check *check);
/// Under bspwm or herbstluftwm, gives the manager a rule for a top-level
/// window about to be mapped; true when herbstluftwm got one (the map request
/// must then reach the server before any later rule does).
bool give_manager_rule(xcb_connection_t *c, xcb_window_t root, xcb_window_t window, int desktop,
                       const unsigned char *buf, size_t n);
/// Writes on window what the manager that runs reads besides _NET_WM_DESKTOP,
/// and returns the value _NET_WM_DESKTOP is to hold for workspace desktop.
uint32_t follow_manager_convention(xcb_connection_t *c, xcb_window_t root, xcb_window_t window,
                                   int desktop);

// ---------------------------------------------------------------------------
// What rules are made of (window_facts.cpp)
// ---------------------------------------------------------------------------

// How long a manager has to answer a rule.
static const long manager_answer_ms = 200;
// Set when a manager did not answer in time: this process makes no more rules.
extern int manager_unanswered;

/// The XCB functions this section uses, all found or none of it runs.
struct xcb_calls {
    xcb_intern_atom_fn *intern;
    xcb_intern_atom_reply_fn *intern_reply;
    xcb_get_property_fn *get_property;
    xcb_get_property_reply_fn *property_reply;
    xcb_get_window_attributes_fn *attributes;
    xcb_get_window_attributes_reply_fn *attributes_reply;
};

/// What a rule is made of. WM_CLASS is "instance\0class\0".
struct window_facts {
    char instance[256];
    char klass[256];
    long pid; // _NET_WM_PID, or -1
    bool override_redirect;
    xcb_atom_t pid_atom; // _NET_WM_PID's atom, when it was asked for
};

bool find_xcb_calls(xcb_calls *x);
/// The XCB connection under an Xlib display, or null when libX11-xcb is not
/// to be had.
xcb_connection_t *xcb_of_display(Display *display);
/// Interns names[0..count) on c (count at most 8), asking for all before
/// waiting; 0 for each that got no reply.
void intern_atoms(const xcb_calls &x, xcb_connection_t *c, const char *const *names, int count,
                  xcb_atom_t *atoms);
/// Asks for up to `longs` 32-bit units of a property of the given type
/// (XCB_GET_PROPERTY_TYPE_ANY for any).
xcb_get_property_cookie_t ask_property(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window,
                                       xcb_atom_t property, xcb_atom_t type, uint32_t longs);
/// The reply to ask_property, or null (no reply, an error, or the property is
/// absent or of another type). The caller frees it.
xcb_get_property_reply_t *property_of(const xcb_calls &x, xcb_connection_t *c,
                                      xcb_get_property_cookie_t cookie);
/// A property reply's value as far as it arrived: the bytes after the 32-byte
/// header, no more than value_len and format claim, the reply's length
/// carries and the reply's buffer holds. Every reader of a property reply
/// reads its value through this.
struct property_value {
    const unsigned char *bytes;
    size_t size;     // bytes of the value there to read
    unsigned format; // 8, 16 or 32; 0 for any other format (size is then 0)
};
/// The bytes of a reply as libxcb hands it: 32 + 4 * length.
size_t reply_size(const xcb_get_property_reply_t *reply);
/// The value of a reply held in size bytes (size is reply_size(reply) for a
/// reply from libxcb).
property_value value_of(const xcb_get_property_reply_t *reply, size_t size);
/// The first 32-bit value of a reply of size bytes, or 0.
uint32_t first_u32_of(const xcb_get_property_reply_t *reply, size_t size);
/// Whether a reply of size bytes holds exactly text, in 8-bit items.
bool value_is_text(const xcb_get_property_reply_t *reply, size_t size, const char *text);
/// The first 32-bit value of a property reply (freed here), or 0.
uint32_t first_u32(xcb_get_property_reply_t *reply);
bool window_exists(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window);
/// A property as read_display_property found it.
struct display_property {
    bool present; // the property is set (of the type asked for, unless AnyPropertyType)
    bool has_u32; // of the type asked for (any, for AnyPropertyType), with a 32-bit first value
    uint32_t u32;
};
/// Reads the first 32-bit unit of a property of window on an Xlib display,
/// over the display's XCB connection, so the reply goes through value_of.
display_property read_display_property(Display *display, Window window, Atom property, Atom type);
/// Copies n bytes of text into dst of size bytes, cut to fit, NUL-ended.
void copy_text(char *dst, size_t size, const char *src, size_t n);
/// Copies WM_CLASS bytes into facts as bspwm and herbstluftwm read them.
void take_class(window_facts *facts, const char *bytes, size_t n);
/// Takes WM_CLASS from a property reply of size bytes: 8-bit items only.
void class_of_reply(window_facts *facts, const xcb_get_property_reply_t *reply, size_t size);
/// Reads the window's class, process id (want_pid) and override-redirect
/// flag on c. False when the window does not exist.
bool read_window_facts(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window, bool want_pid,
                       window_facts *facts);
/// The class and process id a raw client sets on window in the same buffer
/// as its map request, before it.
void facts_in_buffer(const unsigned char *buf, size_t n, xcb_window_t window, window_facts *facts);
/// Writes args[0..count) into buffer, each ended by a NUL. The length
/// written, or 0 when they do not fit.
size_t join_arguments(const char *const *args, int count, char *buffer, size_t size);
void debug_rule(const char *manager, unsigned long window, int desktop, const char *outcome);

// ---------------------------------------------------------------------------
// Managers with conventions of their own (manager_conventions.cpp)
// ---------------------------------------------------------------------------

/// KWin, sawfish: _NET_WM_USER_TIME 0 on a window placed off the current
/// workspace that has no user time of its own.
void ask_not_to_follow(const xcb_calls &x, xcb_connection_t *c, xcb_window_t root,
                       xcb_window_t window, int desktop, const char *manager);
/// cwm: WM_HINTS initial state IconicState unless the program chose one.
void start_iconic(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window, int desktop);
/// flwm: GNOME's _WIN_WORKSPACE.
void set_gnome_workspace(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window, int desktop);

// ---------------------------------------------------------------------------
// bspwm and herbstluftwm (bspwm_rules.cpp, herbstluftwm_rules.cpp)
// ---------------------------------------------------------------------------

/// Gives bspwm a one-shot rule for window, to desktop ^(desktop + 1). When
/// the map follows on this thread, asks for a round trip after it and leaves
/// the rule to settle_bspwm_rule.
void add_bspwm_rule(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window, int desktop,
                    const window_facts &facts);
/// After the map of the window this thread's last bspwm rule was for (its map
/// request handled by the server), removes that rule when the window did not
/// take it, so that no later window started without us does.
void settle_bspwm_rule(xcb_connection_t *c);
/// Gives herbstluftwm a one-time rule for window; true when it was added.
bool add_herbstluftwm_rule(xcb_window_t window, int desktop, const window_facts &facts);
/// Gives notion a one-shot winprop for window alone (notion_rules.cpp).
void add_notion_rule(const xcb_calls &x, xcb_connection_t *c, xcb_window_t root,
                     xcb_window_t window, int desktop, const window_facts &facts);
/// One round trip on the program's connection after a map whose placement
/// gave herbstluftwm a rule.
void round_trip_after_rule(xcb_connection_t *c);

// ---------------------------------------------------------------------------
// sway (sway_rules.cpp)
// ---------------------------------------------------------------------------

/// Under sway (SWAYSOCK names a socket of ours), gives sway a rule that sends
/// every window of this process to the target workspace: once per process,
/// waiting at most 200 ms. Called at a Wayland connection and before an X11
/// map request goes out; cause names which, for the debug log.
void register_with_sway(const char *cause);

// ---------------------------------------------------------------------------
// KWin on Wayland (kwin_rules.cpp)
// ---------------------------------------------------------------------------

/// In a Plasma session on Wayland, starts a KWin script that sends every
/// window of this process to the target workspace: once per process, waiting
/// at most 200 ms. Called at a Wayland connection; cause names it.
void register_with_kwin(const char *cause);

// ---------------------------------------------------------------------------
// Activation requests for windows placed elsewhere (activation.cpp)
// ---------------------------------------------------------------------------

static const long activation_hold_ms = 2000;
static const unsigned placed_slots = 16;
// How many placements were noted; 0 while this process placed nothing.
extern unsigned placed_next;
extern long placed_at_ms[placed_slots];

void note_placed_window(uint32_t window, int desktop);
/// The workspace window was placed on less than activation_hold_ms ago, or -1.
int recently_placed_on(uint32_t window);
void debug_held(unsigned long window, int desktop);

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

/// For Xlib's XSendEvent: whether event, sent to destination, is an
/// activation to hold.
bool hold_xlib_activation(Display *display, Window destination, const XEvent *event);

/// The request that replaces a held one: NoOperation of the same length. For
/// a raw request the header is rewritten in a copy of the first element (and
/// a copy of the vector, with the two elements before it that libxcb uses);
/// otherwise a copy of the description names the opcode.
struct neutral_request {
    xcb_protocol_request_t description;
    struct iovec parts[2 + 8];
    unsigned char header[44];
};

bool make_neutral(int flags, const struct iovec *vector, const xcb_protocol_request_t *request,
                  neutral_request *neutral, struct iovec **neutral_vector);
/// The request to send in place of request: itself, or a NoOperation when it
/// is an activation to hold (then *vector may change too).
const xcb_protocol_request_t *unless_held(int flags, struct iovec **vector,
                                          const xcb_protocol_request_t *request,
                                          neutral_request *neutral);

// ---------------------------------------------------------------------------
// Programs that wait for their window to be shown (waiting.cpp)
// ---------------------------------------------------------------------------

/// The next definition of XSendEvent (the XSendEvent interposer's, too).
XSendEvent_fn *xlib_send_event();
/// again: the window was managed already and is only asked to be shown anew.
void keep_waiting_program_going(Display *display, Window window, int desktop, bool again);

/// Windows placed by this process are followed after their first map.
void follow_window(uint32_t window);
bool is_followed(uint32_t window);
/// Notes that the program withdrew window (ICCCM: a synthetic UnmapNotify to
/// the root), so that its next map waits for the manager to let it go.
void note_withdrawn(uint32_t window);
/// At a new map of a followed window (framed: its parent is not its root):
/// true when the manager still has it, false when it let it go or never had
/// it (the map places it).
bool remap_of_managed_window(Display *display, Window window, bool framed);

/// What the library does after the program's unmap of a followed window.
struct unmap_follow {
    bool tell_manager; // the manager keeps it unmapped and hears nothing
    bool tell_program; // the program selected StructureNotify on it
    Window root;
};
/// Whether event is a _NET_REQUEST_FRAME_EXTENTS for a followed window; then
/// send_frame_extents_request sends it, and makes sure the program hears back.
bool is_frame_extents_request(Display *display, const XEvent *event);
Status send_frame_extents_request(Display *display, Window destination, Bool propagate,
                                  long event_mask, XEvent *event);
unmap_follow before_unmap(Display *display, Window window);
void after_unmap(Display *display, Window window, const unmap_follow &follow, bool withdrawing);
/// A window the program re-creates (see waiting.cpp): the destruction of the
/// old one, the creation of the new one, and whether the new one, now set up
/// (mask selected on it), is to be mapped by the caller.
void before_destroy(Display *display, Window window);
void after_create(Display *display, Window parent, Window window, unsigned int window_class,
                  bool override_redirect);
bool successor_set_up(Display *display, Window window, long mask);
/// The successor the library mapped for the program; the program's own map of
/// it, taken once by take_mapped_for_program, is then not sent again.
void note_mapped_for_program(uint32_t window);
bool take_mapped_for_program(uint32_t window);

// ---------------------------------------------------------------------------
// Placement on the program's own connection (placement.cpp)
// ---------------------------------------------------------------------------

/// Notes that the client-library path handled window on descriptor fd; the
/// raw path takes the note when it meets the window's map request.
void note_handled_window(int fd, uint32_t window);
/// 1 when a note for window on fd was there; the note is used up.
int take_handled_window(int fd, uint32_t window);
/// Places window before its map; -1 when it is not placed. *again is set when
/// the window is one the manager already has (a followed window shown anew):
/// then nothing is set and the workspace is the target's.
int set_desktop(Display *display, Window window, bool *again);
void set_desktop_xcb(xcb_connection_t *connection, xcb_window_t window);
xcb_window_t mapped_window_of_request(int flags, const struct iovec *vector,
                                      const xcb_protocol_request_t *request);

// ---------------------------------------------------------------------------
// Raw request stream (raw_stream.cpp)
// ---------------------------------------------------------------------------

static inline bool fd_in_range(int fd) {
    return static_cast<unsigned int>(fd) < static_cast<unsigned int>(x11_fd_limit);
}

static inline bool fd_flagged(int fd) {
    return fd_in_range(fd) && __atomic_load_n(&x11_fds[fd], __ATOMIC_RELAXED);
}

static inline void set_fd_flag(int fd, bool x11) {
    if (fd_in_range(fd))
        __atomic_store_n(&x11_fds[fd], static_cast<unsigned char>(x11), __ATOMIC_RELAXED);
}

void note_setup_request(int fd, const unsigned char *buf, size_t n);
int fd_may_be_x11(int fd);

typedef void place_window_fn(void *context, uint32_t window);
int walk_requests(const unsigned char *buf, size_t n, place_window_fn *place, void *context);

typedef decltype(write) write_fn;
typedef decltype(writev) writev_fn;

/// The C library's write, or the system call itself should the loader find no
/// next definition: the program's bytes must go out either way.
static inline ssize_t call_write(write_fn *real, int fd, const void *buf, size_t n) {
    if (real)
        return real(fd, buf, n);
    return syscall(SYS_write, fd, buf, n);
}

static inline ssize_t call_writev(writev_fn *real, int fd, const struct iovec *iov, int iovcnt) {
    if (real)
        return real(fd, iov, iovcnt);
    return syscall(SYS_writev, fd, iov, iovcnt);
}

/// The total length of an iovec array, or 0 when it is empty, its sum does not
/// fit in 64 bits, or an element has a length but no memory (the C library
/// refuses such a call; we must not read it).
static inline uint64_t iovec_total(const struct iovec *iov, int iovcnt) {
    uint64_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len && !iov[i].iov_base)
            return 0;
        if (__builtin_add_overflow(total, static_cast<uint64_t>(iov[i].iov_len), &total))
            return 0;
    }
    return total;
}

ssize_t write_x11_with_desktop_injections(int fd, const void *buf, size_t n);

#pragma GCC visibility pop

#include "quick_look.h"

#endif
