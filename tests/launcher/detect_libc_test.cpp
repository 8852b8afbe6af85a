// detect_target_libc and its readers, on ELF files written by the tests, on real programs
// built with gcc and musl-gcc, and through the PATH search.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "detect_libc.h"
#include "elf_fixture.h"
#include "libc_kind.h"
#include "test_support.h"

namespace {

const char musl_interp[] = "/lib/ld-musl-x86_64.so.1";
const char gnu_interp[] = "/lib64/ld-linux-x86-64.so.2";

// An interpreter path of exactly `length` bytes (without its NUL) ending in the musl loader.
std::string musl_interp_of_length(size_t length) {
    // name is 20 bytes, so the path is "/", then length minus 21 d's, then name. Length 510 gives
    // 510 bytes, which with the NUL makes p_filesz 511, the longest accepted; 511 makes 512 and
    // falls back to gnu. length must be at least 21.
    std::string name = "/ld-musl-x86_64.so.1";
    std::string path = "/";
    path.append(length - 1 - name.size(), 'd');
    return path + name;
}

// The ELF that build_elf makes from shape, and the kind detection must report. An empty shape
// gives the 64-bit program the first row expects as musl.
struct FixtureCase {
    const char *name;
    ElfShape shape;
    int32_t expected;
};

// Field order of ElfShape: elf_class, data, interp, interp_index, phnum, phentsize, phoff,
// filesz, interp_at, cut_to.
const FixtureCase elf_cases[] = {
    {"ELF64 musl interpreter", {}, LIBC_MUSL},
    {"ELF64 glibc interpreter", {.interp = gnu_interp}, LIBC_GNU},
    {"ELF32 musl interpreter", {.elf_class = 1}, LIBC_MUSL},
    {"ELF32 glibc interpreter", {.elf_class = 1, .interp = "/lib/ld-linux.so.2"}, LIBC_GNU},
    {"bare musl loader name", {.interp = "ld-musl-x86_64.so.1"}, LIBC_MUSL},
    {"last component exactly the prefix", {.interp = "/lib/ld-musl-"}, LIBC_MUSL},
    {"last component one short of the prefix", {.interp = "/lib/ld-musl"}, LIBC_GNU},
    {"ld-musl directory higher up the path",
     {.interp = "/opt/ld-musl-x86_64.so.1/ld.so"},
     LIBC_GNU},
    {"text ends at its first NUL",
     {.interp = std::string("/lib/ld.so\0/ld-musl-x86_64.so.1", 31)},
     LIBC_GNU},
    {"big-endian", {.data = 2}, LIBC_GNU},
    {"ELF32 big-endian", {.elf_class = 1, .data = 2}, LIBC_GNU},
    {"unknown class", {.elf_class = 3}, LIBC_GNU},
    {"class none", {.elf_class = 0}, LIBC_GNU},
    {"p_filesz 511 (longest text)", {.interp = musl_interp_of_length(510)}, LIBC_MUSL},
    {"p_filesz 512", {.interp = musl_interp_of_length(511)}, LIBC_GNU},
    {"p_filesz 0", {.filesz = 0}, LIBC_GNU},
    {"p_filesz without the NUL", {.filesz = 24}, LIBC_MUSL},
    {"interpreter text beyond the end", {.cut_to = 130}, LIBC_GNU},
    {"no PT_INTERP (static)", {.interp_index = -1, .phnum = 3}, LIBC_GNU},
    {"PT_INTERP after PT_LOAD entries", {.interp_index = 2, .phnum = 4}, LIBC_MUSL},
    {"ELF32 PT_INTERP third", {.elf_class = 1, .interp_index = 2, .phnum = 3}, LIBC_MUSL},
    {"entries larger than the structure",
     {.interp_index = 1, .phnum = 3, .phentsize = 72},
     LIBC_MUSL},
    {"ELF64 e_phentsize 55", {.phentsize = 55}, LIBC_GNU},
    {"ELF32 e_phentsize 31", {.elf_class = 1, .phentsize = 31}, LIBC_GNU},
    {"e_phnum 0", {.phnum = 0, .interp_at = 200}, LIBC_GNU},
    {"program header table beyond the end", {.phoff = 1u << 24}, LIBC_GNU},
    {"program header table cut short", {.cut_to = 100}, LIBC_GNU},
    {"negative program header offset", {.phoff = 1ull << 63}, LIBC_GNU},
    {"ELF64 header cut short", {.cut_to = 40}, LIBC_GNU},
    {"identification only", {.cut_to = 16}, LIBC_GNU},
    {"shorter than the identification", {.cut_to = 15}, LIBC_GNU},
};

// Only the fourth magic byte differs from the default musl fixture, so the gnu result comes from
// the magic test alone.
std::string with_wrong_magic() {
    std::string bytes = build_elf(ElfShape{});
    bytes[3] = 'G';
    return bytes;
}

struct RawCase {
    const char *name;
    std::string bytes;
    int32_t expected;
};

// Files that are not ELF fall back to gnu, even a script that names the musl loader.
const RawCase raw_cases[] = {
    {"wrong magic", with_wrong_magic(), LIBC_GNU},
    {"shell script", "#!/bin/sh\nexec /lib/ld-musl-x86_64.so.1 \"$@\"\n", LIBC_GNU},
    {"empty file", "", LIBC_GNU},
};

// Each row overwrites the same path. LIBC_AUTO makes detection read the file, and every unreadable
// or malformed shape lands on LIBC_GNU.
TEST(DetectTargetLibc, ElfFixtures) {
    std::string scratch = make_scratch_dir();
    std::string path = scratch + "/program";
    for (const FixtureCase &row : elf_cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(write_file(path, build_elf(row.shape), 0755));
        EXPECT_EQ(detect_target_libc(path.c_str(), LIBC_AUTO), row.expected);
    }
    for (const RawCase &row : raw_cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(write_file(path, row.bytes, 0755));
        EXPECT_EQ(detect_target_libc(path.c_str(), LIBC_AUTO), row.expected);
    }
    remove_tree(scratch);
}

// The static probe has no PT_INTERP and so reads as gnu. PROBE_MUSL_BINARY is empty when no musl
// build exists, which skips the rest.
TEST(DetectTargetLibc, RealPrograms) {
    EXPECT_EQ(detect_target_libc(PROBE_BINARY, LIBC_AUTO), LIBC_GNU);
    EXPECT_EQ(detect_target_libc(PROBE_STATIC_BINARY, LIBC_AUTO), LIBC_GNU);
    EXPECT_EQ(detect_target_libc("/bin/sh", LIBC_AUTO), LIBC_GNU);
    if (std::string(PROBE_MUSL_BINARY).empty())
        GTEST_SKIP() << "no musl toolchain: the musl program was not built";
    EXPECT_EQ(detect_target_libc(PROBE_MUSL_BINARY, LIBC_AUTO), LIBC_MUSL);
    // Any value but gnu and musl means: look at the file.
    EXPECT_EQ(detect_target_libc(PROBE_MUSL_BINARY, 3), LIBC_MUSL);
    EXPECT_EQ(detect_target_libc(PROBE_MUSL_BINARY, -1), LIBC_MUSL);
}

// No name, an empty name, a missing file and a directory all give LIBC_GNU.
TEST(DetectTargetLibc, NoCommandMeansGnu) {
    EXPECT_EQ(detect_target_libc(nullptr, LIBC_AUTO), LIBC_GNU);
    EXPECT_EQ(detect_target_libc("", LIBC_AUTO), LIBC_GNU);
    EXPECT_EQ(detect_target_libc("/nonexistent/program", LIBC_AUTO), LIBC_GNU);
    EXPECT_EQ(detect_target_libc("/", LIBC_AUTO), LIBC_GNU);
}

// Runs detection in a child that an alarm ends: opening a FIFO blocks until a writer comes,
// so a child that returns in time has not opened it. Returns the kind, or -SIGALRM.
int detect_in_child(const char *command, int32_t forced, unsigned seconds) {
    // The kind comes back as the exit status. A child killed by the alarm returns the negated
    // signal, so -SIGALRM means detection blocked opening the FIFO.
    pid_t child = fork();
    if (child == 0) {
        alarm(seconds);
        _exit(detect_target_libc(command, forced));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(DetectTargetLibc, ForcedKindTouchesNoFile) {
    std::string scratch = make_scratch_dir();
    std::string fifo = scratch + "/program";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
    // A forced kind returns within the 10 seconds, so the FIFO was never opened.
    EXPECT_EQ(detect_in_child(fifo.c_str(), LIBC_GNU, 10), LIBC_GNU);
    EXPECT_EQ(detect_in_child(fifo.c_str(), LIBC_MUSL, 10), LIBC_MUSL);
    // The same FIFO does stop a detection that looks at the file.
    EXPECT_EQ(detect_in_child(fifo.c_str(), LIBC_AUTO, 1), -SIGALRM);

    std::string musl_program = scratch + "/musl";
    ASSERT_TRUE(write_file(musl_program, build_elf(ElfShape{}), 0755));
    // A forced kind wins over the file: this musl fixture is reported as gnu, and a null or
    // missing command as musl.
    EXPECT_EQ(detect_target_libc(musl_program.c_str(), LIBC_GNU), LIBC_GNU);
    EXPECT_EQ(detect_target_libc(nullptr, LIBC_MUSL), LIBC_MUSL);
    EXPECT_EQ(detect_target_libc("/nonexistent/program", LIBC_MUSL), LIBC_MUSL);
    remove_tree(scratch);
}

// Sets PATH (null: unsets it) and the working directory for one test, restoring both.
struct SearchSetting {
    std::string old_path;
    bool had_path;
    std::string old_cwd;
};

SearchSetting enter_search(const char *path, const std::string &cwd) {
    SearchSetting saved;
    const char *current = std::getenv("PATH");
    saved.had_path = current != nullptr;
    saved.old_path = current ? current : "";
    char buffer[PATH_MAX];
    // If getcwd fails, "/" is restored instead.
    saved.old_cwd = getcwd(buffer, sizeof buffer) ? buffer : "/";
    if (path)
        setenv("PATH", path, 1);
    else
        unsetenv("PATH");
    // A failed chdir is recorded, but the saved setting is still returned so leave_search can
    // restore PATH.
    if (chdir(cwd.c_str()) != 0) {
        ADD_FAILURE() << "chdir " << cwd;
    }
    return saved;
}

void leave_search(const SearchSetting &saved) {
    if (saved.had_path)
        setenv("PATH", saved.old_path.c_str(), 1);
    else
        unsetenv("PATH");
    if (chdir(saved.old_cwd.c_str()) != 0) {
        ADD_FAILURE() << "chdir back";
    }
}

// tool takes a different form in each directory: musl and gnu executables, a directory, a gnu file
// without execute permission, a link to the musl one, a musl executable in cwd, and a musl file
// without execute permission in cwd/sub.
TEST(DetectTargetLibc, PathSearch) {
    std::string s = make_scratch_dir();
    const std::string musl = build_elf(ElfShape{});
    ElfShape gnu_shape;
    gnu_shape.interp = gnu_interp;
    const std::string gnu = build_elf(gnu_shape);
    // The command is "tool" everywhere.
    for (const char *dir :
         {"/none", "/musl", "/gnu", "/dir", "/plain", "/link", "/cwd", "/cwd/sub"})
        ASSERT_EQ(mkdir((s + dir).c_str(), 0755), 0) << dir;
    ASSERT_TRUE(write_file(s + "/musl/tool", musl, 0755));
    ASSERT_TRUE(write_file(s + "/gnu/tool", gnu, 0755));
    ASSERT_EQ(mkdir((s + "/dir/tool").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(s + "/plain/tool", gnu, 0644));
    ASSERT_EQ(symlink((s + "/musl/tool").c_str(), (s + "/link/tool").c_str()), 0);
    ASSERT_TRUE(write_file(s + "/cwd/tool", musl, 0755));
    ASSERT_TRUE(write_file(s + "/cwd/sub/tool", musl, 0644));

    struct Row {
        std::string path;
        const char *command;
        int32_t expected;
    };
    // Worked case: in <s>/none::<s>/gnu the empty element between the colons stands for the
    // working directory <s>/cwd, so its musl tool is found before the one in gnu. In
    // <s>/dir:<s>/musl the directory named tool ends the search with nothing to read, hence gnu.
    const Row rows[] = {
        {s + "/musl:" + s + "/gnu", "tool", LIBC_MUSL},
        {s + "/gnu:" + s + "/musl", "tool", LIBC_GNU},
        {s + "/none:" + s + "/musl", "tool", LIBC_MUSL},
        {s + "/none", "tool", LIBC_GNU},
        // Empty elements stand for the working directory, which holds a musl "tool".
        {s + "/none::" + s + "/gnu", "tool", LIBC_MUSL},
        {":" + s + "/gnu", "tool", LIBC_MUSL},
        {s + "/none:", "tool", LIBC_MUSL},
        {s + "/gnu:", "tool", LIBC_GNU},
        {s + "/none:" + s + "/none", "tool", LIBC_GNU},
        // A searchable directory named like the command ends the search.
        {s + "/dir:" + s + "/musl", "tool", LIBC_GNU},
        // A file without execute permission is passed over.
        {s + "/plain:" + s + "/musl", "tool", LIBC_MUSL},
        {s + "/link", "tool", LIBC_MUSL},
        // A "/" in the command: opened relative to the working directory, no search, no
        // execute test.
        {s + "/gnu", "sub/tool", LIBC_MUSL},
        {s + "/musl", "./none/tool", LIBC_GNU},
        // Unnormalised joining: a trailing "/" in an element still finds the file.
        {s + "/musl/", "tool", LIBC_MUSL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("PATH=") + row.path + " command " + row.command);
        // Every row runs in <s>/cwd. PATH and the directory are restored before the expectation,
        // so the next row starts from the old setting.
        SearchSetting saved = enter_search(row.path.c_str(), s + "/cwd");
        int32_t kind = detect_target_libc(row.command, LIBC_AUTO);
        leave_search(saved);
        EXPECT_EQ(kind, row.expected);
    }
    remove_tree(s);
}

// The file holds the 100 bytes 0 to 99, and a read succeeds only if the whole range lies inside.
// 10 at 90 ends exactly at 100, while 10 at 91 is one byte short. Length 0 succeeds even at 500, a
// negative offset fails even with length 0, and 10 at INT64_MAX - 5 runs past the largest offset.
// A closed descriptor fails.
TEST(ReadExactAt, WholeRangeOrNothing) {
    std::string scratch = make_scratch_dir();
    std::string path = scratch + "/data";
    std::string data;
    for (int i = 0; i < 100; ++i)
        data.push_back(static_cast<char>(i));
    ASSERT_TRUE(write_file(path, data, 0644));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[128];
    struct Row {
        size_t length;
        off_t offset;
        int result;
    };
    const Row rows[] = {
        {10, 0, 1},  {10, 90, 1}, {100, 0, 1}, {10, 91, 0}, {101, 0, 0},
        {1, 100, 0}, {0, 500, 1}, {10, -1, 0}, {0, -1, 0},  {10, INT64_MAX - 5, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.length) + " at " + std::to_string(row.offset));
        EXPECT_EQ(read_exact_at(fd, buffer, row.length, row.offset), row.result);
        // Content is compared only for successful reads of at least one byte.
        if (row.result && row.length) {
            EXPECT_EQ(std::string(buffer, row.length), data.substr(row.offset, row.length));
        }
    }
    close(fd);
    EXPECT_EQ(read_exact_at(fd, buffer, 10, 0), 0);
    remove_tree(scratch);
}

// Only the last component of the text decides, and it must begin with ld-musl-. At offset 0 with
// length 511 no NUL ends the name, so the last component runs into the filler and still begins
// with ld-musl-. Length 512 is over the limit, and 620 plus 10 passes the 624-byte end.
TEST(InterpreterLibcKind, LastComponentOfTheText) {
    std::string scratch = make_scratch_dir();
    std::string path = scratch + "/text";
    // "/lib/ld-musl-x86_64.so.1" at offset 0, then filler.
    ASSERT_TRUE(write_file(path, std::string(musl_interp) + std::string(600, 'x'), 0644));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Row {
        off_t offset;
        uint64_t length;
        int32_t expected;
    };
    const Row rows[] = {
        {0, 24, LIBC_MUSL},  // the whole path
        {5, 19, LIBC_MUSL},  // "ld-musl-x86_64.so.1"
        {5, 8, LIBC_MUSL},   // "ld-musl-"
        {5, 7, LIBC_GNU},    // "ld-musl"
        {0, 12, LIBC_GNU},   // "/lib/ld-musl"
        {0, 511, LIBC_MUSL}, // the name runs on into the filler
        {5, 512, LIBC_GNU},  {0, 0, LIBC_GNU}, {620, 10, LIBC_GNU}, // beyond the end
        {-1, 10, LIBC_GNU},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.length) + " at " + std::to_string(row.offset));
        EXPECT_EQ(interpreter_libc_kind(fd, row.offset, row.length), row.expected);
    }
    close(fd);
    remove_tree(scratch);
}

// command_takes_preload: whether the loader will run the library in the command's process.
TEST(CommandTakesPreload, FilesOfEveryKind) {
    std::string scratch = make_scratch_dir();
    std::string gnu = scratch + "/gnu", musl = scratch + "/musl";
    ASSERT_TRUE(write_file(gnu, build_elf({.interp = gnu_interp}), 0755));
    ASSERT_TRUE(write_file(musl, build_elf(ElfShape{}), 0755));
    struct Row {
        const char *name;
        std::string bytes; // empty: the file is not written again
        mode_t mode;
        int32_t kind;
        int expected;
    };
#if defined(__x86_64__)
    const int native = 1; // the fixtures are x86-64 programs
#else
    const int native = 0;
#endif
    const Row rows[] = {
        {"glibc program, glibc library", build_elf({.interp = gnu_interp}), 0755, LIBC_GNU, native},
        {"musl program, musl library", build_elf(ElfShape{}), 0755, LIBC_MUSL, native},
        {"musl program, glibc library", build_elf(ElfShape{}), 0755, LIBC_GNU, 0},
        {"glibc program, musl library", build_elf({.interp = gnu_interp}), 0755, LIBC_MUSL, 0},
        {"static program", build_elf({.interp_index = -1, .phnum = 3}), 0755, LIBC_GNU, 0},
        {"other class", build_elf({.elf_class = 1, .interp = "/lib/ld-linux.so.2"}), 0755, LIBC_GNU,
         0},
        {"big-endian", build_elf({.data = 2, .interp = gnu_interp}), 0755, LIBC_GNU, 0},
        {"set-user-ID", build_elf({.interp = gnu_interp}), 04755, LIBC_GNU, 0},
        {"set-group-ID", build_elf({.interp = gnu_interp}), 02755, LIBC_GNU, 0},
        {"script of a glibc program", "#!" + gnu + " -x\necho\n", 0755, LIBC_GNU, native},
        {"script, blank before the path", "#! \t" + gnu + "\n", 0755, LIBC_GNU, native},
        {"script of a musl program", "#!" + musl + "\n", 0755, LIBC_GNU, 0},
        {"script of a script", "#!" + scratch + "/script-of-gnu\n", 0755, LIBC_GNU, 0},
        {"script, relative interpreter", "#!gnu\n", 0755, LIBC_GNU, 0},
        {"script, missing interpreter", "#!" + scratch + "/none\n", 0755, LIBC_GNU, 0},
        {"script, no interpreter", "#!\n", 0755, LIBC_GNU, 0},
        {"script, line longer than read", "#!/" + std::string(400, 'a') + "\n", 0755, LIBC_GNU, 0},
        {"text", "hello\n", 0755, LIBC_GNU, 0},
        {"empty", "", 0755, LIBC_GNU, 0},
    };
    // Rows hold only this script's path, so the script is written here, before the loop reaches
    // "script of a script".
    ASSERT_TRUE(write_file(scratch + "/script-of-gnu", "#!" + gnu + "\n", 0755));
    std::string path = scratch + "/program";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new file, and chmod then sets the row's mode, set-ID bits included.
        unlink(path.c_str());
        ASSERT_TRUE(write_file(path, row.bytes, 0755));
        ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        EXPECT_EQ(command_takes_preload(path.c_str(), row.kind), row.expected);
    }
    // A null or empty name, a directory and a missing file all give 0.
    EXPECT_EQ(command_takes_preload(nullptr, LIBC_GNU), 0);
    EXPECT_EQ(command_takes_preload("", LIBC_GNU), 0);
    EXPECT_EQ(command_takes_preload(scratch.c_str(), LIBC_GNU), 0); // a directory
    EXPECT_EQ(command_takes_preload("/nonexistent/program", LIBC_GNU), 0);
    remove_tree(scratch);
}

// sh is found through PATH, and a musl program takes only a musl library.
TEST(CommandTakesPreload, RealProgramsAndSearch) {
    EXPECT_EQ(command_takes_preload(PROBE_BINARY, LIBC_GNU), 1);
    EXPECT_EQ(command_takes_preload(PROBE_STATIC_BINARY, LIBC_GNU), 0);
    EXPECT_EQ(command_takes_preload("sh", LIBC_GNU), 1); // found in PATH, as execvp finds it
    EXPECT_EQ(command_takes_preload("tavo-no-such-program", LIBC_GNU), 0);
    if (std::string(PROBE_MUSL_BINARY).empty())
        GTEST_SKIP() << "no musl toolchain: the musl program was not built";
    EXPECT_EQ(command_takes_preload(PROBE_MUSL_BINARY, LIBC_MUSL), 1);
    EXPECT_EQ(command_takes_preload(PROBE_MUSL_BINARY, LIBC_GNU), 0);
}

// The loader ignores LD_PRELOAD paths in a process that gains file capabilities.
TEST(CommandTakesPreload, FileCapabilities) {
    std::string scratch = make_scratch_dir();
    std::string path = scratch + "/program";
    ASSERT_TRUE(write_file(path, build_elf({.interp = gnu_interp}), 0755));
    // vfs_cap_data, revision 2: CAP_NET_BIND_SERVICE permitted and effective.
    uint32_t caps[5] = {0x02000001, 1u << 10, 0, 0, 0};
    // Setting security.capability can fail without privilege or on a file system that lacks the
    // attribute. The test is then skipped, after scratch is removed.
    if (setxattr(path.c_str(), "security.capability", caps, sizeof caps, 0) != 0) {
        remove_tree(scratch);
        GTEST_SKIP() << "cannot give a file capabilities here: " << std::strerror(errno);
    }
    EXPECT_EQ(command_takes_preload(path.c_str(), LIBC_GNU), 0);
    remove_tree(scratch);
}

// A blocked open would keep the child past its 10-second alarm and kill it, which is not a normal
// exit. Exit 0 means 0 came back without blocking.
TEST(CommandTakesPreload, FifoDoesNotBlock) {
    std::string scratch = make_scratch_dir();
    std::string fifo = scratch + "/program";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
    pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(command_takes_preload(fifo.c_str(), LIBC_GNU) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    remove_tree(scratch);
}

} // namespace
