// The C library flavour a command is built against, and its name.
#pragma once

#include <cstdint>

enum LibcKind : int32_t {
    LIBC_AUTO = 0, // decide from the command's ELF interpreter
    LIBC_GNU = 1,
    LIBC_MUSL = 2,
};

/// "musl" for LIBC_MUSL and "gnu" for every other value; used in paths and messages.
const char *libc_kind_name(int32_t kind);
