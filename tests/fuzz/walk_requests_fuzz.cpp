// Fuzz target for the raw request walk: any buffer, any length. Besides
// memory errors (ASan) and undefined behaviour (UBSan), every window the walk
// hands out must come from a core MapWindow request inside the buffer, and
// the result must say whether any was handed out; the quick look in front of
// the walk must never turn away a buffer that the walk places.

#include "mapsling_internal.h"

#include <cstddef>
#include <cstdint>

static const uint8_t *fuzz_data;
static size_t fuzz_size;
static size_t placements;

static bool window_appears_as_map_request(uint32_t window) {
    for (size_t offset = 0; offset + 8 <= fuzz_size; ++offset) {
        const uint8_t *r = fuzz_data + offset;
        if (r[0] == 8 && r[2] == 2 && r[3] == 0 && read_u32(r + 4) == window)
            return true;
    }
    return false;
}

static void check_placement(void *, uint32_t window) {
    ++placements;
    if (window == 0 || !window_appears_as_map_request(window))
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) // the walk's callers never hand it fewer than 4 bytes
        return 0;
    fuzz_data = data;
    fuzz_size = size;
    placements = 0;
    int attempted = walk_requests(data, size, check_placement, nullptr);
    if (attempted != (placements > 0) || placements > size / 8)
        __builtin_trap();
    // The quick look in front of the walk never turns away a buffer it places.
    if (attempted && !may_concern_x11(data, size))
        __builtin_trap();
    return 0;
}
