// Builds small ELF files for the detection tests: a header, a program header table and an
// interpreter text, every field written little-endian at the offsets of the ELF format.
#pragma once

#include <cstdint>
#include <string>

struct ElfShape {
    int elf_class = 2; // EI_CLASS: 1 ELF32, 2 ELF64, anything else as is
    int data = 1;      // EI_DATA; the fields are written little-endian whatever it says
    std::string interp = "/lib/ld-musl-x86_64.so.1"; // written with a NUL after it
    int interp_index = 0; // entry that is PT_INTERP; the others are PT_LOAD; -1: none
    int phnum = 1;
    int phentsize = 0;      // 0: 56 for ELF64, 32 for ELF32
    uint64_t phoff = 0;     // 0: right after the header
    int64_t filesz = -1;    // p_filesz; -1: the text and its NUL
    uint64_t interp_at = 0; // p_offset; 0: right after the table
    size_t cut_to = 0;      // 0: whole file; otherwise only the first bytes
};

std::string build_elf(const ElfShape &shape);
