// sway's rule for a process (sway_rules.cpp) and the exchange under it
// (i3_ipc.h), against a listener of the test's own that records what it is
// sent and answers as told, or never. The once-per-process state is the
// library's, so each case runs register_with_sway in a forked child.

#include "library_test_support.h"

#include "i3_ipc.h"

#include <sys/socket.h>
#include <sys/un.h>

namespace {

// i3_ipc_succeeded must find the key "success" followed by true, with any spacing around the
// colon; a truncated value, an escaped quote inside an error string and an empty answer all count
// as failure.
TEST(I3Ipc, SuccessIsReadWithOrWithoutSpaces) {
    struct Case {
        const char *answer;
        bool success;
    } cases[] = {
        {"[ { \"success\": true } ]", true},
        {"[{\"success\":true}]", true},
        {"[ { \"success\" :\n true } ]", true},
        {"[ { \"success\": false, \"parse_error\": true, \"error\": \"Unknown command\" } ]",
         false},
        // A "success": true quoted inside an error text is escaped, so not the key.
        {"[ { \"success\": false, \"error\": \"x \\\"success\\\": true\" } ]", false},
        {"[ { \"success\": tru", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(i3_ipc_succeeded(c.answer), c.success) << c.answer;
}

// answer_never reads the command but never replies and keeps the connection open until the child
// ends.
enum Answer { answer_success, answer_refused, answer_never };

// A listening socket in a fresh temporary directory; the destructor closes it and removes the
// socket file and the directory.
struct Listener {
    std::string dir, path;
    int fd = -1;
    Listener() {
        char templ[] = "/tmp/sway-rules-test.XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/sway-ipc.sock";
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strncpy copies at most one byte less than sun_path, so the zeroed address keeps a
        // terminator.
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd, 8), 0);
    }
    ~Listener() {
        close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

/// Runs child in a forked process while serving the listener: every command
/// received, in order. Sets *status to the child's exit status.
template <typename Child>
std::vector<std::string> serve(Listener &listener, Answer answer, Child child, int *status) {
    // The child's return value becomes its exit status; _exit skips exit handlers and the test
    // framework's teardown in the child.
    pid_t pid = fork();
    if (pid == 0)
        _exit(child());
    std::vector<std::string> commands;
    std::vector<int> open_connections;
    long deadline = monotonic_ms() + 10000;
    for (;;) {
        // WNOHANG keeps the loop serving connections while the child runs; it stops as soon as the
        // child has exited or 10 seconds have passed.
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid || monotonic_ms() > deadline)
            break;
        pollfd entry{listener.fd, POLLIN, 0};
        // A 10 ms poll, so the child's exit is noticed within about that long.
        if (poll(&entry, 1, 10) != 1)
            continue;
        int connection = accept(listener.fd, nullptr, nullptr);
        if (connection < 0)
            continue;
        // A 14-byte header: the 6-byte "i3-ipc" magic, a 4-byte payload length at offset 6 and a
        // 4-byte type, read in host byte order.
        unsigned char header[14];
        ssize_t got = recv(connection, header, sizeof header, MSG_WAITALL);
        // A header shorter than 14 bytes leaves length 0, and an empty command is recorded.
        uint32_t length = 0;
        if (got == 14)
            memcpy(&length, header + 6, 4);
        std::string command(length, '\0');
        if (length)
            recv(connection, command.data(), length, MSG_WAITALL);
        EXPECT_EQ(memcmp(header, "i3-ipc", 6), 0);
        commands.push_back(command);
        // The unanswered connection stays open, so only a bounded wait on the child's side can let
        // it finish before the deadline.
        if (answer == answer_never) {
            open_connections.push_back(connection);
            continue;
        }
        const char *payload = answer == answer_success
                                  ? "[ { \"success\": true } ]"
                                  : "[ { \"success\": false, \"error\": \"no\" } ]";
        // The reply uses the same header layout, with type 0.
        uint32_t size = static_cast<uint32_t>(strlen(payload)), type = 0;
        std::string reply = "i3-ipc";
        reply.append(reinterpret_cast<char *>(&size), 4);
        reply.append(reinterpret_cast<char *>(&type), 4);
        reply += payload;
        // MSG_NOSIGNAL keeps a child that has already closed its end from raising SIGPIPE in the
        // test process.
        send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(connection);
    }
    for (int connection : open_connections)
        close(connection);
    // After the deadline the child is killed and reaped so no process outlives the test.
    if (monotonic_ms() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
        ADD_FAILURE() << "the child did not end";
    }
    return commands;
}

/// In a child: two registrations, errno kept across both; 0 when it was.
int register_twice() {
    // An unusual errno that both registrations must leave as it was.
    errno = 4321;
    register_with_sway("test");
    register_with_sway("test");
    return errno == 4321 ? 0 : 1;
}

std::string rule(long pid, const char *number) {
    return "assign [pid=" + std::to_string(pid) + "] workspace number " + number;
}

TEST_F(LibraryTest, SwayGetsOneRulePerProcessWithAnyAnswer) {
    // number is desktop plus one; "2147483647" must give "2147483648", past the range of a 32-bit
    // int.
    struct Case {
        const char *name;
        Answer answer;
        const char *desktop;
        const char *number;
    } cases[] = {
        {"answered", answer_success, "3", "4"},
        {"refused", answer_refused, "0", "1"},
        {"never answered", answer_never, "3", "4"}, // the wait is bounded
        {"last workspace", answer_success, "2147483647", "2147483648"},
    };
    for (const Case &c : cases) {
        Listener listener;
        ScopedEnv socket_env("SWAYSOCK", listener.path.c_str());
        ScopedEnv desktop_env("ORVEL_DESKTOP", c.desktop);
        // ORVEL_SWAY_PID is unset so a value in the test's environment cannot make the child skip
        // its rule.
        ScopedEnv launcher_env("ORVEL_SWAY_PID", nullptr);
        pid_t child_pid = 0;
        int status = -1;
        std::vector<std::string> commands = serve(
            listener, c.answer, [] { return register_twice(); }, &status);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": errno changed";
        ASSERT_EQ(commands.size(), 1u) << c.name;
        // "assign [pid=" is 12 characters, so the number parsed from there is the pid carried in
        // the rule.
        child_pid = static_cast<pid_t>(strtol(commands[0].c_str() + 12, nullptr, 10));
        EXPECT_EQ(commands[0], rule(child_pid, c.number)) << c.name;
        // The rule names the forked child, not the test process.
        EXPECT_NE(child_pid, getpid()) << c.name;
    }
}

TEST_F(LibraryTest, SwayGetsNoRuleWithoutItsSocketOrDesktopOrWhenTheLauncherGaveIt) {
    struct Case {
        const char *name;
        const char *desktop;
        bool socket_set;
        bool launcher_gave_it;
        bool plain_file;
    } cases[] = {
        {"no SWAYSOCK", "3", false, false, false},
        {"no ORVEL_DESKTOP", nullptr, true, false, false},
        {"given by the launcher", "3", true, true, false},
        {"SWAYSOCK names a file", "3", true, false, true},
    };
    for (const Case &c : cases) {
        Listener listener;
        std::string file = listener.dir + "/file";
        // An empty regular file, so SWAYSOCK can name something that exists but is not a socket.
        if (c.plain_file)
            close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ScopedEnv socket_env("SWAYSOCK", !c.socket_set  ? nullptr
                                         : c.plain_file ? file.c_str()
                                                        : listener.path.c_str());
        ScopedEnv desktop_env("ORVEL_DESKTOP", c.desktop);
        bool launcher = c.launcher_gave_it;
        int status = -1;
        std::vector<std::string> commands = serve(
            listener, answer_success,
            [launcher] {
                // The child sets ORVEL_SWAY_PID to its own pid, marking the rule as already given
                // by the launcher.
                if (launcher)
                    setenv("ORVEL_SWAY_PID", std::to_string(getpid()).c_str(), 1);
                return register_twice();
            },
            &status);
        unlink(file.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        // The message after << is evaluated only when the check fails, and then commands is
        // non-empty, so commands[0] exists.
        EXPECT_TRUE(commands.empty()) << c.name << ": " << commands[0];
    }
}

TEST_F(LibraryTest, SwaySocketOfAnotherUserGetsNoRule) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the socket to another user needs root";
    Listener listener;
    // Gives the socket file to a user id other than root's, the test's effective user.
    ASSERT_EQ(chown(listener.path.c_str(), 65534, 65534), 0);
    ScopedEnv socket_env("SWAYSOCK", listener.path.c_str());
    ScopedEnv desktop_env("ORVEL_DESKTOP", "3");
    int status = -1;
    std::vector<std::string> commands = serve(
        listener, answer_success, [] { return register_twice(); }, &status);
    EXPECT_TRUE(commands.empty());
}

TEST_F(LibraryTest, SwayGetsARuleFromAForkedChildToo) {
    Listener listener;
    ScopedEnv socket_env("SWAYSOCK", listener.path.c_str());
    ScopedEnv desktop_env("ORVEL_DESKTOP", "5");
    ScopedEnv launcher_env("ORVEL_SWAY_PID", nullptr);
    int status = -1;
    std::vector<std::string> commands = serve(
        listener, answer_success,
        [] {
            register_with_sway("test");
            // A grandchild forked after the child has registered must still send its own rule
            // once, so the state kept per process does not carry across fork.
            pid_t grandchild = fork();
            if (grandchild == 0)
                _exit(register_twice());
            int grandchild_status = -1;
            waitpid(grandchild, &grandchild_status, 0);
            // The grandchild's exit status becomes the child's, or 1 if it did not exit normally.
            return WIFEXITED(grandchild_status) ? WEXITSTATUS(grandchild_status) : 1;
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(commands.size(), 2u);
    // One rule from the child and one from the grandchild, each carrying a different pid.
    EXPECT_NE(commands[0], commands[1]);
}

} // namespace
