// KWin's script for a process (kwin_script.h) and the D-Bus client under it
// (dbus_client.h): the bus address as the session writes it, calls answered
// by a real dbus-daemon (a return, an error, none in time), and the script's
// file, which is made only in a private runtime directory and never left
// behind. KWin itself is in tests/wayland/kwin_places.sh.

#include "library_test_support.h"

#include "kwin_script.h"

#include <dirent.h>

#include <string>

namespace {

// Only the first unix: entry with a path= or abstract= key is taken, wherever that key stands
// among the comma-separated keys and after any earlier ';'-separated transports; %XX escapes are
// decoded ("%20b%2cc" gives " b,c"). A truncated or non-hex escape, an empty path, a tmpdir-only
// entry, a list without unix: and an empty value all yield no address.
TEST(DbusAddress, FirstUnixSocketOfTheList) {
    struct Case {
        const char *value;
        bool found;
        bool abstract;
        const char *path;
    } cases[] = {
        {"unix:path=/run/user/1000/bus", true, false, "/run/user/1000/bus"},
        {"unix:abstract=/tmp/dbus-Ab12,guid=5da8804c", true, true, "/tmp/dbus-Ab12"},
        {"unix:guid=5da8,path=/tmp/a%20b%2cc", true, false, "/tmp/a b,c"},
        {"tcp:host=localhost,port=1;unix:path=/run/bus;unix:path=/other", true, false, "/run/bus"},
        {"unix:tmpdir=/tmp", false, false, ""},
        {"unix:path=", false, false, ""},
        {"unix:path=/tmp/bad%2", false, false, ""},
        {"unix:path=/tmp/bad%zz", false, false, ""},
        {"tcp:host=localhost,port=1", false, false, ""},
        {"", false, false, ""},
    };
    for (const Case &c : cases) {
        setenv("DBUS_SESSION_BUS_ADDRESS", c.value, 1);
        struct sockaddr_un address;
        socklen_t length = 0;
        ASSERT_EQ(dbus_session_address(&address, &length), c.found) << c.value;
        if (!c.found)
            continue;
        // An abstract name is stored after a leading NUL byte, so its text starts at sun_path + 1.
        size_t start = c.abstract ? 1 : 0;
        EXPECT_EQ(address.sun_path[0] == '\0', c.abstract) << c.value;
        EXPECT_EQ(std::string(address.sun_path + start), c.path) << c.value;
        // Path sockets count their trailing NUL and abstract names count their leading one
        // instead: "/run/bus" gives offsetof + 0 + 8 + 1, "/tmp/dbus-Ab12" gives offsetof + 1 + 14
        // + 0.
        EXPECT_EQ(length, offsetof(struct sockaddr_un, sun_path) + start + strlen(c.path) +
                              (c.abstract ? 0 : 1))
            << c.value;
    }
    // An unset variable also means no address, not a default one.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    struct sockaddr_un address;
    socklen_t length;
    EXPECT_FALSE(dbus_session_address(&address, &length));
}

// A dbus-daemon of the test's own, on a socket in a private directory that
// also serves as XDG_RUNTIME_DIR.
struct Bus {
    // dir is both the daemon's socket directory and the XDG_RUNTIME_DIR the script file is written
    // into, so leftovers() sees any file the code under test leaves.
    std::string dir, socket_path;
    pid_t pid = -1;
    Bus() {
        char templ[] = "/tmp/kwin-rules-test.XXXXXX";
        dir = mkdtemp(templ);
        socket_path = dir + "/bus";
        std::string address = "--address=unix:path=" + socket_path;
        pid = fork();
        // The child silences the daemon's output; if dbus-daemon is not installed, execlp fails
        // and the child exits 127 without making the socket.
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                   address.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Polls up to 100 times 20 ms, about two seconds, for the socket; a daemon that never
        // starts just leaves up() false so tests can skip.
        for (int i = 0; i < 100 && access(socket_path.c_str(), F_OK) != 0; ++i)
            usleep(20000);
        // Set only after the daemon is started, so every client call in the test reaches this
        // private bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    // The daemon is stopped and reaped before its socket and directory are removed.
    ~Bus() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unlink(socket_path.c_str());
        rmdir(dir.c_str());
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
    }
    bool up() const {
        return access(socket_path.c_str(), F_OK) == 0;
    }
    /// Names in the directory other than the bus's socket.
    std::string leftovers() const {
        std::string names;
        DIR *d = opendir(dir.c_str());
        // A failed opendir gives a null handle, which ends the loop at once and returns an empty
        // string.
        while (struct dirent *entry = d ? readdir(d) : nullptr)
            if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..") &&
                strcmp(entry->d_name, "bus"))
                names += std::string(entry->d_name) + " ";
        if (d)
            closedir(d);
        return names;
    }
};

/// One call to the bus daemon itself, answered within a second.
static bool call_bus(const char *member, const char *argument, dbus_answer *answer) {
    // The call is encoded into a 512-byte buffer first; the same 2 passed to dbus_put_call is the
    // one dbus_await waits for.
    unsigned char calls[512];
    dbus_writer w = {calls, sizeof calls, 0, false};
    const char *arguments[] = {argument};
    if (!dbus_put_call(&w, 2, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", member, arguments, argument ? 1 : 0))
        return false;
    dbus_link link;
    // 1000 is the bound in milliseconds shared by opening and awaiting the answer.
    if (!dbus_open(&link, 1000, calls, w.used))
        return false;
    bool answered = dbus_await(&link, 2, answer);
    dbus_close(&link);
    return answered;
}

// NameHasOwner answers a boolean ("b") read through first_int, GetId a 32-character string, and an
// unknown member an error reply whose name is kept in error.
TEST(DbusClient, ReturnsAndErrorsOfARealBus) {
    Bus bus;
    if (!bus.up())
        GTEST_SKIP() << "no dbus-daemon (Debian: dbus)";
    dbus_answer answer;
    ASSERT_TRUE(call_bus("NameHasOwner", "org.freedesktop.DBus", &answer));
    EXPECT_EQ(answer.type, dbus_method_return);
    EXPECT_STREQ(answer.signature, "b");
    EXPECT_EQ(answer.first_int, 1);
    ASSERT_TRUE(call_bus("NameHasOwner", "org.example.Nobody", &answer));
    EXPECT_EQ(answer.first_int, 0);
    ASSERT_TRUE(call_bus("GetId", nullptr, &answer));
    EXPECT_STREQ(answer.signature, "s");
    EXPECT_EQ(strlen(answer.first_text), 32u) << answer.first_text;
    ASSERT_TRUE(call_bus("NoSuchMethod", "x", &answer));
    EXPECT_EQ(answer.type, dbus_error);
    EXPECT_STREQ(answer.error, "org.freedesktop.DBus.Error.UnknownMethod");
}

// The listener never accepts or writes; listen() still queues the connection, so dbus_open
// succeeds and only the 200 ms bound ends dbus_await.
TEST(DbusClient, ASilentPeerCostsTheTimeoutAlone) {
    char templ[] = "/tmp/kwin-rules-silent.XXXXXX";
    std::string dir = mkdtemp(templ), path = dir + "/bus";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    unsigned char calls[512];
    dbus_writer w = {calls, sizeof calls, 0, false};
    ASSERT_TRUE(dbus_put_call(&w, 2, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                              "start", nullptr, 0));
    long start = deadline_now_ms();
    dbus_link link;
    dbus_answer answer;
    ASSERT_TRUE(dbus_open(&link, 200, calls, w.used));
    EXPECT_FALSE(dbus_await(&link, 2, &answer));
    dbus_close(&link);
    long spent = deadline_now_ms() - start;
    // At least 190 ms shows the bound was waited out; under 1000 ms shows nothing added a longer
    // wait.
    EXPECT_GE(spent, 190);
    EXPECT_LT(spent, 1000);
    close(listener);
    unlink(path.c_str());
    rmdir(dir.c_str());
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(KwinScript, NoKwinOnTheBusIsARefusalAndLeavesNoFile) {
    Bus bus;
    if (!bus.up())
        GTEST_SKIP() << "no dbus-daemon (Debian: dbus)";
    char report[256];
    // errno is preset to an unrelated value to check that a refusal leaves errno untouched.
    errno = EXDEV;
    EXPECT_EQ(kwin_place_process(1234, 2, 1000, report, sizeof report), kwin_refused);
    EXPECT_EQ(errno, EXDEV);
    // The script name is built from the process id, and a bus without KWin answers ServiceUnknown,
    // which counts as a refusal rather than an unreachable bus.
    EXPECT_STREQ(report, "loadScript(tavo-place-1234) answer=error "
                         "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_EQ(bus.leftovers(), "");
}

TEST(KwinScript, TheFileIsWrittenOnlyInAPrivateRuntimeDirectory) {
    Bus bus;
    if (!bus.up())
        GTEST_SKIP() << "no dbus-daemon (Debian: dbus)";
    char path[512];
    ASSERT_TRUE(kwin_write_script(77, 3, "tavo-place-77", path, sizeof path));
    struct stat status;
    ASSERT_EQ(stat(path, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    FILE *file = fopen(path, "r");
    // 64 bytes of room beyond the template hold the substituted values; the buffer starts zeroed
    // and fread gets one byte less, so the text stays NUL-terminated.
    char text[sizeof kwin_place_script + 64] = {};
    fread(text, 1, sizeof text - 1, file);
    fclose(file);
    EXPECT_NE(strstr(text, "var pid = 77, target = 3, name = \"tavo-place-77\";"), nullptr);
    unlink(path);

    // A runtime directory readable by others is not private: writing the script is refused and
    // placing the process reports kwin_unreachable.
    chmod(bus.dir.c_str(), 0755);
    char report[256];
    EXPECT_FALSE(kwin_write_script(77, 3, "tavo-place-77", path, sizeof path));
    EXPECT_EQ(kwin_place_process(77, 3, 1000, report, sizeof report), kwin_unreachable);
    // The private mode is restored before checking that the refused attempts left no file.
    chmod(bus.dir.c_str(), 0700);
    EXPECT_EQ(bus.leftovers(), "");
}

// Both variables must be set; WAYLAND_DISPLAY must be non-empty and KDE must be a whole
// colon-separated entry of XDG_CURRENT_DESKTOP, so "KDEX" does not count.
TEST(KwinScript, OnlyAPlasmaSessionOnWayland) {
    struct Case {
        const char *wayland, *desktops;
        bool plasma;
    } cases[] = {
        {"wayland-0", "KDE", true},
        {"wayland-0", "ubuntu:KDE", true},
        {"wayland-0", "KDE:GNOME", true},
        {"wayland-0", "GNOME", false},
        {"wayland-0", "KDEX", false},
        {"wayland-0", "", false},
        {"", "KDE", false},
        {nullptr, "KDE", false},
        {"wayland-0", nullptr, false},
    };
    for (const Case &c : cases) {
        // A null case unsets the variable, which must behave like the empty value.
        c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
        c.desktops ? setenv("XDG_CURRENT_DESKTOP", c.desktops, 1) : unsetenv("XDG_CURRENT_DESKTOP");
        EXPECT_EQ(kwin_wayland_session(), c.plasma)
            << (c.wayland ? c.wayland : "(unset)") << " " << (c.desktops ? c.desktops : "(unset)");
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_CURRENT_DESKTOP");
}

} // namespace
