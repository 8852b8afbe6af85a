/*
 * Small launch helpers: the libc flavour's name, the workspace as decimal text, and an LD_PRELOAD
 * value with the library placed first.
 */
#include "launch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libc_kind.h"

const char *libc_kind_name(int32_t kind) {
    return kind == LIBC_MUSL ? "musl" : "gnu";
}

int format_workspace(int32_t workspace, char *buffer, size_t capacity) {
    if (!buffer || capacity == 0 || workspace < 0)
        return 0;
    // snprintf returns the full length it wanted, so workspace 10 with capacity 32 gives 2 and
    // succeeds, while capacity 2 also gives 2 and fails because the NUL was cut off.
    int needed = std::snprintf(buffer, capacity, "%d", workspace);
    return needed > 0 && static_cast<size_t>(needed) < capacity;
}

char *compose_preload(const char *existing, const char *path) {
    if (!path || !*path)
        return nullptr;
    size_t path_length = std::strlen(path);
    if (!existing || !*existing) {
        char *copy = static_cast<char *>(std::malloc(path_length + 1));
        if (copy)
            std::memcpy(copy, path, path_length + 1);
        return copy;
    }
    size_t existing_length = std::strlen(existing);
    // The two extra bytes hold the colon and the NUL; "/a.so" put before "/b.so" gives
    // "/a.so:/b.so", 11 characters in 12 bytes.
    char *value = static_cast<char *>(std::malloc(path_length + existing_length + 2));
    if (!value)
        return nullptr;
    std::memcpy(value, path, path_length);
    value[path_length] = ':';
    std::memcpy(value + path_length + 1, existing, existing_length + 1);
    return value;
}
