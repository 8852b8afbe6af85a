// The two builds of the preload library that the launcher carries in its image.
#pragma once

#include <cstdint>

#include "libc_kind.h"

struct ShimPayload {
    uint32_t size;              // byte count of the library file; 0: not in this build
    const unsigned char *bytes; // the file, byte for byte; never read when size is 0
};

extern const ShimPayload gnu_shim_payload;
extern const ShimPayload musl_shim_payload;

/// musl_shim_payload for LIBC_MUSL, gnu_shim_payload for every other value.
const ShimPayload &payload_for_kind(int32_t kind);
