// materialize_shim and its parts against real directories, as whatever user runs the tests.
// Cases that need a second user are in materialize_root_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libc_kind.h"
#include "materialize.h"
#include "materialize_support.h"
#include "test_support.h"

namespace {

// The path below the runtime root for the defaults of materialize_in: version "0.1.0" and
// LIBC_GNU.
const std::string tail = "/tavo/0.1.0/gnu/mapsling.so";

// Creates levels 1 to 3 below `runtime` the way the launcher would.
void make_levels(const std::string &runtime) {
    // Each level is created with mode 0700 so it passes the privacy check. A failed ASSERT here
    // returns only from this helper, not from the calling test.
    for (const char *level : {"/tavo", "/tavo/0.1.0", "/tavo/0.1.0/gnu"})
        ASSERT_EQ(mkdir((runtime + level).c_str(), 0700), 0) << level;
}

std::string temporary_name() {
    // Calls made in this process share this pid, so a file at this name in level 3 collides with
    // the temporary file the tests below expect the shim to use.
    return "/.mapsling.so." + std::to_string(static_cast<long>(getpid())) + ".tmp";
}

// The written copy must be a regular file with mode exactly 0400, owned by the effective user, and
// hold exactly the payload bytes.
void expect_written(const std::string &path, const std::string &payload) {
    struct stat status = status_of(path);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
    EXPECT_EQ(status.st_mode & 07777, 0400u) << path;
    EXPECT_EQ(status.st_uid, geteuid()) << path;
    EXPECT_EQ(static_cast<size_t>(status.st_size), payload.size()) << path;
    EXPECT_TRUE(read_file(path) == payload) << path << " does not hold the payload";
}

// Kinds other than LIBC_MUSL, here LIBC_AUTO and 7, land in the gnu directory, and the version
// string is used as level 2 as given. All rows share one runtime, so later gnu rows meet the file
// an earlier row wrote.
TEST(Materialize, WritesAPrivateTreeAndAReadOnlyCopy) {
    std::string runtime = make_scratch_dir();
    std::string payload = test_payload(20000);
    struct Row {
        int32_t kind;
        const char *version;
        const char *tail;
    };
    const Row rows[] = {
        {LIBC_GNU, "0.1.0", "/tavo/0.1.0/gnu/mapsling.so"},
        {LIBC_MUSL, "0.1.0", "/tavo/0.1.0/musl/mapsling.so"},
        {LIBC_AUTO, "0.1.0", "/tavo/0.1.0/gnu/mapsling.so"},
        {7, "0.1.0", "/tavo/0.1.0/gnu/mapsling.so"},
        {LIBC_MUSL, "9.9", "/tavo/9.9/musl/mapsling.so"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.tail));
        Outcome outcome = materialize_in(runtime.c_str(), payload, row.version, row.kind);
        ASSERT_TRUE(outcome.returned_path) << outcome.error;
        EXPECT_EQ(outcome.path, runtime + row.tail);
        EXPECT_EQ(outcome.error, "");
        expect_written(outcome.path, payload);
        // Walks up from level 3 to the root. For tail /tavo/0.1.0/gnu/mapsling.so it checks
        // R/tavo/0.1.0/gnu, R/tavo/0.1.0 and R/tavo, and each must have no group or other bits.
        std::string level3 = outcome.path.substr(0, outcome.path.rfind('/'));
        // Only the final file remains in level 3; no temporary file is left behind.
        EXPECT_EQ(list_dir(level3), std::vector<std::string>{"mapsling.so"});
        for (std::string level = level3; level != runtime; level.resize(level.rfind('/'))) {
            struct stat status = status_of(level);
            EXPECT_TRUE(S_ISDIR(status.st_mode)) << level;
            EXPECT_EQ(status.st_mode & 077, 0u) << level;
        }
    }
    // Both versions sit side by side under the one level-1 directory.
    EXPECT_EQ(list_dir(runtime + "/tavo"), (std::vector<std::string>{"0.1.0", "9.9"}));
    remove_tree(runtime);
}

TEST(Materialize, ReusesAnIdenticalFileUntouched) {
    std::string payload = test_payload(20000);
    // Write bits of group and other refuse the file; read and execute bits do not matter.
    struct Row {
        mode_t mode;
        bool reused;
    };
    // 0602 sets the other-write bit and 0620 the group-write bit; every refused row has a bit of
    // 022 set.
    const Row rows[] = {
        {0400, true},  {0600, true},  {0644, true},  {0755, true},  {0444, true},
        {0664, false}, {0602, false}, {0620, false}, {0666, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("mode " + std::to_string(row.mode));
        std::string runtime = make_scratch_dir();
        std::string file = runtime + tail;
        ASSERT_TRUE(materialize_in(runtime.c_str(), payload).returned_path);
        ASSERT_EQ(chmod(file.c_str(), row.mode), 0);
        // Moving the times far into the past lets the later check catch any rewrite, which would
        // give a new modification time.
        struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
        struct stat before = status_of(file);

        Outcome outcome = materialize_in(runtime.c_str(), payload);
        struct stat after = status_of(file);
        if (row.reused) {
            EXPECT_TRUE(outcome.returned_path) << outcome.error;
            EXPECT_EQ(outcome.path, file);
            EXPECT_EQ(outcome.error, "");
        } else {
            EXPECT_FALSE(outcome.returned_path);
            EXPECT_EQ(outcome.error, "materialized shim is writable by group or other users");
        }
        // Reuse and refusal both leave the file alone: same inode, mode, times and content, and no
        // extra entry in the directory.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_TRUE(read_file(file) == payload);
        EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu"), std::vector<std::string>{"mapsling.so"});
        remove_tree(runtime);
    }
}

TEST(Materialize, ReplacesAFileWithOtherContent) {
    std::string payload = test_payload(20000);
    std::string one_byte_late = payload;
    // Byte 15000 lies in bytes 8192 to 16383, so a compare that stops at the first chunk would
    // miss it.
    one_byte_late[15000] ^= 0x40; // in the second 8192-byte chunk
    std::string one_byte_early = payload;
    one_byte_early[0] ^= 0x01;
    struct Row {
        const char *name;
        std::string old_content;
        mode_t mode;
    };
    const Row rows[] = {
        {"one byte changed in a later chunk", one_byte_late, 0400},
        {"one byte changed at the start", one_byte_early, 0644},
        {"shorter", payload.substr(0, 8192), 0400},
        {"longer", payload + "x", 0600},
        {"empty", "", 0400},
        {"other payload of the same size", test_payload(20000, 2), 0400},
        // Refused for writable bits even when the size says it would be replaced.
        {"group-writable of another size", "short", 0664},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string runtime = make_scratch_dir();
        make_levels(runtime);
        std::string file = runtime + tail;
        ASSERT_TRUE(write_file(file, row.old_content, row.mode));
        struct stat before = status_of(file);
        Outcome outcome = materialize_in(runtime.c_str(), payload);
        // Only rows with a group or other write bit are refused. Each of them keeps its old
        // content and inode.
        if (row.mode & 022) {
            EXPECT_FALSE(outcome.returned_path);
            EXPECT_EQ(outcome.error, "materialized shim is writable by group or other users");
            EXPECT_TRUE(read_file(file) == row.old_content);
            EXPECT_EQ(status_of(file).st_ino, before.st_ino);
        } else {
            ASSERT_TRUE(outcome.returned_path) << outcome.error;
            EXPECT_EQ(outcome.path, file);
            expect_written(file, payload);
            // A new inode shows the old file was replaced by another file rather than rewritten in
            // place.
            EXPECT_NE(status_of(file).st_ino, before.st_ino);
        }
        EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu"), std::vector<std::string>{"mapsling.so"});
        remove_tree(runtime);
    }
}

// Each non-regular entry is refused, even a symlink whose target holds the same payload. The entry
// must keep its type, and the symlink target must stay unchanged.
TEST(Materialize, RefusesAFinalPathThatIsNoRegularFile) {
    std::string payload = test_payload(3000);
    const char *kinds[] = {"symlink to an identical file", "symlink to a missing file", "directory",
                           "fifo"};
    for (const char *kind : kinds) {
        SCOPED_TRACE(kind);
        std::string runtime = make_scratch_dir();
        make_levels(runtime);
        std::string file = runtime + tail;
        std::string identical = runtime + "/identical.so";
        ASSERT_TRUE(write_file(identical, payload, 0400));
        std::string name = kind;
        if (name == "symlink to an identical file") {
            ASSERT_EQ(symlink(identical.c_str(), file.c_str()), 0);
        } else if (name == "symlink to a missing file")
            ASSERT_EQ(symlink((runtime + "/missing").c_str(), file.c_str()), 0);
        else if (name == "directory")
            ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
        else {
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        }
        mode_t type_before = status_of(file).st_mode & S_IFMT;

        Outcome outcome = materialize_in(runtime.c_str(), payload);
        EXPECT_FALSE(outcome.returned_path);
        EXPECT_EQ(outcome.error, "materialized shim path is not a regular file");
        EXPECT_EQ(status_of(file).st_mode & S_IFMT, type_before);
        EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu"), std::vector<std::string>{"mapsling.so"});
        EXPECT_TRUE(read_file(identical) == payload);
        remove_tree(runtime);
    }
}

// A leftover file or symlink at the temporary name is cleared away, and the materialization
// succeeds. The symlink is not followed: the file it points to still reads "keep me".
TEST(Materialize, StaleTemporaryFileIsRemoved) {
    std::string payload = test_payload(5000);
    for (bool as_symlink : {false, true}) {
        SCOPED_TRACE(as_symlink ? "stale symlink" : "stale file");
        std::string runtime = make_scratch_dir();
        make_levels(runtime);
        std::string temporary = runtime + "/tavo/0.1.0/gnu" + temporary_name();
        std::string outside = runtime + "/outside";
        ASSERT_TRUE(write_file(outside, "keep me", 0644));
        if (as_symlink) {
            ASSERT_EQ(symlink(outside.c_str(), temporary.c_str()), 0);
        } else {
            ASSERT_TRUE(write_file(temporary, "left from an earlier process", 0600));
        }

        Outcome outcome = materialize_in(runtime.c_str(), payload);
        ASSERT_TRUE(outcome.returned_path) << outcome.error;
        expect_written(runtime + tail, payload);
        EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu"), std::vector<std::string>{"mapsling.so"});
        EXPECT_EQ(read_file(outside), "keep me");
        remove_tree(runtime);
    }
}

// A directory at the temporary name makes creation fail with EEXIST, and the error is the matching
// system text. The final path stays absent (mode 0), and the directory stays in place.
TEST(Materialize, DirectoryAtTheTemporaryPathFails) {
    std::string runtime = make_scratch_dir();
    make_levels(runtime);
    std::string temporary = runtime + "/tavo/0.1.0/gnu" + temporary_name();
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    Outcome outcome = materialize_in(runtime.c_str(), test_payload(5000));
    EXPECT_FALSE(outcome.returned_path);
    EXPECT_EQ(outcome.error, "File exists");
    EXPECT_EQ(outcome.error_number, EEXIST);
    EXPECT_EQ(status_of(runtime + tail).st_mode, 0u);
    EXPECT_TRUE(S_ISDIR(status_of(temporary).st_mode));
    remove_tree(runtime);
}

// Rows with a mode get a directory created at 0700 and then changed by chmod, so the umask cannot
// alter the tested bits. A symlink root is refused even though it points to a private directory. A
// path through a regular file reports the system's "Not a directory" text.
TEST(Materialize, RuntimeRootMustBeAPrivateAbsoluteDirectory) {
    std::string scratch = make_scratch_dir();
    std::string good = scratch + "/good";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    ASSERT_EQ(symlink(good.c_str(), (scratch + "/link").c_str()), 0);
    ASSERT_TRUE(write_file(scratch + "/file", "", 0600));
    ASSERT_EQ(mkdir((scratch + "/rel").c_str(), 0700), 0);
    for (const char *name : {"/with space", "/with\ttab", "/with:colon"})
        ASSERT_EQ(mkdir((scratch + name).c_str(), 0700), 0);

    const std::string absolute = "XDG_RUNTIME_DIR must be set to an absolute per-user directory";
    const std::string separators = "XDG_RUNTIME_DIR must not contain white space or colons";
    const std::string open_dir = "directory is accessible by group or other users";
    struct Row {
        std::string runtime; // "<unset>": the variable is absent
        mode_t mode;         // 0: leave the mode alone
        std::string error;
    };
    const Row rows[] = {
        {"<unset>", 0, absolute},
        {"", 0, absolute},
        {"rel", 0, absolute},
        {"./rel", 0, absolute},
        {scratch + "/missing", 0, "No such file or directory"},
        {scratch + "/link", 0, "path is not a directory"},
        {scratch + "/file", 0, "path is not a directory"},
        {scratch + "/file/sub", 0, "Not a directory"},
        {scratch + "/with space", 0, separators},
        {scratch + "/with\ttab", 0, separators},
        {scratch + "/with:colon", 0, separators},
        {scratch + "/m0701", 0701, open_dir},
        {scratch + "/m0704", 0704, open_dir},
        {scratch + "/m0710", 0710, open_dir},
        {scratch + "/m0740", 0740, open_dir},
        {scratch + "/m0750", 0750, open_dir},
        {scratch + "/m0777", 0777, open_dir},
    };
    // Working from scratch, "rel" names a real private directory, so those rows show that the
    // relative form itself is refused.
    ASSERT_EQ(chdir(scratch.c_str()), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE("XDG_RUNTIME_DIR=" + row.runtime);
        if (row.mode) {
            ASSERT_EQ(mkdir(row.runtime.c_str(), 0700), 0);
            ASSERT_EQ(chmod(row.runtime.c_str(), row.mode), 0);
        }
        Outcome outcome = materialize_in(row.runtime == "<unset>" ? nullptr : row.runtime.c_str(),
                                         test_payload(100));
        EXPECT_FALSE(outcome.returned_path);
        EXPECT_EQ(outcome.error, row.error);
        if (row.mode) {
            // A refused root gets no entries, and its mode is not repaired.
            EXPECT_EQ(list_dir(row.runtime).size(), 0u);
            EXPECT_EQ(status_of(row.runtime).st_mode & 07777, row.mode);
        }
    }
    // Leaves scratch before its contents are checked and it is removed.
    EXPECT_EQ(chdir("/"), 0);
    // Nothing was created anywhere: not in the symlink's target, not relative to the cwd.
    for (const char *dir : {"/good", "/rel"})
        EXPECT_EQ(list_dir(scratch + dir).size(), 0u) << dir;
    EXPECT_EQ(status_of(scratch + "/tavo").st_mode, 0u);
    remove_tree(scratch);
}

// The root is joined as given, so the returned path keeps "//". The file it names is the same one
// reached with a single slash, and a second call reports the same path.
TEST(Materialize, TrailingSlashOnTheRootDoublesItInEveryPath) {
    std::string runtime = make_scratch_dir();
    std::string payload = test_payload(1000);
    Outcome outcome = materialize_in((runtime + "/").c_str(), payload);
    ASSERT_TRUE(outcome.returned_path) << outcome.error;
    EXPECT_EQ(outcome.path, runtime + "/" + tail);
    expect_written(runtime + tail, payload);
    Outcome again = materialize_in((runtime + "/").c_str(), payload);
    EXPECT_EQ(again.path, outcome.path);
    remove_tree(runtime);
}

// Captureless lambdas convert to the setup pointer. elsewhere is a separate directory used as a
// symlink target, and it must stay empty: nothing is created through a symlinked level. untouched
// names a level whose too-open mode must not be repaired.
TEST(Materialize, EveryLevelMustBeAPrivateDirectory) {
    const std::string open_dir = "directory is accessible by group or other users";
    const std::string not_dir = "path is not a directory";
    struct Row {
        const char *name;
        void (*setup)(const std::string &runtime, const std::string &elsewhere);
        const char *untouched; // a level whose mode must stay as set up
        mode_t untouched_mode;
        std::string error;
    };
    const Row rows[] = {
        {"level 1 at 0755",
         [](const std::string &r, const std::string &) {
             mkdir((r + "/tavo").c_str(), 0700);
             chmod((r + "/tavo").c_str(), 0755);
         },
         "/tavo", 0755, open_dir},
        {"level 3 at 0710",
         [](const std::string &r, const std::string &) {
             mkdir((r + "/tavo").c_str(), 0700);
             mkdir((r + "/tavo/0.1.0").c_str(), 0700);
             mkdir((r + "/tavo/0.1.0/gnu").c_str(), 0700);
             chmod((r + "/tavo/0.1.0/gnu").c_str(), 0710);
         },
         "/tavo/0.1.0/gnu", 0710, open_dir},
        {"regular file at level 2",
         [](const std::string &r, const std::string &) {
             mkdir((r + "/tavo").c_str(), 0700);
             write_file(r + "/tavo/0.1.0", "", 0600);
         },
         nullptr, 0, not_dir},
        {"symlink to a private directory at level 1",
         [](const std::string &r, const std::string &elsewhere) {
             symlink(elsewhere.c_str(), (r + "/tavo").c_str());
         },
         nullptr, 0, not_dir},
        {"symlink at level 3",
         [](const std::string &r, const std::string &elsewhere) {
             mkdir((r + "/tavo").c_str(), 0700);
             mkdir((r + "/tavo/0.1.0").c_str(), 0700);
             symlink(elsewhere.c_str(), (r + "/tavo/0.1.0/gnu").c_str());
         },
         nullptr, 0, not_dir},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string runtime = make_scratch_dir();
        std::string elsewhere = make_scratch_dir();
        row.setup(runtime, elsewhere);
        Outcome outcome = materialize_in(runtime.c_str(), test_payload(100));
        EXPECT_FALSE(outcome.returned_path);
        EXPECT_EQ(outcome.error, row.error);
        if (row.untouched) {
            EXPECT_EQ(status_of(runtime + row.untouched).st_mode & 07777, row.untouched_mode);
        }
        // In every row no final file is created.
        EXPECT_EQ(status_of(runtime + tail).st_mode, 0u);
        EXPECT_EQ(list_dir(elsewhere).size(), 0u);
        remove_tree(runtime);
        remove_tree(elsewhere);
    }
}

// The arguments are checked before the environment. Rows with XDG_RUNTIME_DIR unset still get the
// payload or version error, and the payload is checked before the version. A null payload with
// size 100 and a real one with size 0 both count as empty, and "" counts as a missing version.
TEST(Materialize, ArgumentsAreCheckedFirstInOrder) {
    std::string runtime = make_scratch_dir();
    std::string payload = test_payload(100);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(payload.data());
    struct Row {
        const unsigned char *payload;
        size_t size;
        const char *version;
        bool runtime_set;
        const char *error;
    };
    const Row rows[] = {
        {nullptr, 100, "0.1.0", true, "embedded shim payload is empty"},
        {bytes, 0, "0.1.0", true, "embedded shim payload is empty"},
        {nullptr, 0, nullptr, false, "embedded shim payload is empty"},
        {bytes, 100, nullptr, true, "missing shim version"},
        {bytes, 100, "", false, "missing shim version"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error);
        if (row.runtime_set)
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        // Starts with text, so the expected message must really overwrite it.
        char error[256] = "garbage";
        char *path =
            materialize_shim(row.payload, row.size, row.version, LIBC_GNU, error, sizeof error);
        EXPECT_EQ(path, nullptr);
        EXPECT_STREQ(error, row.error);
        std::free(path);
    }
    // No failed argument check created anything in the runtime root.
    EXPECT_EQ(list_dir(runtime).size(), 0u);
    remove_tree(runtime);
}

// A symlink root makes each call fail with "path is not a directory", 23 characters. The text is
// cut to size minus one plus a NUL: size 24 fits it whole, size 10 gives "path is n", size 1 gives
// "", and size 0 writes nothing. A null buffer does not stop the call, whatever size is passed.
TEST(Materialize, ErrorBufferOfAnySize) {
    std::string scratch = make_scratch_dir();
    std::string payload = test_payload(100);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(payload.data());
    std::string link = scratch + "/link";
    ASSERT_EQ(symlink(scratch.c_str(), link.c_str()), 0);
    setenv("XDG_RUNTIME_DIR", link.c_str(), 1);

    EXPECT_EQ(materialize_shim(bytes, payload.size(), "0.1.0", LIBC_GNU, nullptr, 0), nullptr);
    EXPECT_EQ(materialize_shim(bytes, payload.size(), "0.1.0", LIBC_GNU, nullptr, 256), nullptr);
    struct Row {
        size_t size;
        const char *expected; // null: the buffer is not written at all
    };
    const Row rows[] = {{0, nullptr}, {1, ""}, {10, "path is n"}, {24, "path is not a directory"}};
    for (const Row &row : rows) {
        SCOPED_TRACE("buffer of " + std::to_string(row.size));
        char error[32];
        std::memset(error, 'Z', sizeof error);
        EXPECT_EQ(materialize_shim(bytes, payload.size(), "0.1.0", LIBC_GNU, error, row.size),
                  nullptr);
        if (row.expected) {
            EXPECT_STREQ(error, row.expected);
        } else {
            EXPECT_EQ(error[0], 'Z');
        }
    }

    // Success leaves a given buffer empty; without a buffer it works all the same.
    setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    // A successful call overwrites the stale text with an empty string.
    char error[32] = "stale text";
    char *path = materialize_shim(bytes, payload.size(), "0.1.0", LIBC_GNU, error, sizeof error);
    EXPECT_NE(path, nullptr);
    EXPECT_STREQ(error, "");
    std::free(path);
    // The second call meets the file the first one wrote, and with no buffer it still returns the
    // path.
    path = materialize_shim(bytes, payload.size(), "0.1.0", LIBC_GNU, nullptr, 0);
    EXPECT_NE(path, nullptr);
    std::free(path);
    remove_tree(scratch);
}

// Exactly one slash is put between the parts and nothing is collapsed: "/run/" and "tavo" give
// "/run//tavo", and an empty first part gives "/b". A null part gives null, and the caller frees
// the result.
TEST(JoinPath, OneSlashNoNormalisation) {
    struct Row {
        const char *first;
        const char *second;
        const char *expected;
    };
    const Row rows[] = {
        {"a", "b", "a/b"}, {"/run/", "tavo", "/run//tavo"}, {"", "b", "/b"},
        {"a", "", "a/"},   {"a", nullptr, nullptr},         {nullptr, "b", nullptr},
    };
    for (const Row &row : rows) {
        char *joined = join_path(row.first, row.second);
        if (row.expected) {
            EXPECT_STREQ(joined, row.expected);
        } else {
            EXPECT_EQ(joined, nullptr);
        }
        std::free(joined);
    }
}

// check_existing_shim returns 0 when the file is missing or must be replaced, 1 when it holds
// exactly the payload, and -1 with the system error text otherwise. Against a shorter expected
// size, the file reads as different.
TEST(CheckExistingShim, ReuseReplaceOrRefuse) {
    std::string scratch = make_scratch_dir();
    std::string payload = test_payload(9000);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(payload.data());
    std::string file = scratch + "/mapsling.so";
    char error[256];

    EXPECT_EQ(check_existing_shim(file.c_str(), bytes, payload.size(), error, sizeof error), 0);
    ASSERT_TRUE(write_file(file, payload, 0400));
    EXPECT_EQ(check_existing_shim(file.c_str(), bytes, payload.size(), error, sizeof error), 1);
    // Only `size` bytes are compared.
    EXPECT_EQ(check_existing_shim(file.c_str(), bytes, payload.size() - 1, error, sizeof error), 0);
    // 300 bytes in one component exceeds the usual 255-byte name limit, so the lookup fails with
    // ENAMETOOLONG.
    std::string long_name = scratch + "/" + std::string(300, 'n');
    EXPECT_EQ(check_existing_shim(long_name.c_str(), bytes, payload.size(), error, sizeof error),
              -1);
    EXPECT_STREQ(error, "File name too long");
    std::string below_file = file + "/x";
    EXPECT_EQ(check_existing_shim(below_file.c_str(), bytes, payload.size(), error, sizeof error),
              -1);
    EXPECT_STREQ(error, "Not a directory");
    remove_tree(scratch);
}

// A missing directory is created with no group or other bits, and an existing private one is
// accepted again. The parent is never created, and a directory opened up to 0701 is refused with
// its mode left as it is.
TEST(EnsurePrivateDirectory, CreatesOrAcceptsAndNeverRepairs) {
    std::string scratch = make_scratch_dir();
    char error[256] = "";
    std::string fresh = scratch + "/fresh";
    EXPECT_EQ(ensure_private_directory(fresh.c_str(), error, sizeof error), 1);
    EXPECT_EQ(status_of(fresh).st_mode & 077, 0u);
    EXPECT_EQ(ensure_private_directory(fresh.c_str(), error, sizeof error), 1);
    std::string orphan = scratch + "/missing/child";
    EXPECT_EQ(ensure_private_directory(orphan.c_str(), error, sizeof error), 0);
    EXPECT_STREQ(error, "No such file or directory");
    ASSERT_EQ(chmod(fresh.c_str(), 0701), 0);
    EXPECT_EQ(ensure_private_directory(fresh.c_str(), error, sizeof error), 0);
    EXPECT_STREQ(error, "directory is accessible by group or other users");
    EXPECT_EQ(status_of(fresh).st_mode & 07777, 0701u);
    remove_tree(scratch);
}

} // namespace
