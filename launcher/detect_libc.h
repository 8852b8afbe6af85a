// Which C library a command is built against, told from its ELF program interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/// Returns `forced` when it is LIBC_GNU or LIBC_MUSL, touching nothing. Otherwise finds
/// `command` (searched in PATH unless it holds a "/") and returns LIBC_MUSL when the last
/// component of its PT_INTERP text begins with "ld-musl-", LIBC_GNU in every other case
/// (never fails; errno may change).
int32_t detect_target_libc(const char *command, int32_t forced);

/// 1 when the dynamic loader will run in the process that execvp(`command`) starts and
/// load the library of `kind` from LD_PRELOAD there: `command` (searched in PATH unless it
/// holds a "/") is an ELF executable of this launcher's class, byte order and machine with
/// a program interpreter of `kind`, neither set-user-ID nor set-group-ID nor given file
/// capabilities (the loader ignores LD_PRELOAD paths in a secure-execution process); for a
/// "#!" script, its interpreter is. 0 otherwise, and whenever it cannot be told.
int command_takes_preload(const char *command, int32_t kind);

/// Reads exactly `length` bytes at `offset` with pread, retrying EINTR. Returns 1, or 0 when
/// `offset` is negative, a read fails (errno from pread) or the file ends first (errno
/// unchanged). 1 at once when `length` is 0.
int read_exact_at(int fd, void *buffer, size_t length, off_t offset);

/// Reads the `length` bytes of interpreter text at `offset` and returns LIBC_MUSL when its
/// last path component begins with "ld-musl-"; LIBC_GNU otherwise, for a length of 0 or
/// above 511 and when the text cannot be read (errno may change).
int32_t interpreter_libc_kind(int fd, off_t offset, uint64_t length);
