// Fuzz target for the startup-notification message encoder: the input picks the message
// type and a capacity, and its remaining bytes, split at NUL bytes, are the values of the
// fields (keys from the ones a launch sends). The message is composed into an exact-size
// allocation, so AddressSanitizer sees any write past the capacity.
//
// Checked on every input:
// - a message that does not fit gives 0; one that fits is NUL-ended at the length returned;
// - read back as a monitor reads it (a backslash takes the next byte as it is, a double
//   quote opens or closes a quoted part, an unquoted space ends a value), the message gives
//   the type, the keys and every value byte for byte, the empty ones included;
// - the 20-byte pieces, put together, are the message and its NUL, padded with NULs.

#include "startup_notify.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static const char *const types[] = {"new", "change", "remove"};
static const char *const keys[] = {"ID", "NAME", "SCREEN", "BIN", "DESKTOP", "TIMESTAMP"};
static const size_t max_fields = 8;

// Reads one "KEY=VALUE" at `p` into key and value (NUL-ended, of `end - p` bytes at most).
// Returns the position after it, or null when the text is not such a pair.
static const char *read_pair(const char *p, const char *end, char *key, char *value) {
    size_t k = 0;
    while (p < end && *p != '=')
        key[k++] = *p++;
    key[k] = '\0';
    if (p == end || k == 0)
        return nullptr;
    ++p;
    size_t v = 0;
    bool quoted = false;
    while (p < end) {
        char c = *p;
        if (c == '\\' && p + 1 < end) {
            value[v++] = p[1];
            p += 2;
        } else if (c == '"') {
            quoted = !quoted;
            ++p;
        } else if (c == ' ' && !quoted) {
            break;
        } else {
            value[v++] = c;
            ++p;
        }
    }
    value[v] = '\0';
    return quoted ? nullptr : p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const char *type = types[data[0] % 3];
    size_t capacity = data[1] % 2 ? size_t{1} << 12 : data[1];
    data += 2;
    size -= 2;

    // The values, each in its own allocation.
    char *values[max_fields];
    StartupField fields[max_fields];
    size_t count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= size && count < max_fields; ++i) {
        if (i < size && data[i] != 0)
            continue;
        size_t n = i - start;
        values[count] = static_cast<char *>(std::malloc(n + 1));
        std::memcpy(values[count], data + start, n);
        values[count][n] = '\0';
        fields[count] = {keys[count % 6], values[count]};
        ++count;
        start = i + 1;
    }

    char *message = static_cast<char *>(std::malloc(capacity ? capacity : 1));
    size_t length = compose_startup_message(type, fields, count, message, capacity);
    if (length > 0) {
        if (length >= capacity || message[length] != '\0' || std::strlen(message) != length)
            std::abort();
        // The type, then " KEY=VALUE" for each field.
        size_t type_length = std::strlen(type);
        if (std::strncmp(message, type, type_length) != 0 || message[type_length] != ':')
            std::abort();
        const char *p = message + type_length + 1;
        const char *end = message + length;
        char *key = static_cast<char *>(std::malloc(length + 1));
        char *value = static_cast<char *>(std::malloc(length + 1));
        for (size_t i = 0; i < count; ++i) {
            if (p == end || *p != ' ')
                std::abort();
            p = read_pair(p + 1, end, key, value);
            if (!p || std::strcmp(key, fields[i].key) != 0 || std::strcmp(value, values[i]) != 0)
                std::abort();
        }
        if (p != end)
            std::abort();
        std::free(key);
        std::free(value);

        unsigned char pieces[256][20];
        size_t piece_count = startup_message_pieces(message, pieces, 256);
        if (piece_count != (length + 1 + 19) / 20)
            std::abort();
        for (size_t i = 0; i < piece_count * 20; ++i) {
            unsigned char expected = i <= length ? static_cast<unsigned char>(message[i]) : 0;
            if (pieces[i / 20][i % 20] != expected)
                std::abort();
        }
    }
    std::free(message);
    for (size_t i = 0; i < count; ++i)
        std::free(values[i]);
    return 0;
}
