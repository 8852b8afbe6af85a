// Running materialize_shim against a chosen runtime directory, in this process or as
// another user in a child, and the payload the materialization tests write.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "libc_kind.h"

// `size` deterministic bytes that differ from `seed` to `seed`.
std::string test_payload(size_t size, unsigned seed = 1);

struct Outcome {
    bool returned_path;
    std::string path;
    std::string error;
    int error_number; // errno right after the call
};

// Sets XDG_RUNTIME_DIR to `runtime` (null: unsets it) and calls materialize_shim with a
// 256-byte error buffer. With `uid` other than -1 the call runs in a child that first
// becomes `uid`/`gid`.
Outcome materialize_in(const char *runtime, const std::string &payload,
                       const char *version = "0.1.0", int32_t kind = LIBC_GNU,
                       uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));
