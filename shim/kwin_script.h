// Under KWin on Wayland: a small KWin script that puts every window of one
// process on a workspace, loaded and started over D-Bus. Shared by the
// launcher (for COMMAND's own process) and the preload library (for each
// other process), so it uses the C library alone and every function is static
// inline.
//
// KWin ignores _NET_WM_DESKTOP on native Wayland windows and has no rules
// that can be given at run time, but its scripts hear of every window as it
// is added, before the next frame is composited: the script below moves a
// window of the process to the workspace there, so it is never drawn on the
// current one. KWin has already made the new window the active one by then
// (and a window leaving the current workspace while active leaves none), so
// the script gives the focus back to the window that had it, when that one is
// on the current workspace. While the user is on the workspace itself, a new
// window is left as KWin opens it, where the user is. The script stays while
// the process has a window open, so a window it shows minutes later is
// placed too, and unloads itself 5 s after the last one closed, or after a
// minute when none came (a KWin without QTimer for scripts: right after the
// first window). A process's pid is given to another only after it ended, and
// its windows close with its connection: a window the script would take for
// the process's own would have to come from a new process given the same pid
// within those 5 s, which takes the kernel going round every free pid first.
// It reads both KWin 5's names
// (clientAdded, desktop numbered from 1) and KWin 6's (windowAdded, a list of
// desktop objects), told apart by which the workspace has.
//
// The exchange: the script is written to a new file under XDG_RUNTIME_DIR
// (mkostemp: O_EXCL, mode 0600, in a directory that must be the user's own and
// closed to others), KWin's /Scripting loadScript(path, name) answers its id,
// and the script object's run starts it (its path is /Scripting/Script<id> in
// KWin 6 and /<id> in KWin 5.27: both are asked, one answers). KWin has read
// the file when run answers; the file is removed then, whatever happened. The
// script's name, tavo-place-<pid>, makes a second load for the same process
// fail (loadScript answers -1) while the first is still loaded.

#ifndef TAVO_KWIN_SCRIPT_H
#define TAVO_KWIN_SCRIPT_H

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "dbus_client.h"

// {pid}, {desktop} (zero-based), {name}: the printf arguments, in that order.
static const char kwin_place_script[] =
    "(function () {\n"
    "    var pid = %ld, target = %d, name = \"%s\";\n"
    "    var six = typeof workspace.windowAdded !== \"undefined\";\n"
    "    var added = six ? workspace.windowAdded : workspace.clientAdded;\n"
    "    var removed = six ? workspace.windowRemoved : workspace.clientRemoved;\n"
    "    var activated = six ? workspace.windowActivated : workspace.clientActivated;\n"
    "    function active() { return six ? workspace.activeWindow : workspace.activeClient; }\n"
    "    function activate(w) {\n"
    "        if (six) workspace.activeWindow = w; else workspace.activeClient = w;\n"
    "    }\n"
    "    function targetShown() {\n"
    "        return six ? workspace.currentDesktop === workspace.desktops[target]\n"
    "                   : workspace.currentDesktop === target + 1;\n"
    "    }\n"
    "    function shown(w) {\n"
    "        if (w.minimized) return false;\n"
    "        if (w.onAllDesktops) return true;\n"
    "        return six ? w.desktops.indexOf(workspace.currentDesktop) >= 0\n"
    "                   : w.desktop === workspace.currentDesktop;\n"
    "    }\n"
    "    var previous = active();\n"
    "    if (previous && previous.pid === pid) previous = null;\n"
    "    var open = [];\n"
    "    var done = false;\n"
    "    var timer = typeof QTimer !== \"undefined\" ? new QTimer() : null;\n"
    "    function finish() {\n"
    "        if (done) return;\n"
    "        done = true;\n"
    "        if (timer) timer.stop();\n"
    "        added.disconnect(onAdded);\n"
    "        removed.disconnect(onRemoved);\n"
    "        activated.disconnect(onActivated);\n"
    "        callDBus(\"org.kde.KWin\", \"/Scripting\", \"org.kde.kwin.Scripting\",\n"
    "                 \"unloadScript\", name);\n"
    "    }\n"
    "    function wait(ms) {\n"
    "        timer.interval = ms;\n"
    "        timer.start();\n"
    "    }\n"
    "    function onActivated(w) { if (w && w.pid !== pid) previous = w; }\n"
    "    function onRemoved(w) {\n"
    "        if (w === previous) previous = null;\n"
    "        var at = open.indexOf(w);\n"
    "        if (at < 0) return;\n"
    "        open.splice(at, 1);\n"
    "        if (open.length === 0 && !done) wait(5000);\n"
    "    }\n"
    "    function onAdded(w) {\n"
    "        if (done || !w || w.pid !== pid || w.popupWindow) return;\n"
    "        if (!targetShown()) {\n"
    "            if (six) {\n"
    "                var d = workspace.desktops[target];\n"
    "                if (d) w.desktops = [d];\n"
    "            } else if (target < workspace.desktops) {\n"
    "                w.desktop = target + 1;\n"
    "            }\n"
    "            if (active() === w && previous && shown(previous)) activate(previous);\n"
    "        }\n"
    "        if (!timer) { finish(); return; }\n"
    "        open.push(w);\n"
    "        timer.stop();\n"
    "    }\n"
    "    added.connect(onAdded);\n"
    "    removed.connect(onRemoved);\n"
    "    activated.connect(onActivated);\n"
    "    if (timer) {\n"
    "        timer.singleShot = true;\n"
    "        timer.timeout.connect(finish);\n"
    "        wait(60000);\n"
    "    }\n"
    "})();\n";

enum kwin_outcome {
    kwin_unreachable = -2, // no bus, no private runtime directory, no file
    kwin_no_answer = -1,   // no whole answer in time
    kwin_refused = 0,      // KWin answered, with an error or without loading
    kwin_running = 1,      // loaded and started
};

/// Whether this looks like a KDE Plasma session on Wayland: WAYLAND_DISPLAY
/// set, and KDE among XDG_CURRENT_DESKTOP's colon-separated names. KWin's
/// answer on the session bus decides the rest.
static inline bool kwin_wayland_session() {
    const char *wayland = getenv("WAYLAND_DISPLAY");
    const char *desktops = getenv("XDG_CURRENT_DESKTOP");
    if (!wayland || !wayland[0] || !desktops)
        return false;
    for (const char *at = desktops; *at;) {
        const char *end = strchr(at, ':');
        size_t n = end ? static_cast<size_t>(end - at) : strlen(at);
        if (n == 3 && strncmp(at, "KDE", 3) == 0)
            return true;
        at += n + (end ? 1 : 0);
    }
    return false;
}

/// Writes the script for pid to a new file under XDG_RUNTIME_DIR, its path in
/// path; false when the directory is missing, not the user's own, open to
/// others, or the file cannot be written.
static inline bool kwin_write_script(long pid, int desktop, const char *name, char *path,
                                     size_t path_size) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    struct stat status;
    if (!runtime || runtime[0] != '/' || lstat(runtime, &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
        return false;
    int n = snprintf(path, path_size, "%s/tavo-kwin-%ld-XXXXXX", runtime, pid);
    if (n < 0 || static_cast<size_t>(n) >= path_size)
        return false;
    char text[sizeof kwin_place_script + 64];
    int length = snprintf(text, sizeof text, kwin_place_script, pid, desktop, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text)
        return false;
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0)
        return false;
    // The system call itself: a preload library's own write would look at the bytes.
    size_t written = 0;
    while (written < static_cast<size_t>(length)) {
        long done = syscall(SYS_write, fd, text + written, static_cast<size_t>(length) - written);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            break;
        written += static_cast<size_t>(done);
    }
    close(fd);
    if (written != static_cast<size_t>(length)) {
        unlink(path);
        return false;
    }
    return true;
}

/// Whether KWin has read the script file watched by the inotify descriptor
/// watch (closed it after reading) by deadline (deadline_now_ms time).
static inline bool kwin_file_read(int watch, long deadline) {
    for (;;) {
        char events[sizeof(struct inotify_event) + 256];
        ssize_t n = read(watch, events, sizeof events);
        if (n > 0)
            return true; // the one event watched for
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && deadline_wait(watch, POLLIN, deadline))
            continue;
        return false;
    }
}

/// Asks KWin, within timeout_ms, to run a script that puts every window of
/// process pid on zero-based desktop. A line saying what was sent and
/// answered goes to report (for --debug). Keeps errno.
static inline kwin_outcome kwin_place_process(long pid, int desktop, long timeout_ms, char *report,
                                              size_t report_size) {
    int saved_errno = errno;
    report[0] = '\0';
    char name[48], path[512];
    snprintf(name, sizeof name, "tavo-place-%ld", pid);
    if (!kwin_write_script(pid, desktop, name, path, sizeof path)) {
        snprintf(report, report_size, "no script file (XDG_RUNTIME_DIR)");
        errno = saved_errno;
        return kwin_unreachable;
    }
    kwin_outcome outcome = kwin_no_answer;
    unsigned char calls[1024];
    dbus_writer w = {calls, sizeof calls, 0, false};
    const char *load_arguments[] = {path, name};
    dbus_link link;
    dbus_answer answer;
    int id = -1;
    if (!dbus_put_call(&w, 2, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                       load_arguments, 2) ||
        !dbus_open(&link, timeout_ms, calls, w.used)) {
        snprintf(report, report_size, "no session bus");
        unlink(path);
        errno = saved_errno;
        return kwin_unreachable;
    }
    if (!dbus_await(&link, 2, &answer)) {
        snprintf(report, report_size, "loadScript(%s) answer=none", name);
    } else if (answer.type == dbus_error) {
        snprintf(report, report_size, "loadScript(%s) answer=error %s", name, answer.error);
        outcome = kwin_refused;
    } else if ((id = answer.first_int) < 0) {
        snprintf(report, report_size, "loadScript(%s) answer=%d", name, id);
        outcome = kwin_refused;
    } else {
        // KWin numbers a script by how many it holds and serves it at the
        // path of that number: once an earlier script has gone while a later
        // one stays, a new script's number is that later one's, its path is
        // taken, and run at it reaches the other script. Scripting's start
        // runs every loaded script that is not running yet, ours among them;
        // a running one it leaves alone. Run at the path answers once KWin has
        // read the file, start before: whether KWin has read it is watched on
        // the file itself, so that it is removed only then.
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0 && inotify_add_watch(watch, path, IN_CLOSE_NOWRITE) < 0) {
            close(watch);
            watch = -1;
        }
        char six_path[48], five_path[32];
        snprintf(six_path, sizeof six_path, "/Scripting/Script%d", id);
        snprintf(five_path, sizeof five_path, "/%d", id);
        w = {calls, sizeof calls, 0, false};
        dbus_put_call(&w, 3, "org.kde.KWin", six_path, "org.kde.kwin.Script", "run", nullptr, 0);
        dbus_put_call(&w, 4, "org.kde.KWin", five_path, "org.kde.kwin.Script", "run", nullptr, 0);
        dbus_put_call(&w, 5, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start",
                      nullptr, 0);
        // The answers come in any order: run at the script's own path
        // answers once the file is read, start at once.
        dbus_answer answer;
        bool answered[3] = {false, false, false}, ran = false;
        bool sent = dbus_send_calls(&link, calls, w.used);
        int waiting = sent ? 3 : 0;
        while (waiting > 0 && dbus_next_answer(&link, &answer))
            if (answer.serial >= 3 && answer.serial <= 5 && !answered[answer.serial - 3]) {
                answered[answer.serial - 3] = true;
                ran = ran || answer.type == dbus_method_return;
                --waiting;
            }
        bool all_answered = sent && waiting == 0;
        bool read = ran && (watch < 0 || kwin_file_read(watch, link.deadline));
        if (watch >= 0)
            close(watch);
        outcome = ran && read ? kwin_running : all_answered ? kwin_refused : kwin_no_answer;
        snprintf(report, report_size, "loadScript(%s) answer=%d run answer=%s answers=%d read=%s",
                 name, id,
                 ran            ? "done"
                 : all_answered ? "error"
                                : "none",
                 sent ? 3 - waiting : 0,
                 watch < 0 ? "unwatched"
                 : read    ? "yes"
                           : "no");
        if (outcome != kwin_running) {
            // Loaded, never started: take it away again, without waiting.
            const char *unload_arguments[] = {name};
            w = {calls, sizeof calls, 0, false};
            if (dbus_put_call(&w, 6, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                              "unloadScript", unload_arguments, 1))
                dbus_send_calls(&link, calls, w.used);
        }
    }
    dbus_close(&link);
    unlink(path);
    errno = saved_errno;
    return outcome;
}

#endif
