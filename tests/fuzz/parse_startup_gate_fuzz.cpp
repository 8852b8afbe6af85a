// Fuzz target for the startup gate's parser: any text. Besides memory errors
// (ASan) and undefined behaviour (UBSan), a text it accepts must be exactly
// the one the launcher writes for the values it read, so that no other
// spelling (signs, blanks, leading zeros, numbers past their range, trailing
// bytes) names a descriptor or a process.

#include "mapsling_internal.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char text[256];
    if (size >= sizeof text)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    startup_gate gate;
    memset(&gate, 0xa5, sizeof gate);
    if (!parse_startup_gate(text, &gate))
        return 0;
    if (gate.fd < 0 || gate.middle <= 0)
        __builtin_trap();
    char again[256];
    snprintf(again, sizeof again, "%d:%llu:%llu:%ld:%s", gate.fd, gate.device, gate.inode,
             static_cast<long>(gate.middle), gate.fresh ? "new" : "change");
    if (strcmp(again, text) != 0)
        __builtin_trap();
    return 0;
}
