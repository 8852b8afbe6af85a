// Startup notification messages and sequence identifiers: the text of a message and its
// escaping, the 20-byte pieces that carry it, and the identifiers a launch announces.
#include "startup_notify.h"

#include <cstdio>
#include <cstring>

size_t compose_startup_message(const char *type, const StartupField *fields, size_t count,
                               char *buffer, size_t capacity) {
    size_t length = 0;
    auto put = [&](char c) {
        if (length + 1 < capacity)
            buffer[length] = c;
        ++length;
    };
    for (const char *p = type; *p; ++p)
        put(*p);
    put(':');
    for (size_t i = 0; i < count; ++i) {
        put(' ');
        for (const char *p = fields[i].key; *p; ++p)
            put(*p);
        put('=');
        const char *value = fields[i].value ? fields[i].value : "";
        if (!*value) {
            put('"');
            put('"');
        }
        for (const char *p = value; *p; ++p) {
            if (*p == ' ' || *p == '"' || *p == '\\')
                put('\\');
            put(*p);
        }
    }
    if (!buffer || length >= capacity)
        return 0;
    buffer[length] = '\0';
    return length;
}

size_t startup_message_pieces(const char *message, unsigned char (*pieces)[20],
                              size_t max_pieces_wanted) {
    size_t total = std::strlen(message) + 1;
    size_t count = (total + 19) / 20;
    if (count > max_pieces_wanted)
        return 0;
    for (size_t i = 0; i < count; ++i) {
        size_t offset = 20 * i;
        size_t n = total - offset < 20 ? total - offset : 20;
        std::memset(pieces[i], 0, 20);
        std::memcpy(pieces[i], message + offset, n);
    }
    return count;
}

void identifier_part(const char *text, char *buffer, size_t capacity) {
    if (capacity == 0)
        return;
    size_t n = 0;
    for (; text && text[n] && n + 1 < capacity; ++n) {
        char c = text[n];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-' || c == '_' || c == '+';
        buffer[n] = plain ? c : '_';
    }
    buffer[n] = '\0';
}

/// The length of the valid UTF-8 sequence at `p` (1 to 4), or 0 when there is none.
static size_t utf8_length(const unsigned char *p) {
    if (p[0] < 0x80)
        return 1;
    size_t length;
    uint32_t code;
    if ((p[0] & 0xe0) == 0xc0) {
        length = 2;
        code = p[0] & 0x1f;
    } else if ((p[0] & 0xf0) == 0xe0) {
        length = 3;
        code = p[0] & 0x0f;
    } else if ((p[0] & 0xf8) == 0xf0) {
        length = 4;
        code = p[0] & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3f);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

int is_utf8(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        size_t n = utf8_length(p);
        if (n == 0)
            return 0;
        p += n;
    }
    return 1;
}

void utf8_text(const char *text, char *buffer, size_t capacity) {
    if (capacity == 0)
        return;
    size_t out = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : "");
    while (*p) {
        size_t n = utf8_length(p);
        bool keep = n > 0 && !(n == 1 && (*p < 0x20 || *p == 0x7f));
        size_t width = keep ? n : 1;
        if (out + width + 1 > capacity)
            break;
        if (keep)
            std::memcpy(buffer + out, p, n);
        else
            buffer[out] = '?';
        out += width;
        p += width;
    }
    buffer[out] = '\0';
}

/// "tavo/COMMAND/PID-0-HOST", the identifier without the server's time, followed by
/// `suffix`. Returns 0 when it does not fit.
static int startup_id_with(const char *command_name, long pid, const char *hostname,
                           const char *suffix, char *buffer, size_t capacity) {
    char command_part[64], host_part[64];
    identifier_part(command_name, command_part, sizeof command_part);
    identifier_part(hostname, host_part, sizeof host_part);
    int needed =
        std::snprintf(buffer, capacity, "tavo/%s/%ld-0-%s%s", command_part, pid, host_part, suffix);
    return needed > 0 && static_cast<size_t>(needed) < capacity;
}

int make_startup_id(const char *command_name, long pid, const char *hostname, uint32_t timestamp,
                    char *buffer, size_t capacity) {
    char time_part[24];
    std::snprintf(time_part, sizeof time_part, "_TIME%lu", static_cast<unsigned long>(timestamp));
    return startup_id_with(command_name, pid, hostname, time_part, buffer, capacity);
}

int make_stand_in_startup_id(const char *command_name, long pid, const char *hostname, char *buffer,
                             size_t capacity) {
    return startup_id_with(command_name, pid, hostname, "", buffer, capacity);
}
