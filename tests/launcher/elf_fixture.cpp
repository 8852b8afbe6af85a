/*
 * Builds an ELF image as a byte string from an ElfShape. build_elf writes the identification bytes
 * and header fields, then one program header per entry, then the interpreter text with its NUL.
 * Each value goes through put_le, which first grows the string with zero bytes and then writes the
 * value little-endian. An offset of 1 MiB or more is recorded in the header fields, but its table
 * or text is not written. cut_to then truncates the result.
 */
#include "elf_fixture.h"

#include <algorithm>

// Writes the low `width` bytes of value, least significant first: value 0x1234 with width 2 at
// offset 16 puts 0x34 at 16 and 0x12 at 17.
static void put_le(std::string &bytes, uint64_t at, uint64_t value, int width) {
    if (bytes.size() < at + width)
        bytes.resize(at + width, '\0');
    for (int i = 0; i < width; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string build_elf(const ElfShape &shape) {
    // Any class other than 1 takes the 64-bit layout, so an invalid class still gets ELF64 offsets
    // and sizes.
    const bool is64 = shape.elf_class != 1;
    const uint64_t header_size = is64 ? 64 : 52;
    const uint64_t entry_size = shape.phentsize ? shape.phentsize : (is64 ? 56 : 32);
    const int word = is64 ? 8 : 4;
    const uint64_t phoff = shape.phoff ? shape.phoff : header_size;

    std::string bytes(header_size, '\0');
    bytes[0] = 0x7f;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    bytes[4] = static_cast<char>(shape.elf_class);
    bytes[5] = static_cast<char>(shape.data);
    bytes[6] = 1;                        // EV_CURRENT
    put_le(bytes, 16, 2, 2);             // e_type ET_EXEC
    put_le(bytes, 18, is64 ? 62 : 3, 2); // e_machine x86-64 or i386
    put_le(bytes, is64 ? 32 : 28, phoff, word);
    put_le(bytes, is64 ? 54 : 42, entry_size, 2);
    put_le(bytes, is64 ? 56 : 44, static_cast<uint64_t>(shape.phnum), 2);

    const uint64_t table_end = phoff + entry_size * static_cast<uint64_t>(shape.phnum);
    // With the defaults (ELF64, one 56-byte entry at 64), the table ends at 120, so the
    // interpreter text starts at byte 120.
    const uint64_t interp_at = shape.interp_at ? shape.interp_at : std::max(table_end, header_size);
    // A negative filesz means the text length plus its NUL; zero or any other value is written as
    // given.
    const uint64_t filesz =
        shape.filesz >= 0 ? static_cast<uint64_t>(shape.filesz) : shape.interp.size() + 1;
    // A table placed far away is left out of the file; only the header then describes it.
    if (table_end < (1u << 20)) {
        for (int i = 0; i < shape.phnum; ++i) {
            uint64_t entry = phoff + entry_size * static_cast<uint64_t>(i);
            bytes.resize(std::max<uint64_t>(bytes.size(), entry + entry_size), '\0');
            put_le(bytes, entry, i == shape.interp_index ? 3 : 1, 4); // PT_INTERP or PT_LOAD
            // Only the PT_INTERP entry gets an offset and size; every PT_LOAD entry keeps zeros
            // there.
            put_le(bytes, entry + (is64 ? 8 : 4), i == shape.interp_index ? interp_at : 0, word);
            put_le(bytes, entry + (is64 ? 32 : 16), i == shape.interp_index ? filesz : 0, word);
        }
    }
    // A far interp_at is left out like a far table, so p_offset then points past the end of the
    // file.
    if (interp_at < (1u << 20)) {
        std::string text = shape.interp;
        text.push_back('\0');
        bytes.resize(std::max<uint64_t>(bytes.size(), interp_at), '\0');
        bytes.replace(interp_at, text.size(), text);
    }
    // Truncation runs last, so it can cut into the header, the table or the text alike.
    if (shape.cut_to)
        bytes.resize(shape.cut_to);
    return bytes;
}
