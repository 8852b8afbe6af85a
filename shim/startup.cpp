// What runs once, from the constructor, before the program's own code: which
// role this process plays (a sandboxed helper opens no connection of ours),
// the startup gate the launcher may leave, and dropping a startup notification
// identifier whose sequence has ended. Edits the environment array in place.
// Calls base.cpp only.

#include "mapsling_internal.h"

#include <fcntl.h>

// ---------------------------------------------------------------------------
// Startup announcement made while the program starts
// ---------------------------------------------------------------------------
// The launcher may leave its startup notification announcement to its helper,
// which makes it while this program starts, so that the launch does not wait
// on the X server before its exec. ORVEL_STARTUP_GATE then reads
// "FD:DEV:INO:PID:MODE": the read end of a pipe on which the helper writes the
// sequence's identifier once the server has handled the announcement (nothing
// when it failed), with the device and inode of that pipe, and the launcher's
// short-lived middle process, now a child of this process, to reap. The
// program's own code must not run before that: it may hand its request to an
// instance already running, whose window must find the sequence announced. So
// the first process waits at the gate here, bounded, then puts the identifier
// in place of the launcher's stand-in in DESKTOP_STARTUP_ID (MODE "new";
// "change" leaves an inherited one as it is) and in ORVEL_STARTUP_ID, or drops
// them when there is none. After the identifier and a NUL the helper may write
// the window manager it made out, which goes in place of the launcher's empty
// ORVEL_WM (manager_identity.h); without one, ORVEL_WM goes. Replacing a variable that exists keeps
// the environment array that main's envp points to.
//
// The variable may also be one the launcher never set for this process: set
// by hand, or handed down by a process that did not load the library. So it
// goes from the environment before anything else, and the descriptor and the
// process it names are touched only when they are the launcher's: the
// descriptor the read end of exactly that pipe, the process a child of this
// one that has ended within the bound. Anything else leaves the program's
// descriptors, children and identifiers as they were.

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

/// Reads a plain decimal number at *text (digits only, no sign, no leading
/// zero) up to `limit`, and moves *text past it.
static bool read_decimal(const char **text, unsigned long long limit, unsigned long long *value) {
    const char *p = *text;
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9'))
        return false;
    unsigned long long number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (number > (limit - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    *text = p;
    *value = number;
    return true;
}

bool parse_startup_gate(const char *text, startup_gate *gate) {
    unsigned long long fd = 0, device = 0, inode = 0, pid = 0;
    const char *p = text;
    if (!read_decimal(&p, 0x7fffffffULL, &fd) || *p++ != ':' || !read_decimal(&p, ~0ULL, &device) ||
        *p++ != ':' || !read_decimal(&p, ~0ULL, &inode) || *p++ != ':' ||
        !read_decimal(&p, 0x3fffffffULL, &pid) || pid == 0 || *p++ != ':')
        return false;
    bool fresh = strcmp(p, "new") == 0;
    if (!fresh && strcmp(p, "change") != 0)
        return false;
    gate->fd = static_cast<int>(fd);
    gate->device = device;
    gate->inode = inode;
    gate->middle = static_cast<pid_t>(pid);
    gate->fresh = fresh;
    return true;
}

/// Whether the gate's descriptor is the read end of the very pipe the
/// launcher made: a descriptor the program brought (its standard input, say)
/// is another file, or another pipe.
static bool gate_descriptor_is_launchers(const startup_gate &gate) {
    struct stat status;
    if (fstat(gate.fd, &status) != 0 || !S_ISFIFO(status.st_mode) ||
        static_cast<unsigned long long>(status.st_dev) != gate.device ||
        static_cast<unsigned long long>(status.st_ino) != gate.inode)
        return false;
    int flags = fcntl(gate.fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

/// Reaps the middle process once it has ended, waiting no later than
/// `deadline`. False, having reaped nothing, when it is no child of this
/// process or has not ended by then. The middle process ends right after
/// starting the helper, so the wait is short; a child that the program
/// brought through its exec and that runs on is left to the program.
static bool reap_middle(pid_t middle, long deadline) {
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(middle), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR)
                continue;
            return false; // not a child of this process
        }
        if (info.si_pid == middle)
            return true;
        if (monotonic_ms() >= deadline)
            return false;
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

/// Reads the gate until the helper closes it or the deadline passes; the
/// identifier's length, 0 when none came.
static size_t read_startup_gate(int fd, char *id, size_t size, long deadline) {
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
    return length;
}

void pass_startup_gate() {
    static char desktop_entry[sizeof "DESKTOP_STARTUP_ID=" + 512];
    static char launch_entry[sizeof "ORVEL_STARTUP_ID=" + 512];
    static char manager_entry[sizeof "ORVEL_WM=" + 712];
    char **slot = environment_slot("ORVEL_STARTUP_GATE");
    if (!slot)
        return;
    long deadline = monotonic_ms() + startup_gate_ms;
    // The variable goes first, whatever follows: no child of the program may
    // find it. The text is kept in a copy of our own.
    char text[128];
    const char *value = *slot + sizeof "ORVEL_STARTUP_GATE";
    size_t value_length = strlen(value);
    bool fits = value_length < sizeof text;
    memcpy(text, value, fits ? value_length + 1 : 1);
    text[fits ? value_length : 0] = '\0';
    remove_variable("ORVEL_STARTUP_GATE");
    startup_gate gate;
    const char *refused = nullptr;
    if (!fits || !parse_startup_gate(text, &gate))
        refused = "malformed";
    else if (!gate_descriptor_is_launchers(gate))
        refused = "not-the-launchers-pipe";
    else if (!reap_middle(gate.middle, deadline))
        refused = "no-middle-process";
    if (refused) {
        if (debug_enabled())
            fprintf(stderr, "zeziveriz[%ld]: startup gate ignored reason=%s\n", (long)getpid(),
                    refused);
        return;
    }
    // The identifier, then (after a NUL) the manager the helper made out.
    char handed[712];
    size_t handed_length = read_startup_gate(gate.fd, handed, sizeof handed, deadline);
    close(gate.fd);
    if (handed_length == 0)
        handed[0] = '\0';
    char id[512];
    size_t length = strlen(handed);
    if (length >= sizeof id)
        length = 0;
    memcpy(id, handed, length);
    id[length] = '\0';
    const char *manager = length > 0 && length + 1 < handed_length ? handed + length + 1 : nullptr;
    if (manager && strlen(manager) == handed_length - length - 1)
        replace_variable("ORVEL_WM", manager, manager_entry, sizeof manager_entry);
    else
        remove_variable("ORVEL_WM");
    if (length > 0) {
        if (gate.fresh)
            replace_variable("DESKTOP_STARTUP_ID", id, desktop_entry, sizeof desktop_entry);
        replace_variable("ORVEL_STARTUP_ID", id, launch_entry, sizeof launch_entry);
    } else {
        if (gate.fresh)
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
