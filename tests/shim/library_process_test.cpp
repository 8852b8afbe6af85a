// The built library, preloaded into real processes: its load line, the
// process-role test on the command line, the debug switch, the musl build,
// and the neutral results when the real client-library functions are absent.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Result {
    pid_t pid = -1;
    int status = -1;
    std::string out, err;
};

// The environment of this process without the variables the library reads,
// plus the given assignments.
std::vector<std::string> environment_with(const std::vector<std::string> &assignments) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("ORVEL_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), assignments.begin(), assignments.end());
    return env;
}

std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    return text;
}

Result run(const std::string &path, const std::vector<std::string> &argv,
           const std::vector<std::string> &assignments) {
    std::vector<std::string> env = environment_with(assignments);
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    Result result;
    EXPECT_EQ(posix_spawn(&result.pid, path.c_str(), &actions, nullptr, args.data(), envp.data()),
              0)
        << path;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    result.out = drain(out[0]); // small outputs: reading one pipe after the other is enough
    result.err = drain(err[0]);
    close(out[0]);
    close(err[0]);
    waitpid(result.pid, &result.status, 0);
    return result;
}

std::string load_line(pid_t pid, int side) {
    return "zeziveriz[" + std::to_string(pid) + "]: loaded side=" + std::to_string(side) + "\n";
}

const std::string gnu_library = MAPSLING_GNU;
const std::string preload = "LD_PRELOAD=" + gnu_library;

TEST(LibraryProcess, RoleTestLooksForTypeFlagInTheFirst4095BytesOfTheCommandLine) {
    // /bin/true's command line is "/bin/true\0" (10 bytes) and then the
    // arguments; a padding argument of 4077 bytes puts the end of "--type="
    // exactly at byte 4095.
    std::string pad_fits(4077, 'a'), pad_beyond(4078, 'a');
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        int side;
    } cases[] = {
        {"no arguments", {"/bin/true"}, 1},
        {"--type=renderer", {"/bin/true", "--type=renderer"}, 0},
        {"inside a longer argument", {"/bin/true", "x--type=y"}, 0},
        {"with nothing after it", {"/bin/true", "--type="}, 0},
        {"without the equals sign", {"/bin/true", "--type"}, 1},
        {"--typed=x", {"/bin/true", "--typed=x"}, 1},
        {"split over two arguments", {"/bin/true", "--type", "=x"}, 1},
        {"in the program name", {"--type=zygote"}, 0},
        {"ending at byte 4095", {"/bin/true", pad_fits, "--type="}, 0},
        {"beyond the first 4095 bytes", {"/bin/true", pad_beyond, "--type="}, 1},
    };
    for (const Case &c : cases) {
        Result r = run("/bin/true", c.argv, {preload, "ORVEL_DEBUG=1"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, load_line(r.pid, c.side)) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(LibraryProcess, DebugSwitchDecidesTheLoadLine) {
    struct Case {
        const char *debug; // nullptr: unset
        bool line;
    } cases[] = {
        {nullptr, false}, {"", false},  {"0", false}, {"1", true},
        {"00", true},     {"0 ", true}, {"no", true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> env = {preload, "ORVEL_DESKTOP=3"};
        if (c.debug)
            env.push_back(std::string("ORVEL_DEBUG=") + c.debug);
        Result r = run("/bin/true", {"/bin/true"}, env);
        EXPECT_EQ(r.err, c.line ? load_line(r.pid, 1) : "")
            << "ORVEL_DEBUG=" << (c.debug ? c.debug : "unset");
    }
}

TEST(LibraryProcess, EveryProcessImageWritesItsOwnLoadLine) {
    Result r = run("/bin/sh", {"sh", "-c", "/bin/true; /bin/true"}, {preload, "ORVEL_DEBUG=1"});
    std::regex line("zeziveriz\\[([0-9]+)\\]: loaded side=1\n");
    std::set<std::string> pids;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), line);
         it != std::sregex_iterator(); ++it)
        pids.insert((*it)[1]);
    EXPECT_EQ(pids.size(), 3u) << r.err;
    EXPECT_TRUE(pids.count(std::to_string(r.pid))) << r.err;
}

TEST(LibraryProcess, WithoutProcTheRoleTestAllowsSideConnections) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to unmount /proc in a private mount namespace";
    std::string script =
        "umount -l /proc && exec env " + preload + " ORVEL_DEBUG=1 /bin/true --type=renderer";
    Result r = run("/usr/bin/unshare", {"unshare", "--mount", "sh", "-c", script}, {});
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0 && r.err.find("zeziveriz") == r.err.npos)
        GTEST_SKIP() << "cannot make a mount namespace here: " << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("zeziveriz\\[[0-9]+\\]: loaded side=1\n")))
        << r.err;
}

TEST(LibraryProcess, MissingClientLibraryFunctionsGiveNeutralResults) {
    Result r = run(MISSING_FUNCTIONS_PROGRAM, {"missing_functions"},
                   {preload, "ORVEL_DESKTOP=1", "ORVEL_DEBUG=1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, load_line(r.pid, 1)) << "nothing but the load line";
}

TEST(LibraryProcess, MuslBuildLoadsAndWalksRawRequests) {
    const std::string musl_library = MAPSLING_MUSL;
    if (musl_library.empty())
        GTEST_SKIP() << "this tree has no musl build of the library";
    // The client prints "ok fd=N" for the descriptor it wrote to.
    auto setup_line = [](const Result &r) {
        std::string fd = r.out.substr(r.out.find('=') + 1);
        fd.pop_back(); // newline
        return "zeziveriz[" + std::to_string(r.pid) + "]: fd " + fd + " is X11 little-endian\n";
    };
    Result r =
        run(MUSL_RAW_CLIENT, {"musl_raw_client"}, {"LD_PRELOAD=" + musl_library, "ORVEL_DEBUG=1"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.rfind("ok fd=", 0), 0u) << r.out;
    // Without a workspace the setup request is still recorded.
    EXPECT_EQ(r.err, load_line(r.pid, 1) + setup_line(r));

    // With one, each MapWindow is found; there is no musl Xlib here, so the
    // side connection cannot be opened, and the bytes still go out unchanged.
    r = run(MUSL_RAW_CLIENT, {"musl_raw_client"},
            {"LD_PRELOAD=" + musl_library, "ORVEL_DEBUG=1", "ORVEL_DESKTOP=2"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.rfind("ok fd=", 0), 0u) << r.out;
    std::string skip = "zeziveriz[" + std::to_string(r.pid) +
                       "]: skip raw-map window=0x1234567 reason=missing-xlib-symbol\n";
    EXPECT_EQ(r.err, load_line(r.pid, 1) + setup_line(r) + skip + skip);
}

} // namespace
