// The built library, preloaded into real processes: its load line, the
// process-role test on the command line, the debug switch, the musl build,
// the neutral results when the real client-library functions are absent, and
// the wait for a startup announcement made while the program starts.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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

// A gated launch as the launcher leaves it: bash started with the library, a
// short-lived child (the launcher's middle process, still running when bash
// starts) to reap, and the read end of a pipe in ORVEL_STARTUP_GATE. The test
// plays the helper: after 300 ms it writes `id` (unless null) and closes its
// end, or (`hold`) keeps it open past the library's bound. bash reads its
// variables from main's envp, so what it prints shows that the replacement
// reached the array the program itself is given.
struct GateRun {
    std::string out;
    double waited_ms = 0; // from the start to bash's end
};

GateRun run_gated(const std::string &gate_text, const std::vector<std::string> &assignments,
                  const char *id, bool hold) {
    int gate[2], out[2];
    EXPECT_EQ(pipe(gate), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(gate[1], F_SETFD, FD_CLOEXEC);
    std::string text = gate_text;
    struct stat pipe_status;
    EXPECT_EQ(fstat(gate[0], &pipe_status), 0);
    const std::pair<const char *, std::string> tokens[] = {
        {"FD", std::to_string(gate[0])},
        {"DEV", std::to_string(pipe_status.st_dev)},
        {"INO", std::to_string(pipe_status.st_ino)}};
    for (const auto &[token, value] : tokens) {
        size_t at = text.find(token);
        if (at != text.npos)
            text.replace(at, strlen(token), value);
    }
    std::string script =
        "for v in DESKTOP_STARTUP_ID ORVEL_STARTUP_ID ORVEL_STARTUP_MARK ORVEL_STARTUP_GATE; do "
        "if [ -n \"${!v+set}\" ]; then echo \"$v=${!v}\"; else echo \"$v unset\"; fi; done; "
        "[ -e /proc/$$/fd/" +
        std::to_string(gate[0]) +
        " ] && echo gate open || echo gate closed; "
        // The substitution's own subshell is the one child bash should have.
        "echo children: $(grep -l \"^PPid:[[:space:]]*$$\\$\" /proc/[0-9]*/status | wc -l)";
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        pid_t middle = fork();
        if (middle == 0) {
            usleep(100 * 1000);
            _exit(0);
        }
        std::string gate_value = text;
        size_t pid_at = gate_value.find("PID");
        if (pid_at != gate_value.npos)
            gate_value.replace(pid_at, 3, std::to_string(middle));
        std::vector<std::string> env = environment_with(assignments);
        env.push_back(preload);
        env.push_back("ORVEL_STARTUP_GATE=" + gate_value);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        dup2(out[1], 1);
        const char *argv[] = {"bash", "-c", script.c_str(), nullptr};
        execve("/bin/bash", const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    close(gate[0]);
    close(out[1]);
    if (!hold) {
        usleep(300 * 1000);
        // A program that ignored the gate may be gone: the write may fail.
        void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
        if (id && write(gate[1], id, strlen(id)) < 0) {
            EXPECT_EQ(errno, EPIPE);
        }
        signal(SIGPIPE, previous);
        close(gate[1]);
    }
    GateRun result;
    result.out = drain(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (hold)
        close(gate[1]);
    clock_gettime(CLOCK_MONOTONIC, &end);
    result.waited_ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return result;
}

TEST(LibraryProcess, StartupGateHandsTheIdentifierBeforeTheProgramRuns) {
    // The file that tells an open sequence: without it the identifier would be dropped as stale.
    char mark_path[] = "/tmp/tavo-mark.XXXXXX";
    int mark_fd = mkstemp(mark_path);
    ASSERT_GE(mark_fd, 0);
    close(mark_fd);
    const std::string mark = std::string("ORVEL_STARTUP_MARK=") + mark_path;
    const std::string stand_in = "DESKTOP_STARTUP_ID=tavo/bash/1-0-host";
    const std::vector<std::string> launched = {stand_in, "ORVEL_STARTUP_ID=tavo/bash/1-0-host",
                                               mark};
    struct Case {
        const char *name;
        const char *gate;
        std::vector<std::string> env;
        const char *id; // what the helper writes; null: nothing
        bool hold;
        std::string expected;
    } cases[] = {
        {"new sequence", "FD:DEV:INO:PID:new", launched, "tavo/bash/1-0-host_TIME42", false,
         "DESKTOP_STARTUP_ID=tavo/bash/1-0-host_TIME42\nORVEL_STARTUP_ID=tavo/bash/"
         "1-0-host_TIME42\n" +
             mark + "\n" + "ORVEL_STARTUP_GATE unset\ngate closed\nchildren: 1\n"},
        {"announcement failed", "FD:DEV:INO:PID:new", launched, nullptr, false,
         "DESKTOP_STARTUP_ID unset\nORVEL_STARTUP_ID unset\nORVEL_STARTUP_MARK unset\n"
         "ORVEL_STARTUP_GATE unset\ngate closed\nchildren: 1\n"},
        {"change of an inherited sequence",
         "FD:DEV:INO:PID:change",
         {"DESKTOP_STARTUP_ID=panel/x/1-0-h_TIME7", "ORVEL_STARTUP_ID=panel/x/1-0-h_TIME7", mark},
         "panel/x/1-0-h_TIME7",
         false,
         "DESKTOP_STARTUP_ID=panel/x/1-0-h_TIME7\nORVEL_STARTUP_ID=panel/x/1-0-h_TIME7\n" + mark +
             "\n" + "ORVEL_STARTUP_GATE unset\ngate closed\nchildren: 1\n"},
        {"failed change keeps the inherited identifier",
         "FD:DEV:INO:PID:change",
         {"DESKTOP_STARTUP_ID=panel/x/1-0-h_TIME7", "ORVEL_STARTUP_ID=panel/x/1-0-h_TIME7"},
         nullptr,
         false,
         "DESKTOP_STARTUP_ID=panel/x/1-0-h_TIME7\nORVEL_STARTUP_ID unset\n"
         "ORVEL_STARTUP_MARK unset\nORVEL_STARTUP_GATE unset\ngate closed\nchildren: 1\n"},
        {"helper silent past the bound", "FD:DEV:INO:PID:new", launched, nullptr, true,
         "DESKTOP_STARTUP_ID unset\nORVEL_STARTUP_ID unset\nORVEL_STARTUP_MARK unset\n"
         "ORVEL_STARTUP_GATE unset\ngate closed\nchildren: 1\n"},
        {"malformed gate: left alone", "FD:new", launched, "x", false,
         "DESKTOP_STARTUP_ID=tavo/bash/1-0-host\nORVEL_STARTUP_ID=tavo/bash/1-0-host\n" + mark +
             "\n" + "ORVEL_STARTUP_GATE unset\ngate open\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GateRun r = run_gated(c.gate, c.env, c.id, c.hold);
        if (std::string(c.gate) == "FD:new") // the middle process was not named: not reaped
            r.out = r.out.substr(0, r.out.rfind("children:"));
        EXPECT_EQ(r.out, c.expected);
        if (c.hold) {
            EXPECT_GE(r.waited_ms, 1900) << "the wait ended before its bound";
        } else if (std::string(c.gate) != "FD:new") {
            EXPECT_GE(r.waited_ms, 290) << "the program ran before the gate opened";
        }
    }
    unlink(mark_path);
}

// ORVEL_STARTUP_GATE that the launcher did not set for this process: set by
// hand or handed down. gate_probe runs with the library, its standard input
// and output pipes of the test, a child of its own that it brought through its
// exec (CHILD) and a DESKTOP_STARTUP_ID of the user's. Whatever the value names,
// the program reads all of its input, writes all of its output, collects its
// own child, its children never see the variable and the user's identifier
// stays. IN_DEV/IN_INO and OUT_DEV/OUT_INO are the device and inode of the
// standard input and output pipes: values that name those exactly must still
// be refused, for the process or the descriptor's direction is not the
// launcher's.
TEST(LibraryProcess, StartupGateNotSetByTheLauncherTouchesNothing) {
    struct Case {
        const char *name;
        const char *gate;
        int child_ms; // how long the program's own child runs
    } cases[] = {
        {"standard input and process 1", "0:1:new", 100},
        {"standard output and a child of the program", "1:CHILD:new", 100},
        {"standard input's own pipe and process 1", "0:IN_DEV:IN_INO:1:new", 100},
        // Outlives the gate's bound: the wait for it must end without it.
        {"standard input's own pipe and a child of the program", "0:IN_DEV:IN_INO:CHILD:new", 2500},
        {"standard output's own pipe (its write end)", "1:OUT_DEV:OUT_INO:CHILD:change", 100},
        {"a process that does not exist", "0:IN_DEV:IN_INO:1073741823:new", 100},
        {"another pipe", "0:IN_DEV:1:CHILD:new", 100},
        {"a descriptor that is not open", "77:IN_DEV:IN_INO:CHILD:new", 100},
        {"garbage", "x:y:z", 100},
        {"empty", "", 100},
        {"signs and blanks", " 0:+IN_DEV:IN_INO:CHILD:new", 100},
        {"a leading zero", "00:IN_DEV:IN_INO:CHILD:new", 100},
        {"text after the mode", "0:IN_DEV:IN_INO:CHILD:new ", 100},
        {"too long",
         "0:IN_DEV:IN_INO:CHILD:new:0000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000",
         100},
    };
    const std::string input = "text from the caller\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        struct stat in_status, out_status;
        ASSERT_EQ(fstat(in[0], &in_status), 0);
        ASSERT_EQ(fstat(out[1], &out_status), 0);
        std::string gate = c.gate;
        const std::pair<const char *, std::string> tokens[] = {
            {"IN_DEV", std::to_string(in_status.st_dev)},
            {"IN_INO", std::to_string(in_status.st_ino)},
            {"OUT_DEV", std::to_string(out_status.st_dev)},
            {"OUT_INO", std::to_string(out_status.st_ino)}};
        for (const auto &[token, value] : tokens)
            for (size_t at = gate.find(token); at != gate.npos; at = gate.find(token))
                gate.replace(at, strlen(token), value);
        pid_t program = fork();
        if (program == 0) {
            pid_t own = fork();
            if (own == 0) {
                close(in[0]);
                close(in[1]);
                close(out[0]);
                close(out[1]);
                usleep(c.child_ms * 1000);
                _exit(7);
            }
            for (size_t at = gate.find("CHILD"); at != gate.npos; at = gate.find("CHILD"))
                gate.replace(at, 5, std::to_string(own));
            std::vector<std::string> env = environment_with(
                {preload, "DESKTOP_STARTUP_ID=user/id", "ORVEL_STARTUP_GATE=" + gate});
            std::vector<char *> envp;
            for (std::string &e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            dup2(in[0], 0);
            dup2(out[1], 1);
            alarm(20); // a program stuck at the gate ends here and fails the case
            std::string own_text = std::to_string(own);
            const char *argv[] = {"gate_probe", own_text.c_str(), nullptr};
            execve(GATE_PROBE, const_cast<char **>(argv), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(in[1]);
        std::string output = drain(out[0]);
        close(out[0]);
        int status = -1;
        waitpid(program, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(output, input + "child sees: nothing user/id\nown child exited 7\n");
    }
}

} // namespace
