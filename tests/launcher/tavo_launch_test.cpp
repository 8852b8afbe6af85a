// The launch sequence of the built tavo binary: the environment COMMAND receives, the library
// build chosen and written, and the failures that stop a launch before COMMAND runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

// Where each library build is written below XDG_RUNTIME_DIR. Tests prefix these with their scratch
// runtime directory.
const std::string gnu_library_tail = "/tavo/0.1.0/gnu/mapsling.so";
const std::string musl_library_tail = "/tavo/0.1.0/musl/mapsling.so";

// PROBE_MUSL_BINARY is empty when no musl probe was built, and the musl tests skip in that case.
bool have_musl_probe() {
    return std::string(PROBE_MUSL_BINARY).size() > 0;
}

// The environment of an ordinary launch: the base set, a fixed PATH for finding COMMAND, and
// XDG_RUNTIME_DIR naming where the library goes.
std::vector<std::string> launch_environment(const std::string &runtime) {
    std::vector<std::string> env = base_environment();
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    return env;
}

// The value of `name` as the probe printed it: "=value", " unset", or "<missing>".
std::string probe_variable(const std::string &out, const std::string &name) {
    // The leading newline anchors the match to the start of a line. The probe prints its argv
    // lines before the variables, so no variable is on the first line.
    size_t at = out.find("\n" + name);
    if (at == std::string::npos)
        return "<missing>";
    // Steps past the newline and the name, landing on '=' for a set variable or ' ' for " unset".
    // Example: "...\nORVEL_DESKTOP=3\n" yields "=3".
    at += 1 + name.size();
    // The length runs to the next newline. If there is none, npos minus `at` exceeds the rest, and
    // substr takes the remainder.
    return out.substr(at, out.find('\n', at) - at);
}

// The materialized library is exactly the build output, read-only for its owner only.
void expect_library_file(const std::string &path, const char *build_output) {
    struct stat status = status_of(path);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
    // The mask 07777 keeps the permission bits plus setuid, setgid and sticky, so 0400 means owner
    // read only and no special bits.
    EXPECT_EQ(status.st_mode & 07777, 0400u) << path;
    // The file must belong to the effective user running the tests, which is the user tavo ran as.
    EXPECT_EQ(status.st_uid, geteuid()) << path;
    std::string expected = read_file(build_output);
    // Guards against an empty build output, which would let an empty materialized file compare
    // equal below.
    EXPECT_GT(expected.size(), 0u);
    // Comparing with == inside EXPECT_TRUE keeps the binary contents out of the failure message.
    EXPECT_TRUE(read_file(path) == expected) << path << " differs from " << build_output;
}

// tavo must put its library first in LD_PRELOAD and keep every inherited entry after it, in order,
// even a second copy of the library itself. An absent or empty inherited value yields the library
// alone.
TEST(TavoLaunch, InheritedPreloadListFollowsTheLibrary) {
    std::string runtime = make_scratch_dir();
    std::string library = runtime + gnu_library_tail;
    // A second preloadable file, so inherited lists can name something other than tavo's own
    // library.
    std::string empty = EMPTY_PRELOAD_LIBRARY;
    // Materialize first, so that rows naming the library name an existing file.
    ASSERT_EQ(run_process({TAVO_BINARY, "-w", "0", "--", "/bin/true"}, launch_environment(runtime))
                  .status,
              0);

    struct Row {
        const char *inherited; // null: LD_PRELOAD absent
        std::string expected;
    };
    const Row rows[] = {
        {nullptr, library},
        {"", library},
        {"{EMPTY}", library + ":" + empty},
        {"{EMPTY}:{EMPTY}", library + ":" + empty + ":" + empty},
        {"{LIB}", library + ":" + library},
        {"{EMPTY}:{LIB}", library + ":" + empty + ":" + library},
    };
    for (const Row &row : rows) {
        std::vector<std::string> env = launch_environment(runtime);
        std::string inherited = row.inherited ? row.inherited : "<absent>";
        if (row.inherited) {
            std::string value = row.inherited;
            // 7 and 5 are the lengths of "{EMPTY}" and "{LIB}". Each loop restarts its search at
            // the beginning, which ends only because the replacement paths do not themselves
            // contain the placeholder.
            for (size_t at; (at = value.find("{EMPTY}")) != std::string::npos;)
                value.replace(at, 7, empty);
            for (size_t at; (at = value.find("{LIB}")) != std::string::npos;)
                value.replace(at, 5, library);
            env.push_back("LD_PRELOAD=" + value);
        }
        SCOPED_TRACE("inherited LD_PRELOAD " + inherited);
        // -w 3 makes the probe's ORVEL_DESKTOP read "=3" in every row, whatever LD_PRELOAD was
        // inherited.
        ProcessResult result = run_process({TAVO_BINARY, "-w", "3", "--", PROBE_BINARY}, env);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(probe_variable(result.out, "LD_PRELOAD"), "=" + row.expected);
        EXPECT_EQ(probe_variable(result.out, "ORVEL_DESKTOP"), "=3");
    }
    expect_library_file(library, GNU_SHIM_FILE);
    remove_tree(runtime);
}

TEST(TavoLaunch, DebugAndDesktopVariables) {
    std::string runtime = make_scratch_dir();
    // --debug forces ORVEL_DEBUG to "1" over any inherited value. Without it, an inherited value,
    // even empty or "0", passes through unchanged. ORVEL_DESKTOP always follows -w, replacing an
    // inherited one.
    struct Row {
        bool debug_option;
        const char *inherited_debug; // null: absent
        const char *inherited_desktop;
        // In probe_variable's form: "=value" or " unset".
        const char *expected_debug;
    };
    // The workspace texts themselves (007, +7, -0, ...) are rows of the command-line table.
    const Row rows[] = {
        {false, nullptr, nullptr, " unset"}, {false, "0", nullptr, "=0"},
        {false, "", nullptr, "="},           {false, "yes please", "9", "=yes please"},
        {true, nullptr, nullptr, "=1"},      {true, "0", "9", "=1"},
        {true, "7", nullptr, "=1"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> env = launch_environment(runtime);
        if (row.inherited_debug)
            env.push_back(std::string("ORVEL_DEBUG=") + row.inherited_debug);
        if (row.inherited_desktop)
            env.push_back(std::string("ORVEL_DESKTOP=") + row.inherited_desktop);
        std::vector<std::string> argv = {TAVO_BINARY, "-w", "2"};
        if (row.debug_option)
            argv.push_back("--debug");
        // --debug, when present, goes after -w and before "--". Anything after "--" would become
        // part of COMMAND.
        argv.insert(argv.end(), {"--", PROBE_BINARY});
        SCOPED_TRACE(std::string(row.debug_option ? "--debug" : "no --debug") +
                     ", inherited ORVEL_DEBUG " +
                     (row.inherited_debug ? row.inherited_debug : "<absent>"));
        ProcessResult result = run_process(argv, env);
        EXPECT_EQ(result.status, 0);
        // With no SWAYSOCK, no KDE desktop and no --x11, no line prefixed "tavo:" is expected even
        // under --debug. Other standard-error text is not checked.
        EXPECT_EQ(result.err.find("tavo:"), std::string::npos) << result.err;
        EXPECT_EQ(probe_variable(result.out, "ORVEL_DEBUG"), row.expected_debug);
        EXPECT_EQ(probe_variable(result.out, "ORVEL_DESKTOP"), "=2");
    }
    remove_tree(runtime);
}

// A stand-in for sway's socket: takes one command, then answers it with `answer` (a JSON
// text), or never when `answer` is null; the command ends up in *command.
void serve_one_command(int listener, const char *answer, std::string *command) {
    // A 10-second limit keeps the thread from blocking forever when tavo never connects. In that
    // case it returns with `command` left empty.
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 10000) != 1)
        return;
    int connection = accept(listener, nullptr, nullptr);
    // The i3 IPC frame header is the 6-byte "i3-ipc" magic, a 4-byte payload length and a 4-byte
    // message type, in native byte order. The length is copied from offset 6.
    unsigned char header[14];
    uint32_t length = 0;
    // MSG_WAITALL waits for all 14 header bytes. On a short read the length stays 0 and the
    // recorded command is empty.
    if (recv(connection, header, sizeof header, MSG_WAITALL) == 14)
        std::memcpy(&length, header + 6, 4);
    command->assign(length, '\0');
    if (length)
        recv(connection, command->data(), length, MSG_WAITALL);
    if (answer) {
        // The reply uses the same framing: payload size, then type 0 (RUN_COMMAND), then the JSON
        // text.
        uint32_t size = static_cast<uint32_t>(std::strlen(answer)), type = 0;
        std::string reply = "i3-ipc";
        reply.append(reinterpret_cast<char *>(&size), 4);
        reply.append(reinterpret_cast<char *>(&type), 4);
        reply += answer;
        send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    } else {
        char byte;
        // Blocks until tavo closes its end, so in this row tavo has to give up waiting on its own
        // for the launch to finish.
        recv(connection, &byte, 1, 0); // until the launcher lets go
    }
    close(connection);
}

// For each row, a socket at SWAYSOCK either serves or refuses one command. tavo is expected to
// send an assign rule for COMMAND's pid, pass ORVEL_SWAY_PID only when the rule succeeded, and log
// the outcome under --debug.
TEST(TavoLaunch, SwayRuleForTheCommandsProcess) {
    std::string runtime = make_scratch_dir();
    std::string socket_path = runtime + "/sway-ipc.sock";
    struct Row {
        const char *name;
        bool listening;
        const char *answer; // null: never
        const char *debug_answer;
        bool rule_taken;
    };
    const Row rows[] = {
        {"taken", true, "[ { \"success\": true } ]", "answer=success", true},
        {"refused", true, "[ { \"success\": false } ]", "answer=refused", false},
        {"never answered", true, nullptr, "answer=none", false},
        {"nobody listening", false, nullptr, "answer=none", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // SOCK_CLOEXEC keeps the listening descriptor out of any program the test process
        // executes, so tavo and the probe cannot hold it open.
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zero-initialized address leaves the last byte of sun_path as the terminator even if
        // the path is cut short.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        // The socket is bound in every row, but only listening rows call listen, so in "nobody
        // listening" the path exists while a connection attempt fails.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        if (row.listening) {
            ASSERT_EQ(listen(listener, 1), 0);
        }
        std::string command;
        std::thread server;
        if (row.listening)
            server = std::thread(serve_one_command, listener, row.answer, &command);
        std::vector<std::string> env = launch_environment(runtime);
        env.push_back("SWAYSOCK=" + socket_path);
        env.push_back("ORVEL_SWAY_PID=1"); // from an earlier launch: never passed on
        ProcessResult result =
            run_process({TAVO_BINARY, "-w", "2", "--debug", "--", PROBE_BINARY}, env);
        if (row.listening) {
            // The listener is shut down before the join so that a thread still waiting in poll is
            // released.
            shutdown(listener, SHUT_RDWR);
            server.join();
        }
        close(listener);
        // Unlinking frees the path so the next row's bind succeeds.
        unlink(socket_path.c_str());
        EXPECT_EQ(result.status, 0);
        if (row.listening) {
            // 12 is the length of "assign [pid=", so `pid` is the text up to ']'. Example: "assign
            // [pid=4242] workspace number 3" gives "4242", with sway's workspace number one above
            // the zero-based -w 2.
            ASSERT_EQ(command.rfind("assign [pid=", 0), 0u) << command;
            std::string pid = command.substr(12, command.find(']') - 12);
            EXPECT_EQ(command, "assign [pid=" + pid + "] workspace number 3");
            // Only a success answer lets the pid reach COMMAND. Otherwise the inherited "1" must
            // not appear either.
            EXPECT_EQ(probe_variable(result.out, "ORVEL_SWAY_PID"),
                      row.rule_taken ? "=" + pid : " unset");
        } else {
            EXPECT_EQ(probe_variable(result.out, "ORVEL_SWAY_PID"), " unset");
        }
        // With SWAYSOCK set, the debug line about the rule is expected in every row, including the
        // ones where nobody is listening.
        EXPECT_NE(result.err.find("tavo: sway rule sent \""), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(row.debug_answer), std::string::npos) << result.err;
    }
    // Without SWAYSOCK nothing is sent, and an inherited ORVEL_SWAY_PID is dropped all the same.
    std::vector<std::string> env = launch_environment(runtime);
    env.push_back("ORVEL_SWAY_PID=1");
    ProcessResult result =
        run_process({TAVO_BINARY, "-w", "2", "--debug", "--", PROBE_BINARY}, env);
    // No standard-error text may mention sway at all, even with --debug.
    EXPECT_EQ(result.err.find("sway"), std::string::npos) << result.err;
    EXPECT_EQ(probe_variable(result.out, "ORVEL_SWAY_PID"), " unset");
    remove_tree(runtime);
}

// The variables --x11 gives COMMAND: "NAME=value" each.
const std::vector<std::string> x11_toolkit_variables = {
    "GDK_BACKEND=x11",        "QT_QPA_PLATFORM=xcb",
    "SDL_VIDEODRIVER=x11",    "SDL_VIDEO_DRIVER=x11",
    "CLUTTER_BACKEND=x11",    "ELM_DISPLAY=x11",
    "MOZ_ENABLE_WAYLAND=0",   "ELECTRON_OZONE_PLATFORM_HINT=x11",
    "WINIT_UNIX_BACKEND=x11", "XDG_SESSION_TYPE=x11",
};

// The value of `name` in the output of env(1): "=value", or " unset".
std::string env_variable(const std::string &out, const std::string &name) {
    // Prefixing a newline lets a match on the first line count too. The index found in the
    // prefixed text is where the name begins in `out`, so adding the name's length lands on '='.
    // Example: out "A=1\nB=2\n" and name "B" give 4, then 5, and return "=2".
    size_t at = ("\n" + out).find("\n" + name + "=");
    if (at == std::string::npos)
        return " unset";
    at += name.size();
    return out.substr(at, out.find('\n', at) - at);
}

// With --x11, each toolkit variable is forced to its X11 value over inherited Wayland settings.
// Without it, inherited values pass through or stay unset. WAYLAND_DISPLAY and DISPLAY are never
// altered.
TEST(TavoLaunch, X11AsksToolkitsForXOverWhatWasInherited) {
    std::string runtime = make_scratch_dir();
    // What a GNOME Wayland session, or a user, may have set: --x11 wins over each.
    const std::vector<std::string> inherited = {
        "GDK_BACKEND=wayland",  "QT_QPA_PLATFORM=wayland;xcb", "SDL_VIDEODRIVER=wayland",
        "MOZ_ENABLE_WAYLAND=1", "XDG_SESSION_TYPE=wayland",    "WAYLAND_DISPLAY=wayland-0",
        "DISPLAY=:4093",
    };
    struct Row {
        bool x11;
        bool debug;
    };
    for (const Row &row : {Row{true, false}, Row{true, true}, Row{false, false}}) {
        SCOPED_TRACE(std::string(row.x11 ? "--x11" : "no --x11") + (row.debug ? " --debug" : ""));
        std::vector<std::string> env = launch_environment(runtime);
        env.insert(env.end(), inherited.begin(), inherited.end());
        std::vector<std::string> argv = {TAVO_BINARY, "-w", "2"};
        if (row.x11)
            argv.push_back("--x11");
        if (row.debug)
            argv.push_back("--debug");
        // /usr/bin/env prints the environment tavo built, one NAME=value per line, which
        // env_variable reads.
        argv.insert(argv.end(), {"--", "/usr/bin/env"});
        ProcessResult result = run_process(argv, env);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(env_variable(result.out, "ORVEL_DESKTOP"), "=2");
        // The Wayland display stays: COMMAND's own children may want it (wl-copy, say).
        EXPECT_EQ(env_variable(result.out, "WAYLAND_DISPLAY"), "=wayland-0");
        EXPECT_EQ(env_variable(result.out, "DISPLAY"), "=:4093");
        std::string line = "tavo: x11 toolkits";
        for (const std::string &variable : x11_toolkit_variables) {
            // `expected` becomes the "=value" part of the table entry, matching env_variable's
            // form.
            std::string name = variable.substr(0, variable.find('='));
            std::string expected = variable.substr(name.size());
            // Without --x11, the expected value is the inherited one, or " unset" if none of the
            // inherited entries names the variable.
            if (!row.x11) {
                expected = " unset";
                for (const std::string &given : inherited)
                    if (given.compare(0, name.size() + 1, name + "=") == 0)
                        expected = given.substr(name.size());
            }
            EXPECT_EQ(env_variable(result.out, name), expected) << name;
            // The debug line must list the table's variables in the table's order, each separated
            // by one space, so the order of x11_toolkit_variables has to match tavo's.
            line += " " + variable;
        }
        EXPECT_EQ(result.err.find(line + "\n") != std::string::npos, row.x11 && row.debug)
            << result.err;
        if (!row.debug) {
            EXPECT_EQ(result.err, "");
        }
    }
    remove_tree(runtime);
}

TEST(TavoLaunch, X11WithoutDisplayRunsNothing) {
    // The cast gives the braced list one element type, const char *, so the loop covers both an
    // absent and an empty DISPLAY.
    for (const char *display : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(display ? "DISPLAY empty" : "DISPLAY absent");
        std::string runtime = make_scratch_dir();
        std::vector<std::string> env = launch_environment(runtime);
        env.push_back("WAYLAND_DISPLAY=wayland-0");
        if (display)
            env.push_back(std::string("DISPLAY=") + display);
        ProcessResult result =
            run_process({TAVO_BINARY, "--x11", "-w", "2", "--", PROBE_BINARY}, env);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "tavo: --x11 needs an X server (XWayland), but DISPLAY is not set\n");
        // Checked before the library is written.
        EXPECT_EQ(list_dir(runtime).size(), 0u);
        remove_tree(runtime);
    }
}

// Under Plasma on Wayland the launcher asks KWin, on the session bus, to run the script for
// COMMAND's process. A dbus-daemon of the test's own has no KWin on it: the call is refused,
// the script's file is gone again, and an inherited ORVEL_KWIN_PID is never passed on. Outside
// Plasma nothing is asked. (KWin's own answer: tests/wayland/kwin_places.sh.)
TEST(TavoLaunch, KwinScriptForTheCommandsProcess) {
    std::string runtime = make_scratch_dir();
    std::string socket_path = runtime + "/bus";
    // The child starts a private session bus on a socket inside the runtime directory, with its
    // output sent to /dev/null. If dbus-daemon cannot be executed, it exits 127 and the socket
    // never appears.
    pid_t daemon = fork();
    if (daemon == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string address = "--address=unix:path=" + socket_path;
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               address.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Waits at most 100 x 20 ms, two seconds, for the bus socket to appear before skipping the
    // test.
    for (int i = 0; i < 100 && access(socket_path.c_str(), F_OK) != 0; ++i)
        usleep(20000);
    if (access(socket_path.c_str(), F_OK) != 0) {
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
        remove_tree(runtime);
        GTEST_SKIP() << "no dbus-daemon (Debian: dbus)";
    }
    struct Row {
        const char *desktops;
        const char *debug; // null: no line about KWin at all
    } rows[] = {
        {"KDE", "answer=error org.freedesktop.DBus.Error.ServiceUnknown outcome=refused"},
        {"GNOME", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.desktops);
        std::vector<std::string> env = launch_environment(runtime);
        env.push_back("WAYLAND_DISPLAY=wayland-0");
        // XDG_CURRENT_DESKTOP decides whether KWin is asked: the "KDE" row expects a refused
        // loadScript call in the debug output, and the "GNOME" row expects no KWin text.
        env.push_back(std::string("XDG_CURRENT_DESKTOP=") + row.desktops);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_path);
        env.push_back("ORVEL_KWIN_PID=1"); // from an earlier launch: never passed on
        ProcessResult result =
            run_process({TAVO_BINARY, "-w", "2", "--debug", "--", PROBE_BINARY}, env);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(probe_variable(result.out, "ORVEL_KWIN_PID"), " unset");
        if (row.debug) {
            EXPECT_NE(result.err.find("tavo: kwin script desktop=2 loadScript(tavo-place-"),
                      std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find(row.debug), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.err.find("kwin"), std::string::npos) << result.err;
        }
        DIR *dir = opendir(runtime.c_str());
        ASSERT_NE(dir, nullptr);
        // rfind with position 0 is a starts-with test. No "tavo-kwin-" file may remain in the
        // runtime directory after the launch.
        while (dirent *entry = readdir(dir))
            EXPECT_NE(std::string(entry->d_name).rfind("tavo-kwin-", 0), 0u) << entry->d_name;
        closedir(dir);
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    remove_tree(runtime);
}

// A COMMAND that cannot be executed makes tavo exit 127 and report the exec error. The library
// must still be written, because it is materialized before the exec.
TEST(TavoLaunch, CommandThatCannotRunExits127AfterMaterializing) {
    struct Row {
        std::string command;
        std::string reason;
    };
    std::string scratch = make_scratch_dir();
    // Mode 0644 makes exec fail with Permission denied. The scratch directory itself, in the last
    // row, fails the same way.
    ASSERT_TRUE(write_file(scratch + "/not-executable", "#!/bin/sh\n", 0644));
    const Row rows[] = {
        {"tavo-no-such-command", "No such file or directory"},
        {"/nonexistent/tavo-no-such-command", "No such file or directory"},
        {scratch + "/not-executable", "Permission denied"},
        {scratch, "Permission denied"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.command);
        // A fresh runtime directory per row means the library check sees only what this launch
        // wrote.
        std::string runtime = make_scratch_dir();
        ProcessResult result = run_process({TAVO_BINARY, "-w", "1", "--", row.command, "arg"},
                                           launch_environment(runtime));
        EXPECT_EQ(result.status, 127);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "tavo: failed to exec " + row.command + ": " + row.reason + "\n");
        expect_library_file(runtime + gnu_library_tail, GNU_SHIM_FILE);
        remove_tree(runtime);
    }
    remove_tree(scratch);
}

// Each bad XDG_RUNTIME_DIR must stop tavo with status 1 and a materialize message before COMMAND
// runs. None of the rejected directories may gain an entry or change mode.
TEST(TavoLaunch, FailedMaterializationRunsNothing) {
    std::string scratch = make_scratch_dir();
    std::string open_root = scratch + "/open";
    std::string spaced_root = scratch + "/with space";
    std::string colon_root = scratch + "/with:colon";
    ASSERT_EQ(mkdir(open_root.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so chmod sets exactly 0750, which leaves the directory
    // group-accessible.
    ASSERT_EQ(chmod(open_root.c_str(), 0750), 0);
    ASSERT_EQ(mkdir(spaced_root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(colon_root.c_str(), 0700), 0);
    // A directory named "relative" really exists under scratch, which is passed to run_process.
    // The relative row must still be refused, with nothing written inside it.
    ASSERT_EQ(mkdir((scratch + "/relative").c_str(), 0700), 0);

    const std::string absolute = "XDG_RUNTIME_DIR must be set to an absolute per-user directory";
    const std::string separators = "XDG_RUNTIME_DIR must not contain white space or colons";
    struct Row {
        const char *runtime; // null: XDG_RUNTIME_DIR absent
        std::string reason;
    };
    const Row rows[] = {
        {nullptr, absolute},
        {"", absolute},
        {"relative", absolute},
        {"/nonexistent/tavo-runtime", "No such file or directory"},
        {open_root.c_str(), "directory is accessible by group or other users"},
        {spaced_root.c_str(), separators},
        {colon_root.c_str(), separators},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.runtime ? row.runtime : "<absent>");
        std::vector<std::string> env = base_environment();
        env.push_back("PATH=/usr/bin:/bin");
        if (row.runtime)
            env.push_back(std::string("XDG_RUNTIME_DIR=") + row.runtime);
        // The probe would print its environment: nothing may run.
        ProcessResult result =
            run_process({TAVO_BINARY, "-w", "1", "--", PROBE_BINARY}, env, scratch);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "tavo: failed to materialize embedded shim: " + row.reason + "\n");
    }
    EXPECT_EQ(list_dir(scratch + "/relative").size(), 0u);
    EXPECT_EQ(list_dir(open_root).size(), 0u);
    // A refused directory must keep its mode: tavo may not tighten its permissions.
    EXPECT_EQ(status_of(open_root).st_mode & 07777, 0750u);
    EXPECT_EQ(list_dir(spaced_root).size(), 0u);
    remove_tree(scratch);
}

// By default tavo picks the build from COMMAND's file, and a path that does not exist falls back
// to gnu. --libc gnu, glibc or musl forces the choice, and "auto" behaves like the default.
TEST(TavoLaunch, LibraryBuildFollowsTheCommandOrTheForcedKind) {
    if (!have_musl_probe())
        GTEST_SKIP() << "no musl toolchain: the musl probe was not built";
    std::string scratch = make_scratch_dir();
    // Copies that cannot be executed: detection reads them, then execvp fails, so no
    // program runs with a library of the other C library preloaded.
    std::string musl_file = scratch + "/musl-program";
    std::string gnu_file = scratch + "/gnu-program";
    // Copies with mode 0644 can be read for detection but not executed, so each row ends with
    // status 127 and only the library is checked.
    ASSERT_TRUE(write_file(musl_file, read_file(PROBE_MUSL_BINARY), 0644));
    ASSERT_TRUE(write_file(gnu_file, read_file(PROBE_BINARY), 0644));

    struct Row {
        std::vector<std::string> options;
        std::string command;
        bool musl;
    };
    const Row rows[] = {
        {{}, musl_file, true},
        {{}, gnu_file, false},
        {{"--libc", "auto"}, musl_file, true},
        {{"--libc", "gnu"}, musl_file, false},
        {{"--libc=glibc"}, musl_file, false},
        {{"--libc", "musl"}, gnu_file, true},
        {{"--libc", "musl"}, "/nonexistent/program", true},
        {{}, "/nonexistent/program", false},
    };
    for (const Row &row : rows) {
        std::string runtime = make_scratch_dir();
        std::vector<std::string> argv = {TAVO_BINARY, "-w", "1"};
        argv.insert(argv.end(), row.options.begin(), row.options.end());
        argv.insert(argv.end(), {"--", row.command});
        SCOPED_TRACE(row.command + (row.options.empty() ? "" : " with " + row.options[0]));
        ProcessResult result = run_process(argv, launch_environment(runtime));
        EXPECT_EQ(result.status, 127) << result.err;
        std::string wanted = runtime + (row.musl ? musl_library_tail : gnu_library_tail);
        std::string other = runtime + (row.musl ? gnu_library_tail : musl_library_tail);
        expect_library_file(wanted, row.musl ? MUSL_SHIM_FILE : GNU_SHIM_FILE);
        // The build that was not chosen must not have been written.
        EXPECT_EQ(status_of(other).st_mode, 0u) << other << " exists";
        remove_tree(runtime);
    }
    remove_tree(scratch);
}

TEST(TavoLaunch, MuslProgramRunsWithTheMuslLibrary) {
    if (!have_musl_probe())
        GTEST_SKIP() << "no musl toolchain: the musl probe was not built";
    std::string runtime = make_scratch_dir();
    ProcessResult result = run_process({TAVO_BINARY, "-w", "6", "--", PROBE_MUSL_BINARY, "x"},
                                       launch_environment(runtime));
    // The musl probe must actually run with the musl library first in LD_PRELOAD. The full output
    // is compared exactly.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(
        result.out,
        std::string("argv[0]=") + PROBE_MUSL_BINARY + "\nargv[1]=x\nLD_PRELOAD=" + runtime +
            musl_library_tail +
            "\nORVEL_DESKTOP=6\nORVEL_DEBUG unset\nORVEL_SWAY_PID unset\nORVEL_KWIN_PID unset\n");
    expect_library_file(runtime + musl_library_tail, MUSL_SHIM_FILE);
    remove_tree(runtime);
}

// A binary built without the musl shim must exit 1 when the musl build is needed, whether forced
// or detected, before creating anything in the runtime directory.
TEST(TavoLaunch, MissingMuslBuildIsReportedBeforeAnythingIsCreated) {
    std::string runtime = make_scratch_dir();
    const std::string unavailable = "tavo: embedded musl shim is unavailable in this build\n";
    struct Row {
        std::vector<std::string> args;
        bool runtime_set;
    };
    std::vector<Row> rows = {
        {{"--libc", "musl", "-w", "1", "--", PROBE_BINARY}, true},
        {{"--libc=musl", "-w", "1", "--", "/nonexistent/program"}, true},
        // The build is checked before the runtime directory is looked at.
        {{"--libc", "musl", "-w", "1", "--", PROBE_BINARY}, false},
    };
    // Only with a musl probe can automatic detection be tested to ask for the missing build.
    if (have_musl_probe())
        rows.push_back({{"-w", "1", "--", PROBE_MUSL_BINARY}, true});
    for (const Row &row : rows) {
        std::vector<std::string> argv = {TAVO_WITHOUT_MUSL_BINARY};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::vector<std::string> env = base_environment();
        // Rows without runtime_set keep only the base environment, so XDG_RUNTIME_DIR is absent.
        if (row.runtime_set)
            env = launch_environment(runtime);
        SCOPED_TRACE(row.args[0] + " ... " + row.args.back());
        ProcessResult result = run_process(argv, env);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, unavailable);
        // The runtime directory stays empty after every refused row.
        EXPECT_EQ(list_dir(runtime).size(), 0u);
    }

    // A program that needs the GNU build still starts.
    ProcessResult result = run_process({TAVO_WITHOUT_MUSL_BINARY, "-w", "1", "--", PROBE_BINARY},
                                       launch_environment(runtime));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(probe_variable(result.out, "LD_PRELOAD"), "=" + runtime + gnu_library_tail);
    expect_library_file(runtime + gnu_library_tail, GNU_SHIM_FILE);
    remove_tree(runtime);
}

// 32 launches started at the same moment into an empty runtime directory must all succeed and
// leave exactly one complete library file.
TEST(TavoLaunch, ConcurrentFirstLaunchesLeaveOneCompleteFile) {
    const int launchers = 32;
    std::string runtime = make_scratch_dir();
    std::vector<std::string> env = launch_environment(runtime);
    std::vector<char *> environment;
    // execve needs char * pointers. These point into `env`'s strings, which each forked child
    // inherits as a copy.
    for (std::string &entry : env)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    // Writable char arrays because execve takes char *const[], which string literals cannot
    // supply.
    char tavo[] = TAVO_BINARY, w[] = "-w", one[] = "1", dashes[] = "--", command[] = "/bin/true";
    char *argv[] = {tavo, w, one, dashes, command, nullptr};

    // Every child waits on the pipe until all are forked, then all exec at once.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < launchers; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each child first closes its copy of the write end. Otherwise the pipe would keep a
            // writer open and read would never see end of file.
            close(gate[1]);
            char byte;
            // read returns 0 only once every write end is closed, which happens when the parent
            // closes its own. The loop repeats only on an error such as an interrupted read.
            while (read(gate[0], &byte, 1) < 0) {
            }
            close(gate[0]);
            execve(argv[0], argv, environment.data());
            // 122 is reached only if execve returns, and it counts as a failure below.
            _exit(122);
        }
        children.push_back(child);
    }
    // Closing the parent's write end releases every waiting child at once.
    close(gate[0]);
    close(gate[1]);
    int succeeded = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        // Only a normal exit with status 0 counts. A signal or a nonzero status does not.
        succeeded += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(succeeded, launchers);
    std::string level3 = runtime + "/tavo/0.1.0/gnu";
    // The directory must hold the library alone, with no leftover temporary or partial file.
    EXPECT_EQ(list_dir(level3), std::vector<std::string>{"mapsling.so"});
    expect_library_file(level3 + "/mapsling.so", GNU_SHIM_FILE);
    remove_tree(runtime);
}

} // namespace
