// Fuzz target for the readers of property replies: any reply bytes, any size
// from the 32-byte header up, any value length, format and reply length in the
// header. The reply sits in a heap block of exactly its size, so a read past
// it is an AddressSanitizer report. Each input is read twice: as the bytes
// stand (the header's length need not match the size), and as libxcb hands a
// reply over (size 32 + 4 * length). A value is never longer than the reply
// holds, what its header claims, or the reply's length allows, and the class
// read from it is always two NUL-ended strings.

#include "mapsling_internal.h"

#include <cstddef>
#include <cstdint>

static void read_reply(const uint8_t *data, size_t size, bool as_libxcb) {
    size_t total = size < 32 ? 32 : size;
    unsigned char *block = static_cast<unsigned char *>(calloc(1, total));
    memcpy(block, data, size);
    xcb_get_property_reply_t *reply = reinterpret_cast<xcb_get_property_reply_t *>(block);
    if (as_libxcb) {
        reply->length = static_cast<uint32_t>((total - 32) / 4);
        total = reply_size(reply);
    }
    property_value value = value_of(reply, total);
    uint64_t claimed = static_cast<uint64_t>(reply->value_len) * (reply->format / 8);
    if (value.bytes != block + 32 || value.size > total - 32 || value.size > claimed ||
        value.size > 4 * static_cast<uint64_t>(reply->length))
        __builtin_trap();
    if (value.format != 0 && value.format != reply->format)
        __builtin_trap();
    if (value.format == 0 && value.size != 0)
        __builtin_trap();
    // Every byte of the value is read, so ASan sees any that is not there.
    unsigned sum = 0;
    for (size_t i = 0; i < value.size; ++i)
        sum += value.bytes[i];
    uint32_t first = first_u32_of(reply, total);
    if (first && (value.format != 32 || value.size < 4 || first != read_u32(value.bytes)))
        __builtin_trap();
    bool bspwm = value_is_text(reply, total, "bspwm");
    bool herbstluftwm = value_is_text(reply, total, "herbstluftwm");
    if ((bspwm && value.size != 5) || (herbstluftwm && value.size != 12))
        __builtin_trap();
    window_facts facts;
    memset(&facts, 0x55, sizeof facts);
    facts.instance[0] = facts.klass[0] = '\0';
    class_of_reply(&facts, reply, total);
    if (strnlen(facts.instance, sizeof facts.instance) == sizeof facts.instance ||
        strnlen(facts.klass, sizeof facts.klass) == sizeof facts.klass)
        __builtin_trap();
    if (value.format != 8 && (facts.instance[0] || facts.klass[0]))
        __builtin_trap();
    free(block);
    if (sum == 0xffffffffu) // keeps the loop
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    read_reply(data, size, false);
    read_reply(data, size, true);
    return 0;
}
