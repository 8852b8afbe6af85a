#include "detect_libc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "libc_kind.h"
#include "materialize.h"

static const char default_search_list[] = "/bin:/usr/bin";
static const char musl_loader_prefix[] = "ld-musl-";
static const size_t interpreter_capacity = 512;

// Where the fields that detection needs lie in one ELF class. Every field is read
// little-endian; other byte orders are not read at all.
struct ElfLayout {
    size_t header_size;
    size_t phoff_at, phoff_width;
    size_t phentsize_at, phnum_at;
    size_t entry_size; // the part of each program header that is read
    size_t type_at, offset_at, filesz_at, entry_field_width;
};

static const ElfLayout elf64_layout = {
    sizeof(Elf64_Ehdr),
    offsetof(Elf64_Ehdr, e_phoff),
    sizeof(Elf64_Off),
    offsetof(Elf64_Ehdr, e_phentsize),
    offsetof(Elf64_Ehdr, e_phnum),
    sizeof(Elf64_Phdr),
    offsetof(Elf64_Phdr, p_type),
    offsetof(Elf64_Phdr, p_offset),
    offsetof(Elf64_Phdr, p_filesz),
    sizeof(Elf64_Off),
};

static const ElfLayout elf32_layout = {
    sizeof(Elf32_Ehdr),
    offsetof(Elf32_Ehdr, e_phoff),
    sizeof(Elf32_Off),
    offsetof(Elf32_Ehdr, e_phentsize),
    offsetof(Elf32_Ehdr, e_phnum),
    sizeof(Elf32_Phdr),
    offsetof(Elf32_Phdr, p_type),
    offsetof(Elf32_Phdr, p_offset),
    offsetof(Elf32_Phdr, p_filesz),
    sizeof(Elf32_Off),
};

static_assert(sizeof(Elf64_Ehdr) == 64 && sizeof(Elf64_Phdr) == 56);
static_assert(sizeof(Elf32_Ehdr) == 52 && sizeof(Elf32_Phdr) == 32);

// The little-endian unsigned value of `width` bytes (at most 8) at `bytes`.
static uint64_t load_le(const unsigned char *bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i)
        value = (value << 8) | bytes[i - 1];
    return value;
}

int read_exact_at(int fd, void *buffer, size_t length, off_t offset) {
    if (offset < 0)
        return 0;
    // A range past the largest file position can only lie beyond the end of the file.
    if (length > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(offset))
        return 0;
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        done += static_cast<size_t>(got);
    }
    return 1;
}

int32_t interpreter_libc_kind(int fd, off_t offset, uint64_t length) {
    char text[interpreter_capacity];
    if (length == 0 || length >= interpreter_capacity)
        return LIBC_GNU;
    if (!read_exact_at(fd, text, static_cast<size_t>(length), offset))
        return LIBC_GNU;
    text[length] = '\0';
    const char *slash = std::strrchr(text, '/');
    const char *name = slash ? slash + 1 : text;
    if (std::strncmp(name, musl_loader_prefix, sizeof musl_loader_prefix - 1) == 0)
        return LIBC_MUSL;
    return LIBC_GNU;
}

// Walks the program headers of the open file, whose header (of `layout`'s class) is in
// `header`, up to the first PT_INTERP. Returns 1 with its text's place, or 0 when there is
// none or the table cannot be read.
static int find_interpreter(int fd, const ElfLayout *layout, const unsigned char *header,
                            off_t *text_offset, uint64_t *text_length) {
    uint64_t phoff = load_le(header + layout->phoff_at, layout->phoff_width);
    uint64_t phentsize = load_le(header + layout->phentsize_at, 2);
    uint64_t phnum = load_le(header + layout->phnum_at, 2);
    if (phentsize < layout->entry_size)
        return 0;
    unsigned char entry[sizeof(Elf64_Phdr)];
    for (uint64_t i = 0; i < phnum; ++i) {
        // Computed in 64 bits; a position above INT64_MAX reads as negative and fails.
        off_t position = static_cast<off_t>(phoff + i * phentsize);
        if (!read_exact_at(fd, entry, layout->entry_size, position))
            return 0;
        if (load_le(entry + layout->type_at, 4) != PT_INTERP)
            continue;
        *text_offset =
            static_cast<off_t>(load_le(entry + layout->offset_at, layout->entry_field_width));
        *text_length = load_le(entry + layout->filesz_at, layout->entry_field_width);
        return 1;
    }
    return 0;
}

// Finds the first PT_INTERP of the open file and tests its text. LIBC_GNU for anything that
// is not a readable little-endian ELF32/ELF64 file with one.
static int32_t file_libc_kind(int fd) {
    unsigned char header[sizeof(Elf64_Ehdr)];
    if (!read_exact_at(fd, header, EI_NIDENT, 0))
        return LIBC_GNU;
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0)
        return LIBC_GNU;
    const ElfLayout *layout = nullptr;
    if (header[EI_CLASS] == ELFCLASS64)
        layout = &elf64_layout;
    else if (header[EI_CLASS] == ELFCLASS32)
        layout = &elf32_layout;
    else
        return LIBC_GNU;

    if (!read_exact_at(fd, header, layout->header_size, 0) || header[EI_DATA] != ELFDATA2LSB)
        return LIBC_GNU;
    off_t text_offset = 0;
    uint64_t text_length = 0;
    if (!find_interpreter(fd, layout, header, &text_offset, &text_length))
        return LIBC_GNU;
    return interpreter_libc_kind(fd, text_offset, text_length);
}

// The ELF machine of this build, and so of the library it embeds; 0 where it is not known.
#if defined(__x86_64__)
static const uint64_t native_machine = EM_X86_64;
#elif defined(__aarch64__)
static const uint64_t native_machine = EM_AARCH64;
#elif defined(__i386__)
static const uint64_t native_machine = EM_386;
#elif defined(__arm__)
static const uint64_t native_machine = EM_ARM;
#elif defined(__riscv)
static const uint64_t native_machine = EM_RISCV;
#else
static const uint64_t native_machine = 0;
#endif

// 1 when the open file is a little-endian ELF executable of this build's class and machine
// with a PT_INTERP program header.
static int native_dynamic_elf(int fd) {
    const ElfLayout *layout = sizeof(void *) == 8 ? &elf64_layout : &elf32_layout;
    unsigned char wanted_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    unsigned char header[sizeof(Elf64_Ehdr)];
    if (native_machine == 0 || !read_exact_at(fd, header, layout->header_size, 0) ||
        std::memcmp(header, ELFMAG, SELFMAG) != 0 || header[EI_CLASS] != wanted_class ||
        header[EI_DATA] != ELFDATA2LSB ||
        load_le(header + offsetof(Elf64_Ehdr, e_machine), 2) != native_machine)
        return 0;
    off_t text_offset = 0;
    uint64_t text_length = 0;
    return find_interpreter(fd, layout, header, &text_offset, &text_length);
}

// command_takes_preload on the file at `path`; `depth` counts the "#!" levels followed.
static int file_takes_preload(const char *path, int32_t kind, int depth) {
    // Not blocking: a FIFO or a device named as the command must not stop the launch here.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat status;
    char line[256];
    ssize_t got = -1;
    int takes = 0;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        !(status.st_mode & (S_ISUID | S_ISGID)) &&
        fgetxattr(fd, "security.capability", nullptr, 0) < 0) {
        do
            got = pread(fd, line, sizeof line - 1, 0);
        while (got < 0 && errno == EINTR);
    }
    if (got >= 2 && line[0] == '#' && line[1] == '!') {
        line[got] = '\0';
        char *start = line + 2;
        while (*start == ' ' || *start == '\t')
            ++start;
        size_t length = std::strcspn(start, " \t\n");
        // A line cut off by the buffer names no interpreter we can be sure of.
        bool whole = start[length] != '\0' || got < static_cast<ssize_t>(sizeof line - 1);
        if (depth == 0 && *start == '/' && length > 0 && whole) {
            start[length] = '\0';
            close(fd);
            return file_takes_preload(start, kind, depth + 1);
        }
    } else if (got > 0) {
        takes = native_dynamic_elf(fd) && file_libc_kind(fd) == kind;
    }
    close(fd);
    return takes;
}

// The first candidate "element/command" of the search list that access(X_OK) accepts,
// newly allocated; an empty element stands for ".". Null when none is found or an element
// cannot be copied; a candidate that cannot be joined is skipped.
static char *search_path(const char *command) {
    const char *list = std::getenv("PATH");
    if (!list || !*list)
        list = default_search_list;
    for (const char *start = list;;) {
        const char *colon = std::strchr(start, ':');
        size_t length = colon ? static_cast<size_t>(colon - start) : std::strlen(start);
        char *element = static_cast<char *>(std::malloc(length + 1));
        if (!element)
            return nullptr;
        std::memcpy(element, start, length);
        element[length] = '\0';
        char *candidate = join_path(length ? element : ".", command);
        std::free(element);
        if (candidate) {
            if (access(candidate, X_OK) == 0)
                return candidate;
            std::free(candidate);
        }
        if (!colon)
            return nullptr;
        start = colon + 1;
    }
}

int32_t detect_target_libc(const char *command, int32_t forced) {
    if (forced == LIBC_GNU || forced == LIBC_MUSL)
        return forced;
    if (!command || !*command)
        return LIBC_GNU;

    char *found = nullptr;
    if (!std::strchr(command, '/')) {
        found = search_path(command);
        if (!found)
            return LIBC_GNU;
    }
    int fd = open(found ? found : command, O_RDONLY | O_CLOEXEC);
    std::free(found);
    if (fd < 0)
        return LIBC_GNU;
    int32_t kind = file_libc_kind(fd);
    close(fd);
    return kind;
}

int command_takes_preload(const char *command, int32_t kind) {
    if (!command || !*command)
        return 0;
    char *found = nullptr;
    if (!std::strchr(command, '/')) {
        found = search_path(command);
        if (!found)
            return 0;
    }
    int takes = file_takes_preload(found ? found : command, kind, 0);
    std::free(found);
    return takes;
}
