// Small steps of the launch sequence: the workspace text and the new LD_PRELOAD value.
#pragma once

#include <cstddef>
#include <cstdint>

/// Writes `workspace` as plain decimal text into `buffer`. Returns 1, or 0 when `buffer` is
/// null, `capacity` is 0, `workspace` is negative or the text and its NUL do not fit.
int format_workspace(int32_t workspace, char *buffer, size_t capacity);

/// Returns a newly allocated "path:existing", or a copy of `path` when `existing` is null or
/// empty. Null when `path` is null or empty, or when the allocation fails (errno ENOMEM).
char *compose_preload(const char *existing, const char *path);
