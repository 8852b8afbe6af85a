// Cases that need root: directories and files of another user, the launcher's work as an
// unprivileged user, a full file system, and the default search list of the detection.
// Everything runs in a private mount namespace, so the mounts vanish with the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "detect_libc.h"
#include "elf_fixture.h"
#include "libc_kind.h"
#include "materialize_support.h"
#include "test_support.h"

namespace {

// Ids used as the other, unprivileged owner in these tests.
const uid_t nobody = 65534;
const gid_t nogroup = 65534;
// Path of the materialized library below a runtime root, for version 0.1.0 and the gnu kind that
// the two-argument materialize_in calls also produce.
const std::string tail = "/tavo/0.1.0/gnu/mapsling.so";
const std::string not_owned_dir = "directory is not owned by the current user";

// A scratch directory that the unprivileged user can pass through, with a runtime root
// inside owned by `owner`.
std::string make_runtime_owned_by(uid_t owner, gid_t group, std::string *scratch) {
    *scratch = make_scratch_dir();
    // 0711 lets the unprivileged user pass through the root-made scratch directory to the runtime
    // root without listing it.
    chmod(scratch->c_str(), 0711);
    std::string runtime = *scratch + "/runtime";
    // The failure is recorded but not fatal, because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    if (mkdir(runtime.c_str(), 0700) != 0 || chown(runtime.c_str(), owner, group) != 0) {
        ADD_FAILURE() << "cannot prepare " << runtime;
    }
    return runtime;
}

// Creates the three levels down to the gnu directory, each 0700. An ASSERT failure returns only
// from this helper, and the calling test goes on.
void make_levels_owned_by(const std::string &runtime, uid_t owner, gid_t group) {
    for (const char *level : {"/tavo", "/tavo/0.1.0", "/tavo/0.1.0/gnu"}) {
        std::string path = runtime + level;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
    }
}

TEST(MaterializeAsRoot, DirectoriesOfAnotherUserAreRefused) {
    std::string scratch;
    std::string runtime = make_runtime_owned_by(nobody, nogroup, &scratch);
    // Called with the default owner arguments, which the refusals below show act as root: a root
    // owned by nobody is refused and nothing is created in it.
    Outcome outcome = materialize_in(runtime.c_str(), test_payload(100));
    EXPECT_FALSE(outcome.returned_path);
    EXPECT_EQ(outcome.error, not_owned_dir);
    EXPECT_EQ(list_dir(runtime).size(), 0u);

    // The other way round: an unprivileged user given root's directory.
    ASSERT_EQ(chown(runtime.c_str(), 0, 0), 0);
    // The trailing ids make nobody the current user, and now the root-owned runtime directory is
    // the foreign one.
    outcome =
        materialize_in(runtime.c_str(), test_payload(100), "0.1.0", LIBC_GNU, nobody, nogroup);
    EXPECT_FALSE(outcome.returned_path);
    EXPECT_EQ(outcome.error, not_owned_dir);

    // A level below a good root.
    make_levels_owned_by(runtime, 0, 0);
    // Only the middle level goes to nobody, so the refusal must come from the check on each level,
    // and gnu stays empty.
    ASSERT_EQ(chown((runtime + "/tavo/0.1.0").c_str(), nobody, nogroup), 0);
    outcome = materialize_in(runtime.c_str(), test_payload(100));
    EXPECT_FALSE(outcome.returned_path);
    EXPECT_EQ(outcome.error, not_owned_dir);
    EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu").size(), 0u);
    remove_tree(scratch);
}

TEST(MaterializeAsRoot, FileOfAnotherUserIsRefused) {
    std::string scratch;
    std::string runtime = make_runtime_owned_by(0, 0, &scratch);
    std::string payload = test_payload(3000);
    make_levels_owned_by(runtime, 0, 0);
    std::string file = runtime + tail;
    ASSERT_TRUE(write_file(file, payload, 0644));
    ASSERT_EQ(chown(file.c_str(), nobody, nogroup), 0);
    // The existing file is neither reused nor replaced, and its owner is left as it was.
    Outcome outcome = materialize_in(runtime.c_str(), payload);
    EXPECT_FALSE(outcome.returned_path);
    EXPECT_EQ(outcome.error, "materialized shim is not owned by the current user");
    EXPECT_EQ(status_of(file).st_uid, nobody);
    remove_tree(scratch);
}

TEST(MaterializeAsRoot, UnprivilegedUserGetsTheirOwnReadOnlyCopy) {
    std::string scratch;
    std::string runtime = make_runtime_owned_by(nobody, nogroup, &scratch);
    std::string payload = test_payload(20000);
    // Nobody owns the runtime root, so every level and the file are created by and for that user.
    Outcome outcome = materialize_in(runtime.c_str(), payload, "0.1.0", LIBC_GNU, nobody, nogroup);
    ASSERT_TRUE(outcome.returned_path) << outcome.error;
    EXPECT_EQ(outcome.path, runtime + tail);
    struct stat status = status_of(outcome.path);
    EXPECT_EQ(status.st_uid, nobody);
    // The 07777 mask drops the file-type bits and keeps permissions plus setuid, setgid and
    // sticky, so any extra bit fails the check.
    EXPECT_EQ(status.st_mode & 07777, 0400u);
    EXPECT_TRUE(read_file(outcome.path) == payload);
    EXPECT_EQ(status_of(runtime + "/tavo/0.1.0/gnu").st_uid, nobody);
    remove_tree(scratch);
}

// Nobody cannot read a 0000 file. A same-size file (same length, other bytes) is expected to fail
// with EACCES, with inode, mode and content kept. A file of another size is replaced with a 0400
// copy of the payload.
TEST(MaterializeAsRoot, UnreadableFileIsReadOnlyWhenItsSizeMatches) {
    std::string payload = test_payload(20000);
    struct Row {
        const char *name;
        std::string content;
        bool replaced;
    };
    const Row rows[] = {
        {"same size, mode 0000", test_payload(20000, 5), false},
        {"other size, mode 0000", "short", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string scratch;
        std::string runtime = make_runtime_owned_by(nobody, nogroup, &scratch);
        make_levels_owned_by(runtime, nobody, nogroup);
        std::string file = runtime + tail;
        // Root can create the 0000 file, which is then handed to nobody.
        ASSERT_TRUE(write_file(file, row.content, 0000));
        ASSERT_EQ(chown(file.c_str(), nobody, nogroup), 0);
        struct stat before = status_of(file);
        Outcome outcome =
            materialize_in(runtime.c_str(), payload, "0.1.0", LIBC_GNU, nobody, nogroup);
        struct stat after = status_of(file);
        if (row.replaced) {
            EXPECT_TRUE(outcome.returned_path) << outcome.error;
            EXPECT_EQ(after.st_mode & 07777, 0400u);
            EXPECT_TRUE(read_file(file) == payload);
        } else {
            EXPECT_FALSE(outcome.returned_path);
            EXPECT_EQ(outcome.error, "Permission denied");
            EXPECT_EQ(outcome.error_number, EACCES);
            // An unchanged inode shows the file was not replaced by a rename.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode & 07777, 0u);
            EXPECT_TRUE(read_file(file) == row.content);
        }
        remove_tree(scratch);
    }
}

TEST(MaterializeAsRoot, UnwritableLevelFailsAtTheTemporaryFile) {
    std::string scratch;
    std::string runtime = make_runtime_owned_by(nobody, nogroup, &scratch);
    make_levels_owned_by(runtime, nobody, nogroup);
    // 0500 denies nobody the creation of any entry in gnu, so the run must fail when the temporary
    // file is made and leave nothing behind.
    ASSERT_EQ(chmod((runtime + "/tavo/0.1.0/gnu").c_str(), 0500), 0);
    Outcome outcome =
        materialize_in(runtime.c_str(), test_payload(100), "0.1.0", LIBC_GNU, nobody, nogroup);
    EXPECT_FALSE(outcome.returned_path);
    EXPECT_EQ(outcome.error, "Permission denied");
    EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu").size(), 0u);
    remove_tree(scratch);
}

TEST(MaterializeAsRoot, FullFileSystemKeepsTheOldFile) {
    std::string scratch = make_scratch_dir();
    std::string runtime = scratch + "/small";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // A 256 KiB tmpfs holds the 4096-byte first payload but not the 1 MiB second one.
    ASSERT_EQ(mount("tavo-test", runtime.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0)
        << std::strerror(errno);
    std::string old_payload = test_payload(4096, 7);
    ASSERT_TRUE(materialize_in(runtime.c_str(), old_payload).returned_path);
    std::string file = runtime + tail;
    struct stat before = status_of(file);

    Outcome outcome = materialize_in(runtime.c_str(), test_payload(1 << 20));
    EXPECT_FALSE(outcome.returned_path);
    EXPECT_EQ(outcome.error, "No space left on device");
    EXPECT_EQ(outcome.error_number, ENOSPC);
    // Only the final name is left, so the partly written temporary file must have been removed.
    EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu"), std::vector<std::string>{"mapsling.so"});
    struct stat after = status_of(file);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Equal inode and modification nanoseconds show the old file was not touched at all.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(read_file(file) == old_payload);
    // MNT_DETACH detaches the mount even if something still holds it open, so remove_tree can run
    // next.
    EXPECT_EQ(umount2(runtime.c_str(), MNT_DETACH), 0);
    remove_tree(scratch);
}

const std::string noexec_runtime = "XDG_RUNTIME_DIR must not be on a file system mounted noexec";
const std::string not_mappable = "materialized shim cannot be mapped for execution";

// A small tmpfs of root's with mode 0700 at `path`, a directory made here when missing.
void mount_private_tmpfs(const std::string &path, unsigned long flags) {
    // The mkdir result is ignored, because for the runtime root itself the directory already
    // exists.
    mkdir(path.c_str(), 0700);
    ASSERT_EQ(mount("tavo-test", path.c_str(), "tmpfs", flags, "size=1m,mode=0700"), 0)
        << path << ": " << std::strerror(errno);
}

void remount(const std::string &path, unsigned long flags) {
    // Changes the flags of an existing mount, so a file written on an exec mount can be made to
    // sit on a noexec one.
    ASSERT_EQ(mount("tavo-test", path.c_str(), nullptr, MS_REMOUNT | flags, "size=1m,mode=0700"), 0)
        << path << ": " << std::strerror(errno);
}

// The loader maps the library executable, which a noexec mount refuses although the file
// can be written and read there: a runtime root mounted noexec is refused before anything
// is created, a noexec mount further down when the written file is mapped, before it takes
// the final name.
TEST(MaterializeAsRoot, NoexecMountIsRefused) {
    struct Row {
        const char *noexec_at; // below the runtime root
        std::string error;
    };
    const Row rows[] = {
        {"", noexec_runtime},
        {"/tavo", not_mappable},
        {"/tavo/0.1.0/gnu", not_mappable},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("noexec at runtime") + row.noexec_at);
        std::string scratch = make_scratch_dir();
        std::string runtime = scratch + "/runtime";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        std::string mounted = runtime + row.noexec_at;
        // The levels above the mount point, each 0700.
        for (size_t slash = runtime.size(); (slash = mounted.find('/', slash + 1)) != mounted.npos;)
            ASSERT_EQ(mkdir(mounted.substr(0, slash).c_str(), 0700), 0);
        mount_private_tmpfs(mounted, MS_NOEXEC);

        Outcome outcome = materialize_in(runtime.c_str(), test_payload(5000));
        EXPECT_FALSE(outcome.returned_path);
        EXPECT_EQ(outcome.error, row.error);
        // A noexec root is refused before any level is created. Deeper down, the levels exist but
        // gnu must hold no file or temporary.
        if (mounted == runtime)
            EXPECT_EQ(list_dir(runtime).size(), 0u);
        else
            EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu").size(), 0u);
        EXPECT_EQ(umount2(mounted.c_str(), MNT_DETACH), 0);
        remove_tree(scratch);
    }
}

// A file written while the mount allowed it is neither reused nor replaced once the mount is
// noexec.
TEST(MaterializeAsRoot, FileOnAMountMadeNoexecIsNeitherReusedNorReplaced) {
    struct Row {
        const char *mount_at; // below the runtime root
        std::string error;
    };
    const Row rows[] = {{"", noexec_runtime}, {"/tavo", not_mappable}};
    std::string written = test_payload(5000, 3);
    for (const Row &row : rows) {
        // Both the same payload, which could be reused, and another one, which would be replaced,
        // must be refused.
        for (const std::string &payload : {written, test_payload(5000, 4)}) {
            SCOPED_TRACE(std::string("mount at runtime") + row.mount_at +
                         (payload == written ? ", same payload" : ", other payload"));
            std::string scratch = make_scratch_dir();
            std::string runtime = scratch + "/runtime";
            ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
            std::string mounted = runtime + row.mount_at;
            // The first mount allows exec, so the first materialization succeeds and leaves a file
            // to test against.
            mount_private_tmpfs(mounted, 0);
            ASSERT_TRUE(materialize_in(runtime.c_str(), written).returned_path);
            std::string file = runtime + tail;
            struct stat before = status_of(file);
            remount(mounted, MS_NOEXEC);

            Outcome outcome = materialize_in(runtime.c_str(), payload);
            EXPECT_FALSE(outcome.returned_path);
            EXPECT_EQ(outcome.error, row.error);
            EXPECT_EQ(list_dir(runtime + "/tavo/0.1.0/gnu"),
                      std::vector<std::string>{"mapsling.so"});
            struct stat after = status_of(file);
            EXPECT_EQ(after.st_ino, before.st_ino);
            // The refused run must keep the first file's inode and content.
            EXPECT_TRUE(read_file(file) == written);
            EXPECT_EQ(umount2(mounted.c_str(), MNT_DETACH), 0);
            remove_tree(scratch);
        }
    }
}

// The built launcher stops with status 1 and one line before COMMAND runs; the same mount
// without noexec launches.
TEST(TavoAsRoot, NoexecRuntimeStopsTheLaunchBeforeTheCommand) {
    const std::string prefix = "tavo: failed to materialize embedded shim: ";
    struct Row {
        const char *mount_at; // below the runtime root
        unsigned long flags;
        int status;
        std::string err;
    };
    // The last row mounts the same tmpfs with exec allowed, to show that the noexec flag alone
    // causes the refusals.
    const Row rows[] = {
        {"", MS_NOEXEC, 1, prefix + noexec_runtime + "\n"},
        {"/tavo", MS_NOEXEC, 1, prefix + not_mappable + "\n"},
        {"", 0, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("mount at runtime") + row.mount_at +
                     (row.flags ? " noexec" : " exec"));
        std::string scratch = make_scratch_dir();
        std::string runtime = scratch + "/runtime";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        std::string mounted = runtime + row.mount_at;
        mount_private_tmpfs(mounted, row.flags);
        // XDG_RUNTIME_DIR points the launcher at the test mount, and PATH lets it find the probe's
        // programs.
        std::vector<std::string> env = base_environment();
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("XDG_RUNTIME_DIR=" + runtime);

        ProcessResult result = run_process({TAVO_BINARY, "-w", "1", "--", PROBE_BINARY}, env);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.err, row.err);
        // The probe prints the LD_PRELOAD it received, which must name the library materialized
        // under this runtime root.
        if (row.status == 0)
            EXPECT_NE(result.out.find("LD_PRELOAD=" + runtime + tail), std::string::npos)
                << result.out;
        else
            EXPECT_EQ(result.out, ""); // COMMAND never ran
        EXPECT_EQ(umount2(mounted.c_str(), MNT_DETACH), 0);
        remove_tree(scratch);
    }
}

TEST(DetectAsRoot, UnsetOrEmptyPathSearchesBinAndUsrBin) {
    // A musl program that exists only in the default search list: /usr/bin (and /bin, where
    // that is a directory of its own) replaced by an empty tmpfs for the duration.
    std::vector<std::string> mounted;
    for (const char *dir : {"/usr/bin", "/bin"}) {
        struct stat status = status_of(dir);
        if (!S_ISDIR(status.st_mode))
            continue;
        ASSERT_EQ(mount("tavo-test", dir, "tmpfs", 0, "size=1m,mode=0755"), 0)
            << dir << ": " << std::strerror(errno);
        mounted.push_back(dir);
    }
    // The default ElfShape is an ELF64 file whose interpreter is a musl loader path, which
    // detection is expected to report as musl.
    bool written = write_file("/usr/bin/tavo-default-search", build_elf(ElfShape{}), 0755);
    const char *saved = std::getenv("PATH");
    // An unset PATH is saved as an empty string, so the restore below sets PATH to empty rather
    // than unsetting it.
    std::string old_path = saved ? saved : "";

    unsetenv("PATH");
    int32_t with_unset = detect_target_libc("tavo-default-search", LIBC_AUTO);
    setenv("PATH", "", 1);
    int32_t with_empty = detect_target_libc("tavo-default-search", LIBC_AUTO);
    setenv("PATH", "/nonexistent", 1);
    // With PATH set, the default list must not be searched, so the program is not found and GNU is
    // expected.
    int32_t elsewhere = detect_target_libc("tavo-default-search", LIBC_AUTO);

    // PATH is restored and the mounts removed before any ASSERT, so a failed check cannot leave
    // /usr/bin covered or PATH changed.
    setenv("PATH", old_path.c_str(), 1);
    // Unmounted in reverse order of mounting.
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
        EXPECT_EQ(umount2(it->c_str(), MNT_DETACH), 0) << *it;
    ASSERT_TRUE(written);
    EXPECT_EQ(with_unset, LIBC_MUSL);
    EXPECT_EQ(with_empty, LIBC_MUSL);
    EXPECT_EQ(elsewhere, LIBC_GNU);
}

} // namespace

int main(int argc, char **argv) {
    if (geteuid() != 0) {
        std::printf("skipped: these tests need root (other owners, setuid, mounts)\n");
        // Exit status 77 tells the test harness the suite was skipped, not failed.
        return 77;
    }
    // Without a mount namespace whose mounts stay in it, nothing here may mount.
    if (unshare(CLONE_NEWNS) != 0) {
        std::printf("skipped: cannot make a mount namespace: %s\n", std::strerror(errno));
        return 77;
    }
    // Making every mount under / private, recursively, keeps the test mounts from spreading back
    // to the parent namespace. EINVAL gets a hint, since it is the error when / is not itself a
    // mount point.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        int error = errno;
        std::printf("skipped: cannot make the mounts under / private: %s%s\n", std::strerror(error),
                    error == EINVAL ? " (/ is not a mount point, as in a chroot)" : "");
        return 77;
    }
    // Tests run only after the namespace is set up, because each test that mounts relies on it.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
