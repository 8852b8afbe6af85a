// Fuzz target for the quick look over a writev's elements against the full
// request walk. The input's first byte gives how many split lengths follow;
// the rest is the stream, cut into elements of those lengths (a length of 0
// an element {NULL, 0}, of 255 an empty element with memory) and a last
// element with what is left. Each element is a heap block of exactly its
// length, so reading past an element is an AddressSanitizer report.
//
// The look answers "cannot place" only when the walk of the whole stream
// places nothing and the stream does not begin with a connection-setup
// request; and it answers the same for the elements as for the flat stream.

#include "mapsling_internal.h"

#include <cstddef>
#include <cstdint>

static void ignore_window(void *, uint32_t) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    size_t splits = data[0] % 16;
    if (size < 1 + splits)
        return 0;
    const uint8_t *lengths = data + 1;
    const uint8_t *stream = data + 1 + splits;
    size_t total = size - 1 - splits;
    if (total == 0)
        return 0;

    struct iovec parts[17];
    int count = 0;
    size_t offset = 0;
    for (size_t i = 0; i < splits; ++i) {
        size_t length = lengths[i] == 255 ? 0 : lengths[i];
        if (length > total - offset)
            length = total - offset;
        if (lengths[i] == 0) {
            parts[count++] = {nullptr, 0};
            continue;
        }
        void *block = malloc(length ? length : 1);
        memcpy(block, stream + offset, length);
        parts[count++] = {block, length};
        offset += length;
    }
    size_t rest = total - offset;
    void *last = malloc(rest ? rest : 1);
    memcpy(last, stream + offset, rest);
    parts[count++] = {last, rest};

    bool walk_places = total >= 4 && walk_requests(stream, total, ignore_window, nullptr);
    bool setup = total >= 12 && ((stream[0] == 0x6C && stream[2] == 11 && stream[3] == 0) ||
                                 (stream[0] == 0x42 && stream[2] == 0 && stream[3] == 11));
    int split = may_concern_x11(parts, count, total);
    int flat = may_concern_x11(stream, total);
    if ((walk_places || setup) && !split)
        __builtin_trap();
    if (split != flat)
        __builtin_trap();
    for (int i = 0; i < count; ++i)
        free(parts[i].iov_base);
    return 0;
}
