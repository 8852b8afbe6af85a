// format_workspace, compose_preload, libc_kind_name and payload_for_kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launch.h"
#include "libc_kind.h"
#include "shim_payload.h"
#include "test_support.h"

namespace {

// The buffer starts filled with 'x', so a missing terminator shows up in the compare. Capacity
// counts the terminator: 2147483647 has ten digits, so 11 succeeds, while 10 leaves the nine-digit
// prefix terminated and returns 0. Negative values are expected to fail.
TEST(FormatWorkspace, WholeDecimalTextOrFailure) {
    struct Row {
        int32_t workspace;
        size_t capacity;
        int result;
        const char *text; // buffer content afterwards; null: not compared
    };
    const Row rows[] = {
        {0, 32, 1, "0"},
        {7, 32, 1, "7"},
        {2147483647, 32, 1, "2147483647"},
        {2147483647, 11, 1, "2147483647"},
        {2147483647, 10, 0, "214748364"}, // cut and terminated, but refused
        {5, 2, 1, "5"},
        {5, 1, 0, ""},
        {5, 0, 0, nullptr},
        {-1, 32, 0, nullptr},
        {INT32_MIN, 32, 0, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.workspace) + " into " + std::to_string(row.capacity));
        char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(format_workspace(row.workspace, buffer, row.capacity), row.result);
        if (row.text) {
            EXPECT_STREQ(buffer, row.text);
        }
    }
    // A null buffer is expected to fail even with room to spare.
    EXPECT_EQ(format_workspace(1, nullptr, 32), 0);
}

// The library path goes first, with a colon only when the inherited value is non-empty. The
// inherited value is kept verbatim, with spaces, empty colon fields and a repeat of the same path.
// An empty or null path is expected to give null.
TEST(ComposePreload, LibraryFirstThenTheInheritedValueUnchanged) {
    struct Row {
        const char *existing;
        const char *path;
        const char *expected; // null: no value
    };
    const Row rows[] = {
        {nullptr, "/r/mapsling.so", "/r/mapsling.so"},
        {"", "/r/mapsling.so", "/r/mapsling.so"},
        {"/a.so", "/r/mapsling.so", "/r/mapsling.so:/a.so"},
        {"/a.so /b.so::", "/r/mapsling.so", "/r/mapsling.so:/a.so /b.so::"},
        {"/r/mapsling.so", "/r/mapsling.so", "/r/mapsling.so:/r/mapsling.so"},
        {"/a.so", "", nullptr},
        {"/a.so", nullptr, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.existing ? row.existing : "<null>") + " + " +
                     (row.path ? row.path : "<null>"));
        char *value = compose_preload(row.existing, row.path);
        if (row.expected) {
            EXPECT_STREQ(value, row.expected);
        } else {
            EXPECT_EQ(value, nullptr);
        }
        // Freed in every row, including the null results.
        std::free(value);
    }
}

// Every value other than LIBC_MUSL, out-of-range ones included, is expected to name "gnu".
TEST(LibcKindName, MuslOnlyForMusl) {
    EXPECT_STREQ(libc_kind_name(LIBC_MUSL), "musl");
    for (int32_t kind : {int32_t(LIBC_AUTO), int32_t(LIBC_GNU), 3, -1, INT32_MAX})
        EXPECT_STREQ(libc_kind_name(kind), "gnu") << kind;
}

TEST(PayloadForKind, MuslOnlyForMuslAndBytesAreTheBuiltLibraries) {
    // The payload objects are compared by address, so each kind must return the one shared object,
    // not a copy.
    EXPECT_EQ(&payload_for_kind(LIBC_MUSL), &musl_shim_payload);
    for (int32_t kind : {int32_t(LIBC_AUTO), int32_t(LIBC_GNU), 3, -1, INT32_MAX})
        EXPECT_EQ(&payload_for_kind(kind), &gnu_shim_payload) << kind;

    // The embedded bytes must equal the built library files byte for byte.
    std::string gnu = read_file(GNU_SHIM_FILE);
    ASSERT_EQ(gnu_shim_payload.size, gnu.size());
    EXPECT_EQ(std::memcmp(gnu_shim_payload.bytes, gnu.data(), gnu.size()), 0);
    std::string musl_file = MUSL_SHIM_FILE;
    // An empty MUSL_SHIM_FILE means no musl library was built, and the musl payload is then
    // expected to be empty.
    if (musl_file.empty()) {
        EXPECT_EQ(musl_shim_payload.size, 0u);
    } else {
        std::string musl = read_file(musl_file);
        ASSERT_EQ(musl_shim_payload.size, musl.size());
        EXPECT_EQ(std::memcmp(musl_shim_payload.bytes, musl.data(), musl.size()), 0);
    }
}

} // namespace
