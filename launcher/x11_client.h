// A small X11 client of the launcher's own, which links no X library: the display name,
// the MIT-MAGIC-COOKIE-1 entry of the authority file, the local socket, and the few core
// requests that startup notification needs. Every wait on the server is bounded by a
// deadline, so a server that never answers costs the launch that time and no more.
#pragma once

#include <cstddef>
#include <cstdint>

/// A display name taken apart: "[PROTOCOL/][HOST]:NUMBER[.SCREEN]", or "/PATH:NUMBER[.SCREEN]".
struct DisplayName {
    int local;             // 1 when the display is reached through a local socket
    int number;            // display number
    int screen;            // screen number, 0 when not given
    char socket_path[108]; // a socket path given in the name itself, or empty
};

/// Parses `name` as libxcb does. Returns 1 when it names a display on a local socket: an
/// empty host, the host "unix" or the protocol "unix", or a socket path; 0 for a malformed
/// name, a TCP or DECnet display (any other host or protocol), or numbers out of range.
int parse_display_name(const char *name, DisplayName *display);

/// An authorization to present in the connection setup.
struct XAuthorization {
    size_t data_length; // 0: connect without authorization
    unsigned char data[16];
};

/// Searches an authority file's bytes for a MIT-MAGIC-COOKIE-1 entry for display `number`
/// on the local host `hostname`: family local (256) with that address, or family wild
/// (65535); an entry with an empty number matches every display. The first match wins, as
/// in libXau. Returns 1 and fills `auth`, or 0 when no entry matches or the file is cut short.
int find_magic_cookie(const unsigned char *file, size_t size, const char *hostname, int number,
                      XAuthorization *auth);

/// The authority file's path: XAUTHORITY when set (even empty), else HOME/.Xauthority, in
/// `buffer`. Returns 0 when neither variable is set or the path does not fit.
int authority_file_path(char *buffer, size_t capacity);

/// What the connection keeps of the setup reply, and its request stream.
struct XConnection {
    int fd;
    uint32_t root;
    uint32_t root_visual;
    uint32_t id_base;
    uint32_t id_mask;
    uint32_t next_id;
    uint16_t sequence; // of the last request sent
    // Bytes read from the server but not handled yet.
    size_t buffered;
    unsigned char buffer[4096];
    // Called for every event met while a reply is awaited; may be null.
    void (*on_event)(void *context, const unsigned char *event);
    void *event_context;
};

/// Connects to the local display `display` (abstract socket first, then the file in
/// /tmp/.X11-unix, as libxcb does on Linux), presents `auth` and reads the setup reply,
/// waiting until `deadline_ms` (CLOCK_MONOTONIC milliseconds). The socket is close-on-exec.
/// Returns 1, or 0 with a constant text in `*reason` (no socket, refused, timed out...).
int x11_connect(const DisplayName &display, const XAuthorization &auth, int64_t deadline_ms,
                XConnection *connection, const char **reason);

/// Closes the connection's socket.
void x11_close(XConnection *connection);

/// CLOCK_MONOTONIC in milliseconds.
int64_t monotonic_ms();

/// Waits for the next event or reply from the server until `deadline_ms` and returns its
/// first 32 bytes in `packet` (a reply's extra data is skipped). Returns 1, or 0 on timeout,
/// end of stream or a read error.
int x11_read_packet(XConnection *connection, int64_t deadline_ms, unsigned char *packet);

/// A new window id from the connection's range.
uint32_t x11_new_id(XConnection *connection);

// Requests. Each queues nothing: it writes the request at once. Returns 1, or 0 when the
// write failed.
int x11_create_input_window(XConnection *connection, uint32_t window, uint32_t event_mask);
int x11_select_input(XConnection *connection, uint32_t window, uint32_t event_mask);
int x11_change_property(XConnection *connection, int mode, uint32_t window, uint32_t property,
                        uint32_t type, int format, const void *data, uint32_t count);
int x11_send_client_message(XConnection *connection, uint32_t destination, uint32_t event_mask,
                            uint32_t window, uint32_t type, const unsigned char *data20);

/// Interns `count` atoms in one round trip. Returns 1 with every atom in `atoms`, or 0 on an
/// error or timeout.
int x11_intern_atoms(XConnection *connection, const char *const *names, size_t count,
                     uint32_t *atoms, int64_t deadline_ms);

/// A round trip (GetInputFocus): when it returns 1, the server has handled every request
/// sent before. 0 on error or timeout.
int x11_sync(XConnection *connection, int64_t deadline_ms);

/// Reads up to `capacity` bytes of property `property` (any type) of `window`. Returns the
/// value's length in bytes (cut to `capacity`), or -1 when the window or property is
/// missing, on error or on timeout. `*format` gets the property's format.
long x11_get_property(XConnection *connection, uint32_t window, uint32_t property,
                      int64_t deadline_ms, void *value, size_t capacity, int *format);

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
