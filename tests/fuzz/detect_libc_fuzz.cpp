// Fuzz target for the C library detection: the input is the content of COMMAND's file. It is
// written to one memory-backed file (memfd, no disk, no flush) that the detection opens by
// its /proc/self/fd path, and, through a PATH search, by a bare name.
//
// Checked on every input:
// - detection answers only gnu or musl, and the same as a model of the ELF walk that works on
//   the bytes in memory (little-endian fields, program header i at e_phoff + i * e_phentsize
//   in 64-bit arithmetic, the first PT_INTERP decides, text of 1 to 511 bytes);
// - the same answer when COMMAND is found through PATH instead of by its path;
// - a forced gnu or musl comes back unchanged; any other forced value means detect;
// - every descriptor it opens is closed again;
// - read_exact_at and interpreter_libc_kind at a position and length taken from the input
//   agree with the bytes in memory.

#include "detect_libc.h"
#include "libc_kind.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

static void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

static int file_fd = -1;
static char file_path[64];
static char file_name[16];

static uint64_t little_endian(const uint8_t *bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

struct Bytes {
    const uint8_t *data;
    size_t size;
};

// True with `length` bytes at `offset` copied to `out` when the whole range lies in the file
// and starts at a position that is not negative as a signed 64-bit value.
static bool model_read(Bytes file, uint64_t offset, size_t length, uint8_t *out) {
    if (offset > static_cast<uint64_t>(INT64_MAX) || offset > file.size ||
        length > file.size - offset)
        return false;
    std::memcpy(out, file.data + offset, length);
    return true;
}

static int32_t model_interpreter(Bytes file, uint64_t offset, uint64_t length) {
    uint8_t text[512];
    if (length == 0 || length > 511 || !model_read(file, offset, length, text))
        return LIBC_GNU;
    text[length] = 0;
    const char *name = reinterpret_cast<const char *>(text);
    if (const char *slash = std::strrchr(name, '/'))
        name = slash + 1;
    return std::strncmp(name, "ld-musl-", 8) == 0 ? LIBC_MUSL : LIBC_GNU;
}

static int32_t model_detect(Bytes file) {
    uint8_t header[64];
    static const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
    if (!model_read(file, 0, 16, header) || std::memcmp(header, magic, 4) != 0)
        return LIBC_GNU;
    bool wide = header[4] == 2;
    if (header[4] != 1 && !wide)
        return LIBC_GNU;
    // ELF64 / ELF32: header size, e_phoff at/width, e_phentsize at, e_phnum at, entry size,
    // p_offset at, p_filesz at, their width.
    const size_t header_size = wide ? 64 : 52, phoff_at = wide ? 32 : 28, word = wide ? 8 : 4;
    const size_t phentsize_at = wide ? 54 : 42, phnum_at = wide ? 56 : 44;
    const size_t entry_size = wide ? 56 : 32, offset_at = wide ? 8 : 4, filesz_at = wide ? 32 : 16;
    if (!model_read(file, 0, header_size, header) || header[5] != 1)
        return LIBC_GNU;
    uint64_t phoff = little_endian(header + phoff_at, word);
    uint64_t phentsize = little_endian(header + phentsize_at, 2);
    uint64_t phnum = little_endian(header + phnum_at, 2);
    if (phentsize < entry_size || phnum == 0)
        return LIBC_GNU;
    for (uint64_t i = 0; i < phnum; ++i) {
        uint8_t entry[56];
        if (!model_read(file, phoff + i * phentsize, entry_size, entry))
            return LIBC_GNU;
        if (little_endian(entry, 4) == 3)
            return model_interpreter(file, little_endian(entry + offset_at, word),
                                     little_endian(entry + filesz_at, word));
    }
    return LIBC_GNU;
}

// The lowest free descriptor number: it changes when a call leaves one open.
static int lowest_free_descriptor() {
    int fd = dup(0);
    close(fd);
    return fd;
}

static void store(const uint8_t *data, size_t size) {
    check(ftruncate(file_fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = pwrite(file_fd, data + done, size - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        check(wrote > 0);
        done += static_cast<size_t>(wrote);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    file_fd = memfd_create("tavo-detect-fuzz", MFD_CLOEXEC);
    if (file_fd < 0) {
        std::perror("memfd_create");
        std::exit(1);
    }
    std::snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
    std::snprintf(file_name, sizeof file_name, "%d", file_fd);
    // A missing directory and an empty element come first; the search must go past them.
    setenv("PATH", "/nonexistent/tavo-fuzz::/proc/self/fd", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    store(data, size);
    Bytes file{data, size};
    int32_t expected = model_detect(file);

    int free_before = lowest_free_descriptor();
    int32_t kind = detect_target_libc(file_path, LIBC_AUTO);
    check(kind == LIBC_GNU || kind == LIBC_MUSL);
    check(kind == expected);
    check(detect_target_libc(file_name, LIBC_AUTO) == expected);
    check(lowest_free_descriptor() == free_before);

    // The last byte picks a forced kind, valid or not.
    if (size > 0) {
        int32_t forced = static_cast<int8_t>(data[size - 1]);
        int32_t answer = detect_target_libc(file_path, forced);
        check(answer == (forced == LIBC_GNU || forced == LIBC_MUSL ? forced : expected));
    }

    // A position (signed, as off_t) and a length from the first 16 bytes.
    if (size >= 16) {
        off_t offset = static_cast<off_t>(little_endian(data, 8));
        uint64_t length = little_endian(data + 8, 8);
        uint64_t model_offset = static_cast<uint64_t>(offset);
        check(interpreter_libc_kind(file_fd, offset, length) ==
              model_interpreter(file, model_offset, length));

        uint8_t got[1024], want[1024];
        size_t span = static_cast<size_t>(length % sizeof got);
        int read = read_exact_at(file_fd, got, span, offset);
        bool in_file = offset >= 0 && model_read(file, model_offset, span, want);
        check(read == (span == 0 ? offset >= 0 : in_file));
        check(!read || std::memcmp(got, want, span) == 0);
    }
    return 0;
}
