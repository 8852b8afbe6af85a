// Writing the embedded library to a private per-user file, or reusing an identical copy:
// XDG_RUNTIME_DIR/tavo/VERSION/KIND/mapsling.so.
#pragma once

#include <cstddef>
#include <cstdint>

/// Returns a newly allocated "first/second", or null when either is null or the allocation
/// fails (errno ENOMEM). No normalisation: "a/" and "b" give "a//b".
char *join_path(const char *first, const char *second);

/// Writes `text` into `error`, cut to `error_size` - 1 bytes; does nothing when `error` is
/// null or `error_size` is 0.
void set_error(char *error, size_t error_size, const char *text);

/// Creates `name` in the directory `parent` (a descriptor, or AT_FDCWD) with mode 0700, or
/// accepts an existing entry there, and opens it with O_PATH. Returns the descriptor when it
/// is a directory (not a symlink) owned by the effective user with no group or other bits,
/// tested both before the open and on the descriptor itself; -1 with a message otherwise,
/// when errno is that of a failed call, if any. Never changes an existing directory.
int open_private_directory(int parent, const char *name, char *error, size_t error_size);

/// open_private_directory on `path`, closing the descriptor: 1 or 0.
int ensure_private_directory(const char *path, char *error, size_t error_size);

/// Returns 1 when `name` in the directory `directory` (a descriptor, or AT_FDCWD) is a
/// regular file of the effective user, not writable by group or other, holding exactly
/// `payload`; 0 when it is absent or differs (no message); -1 with a message when it must
/// not be replaced or cannot be read (errno from the failed call). The tests are made again
/// on the opened file before its content is compared.
int check_existing_shim_at(int directory, const char *name, const unsigned char *payload,
                           size_t size, char *error, size_t error_size);

/// check_existing_shim_at on `path`.
int check_existing_shim(const char *path, const unsigned char *payload, size_t size, char *error,
                        size_t error_size);

/// Makes XDG_RUNTIME_DIR/tavo/`version`/KIND/mapsling.so hold `payload`: reuses an identical
/// file, or writes a temporary file, flushes it, sets mode 0400 and renames it into place.
/// Each level is opened once it has passed its tests and everything below it is done
/// through that descriptor, so a level swapped for a symlink meanwhile redirects nothing.
/// A runtime directory holding white space or a colon is refused, since LD_PRELOAD splits
/// its entries there; so is one on a noexec mount (before anything is created), and a file,
/// new or reused, that cannot be mapped executable (a new one never takes the final name).
/// Returns the newly allocated path, or null with one message in `error` (when `error` is
/// non-null and `error_size` above 0); then errno is that of the failed call, if any, and the
/// final path is as it was.
char *materialize_shim(const unsigned char *payload, size_t size, const char *version, int32_t kind,
                       char *error, size_t error_size);
