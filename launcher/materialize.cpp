#include "materialize.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "libc_kind.h"

static const char tree_name[] = "tavo";
static const char shim_name[] = "mapsling.so";
static const char temporary_format[] = ".mapsling.so.%ld.tmp";
static const size_t temporary_name_capacity = 64;
static const size_t compare_chunk = 8192;

// Characters that split LD_PRELOAD into entries (glibc: space and colon; musl: white space
// and colon). A library path holding one of them cannot be preloaded by its name.
static const char preload_separators[] = " \t\n\v\f\r:";

static const char no_payload[] = "embedded shim payload is empty";
static const char no_version[] = "missing shim version";
static const char bad_runtime_dir[] =
    "XDG_RUNTIME_DIR must be set to an absolute per-user directory";
static const char unpreloadable_runtime_dir[] =
    "XDG_RUNTIME_DIR must not contain white space or colons";
static const char noexec_runtime_dir[] =
    "XDG_RUNTIME_DIR must not be on a file system mounted noexec";
static const char not_a_directory[] = "path is not a directory";
static const char directory_not_owned[] = "directory is not owned by the current user";
static const char directory_open[] = "directory is accessible by group or other users";
static const char out_of_memory[] = "out of memory";
static const char shim_not_regular[] = "materialized shim path is not a regular file";
static const char shim_not_owned[] = "materialized shim is not owned by the current user";
static const char shim_writable[] = "materialized shim is writable by group or other users";
static const char short_write[] = "short write while writing embedded shim";
static const char shim_not_mappable[] = "materialized shim cannot be mapped for execution";

char *join_path(const char *first, const char *second) {
    if (!first || !second)
        return nullptr;
    size_t first_length = std::strlen(first);
    size_t second_length = std::strlen(second);
    char *path = static_cast<char *>(std::malloc(first_length + second_length + 2));
    if (!path)
        return nullptr;
    std::memcpy(path, first, first_length);
    path[first_length] = '/';
    std::memcpy(path + first_length + 1, second, second_length + 1);
    return path;
}

void set_error(char *error, size_t error_size, const char *text) {
    if (error && error_size > 0)
        std::snprintf(error, error_size, "%s", text);
}

// Reports strerror(errno) and leaves errno as it was.
static void set_errno_error(char *error, size_t error_size) {
    int saved = errno;
    set_error(error, error_size, std::strerror(saved));
    errno = saved;
}

// The ownership and permission tests shared by the runtime root and the levels below it.
// 1, or 0 with a message.
static int check_private_directory(const struct stat *status, char *error, size_t error_size) {
    if (!S_ISDIR(status->st_mode)) {
        set_error(error, error_size, not_a_directory);
        return 0;
    }
    if (status->st_uid != geteuid()) {
        set_error(error, error_size, directory_not_owned);
        return 0;
    }
    if ((status->st_mode & 077) != 0) {
        set_error(error, error_size, directory_open);
        return 0;
    }
    return 1;
}

// Closes `fd` and leaves errno as it was.
static void close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// Tests the entry `name` in `parent` without following a symlink, then opens it (O_PATH:
// only search permission is needed, as for a path) and tests what was opened, so that an
// entry swapped between the two looks is judged by what the descriptor really names.
// Returns the descriptor, or -1 with a message and errno from the failed call.
static int open_checked_directory(int parent, const char *name, char *error, size_t error_size) {
    struct stat status;
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        set_errno_error(error, error_size);
        return -1;
    }
    if (!check_private_directory(&status, error, error_size))
        return -1;
    int fd = openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            set_error(error, error_size, not_a_directory);
        else
            set_errno_error(error, error_size);
        return -1;
    }
    if (fstat(fd, &status) != 0) {
        set_errno_error(error, error_size);
        close_keeping_errno(fd);
        return -1;
    }
    if (!check_private_directory(&status, error, error_size)) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

int open_private_directory(int parent, const char *name, char *error, size_t error_size) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        set_errno_error(error, error_size);
        return -1;
    }
    return open_checked_directory(parent, name, error, error_size);
}

int ensure_private_directory(const char *path, char *error, size_t error_size) {
    int fd = open_private_directory(AT_FDCWD, path, error, error_size);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

// read() that retries EINTR. Returns the count, 0 at end of file, -1 with errno on failure.
static ssize_t read_retrying(int fd, void *buffer, size_t length) {
    for (;;) {
        ssize_t got = read(fd, buffer, length);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// The tests of an existing file before its content is compared: -1 with a message when it
// must not be used or replaced, 0 when its size shows that it differs, 1 to compare.
static int judge_existing_shim(const struct stat *status, size_t size, char *error,
                               size_t error_size) {
    if (!S_ISREG(status->st_mode)) {
        set_error(error, error_size, shim_not_regular);
        return -1;
    }
    if (status->st_uid != geteuid()) {
        set_error(error, error_size, shim_not_owned);
        return -1;
    }
    if ((status->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        set_error(error, error_size, shim_writable);
        return -1;
    }
    return static_cast<uint64_t>(status->st_size) == size ? 1 : 0;
}

// 1 when the open file `fd` holds exactly `size` bytes equal to `payload`, 0 when it differs
// or ends first, -1 with a message when a read fails.
static int same_content(int fd, const unsigned char *payload, size_t size, char *error,
                        size_t error_size) {
    unsigned char chunk[compare_chunk];
    size_t compared = 0;
    while (compared < size) {
        size_t want = size - compared < compare_chunk ? size - compared : compare_chunk;
        ssize_t got = read_retrying(fd, chunk, want);
        if (got < 0) {
            set_errno_error(error, error_size);
            return -1;
        }
        if (got == 0 || std::memcmp(chunk, payload + compared, static_cast<size_t>(got)) != 0)
            return 0;
        compared += static_cast<size_t>(got);
    }
    return 1;
}

int check_existing_shim_at(int directory, const char *name, const unsigned char *payload,
                           size_t size, char *error, size_t error_size) {
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        set_errno_error(error, error_size);
        return -1;
    }
    int verdict = judge_existing_shim(&status, size, error, error_size);
    if (verdict <= 0)
        return verdict;

    int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set_errno_error(error, error_size);
        return -1;
    }
    // The same tests on what was opened: the entry may have been replaced since.
    if (fstat(fd, &status) != 0) {
        set_errno_error(error, error_size);
        verdict = -1;
    } else {
        verdict = judge_existing_shim(&status, size, error, error_size);
    }
    if (verdict > 0)
        verdict = same_content(fd, payload, size, error, error_size);
    close_keeping_errno(fd);
    return verdict;
}

int check_existing_shim(const char *path, const unsigned char *payload, size_t size, char *error,
                        size_t error_size) {
    return check_existing_shim_at(AT_FDCWD, path, payload, size, error, error_size);
}

// write() of the whole buffer, retrying EINTR. Returns 1; 0 with a message on failure.
static int write_all(int fd, const unsigned char *bytes, size_t size, char *error,
                     size_t error_size) {
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = write(fd, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            set_errno_error(error, error_size);
            return 0;
        }
        if (wrote == 0) {
            set_error(error, error_size, short_write);
            return 0;
        }
        done += static_cast<size_t>(wrote);
    }
    return 1;
}

// Opens `name` in `directory` read-only and maps it executable, as the dynamic loader will:
// a file system mounted noexec, or a security policy, refuses that although the file reads
// well. Returns 1; 0 with a message and errno that of the failed call.
static int check_mappable(int directory, const char *name, size_t size, char *error,
                          size_t error_size) {
    int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set_errno_error(error, error_size);
        return 0;
    }
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    int saved = errno;
    close(fd);
    if (mapped == MAP_FAILED) {
        if (saved == EPERM || saved == EACCES)
            set_error(error, error_size, shim_not_mappable);
        else
            set_error(error, error_size, std::strerror(saved));
        errno = saved;
        return 0;
    }
    munmap(mapped, size);
    return 1;
}

// Opens a new temporary file `name` in `directory` exclusively; a leftover of the same name
// (from an earlier process with this id) is unlinked and the open tried once more.
// Descriptor, or -1.
static int open_temporary(int directory, const char *name) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(directory, name, flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        unlinkat(directory, name, 0);
        fd = openat(directory, name, flags, 0600);
    }
    return fd;
}

// Writes the payload to a temporary file in `directory` and renames it to `file_name` there.
// Returns 1; 0 with a message, the temporary file removed and errno that of the failed call.
static int write_shim(int directory, const char *file_name, const unsigned char *payload,
                      size_t size, char *error, size_t error_size) {
    char name[temporary_name_capacity];
    std::snprintf(name, sizeof name, temporary_format, static_cast<long>(getpid()));
    int fd = open_temporary(directory, name);
    if (fd < 0) {
        set_errno_error(error, error_size);
        return 0;
    }

    int ok = write_all(fd, payload, size, error, error_size);
    if (ok && (fsync(fd) != 0 || fchmod(fd, 0400) != 0)) {
        set_errno_error(error, error_size);
        ok = 0;
    }
    if (!ok) {
        int saved = errno;
        close(fd);
        unlinkat(directory, name, 0);
        errno = saved;
        return 0;
    }
    if (close(fd) != 0) {
        set_errno_error(error, error_size);
        ok = 0;
    }
    // Tested before the rename, so that a file that cannot be loaded never takes the final
    // name.
    if (ok)
        ok = check_mappable(directory, name, size, error, error_size);
    if (ok && renameat(directory, name, directory, file_name) != 0) {
        set_errno_error(error, error_size);
        ok = 0;
    }
    if (!ok) {
        int saved = errno;
        unlinkat(directory, name, 0);
        errno = saved;
    }
    return ok;
}

char *materialize_shim(const unsigned char *payload, size_t size, const char *version, int32_t kind,
                       char *error, size_t error_size) {
    if (error && error_size > 0)
        error[0] = '\0';
    const char *root = std::getenv("XDG_RUNTIME_DIR");
    if (!payload || size == 0) {
        set_error(error, error_size, no_payload);
        return nullptr;
    }
    if (!version || !*version) {
        set_error(error, error_size, no_version);
        return nullptr;
    }
    if (!root || root[0] != '/') {
        set_error(error, error_size, bad_runtime_dir);
        return nullptr;
    }
    if (std::strpbrk(root, preload_separators)) {
        set_error(error, error_size, unpreloadable_runtime_dir);
        return nullptr;
    }
    int root_fd = open_checked_directory(AT_FDCWD, root, error, error_size);
    if (root_fd < 0)
        return nullptr;
    // The loader cannot map a library from a noexec mount: refused before anything is
    // created. A mount further down, or a policy, is found by mapping the file itself.
    struct statvfs mount_status;
    if (fstatvfs(root_fd, &mount_status) == 0 && (mount_status.f_flag & ST_NOEXEC)) {
        set_error(error, error_size, noexec_runtime_dir);
        close(root_fd);
        return nullptr;
    }

    // The paths are only for the caller; every step below works on the descriptors of the
    // directories already tested, so a level replaced meanwhile cannot redirect it.
    const char *names[3] = {tree_name, version, libc_kind_name(kind)};
    char *levels[3] = {nullptr, nullptr, nullptr};
    levels[0] = join_path(root, names[0]);
    levels[1] = join_path(levels[0], names[1]);
    levels[2] = join_path(levels[1], names[2]);
    char *file = join_path(levels[2], shim_name);
    int ok = file != nullptr;
    if (!ok)
        set_error(error, error_size, out_of_memory);
    int directory = root_fd;
    for (int i = 0; ok && i < 3; ++i) {
        int next = open_private_directory(directory, names[i], error, error_size);
        close_keeping_errno(directory);
        directory = next;
        ok = directory >= 0;
    }
    if (ok) {
        int existing =
            check_existing_shim_at(directory, shim_name, payload, size, error, error_size);
        if (existing < 0)
            ok = 0;
        else if (existing == 0)
            ok = write_shim(directory, shim_name, payload, size, error, error_size);
        else
            ok = check_mappable(directory, shim_name, size, error, error_size);
    }
    if (directory >= 0)
        close_keeping_errno(directory);

    int saved = errno;
    for (char *level : levels)
        std::free(level);
    if (!ok) {
        std::free(file);
        file = nullptr;
    }
    errno = saved;
    return file;
}
