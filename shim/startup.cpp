// What runs once, from the constructor, before the program's own code: which
// role this process plays (a sandboxed helper opens no connection of ours),
// the startup gate the launcher may leave, and dropping a startup notification
// identifier whose sequence has ended. Edits the environment array in place.
// Calls base.cpp only.

#include "mapsling_internal.h"

// ---------------------------------------------------------------------------
// Startup announcement made while the program starts
// ---------------------------------------------------------------------------
// The launcher may leave its startup notification announcement to its helper,
// which makes it while this program starts, so that the launch does not wait
// on the X server before its exec. ORVEL_STARTUP_GATE then reads "FD:PID:MODE":
// the read end of a pipe on which the helper writes the sequence's identifier
// once the server has handled the announcement (nothing when it failed), and
// the launcher's short-lived middle process, now a child of this process, to
// reap. The program's own code must not run before that: it may hand its
// request to an instance already running, whose window must find the sequence
// announced. So the first process waits at the gate here, bounded, then puts
// the identifier in place of the launcher's stand-in in DESKTOP_STARTUP_ID
// (MODE "new"; "change" leaves an inherited one as it is) and in
// ORVEL_STARTUP_ID, or drops them when there is none. Replacing a variable
// that exists keeps the environment array that main's envp points to.

static const long startup_gate_ms = 2000;

extern char **environ;

/// The slot of `name` in the environment array, or null. These edits work on
/// the array itself: a program may bring a setenv and unsetenv of its own
/// (bash does, for its shell variables) that never touch the array its main
/// was given, and that is the one it reads its environment from.
static char **environment_slot(const char *name) {
    size_t length = strlen(name);
    for (char **entry = environ; entry && *entry; ++entry)
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return entry;
    return nullptr;
}

/// Removes every entry of `name`, closing the gap in place.
static void remove_variable(const char *name) {
    for (char **slot = environment_slot(name); slot; slot = environment_slot(name))
        for (char **entry = slot; *entry; ++entry)
            entry[0] = entry[1];
}

/// Gives a variable that is set the value `value`, with `storage` (which
/// outlives the process image) as the new entry.
static void replace_variable(const char *name, const char *value, char *storage, size_t size) {
    char **slot = environment_slot(name);
    if (!slot)
        return;
    snprintf(storage, size, "%s=%s", name, value);
    *slot = storage;
}

/// Parses "FD:PID:MODE"; false when the text is not of that form.
static bool parse_startup_gate(const char *text, int *fd, pid_t *middle, bool *fresh) {
    char *end = nullptr;
    long descriptor = strtol(text, &end, 10);
    if (end == text || *end != ':' || descriptor < 0 || descriptor > 65535)
        return false;
    const char *next = end + 1;
    long pid = strtol(next, &end, 10);
    if (end == next || *end != ':' || pid <= 0 || pid > 0x3fffffffL)
        return false;
    *fresh = strcmp(end + 1, "new") == 0;
    if (!*fresh && strcmp(end + 1, "change") != 0)
        return false;
    *fd = static_cast<int>(descriptor);
    *middle = static_cast<pid_t>(pid);
    return true;
}

/// Reads the gate until the helper closes it or the bound passes; the
/// identifier's length, 0 when none came.
static size_t read_startup_gate(int fd, char *id, size_t size) {
    long deadline = monotonic_ms() + startup_gate_ms;
    size_t length = 0;
    for (;;) {
        long left = deadline - monotonic_ms();
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = left > 0 ? poll(&entry, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0; // no answer in time: no sequence to rely on
        ssize_t got = read(fd, id + length, size - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
        if (length == size - 1)
            return 0; // longer than any identifier the helper writes
    }
    id[length] = '\0';
    return strlen(id) == length ? length : 0;
}

void pass_startup_gate() {
    static char desktop_entry[sizeof "DESKTOP_STARTUP_ID=" + 512];
    static char launch_entry[sizeof "ORVEL_STARTUP_ID=" + 512];
    char **gate = environment_slot("ORVEL_STARTUP_GATE");
    if (!gate)
        return;
    int fd = -1;
    pid_t middle = 0;
    bool fresh = false;
    bool valid = parse_startup_gate(*gate + sizeof "ORVEL_STARTUP_GATE", &fd, &middle, &fresh);
    remove_variable("ORVEL_STARTUP_GATE");
    if (!valid)
        return;
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    char id[512];
    size_t length = 0;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
        length = read_startup_gate(fd, id, sizeof id);
        close(fd);
    }
    if (length > 0) {
        if (fresh)
            replace_variable("DESKTOP_STARTUP_ID", id, desktop_entry, sizeof desktop_entry);
        replace_variable("ORVEL_STARTUP_ID", id, launch_entry, sizeof launch_entry);
    } else {
        if (fresh)
            remove_variable("DESKTOP_STARTUP_ID");
        remove_variable("ORVEL_STARTUP_ID");
        remove_variable("ORVEL_STARTUP_MARK");
    }
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: startup gate id=%s\n", (long)getpid(),
                length > 0 ? id : "none");
}

// ---------------------------------------------------------------------------
// Stale startup notification identifier
// ---------------------------------------------------------------------------
// The launcher hands the program a startup notification identifier in
// DESKTOP_STARTUP_ID, repeats it in ORVEL_STARTUP_ID and names in
// ORVEL_STARTUP_MARK a file that exists while the launch's sequence is open.
// A process started after the sequence ended must not present the identifier
// with windows of its own: window managers take the timestamp inside it for
// the user's last action and deny such a window the focus (metacity and marco
// mark it as demanding attention). So a process that finds its inherited
// identifier is the launch's and the file gone drops the variable before the
// program reads it. An identifier that differs (one a program set for a
// launch of its own) is left alone, and so is every identifier when the file
// cannot be told absent.

void drop_stale_startup_id() {
    const char *id = getenv("DESKTOP_STARTUP_ID");
    const char *launch_id = getenv("ORVEL_STARTUP_ID");
    const char *mark = getenv("ORVEL_STARTUP_MARK");
    if (!id || !launch_id || !mark || !mark[0] || strcmp(id, launch_id) != 0)
        return;
    if (access(mark, F_OK) == 0 || errno != ENOENT)
        return;
    remove_variable("DESKTOP_STARTUP_ID");
    if (debug_enabled())
        fprintf(stderr, "zeziveriz[%ld]: dropped stale DESKTOP_STARTUP_ID\n", (long)getpid());
}

// ---------------------------------------------------------------------------
// Process role
// ---------------------------------------------------------------------------

/// 1 when a command line (arguments separated by NUL bytes, n bytes) is that
/// of a helper process of a multi-process program: Chromium and Electron
/// helpers carry "--type=" somewhere in it, Firefox's content processes an
/// argument "-contentproc". Such processes run in sandboxes that forbid
/// opening display connections and even asking a socket for its peer.
static int is_helper_command_line(char *text, size_t n) {
    static const char content_process[] = "-contentproc";
    for (size_t start = 0; start < n;) {
        size_t length = strnlen(text + start, n - start);
        if (length == sizeof content_process - 1 &&
            memcmp(text + start, content_process, length) == 0)
            return 1;
        start += length + 1;
    }
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\0')
            text[i] = ' ';
    return memmem(text, n, "--type=", 7) != nullptr;
}

/// Forbids side connections in helper processes (see is_helper_command_line).
/// Only the first 4095 bytes of the command line are looked at.
void detect_process_role() {
    FILE *cmdline = fopen("/proc/self/cmdline", "rb");
    if (!cmdline)
        return;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, cmdline);
    fclose(cmdline);
    text[n] = '\0';
    if (is_helper_command_line(text, n))
        allow_side_connection = 0;
}
