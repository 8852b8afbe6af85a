// What the manager rules are made of: the XCB calls that read the server on
// the program's connection (properties, attributes, atoms), a window's class,
// process and override-redirect flag, what a raw client's own buffer says of
// them, and the small pieces both managers' rules share (argument lists, the
// debug line). Calls base.cpp only.
//
// Everything here is read over XCB with replies that carry their errors: a
// window that is gone costs nothing, and nothing lands in the program's event
// queue. Xlib's connection is reached through libX11-xcb.

#include "mapsling_internal.h"

int manager_unanswered;

bool find_xcb_calls(xcb_calls *x) {
    static xcb_get_property_fn *fn_xcb_get_property;
    static xcb_get_property_reply_fn *fn_xcb_get_property_reply;
    static xcb_get_window_attributes_fn *fn_xcb_get_window_attributes;
    static xcb_get_window_attributes_reply_fn *fn_xcb_get_window_attributes_reply;
    x->intern = library_symbol(fn_xcb_intern_atom, xcb_handle, xcb_library, "xcb_intern_atom");
    x->intern_reply =
        library_symbol(fn_xcb_intern_atom_reply, xcb_handle, xcb_library, "xcb_intern_atom_reply");
    x->get_property =
        library_symbol(fn_xcb_get_property, xcb_handle, xcb_library, "xcb_get_property");
    x->property_reply = library_symbol(fn_xcb_get_property_reply, xcb_handle, xcb_library,
                                       "xcb_get_property_reply");
    x->attributes = library_symbol(fn_xcb_get_window_attributes, xcb_handle, xcb_library,
                                   "xcb_get_window_attributes");
    x->attributes_reply = library_symbol(fn_xcb_get_window_attributes_reply, xcb_handle,
                                         xcb_library, "xcb_get_window_attributes_reply");
    return x->intern && x->intern_reply && x->get_property && x->property_reply && x->attributes &&
           x->attributes_reply;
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
void intern_atoms(const xcb_calls &x, xcb_connection_t *c, const char *const *names, int count,
                  xcb_atom_t *atoms) {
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
xcb_get_property_cookie_t ask_property(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window,
                                       xcb_atom_t property, xcb_atom_t type, uint32_t longs) {
    return x.get_property(c, 0, window, property, type, 0, longs);
}

/// The reply to ask_property, or null (no reply, an error, or the property
/// is absent or of another type). The caller frees it.
xcb_get_property_reply_t *property_of(const xcb_calls &x, xcb_connection_t *c,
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

// A property reply is read only as far as it arrived. libxcb hands a reply
// over as it came: the 32-byte header, then 4 * length bytes, the value first.
// The value's length (value_len items of format bits) is the server's word
// and is never checked against that size: a value is cut to the bytes that
// are there.

static_assert(sizeof(xcb_get_property_reply_t) == 32, "the value follows the 32-byte header");

/// The bytes of a reply as libxcb allocated it.
size_t reply_size(const xcb_get_property_reply_t *reply) {
    return 32 + 4 * static_cast<size_t>(reply->length);
}

/// The value of a property reply held in size bytes (at least the 32-byte
/// header): what value_len and format claim, cut to the reply's length and to
/// size. A format other than 8, 16 or 32 has no value.
property_value value_of(const xcb_get_property_reply_t *reply, size_t size) {
    property_value value = {reinterpret_cast<const unsigned char *>(reply + 1), 0, 0};
    unsigned format = reply->format;
    if (size < sizeof *reply || (format != 8 && format != 16 && format != 32))
        return value;
    uint64_t claimed = static_cast<uint64_t>(reply->value_len) * (format / 8);
    uint64_t carried = 4 * static_cast<uint64_t>(reply->length);
    uint64_t held = size - sizeof *reply;
    uint64_t bytes = claimed < carried ? claimed : carried;
    value.size = static_cast<size_t>(bytes < held ? bytes : held);
    value.format = format;
    return value;
}

/// The first 32-bit value of a property reply of size bytes, or 0.
uint32_t first_u32_of(const xcb_get_property_reply_t *reply, size_t size) {
    property_value value = value_of(reply, size);
    return value.format == 32 && value.size >= 4 ? read_u32(value.bytes) : 0;
}

/// Whether a property reply of size bytes holds exactly text, in 8-bit items.
bool value_is_text(const xcb_get_property_reply_t *reply, size_t size, const char *text) {
    property_value value = value_of(reply, size);
    size_t length = strlen(text);
    return value.format == 8 && value.size == length && memcmp(value.bytes, text, length) == 0;
}

/// The first 32-bit value of a property reply (freed here), or 0.
uint32_t first_u32(xcb_get_property_reply_t *reply) {
    uint32_t value = reply ? first_u32_of(reply, reply_size(reply)) : 0;
    free(reply);
    return value;
}

/// A property of window on an Xlib display, read over the display's XCB
/// connection: Xlib ends the program when a reply's value claims more bytes
/// than the reply carries, where value_of cuts it to what arrived. An error
/// comes back with the reply and never reaches the display's error handler.
/// Nothing is present when XCB is not to be had.
display_property read_display_property(Display *display, Window window, Atom property, Atom type) {
    display_property found = {false, false, 0};
    xcb_calls x;
    xcb_connection_t *c = xcb_of_display(display);
    if (!c || !find_xcb_calls(&x))
        return found;
    xcb_get_property_reply_t *reply = property_of(
        x, c,
        ask_property(x, c, static_cast<xcb_window_t>(window), static_cast<xcb_atom_t>(property),
                     static_cast<xcb_atom_t>(type), 1));
    if (!reply)
        return found;
    found.present = true;
    property_value value = value_of(reply, reply_size(reply));
    if (value.format == 32 && value.size >= 4 && (type == AnyPropertyType || reply->type == type)) {
        found.has_u32 = true;
        found.u32 = read_u32(value.bytes);
    }
    free(reply);
    return found;
}

bool window_exists(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window) {
    xcb_generic_error_t *error = nullptr;
    xcb_get_window_attributes_reply_t *reply =
        x.attributes_reply(c, x.attributes(c, window), &error);
    free(error);
    bool exists = reply != nullptr;
    free(reply);
    return exists;
}

/// Copies n bytes of text into dst of size bytes, cut to fit, NUL-ended.
void copy_text(char *dst, size_t size, const char *src, size_t n) {
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/// Copies WM_CLASS bytes as bspwm and herbstluftwm read them: a value whose
/// length is a multiple of 4 without a final NUL loses its last byte in
/// bspwm's reading (xcb-icccm ends the text in place), so it does here too.
void take_class(window_facts *facts, const char *bytes, size_t n) {
    if (n && n % 4 == 0 && bytes[n - 1] != '\0')
        --n;
    size_t first = strnlen(bytes, n);
    copy_text(facts->instance, sizeof facts->instance, bytes, first);
    facts->klass[0] = '\0';
    if (first + 1 < n)
        copy_text(facts->klass, sizeof facts->klass, bytes + first + 1,
                  strnlen(bytes + first + 1, n - first - 1));
}

/// Takes WM_CLASS from a property reply of size bytes: 8-bit items only.
void class_of_reply(window_facts *facts, const xcb_get_property_reply_t *reply, size_t size) {
    property_value value = value_of(reply, size);
    if (value.format == 8)
        take_class(facts, reinterpret_cast<const char *>(value.bytes), value.size);
}

/// Reads the window's class, process id and override-redirect flag on c.
/// want_pid: herbstluftwm's rules match _NET_WM_PID, bspwm's do not.
bool read_window_facts(const xcb_calls &x, xcb_connection_t *c, xcb_window_t window, bool want_pid,
                       window_facts *facts) {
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
    if (wm_class)
        class_of_reply(facts, wm_class, reply_size(wm_class));
    free(wm_class);
    bool exists = attributes != nullptr;
    facts->override_redirect = attributes && attributes->override_redirect;
    free(attributes);
    if (want_pid) {
        xcb_intern_atom_reply_t *pid_atom = x.intern_reply(c, pid_atom_cookie, nullptr);
        if (pid_atom && pid_atom->atom) {
            uint32_t pid = first_u32(property_of(
                x, c, ask_property(x, c, window, pid_atom->atom, XCB_ATOM_CARDINAL, 1)));
            facts->pid = pid ? static_cast<long>(pid) : -1;
            facts->pid_atom = pid_atom->atom;
        }
        free(pid_atom);
    }
    return exists;
}

/// Writes args[0..count) into buffer, each ended by a NUL, as both managers
/// take a command's arguments. The length written, or 0 when they do not fit.
size_t join_arguments(const char *const *args, int count, char *buffer, size_t size) {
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

void debug_rule(const char *manager, unsigned long window, int desktop, const char *outcome) {
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: rule %s window=0x%lx desktop=%d outcome=%s\n",
                (long)getpid(), manager, window, desktop, outcome);
}
/// The class and process id a raw client sets on window in the same buffer
/// as its map request, before it: the server has not seen them yet when the
/// rule is made. Fills what it finds.
void facts_in_buffer(const unsigned char *buf, size_t n, xcb_window_t window, window_facts *facts) {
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
