// The launcher run by an unprivileged user (the victim, nobody/nogroup) against a tree that
// another user has tampered with. The attacker's own files and directories belong to a
// second unprivileged uid; where the attack needs an entry inside the victim's private tree,
// the test (root) puts it there, standing for anything that is not the victim's own doing.
// Every refusal must be the exact materialization message, and nothing outside the victim's
// tree may change: the attacker's files keep their content, inode, owner and mode, and no
// new entry appears in the attacker's directories.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

// Every launch runs under this uid and gid, and expect_victims_library requires the materialized
// library to have victim_uid as its owner.
const uid_t victim_uid = 65534; // nobody
const gid_t victim_gid = 65534; // nogroup
// A second unprivileged identity that never runs anything here: root only hands files, links and
// directories to it with lchown, so the launcher, running as victim_uid, meets entries it does not
// own.
const uid_t attacker_uid = 4242;
const gid_t attacker_gid = 4242;

// Each refusal is compared whole: stderr must equal this prefix, then one of the four messages
// below, then a single newline. An extra line or a different wording fails the row.
const std::string refused = "tavo: failed to materialize embedded shim: ";
const std::string not_a_directory = "path is not a directory";
const std::string directory_not_owned = "directory is not owned by the current user";
const std::string not_regular = "materialized shim path is not a regular file";
const std::string shim_not_owned = "materialized shim is not owned by the current user";
// Content of the bait file. note_entry hashes file content, so any write that reaches the bait
// through a link shows up as a changed path.
const std::string bait_text = "the attacker's file\n";

// The levels of the victim's tree, below its runtime root.
const char *const level_tails[] = {"/tavo", "/tavo/0.1.0", "/tavo/0.1.0/gnu"};
// The library below the runtime root. Its directory is level_tails[2], and
// EntriesSwappedInBetweenLaunches calls this file level 3.
const std::string file_tail = "/tavo/0.1.0/gnu/mapsling.so";

// Every path lies under scratch, so one remove_tree(scene.scratch) per row clears the whole scene.
// RuntimeRootThatIsNotTheVictimsOwn replaces victim after the scene is built, which changes the
// XDG_RUNTIME_DIR the launch gets.
struct Scene {
    std::string scratch;  // root's, 0711: both users can pass through
    std::string bin;      // copies of tavo and the probe that nobody may run
    std::string victim;   // the victim's runtime root, 0700
    std::string attacker; // the attacker's directory, 0777: the victim could write here
    std::string bait;     // the attacker's file, 0644
    std::string mirror;   // an empty directory of the attacker, 0777
};

// lchown changes a symbolic link itself rather than its target, but chmod follows links, so own is
// only given real files and directories here. A failing ASSERT returns from own alone, and the
// caller goes on.
void own(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

// The directory is made 0700 and then given its final mode by chmod, which the umask does not cut,
// so a requested 0777 really is 0777.
void make_dir(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
    own(path, uid, gid, mode);
}

// tavo and the probe are copied into scratch/bin, a root-owned 0711 directory, so the victim's uid
// can reach and run them by exact name.
void copy_program(const std::string &from, const std::string &to) {
    ASSERT_TRUE(write_file(to, read_file(from), 0755)) << to;
}

// mirror and bait sit inside the second user's 0777 directory, so one snapshot of that directory
// covers every entry the launches must leave alone.
Scene make_scene() {
    Scene scene;
    scene.scratch = make_scratch_dir();
    chmod(scene.scratch.c_str(), 0711);
    scene.bin = scene.scratch + "/bin";
    scene.victim = scene.scratch + "/victim";
    scene.attacker = scene.scratch + "/attacker";
    scene.bait = scene.attacker + "/bait";
    scene.mirror = scene.attacker + "/mirror";
    make_dir(scene.bin, 0, 0, 0711);
    copy_program(TAVO_BINARY, scene.bin + "/tavo");
    copy_program(PROBE_STATIC_BINARY, scene.bin + "/probe");
    make_dir(scene.victim, victim_uid, victim_gid, 0700);
    make_dir(scene.attacker, attacker_uid, attacker_gid, 0777);
    make_dir(scene.mirror, attacker_uid, attacker_gid, 0777);
    EXPECT_TRUE(write_file(scene.bait, bait_text, 0644));
    own(scene.bait, attacker_uid, attacker_gid, 0644);
    return scene;
}

// Type, owner, mode, inode, size, modification time and content of every entry below
// `top` (symbolic links not followed), by path.
std::map<std::string, std::string> *snapshot_sink;
// With FTW_PHYS a symbolic link is described by its own status, and its target is never followed
// or read. Only regular files get a content hash. Returning 0 keeps the walk going.
int note_entry(const char *path, const struct stat *status, int, struct FTW *) {
    std::string line =
        std::to_string(status->st_mode) + " " + std::to_string(status->st_uid) + " " +
        std::to_string(status->st_ino) + " " + std::to_string(status->st_size) + " " +
        std::to_string(status->st_mtim.tv_sec) + "." + std::to_string(status->st_mtim.tv_nsec);
    if (S_ISREG(status->st_mode))
        line += " content " + std::to_string(std::hash<std::string>{}(read_file(path)));
    (*snapshot_sink)[path] = line;
    return 0;
}
// nftw gives its callback no user pointer, so the map is reached through the global snapshot_sink,
// and two snapshots must never run at once. At most 16 descriptors stay open during the walk. A
// missing top gives an empty map.
std::map<std::string, std::string> snapshot(const std::string &top) {
    std::map<std::string, std::string> entries;
    snapshot_sink = &entries;
    nftw(top.c_str(), note_entry, 16, FTW_PHYS);
    return entries;
}

// The paths that appeared, vanished or changed between two snapshots.
std::vector<std::string> changes(const std::map<std::string, std::string> &before,
                                 const std::map<std::string, std::string> &after) {
    // Paths in after are reported in sorted order as new or changed, then paths of before that are
    // missing are reported as gone. Equal snapshots give an empty vector, which the tests compare
    // with none.
    std::vector<std::string> changed;
    for (const auto &[path, line] : after) {
        auto old = before.find(path);
        if (old == before.end())
            changed.push_back("new " + path);
        else if (old->second != line)
            changed.push_back("changed " + path);
    }
    for (const auto &[path, line] : before) {
        if (!after.count(path))
            changed.push_back("gone " + path);
    }
    return changed;
}
const std::vector<std::string> none;

// XDG_RUNTIME_DIR points the launcher at scene.victim, the root it builds tavo/0.1.0/gnu below.
// PATH is fixed so the launch does not depend on the caller's.
std::vector<std::string> launch_environment(const Scene &scene) {
    std::vector<std::string> env = base_environment();
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("XDG_RUNTIME_DIR=" + scene.victim);
    return env;
}

// tavo -w 1 -- probe, as the victim. The probe is static: it starts whatever LD_PRELOAD
// names, and prints it.
ProcessResult launch_as_victim(const Scene &scene) {
    // The probe's output carries the LD_PRELOAD line that expect_launched searches for.
    return run_process({scene.bin + "/tavo", "-w", "1", "--", scene.bin + "/probe"},
                       launch_environment(scene), "", victim_uid, victim_gid);
}

// A launch that succeeded and preloads the victim's own file.
void expect_launched(const Scene &scene, const ProcessResult &result) {
    // The needle has a newline on both sides, so it matches a whole line naming exactly
    // scene.victim + file_tail, not a longer path that starts with it.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("\nLD_PRELOAD=" + scene.victim + file_tail + "\n"), std::string::npos)
        << result.out;
}

// The victim's library, complete, read-only and the victim's; no temporary file beside it.
void expect_victims_library(const Scene &scene) {
    std::string file = scene.victim + file_tail;
    struct stat status = status_of(file);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << file;
    EXPECT_EQ(status.st_uid, victim_uid);
    // Masking with 07777 keeps the set-ID and sticky bits, so 0400 also rules those out.
    EXPECT_EQ(status.st_mode & 07777, 0400u);
    EXPECT_TRUE(read_file(file) == read_file(GNU_SHIM_FILE)) << file << " is not the library";
    // The gnu directory must hold only mapsling.so. A leftover .mapsling.so.<pid>.tmp of the form
    // temporary_path builds would make this list longer.
    EXPECT_EQ(list_dir(scene.victim + level_tails[2]), std::vector<std::string>{"mapsling.so"});
}

// What the attacker puts where the victim's entry `path` was.
enum Swap { SYMLINK_TO_MIRROR, SYMLINK_TO_BAIT, ATTACKER_FILE, ATTACKER_DIR, HARD_LINK_TO_BAIT };
// Indexed by Swap values, so the order must follow the enum.
const char *const swap_names[] = {
    "a symlink to the attacker's directory", "a symlink to the attacker's file",
    "a copy of the library owned by the attacker", "the attacker's directory, writable by all",
    "a hard link to the attacker's file"};

// The old entry, with everything below it for a directory level, is removed first, so the
// replacement takes the exact name. The symbolic links are lchown'd to uid 4242 so the link itself
// is that user's. The hard link, made by root, shares the bait's inode and so its owner and mode
// 0644.
void swap_in(const Scene &scene, const std::string &path, Swap swap) {
    remove_tree(path);
    switch (swap) {
    case SYMLINK_TO_MIRROR:
        ASSERT_EQ(symlink(scene.mirror.c_str(), path.c_str()), 0);
        ASSERT_EQ(lchown(path.c_str(), attacker_uid, attacker_gid), 0);
        break;
    case SYMLINK_TO_BAIT:
        ASSERT_EQ(symlink(scene.bait.c_str(), path.c_str()), 0);
        ASSERT_EQ(lchown(path.c_str(), attacker_uid, attacker_gid), 0);
        break;
    case ATTACKER_FILE:
        ASSERT_TRUE(write_file(path, read_file(GNU_SHIM_FILE), 0644));
        own(path, attacker_uid, attacker_gid, 0644);
        break;
    case ATTACKER_DIR:
        make_dir(path, attacker_uid, attacker_gid, 0777);
        break;
    case HARD_LINK_TO_BAIT:
        ASSERT_EQ(link(scene.bait.c_str(), path.c_str()), 0);
        break;
    }
}

// Each row builds the path used as runtime root in place of the victim's own 0700 directory. Even
// a symbolic link that ends at that very directory must be refused as not a directory. A real
// directory of the other uid fails on its owner, whether open to all or private.
TEST(HostileTree, RuntimeRootThatIsNotTheVictimsOwn) {
    struct Row {
        const char *name;
        std::string (*make)(const Scene &);
        std::string message;
    };
    const Row rows[] = {
        {"symlink to the victim's own directory",
         [](const Scene &s) {
             std::string link = s.attacker + "/runtime";
             EXPECT_EQ(symlink(s.victim.c_str(), link.c_str()), 0);
             return link;
         },
         not_a_directory},
        {"symlink to the attacker's directory",
         [](const Scene &s) {
             std::string link = s.attacker + "/runtime";
             EXPECT_EQ(symlink(s.mirror.c_str(), link.c_str()), 0);
             return link;
         },
         not_a_directory},
        {"the attacker's directory, writable by all", [](const Scene &s) { return s.mirror; },
         directory_not_owned},
        {"the attacker's private directory",
         [](const Scene &s) {
             std::string dir = s.attacker + "/private";
             make_dir(dir, attacker_uid, attacker_gid, 0700);
             return dir;
         },
         directory_not_owned},
    };
    // A fresh scene per row keeps rows apart. The snapshot is taken after row.make, so the planted
    // entry is part of the baseline and only the launch's effects count.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene = make_scene();
        scene.victim = row.make(scene);
        auto before = snapshot(scene.attacker);
        ProcessResult result = launch_as_victim(scene);
        // Status 1 with no output means tavo stopped before the probe could print anything.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refused + row.message + "\n");
        EXPECT_EQ(changes(before, snapshot(scene.attacker)), none);
        remove_tree(scene.scratch);
    }
}

// Example row {2, ATTACKER_DIR, directory_not_owned}: tavo/0.1.0/gnu is removed with the library
// inside and replaced by a 0777 directory of uid 4242, so the second launch must fail on the
// owner. A hard link to the bait is a regular file, so it passes the type test and is refused as
// not owned instead.
TEST(HostileTree, EntriesSwappedInBetweenLaunches) {
    struct Row {
        int level; // 0..2: a directory level; 3: the file
        Swap swap;
        std::string message;
    };
    const Row rows[] = {
        {0, SYMLINK_TO_MIRROR, not_a_directory}, {1, SYMLINK_TO_MIRROR, not_a_directory},
        {2, SYMLINK_TO_MIRROR, not_a_directory}, {0, ATTACKER_FILE, not_a_directory},
        {1, ATTACKER_FILE, not_a_directory},     {2, ATTACKER_FILE, not_a_directory},
        {0, ATTACKER_DIR, directory_not_owned},  {1, ATTACKER_DIR, directory_not_owned},
        {2, ATTACKER_DIR, directory_not_owned},  {3, SYMLINK_TO_BAIT, not_regular},
        {3, SYMLINK_TO_MIRROR, not_regular},     {3, HARD_LINK_TO_BAIT, shim_not_owned},
        {3, ATTACKER_FILE, shim_not_owned},      {3, ATTACKER_DIR, not_regular},
    };
    for (const Row &row : rows) {
        // Levels 0 to 2 index level_tails, and 3 selects the library file.
        std::string tail = row.level < 3 ? level_tails[row.level] : file_tail;
        SCOPED_TRACE(tail + " replaced by " + swap_names[row.swap]);
        Scene scene = make_scene();
        // The first launch builds every level, so each swap replaces an entry the launcher made
        // itself.
        expect_launched(scene, launch_as_victim(scene));
        swap_in(scene, scene.victim + tail, row.swap);
        // Both snapshots are taken after the swap, so they record the planted state that the
        // second launch must leave as it is.
        auto attacker_before = snapshot(scene.attacker);
        auto victim_before = snapshot(scene.victim);

        ProcessResult result = launch_as_victim(scene);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refused + row.message + "\n");
        EXPECT_EQ(changes(attacker_before, snapshot(scene.attacker)), none);
        // Refused before anything was written: the victim's tree is as the attacker left it.
        EXPECT_EQ(changes(victim_before, snapshot(scene.victim)), none);
        remove_tree(scene.scratch);
    }
}

// Forks a launch that waits until `prepare` has run with its process id, which is the id
// that names the launcher's temporary file.
ProcessResult launch_with_known_pid(const Scene &scene, void (*prepare)(const Scene &, pid_t)) {
    // gate holds the child back: it reads until root closes the write end. That lets prepare plant
    // entries named after the child's pid before tavo starts, and execve keeps that pid. All pipes
    // are O_CLOEXEC, so the original ends do not reach tavo.
    int gate[2], out[2], err[2];
    EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    // Environment and argv are built before fork, so the child only moves descriptors, switches
    // user and calls execve. env must stay alive because the pointers point into its strings.
    std::vector<std::string> env = launch_environment(scene);
    std::vector<char *> environment;
    for (std::string &entry : env)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    std::string tavo = scene.bin + "/tavo", probe = scene.bin + "/probe";
    char w[] = "-w", one[] = "1", dashes[] = "--";
    char *argv[] = {tavo.data(), w, one, dashes, probe.data(), nullptr};
    pid_t child = fork();
    if (child == 0) {
        char byte;
        // The child drops its own write end first. Otherwise the pipe would still have a writer
        // after root closes its end, and the read below would never see end of file.
        close(gate[1]);
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        // 121 and 122 mark a failed user switch or execve. Neither equals the 0 or 1 the rows
        // expect.
        if (!become_user(victim_uid, victim_gid))
            _exit(121);
        execve(argv[0], argv, environment.data());
        _exit(122);
    }
    // Root closes its copies of the child's ends so the reads below reach end of file once the
    // child exits.
    close(gate[0]);
    close(out[1]);
    close(err[1]);
    prepare(scene, child);
    close(gate[1]);
    ProcessResult result{-1, "", ""};
    // stdout is read to end of file, then stderr. A read cut by EINTR appends nothing and tries
    // again.
    for (auto [fd, sink] : {std::pair{out[0], &result.out}, std::pair{err[0], &result.err}}) {
        char chunk[4096];
        ssize_t got;
        while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
            sink->append(chunk, got > 0 ? static_cast<size_t>(got) : 0);
        close(fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A killed child is reported as 128 plus the signal number, so it never matches an expected
    // status.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// For pid 4321 this gives <victim>/tavo/0.1.0/gnu/.mapsling.so.4321.tmp.
std::string temporary_path(const Scene &scene, pid_t pid) {
    return scene.victim + level_tails[2] + "/.mapsling.so." + std::to_string(pid) + ".tmp";
}

// An empty message means the planted name must not stop the launch. The new library still ends up
// the victim's, and the other user's directory gains and loses nothing, so nothing went through a
// link. A non-empty directory is refused with the EEXIST text.
TEST(HostileTree, TemporaryNameTakenByTheAttacker) {
    struct Row {
        const char *name;
        void (*prepare)(const Scene &, pid_t);
        std::string message; // empty: the launch goes through
    };
    const Row rows[] = {
        {"symlink to the attacker's file",
         [](const Scene &s, pid_t pid) { swap_in(s, temporary_path(s, pid), SYMLINK_TO_BAIT); },
         ""},
        {"hard link to the attacker's file",
         [](const Scene &s, pid_t pid) { swap_in(s, temporary_path(s, pid), HARD_LINK_TO_BAIT); },
         ""},
        {"symlink to a name the attacker has not made yet",
         [](const Scene &s, pid_t pid) {
             // Following this link would create mirror/planted, which the closing snapshot would
             // report as new.
             std::string target = s.mirror + "/planted";
             ASSERT_EQ(symlink(target.c_str(), temporary_path(s, pid).c_str()), 0);
         },
         ""},
        {"the attacker's directory, not empty",
         [](const Scene &s, pid_t pid) {
             std::string dir = temporary_path(s, pid);
             make_dir(dir, attacker_uid, attacker_gid, 0777);
             ASSERT_TRUE(write_file(dir + "/inside", "x", 0644));
         },
         "File exists"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene = make_scene();
        // A first launch makes the tree; an outdated copy of the victim's own then makes the
        // next launch write a new one.
        expect_launched(scene, launch_as_victim(scene));
        std::string file = scene.victim + file_tail;
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_TRUE(write_file(file, "an older build", 0400));
        own(file, victim_uid, victim_gid, 0400);
        auto before = snapshot(scene.attacker);

        ProcessResult result = launch_with_known_pid(scene, row.prepare);
        if (row.message.empty()) {
            expect_launched(scene, result);
            expect_victims_library(scene);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, refused + row.message + "\n");
            // On refusal the older copy stays in place, byte for byte.
            EXPECT_TRUE(read_file(file) == "an older build");
        }
        EXPECT_EQ(changes(before, snapshot(scene.attacker)), none);
        remove_tree(scene.scratch);
    }
}

// While the launches run, the attacker keeps exchanging one level of the victim's tree with
// a symbolic link to the attacker's empty, world-writable directory (an atomic exchange of
// two names, so the level is always one or the other).
TEST(HostileTree, LevelSwappedWithASymlinkDuringLaunches) {
    // 240 launches shared by 4 workers: 60 each.
    const int launches = 240;
    const int workers = 4;
    for (int level = 0; level < 3; ++level) {
        SCOPED_TRACE(std::string("swapping ") + level_tails[level]);
        Scene scene = make_scene();
        expect_launched(scene, launch_as_victim(scene));
        std::string path = scene.victim + level_tails[level];
        // The decoy link lies beside the level in the victim's tree. RENAME_EXCHANGE swaps the two
        // names in one step, so at every instant the level's name holds either the real directory
        // or the link.
        std::string decoy = path + ".decoy";
        ASSERT_EQ(symlink(scene.mirror.c_str(), decoy.c_str()), 0);
        auto before = snapshot(scene.attacker);

        std::atomic<bool> stop{false};
        std::atomic<long> exchanges{0};
        // After an odd count of exchanges the real directory sits at the decoy name, so one more
        // exchange brings it back. Example: 7 exchanges leave the link at the level's path, and
        // the eighth restores the directory for the closing checks.
        std::thread swapper([&] {
            while (!stop.load()) {
                if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) ==
                    0)
                    exchanges.fetch_add(1);
            }
            if (exchanges.load() % 2 != 0)
                renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
        });

        // lock guards succeeded, refusals and faults, which every worker updates.
        std::mutex lock;
        int succeeded = 0;
        std::map<std::string, int> refusals;
        std::vector<std::string> faults;
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                for (int i = 0; i < launches / workers; ++i) {
                    ProcessResult result = launch_as_victim(scene);
                    std::lock_guard<std::mutex> guard(lock);
                    // A launch counts as launched with status 0, empty stderr and the exact
                    // LD_PRELOAD line. It counts as refused with status 1, no stdout, and stderr
                    // starting with refused whose only newline is its last character; the text
                    // between is tallied, as in refusals["path is not a directory"]. Refusals may
                    // come in any number. Anything else is recorded as a fault.
                    bool ok = result.status == 0 && result.err.empty() &&
                              result.out.find("\nLD_PRELOAD=" + scene.victim + file_tail + "\n") !=
                                  std::string::npos;
                    if (ok)
                        ++succeeded;
                    else if (result.status == 1 && result.out.empty() &&
                             result.err.rfind(refused, 0) == 0 &&
                             result.err.find('\n') == result.err.size() - 1)
                        ++refusals[result.err.substr(refused.size(),
                                                     result.err.size() - refused.size() - 1)];
                    else
                        faults.push_back(std::to_string(result.status) + ": " + result.err);
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        // stop is set only after every worker has joined, so the swapper keeps running through all
        // the launches.
        stop.store(true);
        swapper.join();

        std::string summary = std::to_string(succeeded) + " launched, " +
                              std::to_string(exchanges.load()) + " exchanges;";
        for (auto &[message, count] : refusals)
            summary.append(" ").append(std::to_string(count)).append(" x ").append(message);
        // Counts are printed even on success, to show how many exchanges the launches ran against.
        std::printf("%s: %s\n", level_tails[level], summary.c_str());
        EXPECT_EQ(faults, std::vector<std::string>{}) << summary;
        EXPECT_EQ(changes(before, snapshot(scene.attacker)), none)
            << "written through the symlink; " << summary;
        // After the closing exchange the level is a directory again, and the library must be whole
        // with no temporary file beside it.
        EXPECT_TRUE(S_ISDIR(status_of(path).st_mode));
        expect_victims_library(scene);
        remove_tree(scene.scratch);
    }
}

} // namespace

// Handing files to other uids and switching to the victim's uid need root. Without it the program
// exits with 77, the customary skipped-test status, and runs nothing.
int main(int argc, char **argv) {
    if (geteuid() != 0) {
        std::printf("skipped: these tests need root (a second user, files of other owners)\n");
        return 77;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
