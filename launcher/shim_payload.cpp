/*
 * Selects which embedded preload library build to use for the detected libc kind.
 */
#include "shim_payload.h"

const ShimPayload &payload_for_kind(int32_t kind) {
    return kind == LIBC_MUSL ? musl_shim_payload : gnu_shim_payload;
}
