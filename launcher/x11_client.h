// The launcher's X11 connection, on libxcb and libXau (linked statically): the display
// name is taken apart by xcb_parse_display, the authority file read by libXau, the setup
// and every reply read and checked by libxcb. What stays here is what keeps the launch
// bounded: every wait on the server ends at a deadline, and a connection has a limit past
// which its socket is shut down, so that not even a write libxcb blocks in outlasts it.
#pragma once

#include <cstddef>
#include <cstdint>

struct xcb_connection_t;

/// A display name taken apart: "[PROTOCOL/][HOST]:NUMBER[.SCREEN]".
struct DisplayName {
    int local;  // 1 when the display is reached through a local socket
    int number; // display number, as libxcb reads it
    int screen; // screen number, 0 when not given
};

/// Parses `name` with libxcb's own parser (xcb_parse_display). Returns 1 when it names a
/// display on a local socket: an empty host or the host "unix" without a protocol, or the
/// protocol "unix"; 0 for a name libxcb refuses, or a TCP display (any other host or
/// protocol), which the launcher does not use.
int parse_display_name(const char *name, DisplayName *display);

/// An authorization to present in the connection setup instead of the authority file's.
struct XAuthorization {
    size_t data_length; // 0: the authority file's entry for the display, if any
    unsigned char data[16];
};

/// What the connection keeps of the setup, and its events.
struct XConnection {
    xcb_connection_t *xcb;
    int fd; // xcb_get_file_descriptor: poll it for events
    uint32_t root;
    uint32_t root_visual;
    uint32_t id_mask;
    int64_t limit_ms; // when the socket is shut down; see x11_set_limit
    // One event libxcb has read but nobody has taken yet: `buffered` is 32 when there is one
    // (in `buffer`), so that a caller polls `fd` only when nothing is left to handle.
    size_t buffered;
    unsigned char buffer[32];
    // Called for every event met while a reply is awaited; may be null.
    void (*on_event)(void *context, const unsigned char *event);
    void *event_context;
};

/// Connects to the local display `display` (the abstract socket first, then the file in
/// /tmp/.X11-unix, as libxcb does on Linux), presents `auth` or, when it is empty, the
/// MIT-MAGIC-COOKIE-1 that libXau finds for the display in the authority file (a regular
/// file only: a FIFO or a device is never opened), and reads the setup. Nothing is written
/// to standard error. The connection's limit is `deadline_ms` (CLOCK_MONOTONIC
/// milliseconds). The socket is close-on-exec. Returns 1, or 0 with a constant text in
/// `*reason` (no socket, refused, timed out...).
int x11_connect(const DisplayName &display, const XAuthorization &auth, int64_t deadline_ms,
                XConnection *connection, const char **reason);

/// Moves the connection's limit to `limit_ms`, counted by a timer of the calling process:
/// call it in a process forked after x11_connect to bound that process's use of the
/// connection (timers are not inherited). When the limit passes, the socket is shut down:
/// every request and wait fails at once from then on, a write blocked in libxcb included.
/// While a limit is set SIGPIPE is ignored and SIGALRM (from the timer) is handled.
void x11_set_limit(XConnection *connection, int64_t limit_ms);

/// Closes this process's descriptor of the connection, without shutting the socket down (a
/// forked process may still use it), and puts back what its limit changed (the timer,
/// SIGALRM's and SIGPIPE's handling, the signal mask).
void x11_close(XConnection *connection);

/// CLOCK_MONOTONIC in milliseconds.
int64_t monotonic_ms();

/// Returns the event (or error) libxcb holds in `packet`, or waits for the server to send
/// something until `deadline_ms` or the connection's limit: its next event, or a packet
/// whose first byte is 1 (a reply) when what came was no event (a reply nobody waits for, or
/// part of a packet). Returns 1, or 0 on timeout, end of stream or a read error.
int x11_read_packet(XConnection *connection, int64_t deadline_ms, unsigned char *packet);

/// A new window id from the connection's range.
uint32_t x11_new_id(XConnection *connection);

// Requests. Each is queued in libxcb and sent by the next wait for a reply at the latest.
// Returns 1, or 0 when the connection has failed.
int x11_create_input_window(XConnection *connection, uint32_t window, uint32_t event_mask);
int x11_select_input(XConnection *connection, uint32_t window, uint32_t event_mask);
int x11_change_property(XConnection *connection, int mode, uint32_t window, uint32_t property,
                        uint32_t type, int format, const void *data, uint32_t count);
int x11_send_client_message(XConnection *connection, uint32_t destination, uint32_t event_mask,
                            uint32_t window, uint32_t type, const unsigned char *data20);

/// Interns `count` atoms in one round trip. Returns 1 with every atom in `atoms`, or 0 on an
/// error or timeout. Like every wait for a reply, it ends at `deadline_ms` or the
/// connection's limit, whichever comes first.
int x11_intern_atoms(XConnection *connection, const char *const *names, size_t count,
                     uint32_t *atoms, int64_t deadline_ms);

/// A round trip (GetInputFocus): when it returns 1, the server has handled every request
/// sent before. 0 on error or timeout.
int x11_sync(XConnection *connection, int64_t deadline_ms);

/// Reads up to `capacity` bytes of property `property` (any type) of `window`. Returns the
/// number of bytes of the value copied to `value`: never more than the reply carries,
/// whatever length it announces, nor more than `capacity`. -1 when the window or property
/// is missing, the format is not 8, 16 or 32, on error or on timeout. `*format` gets the
/// property's format.
long x11_get_property(XConnection *connection, uint32_t window, uint32_t property,
                      int64_t deadline_ms, void *value, size_t capacity, int *format);

/// A property's value as x11_take_property found it.
struct XProperty {
    int found; // the property is set
    uint32_t type;
    int format;    // 8, 16 or 32 when found
    size_t length; // bytes of the value in `value`, cut to its size
    unsigned char value[64];
};

/// Asks for up to `longs` 32-bit units (16 at most) of property `property` (any type) of
/// `window`, without waiting: the reply is taken by x11_take_property. Returns the request's
/// sequence number.
unsigned int x11_ask_property(XConnection *connection, uint32_t window, uint32_t property,
                              uint32_t longs);

/// Waits for the reply to x11_ask_property's request `sequence`, until `deadline_ms` or the
/// connection's limit. Returns 1 with `*property` filled (not found when the property is not
/// set), or 0 on an error (the window is gone, say), a failed connection or a timeout.
int x11_take_property(XConnection *connection, unsigned int sequence, int64_t deadline_ms,
                      XProperty *property);

// Protocol constants used by the callers.
enum : uint32_t {
    X11_EVENT_MASK_PROPERTY_CHANGE = 0x00400000,
    X11_EVENT_MASK_SUBSTRUCTURE_NOTIFY = 0x00080000,
    X11_CREATE_NOTIFY = 16,
    X11_DESTROY_NOTIFY = 17,
    X11_REPARENT_NOTIFY = 21,
    X11_PROPERTY_NOTIFY = 28,
    X11_CLIENT_MESSAGE = 33,
    X11_ATOM_STRING = 31,
    X11_ATOM_WM_HINTS = 35,
    X11_ATOM_WM_NAME = 39,
    X11_ATOM_WM_CLASS = 67,
    X11_PROP_MODE_REPLACE = 0,
    X11_PROP_MODE_APPEND = 2,
};
