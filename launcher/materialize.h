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

/// Creates `path` with mode 0700, or accepts an existing entry there. Returns 1 when it is a
/// directory (not a symlink) owned by the effective user with no group or other bits; 0 with
/// a message otherwise, when errno is that of a failed mkdir or lstat. Never changes an
/// existing directory.
int ensure_private_directory(const char *path, char *error, size_t error_size);

/// Returns 1 when `path` is a regular file of the effective user, not writable by group or
/// other, holding exactly `payload`; 0 when it is absent or differs (no message); -1 with a
/// message when it must not be replaced or cannot be read (errno from the failed call).
int check_existing_shim(const char *path, const unsigned char *payload, size_t size, char *error,
                        size_t error_size);

/// Makes XDG_RUNTIME_DIR/tavo/`version`/KIND/mapsling.so hold `payload`: reuses an identical
/// file, or writes a temporary file, flushes it, sets mode 0400 and renames it into place.
/// A runtime directory holding white space or a colon is refused, since LD_PRELOAD splits
/// its entries there.
/// Returns the newly allocated path, or null with one message in `error` (when `error` is
/// non-null and `error_size` above 0); then errno is that of the failed call, if any, and the
/// final path is as it was.
char *materialize_shim(const unsigned char *payload, size_t size, const char *version, int32_t kind,
                       char *error, size_t error_size);
