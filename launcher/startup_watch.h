// What the announcement (startup_announce.cpp) and the helper that ends the sequence
// (startup_watch.cpp) share: the watch over the sequence, which the announcement fills and
// hands to the helper, the helper itself, and sending a message. Internal to the launcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "x11_client.h"

// The most windows the helper remembers as already looked at, and as on their way.
inline constexpr size_t max_known_windows = 1024;
inline constexpr size_t max_pending_windows = 64;
// The size of a startup message's buffer, its NUL included.
inline constexpr size_t max_message = 1024;

enum AtomIndex {
    ATOM_INFO_BEGIN,
    ATOM_INFO,
    ATOM_CLIENT_LIST,
    ATOM_STARTUP_ID,
    ATOM_WM_PID,
    ATOM_WM_CHECK,
    ATOM_WM_NAME,
    ATOM_HERBST_HOOK,
    ATOM_COUNT,
};

/// The names of the atoms above, in their order.
extern const char *const startup_atom_names[ATOM_COUNT];

/// What the announcement and the helper share: the connection, the sequence and the
/// windows already looked at.
struct StartupWatch {
    XConnection connection;
    uint32_t atoms[ATOM_COUNT];
    uint32_t window; // ours: identifies our messages and receives the timestamp
    uint32_t timestamp;
    int timestamp_seen;
    int list_changed; // _NET_CLIENT_LIST changed since it was last read
    char id[512];
    char mark[4096];
    char command_name[256];
    pid_t command_pid;
    int64_t started_ms;
    size_t known_count;
    uint32_t known[max_known_windows];
    // The window manager's check window as the announcement read it (0: none), and its
    // identity for the command's processes: ORVEL_WM's text, empty when none was made out.
    uint32_t wm_check;
    char manager[192];
    // The window manager's client id bits (of its check window), to tell its frames apart.
    uint32_t wm_client;
    // Top-level windows of other clients made since the launch and not destroyed.
    size_t created_count;
    uint32_t created[max_known_windows];
    // Those of them neither taken on by the window manager nor destroyed yet: a window may
    // be on its way.
    size_t pending_count;
    uint32_t pending[max_pending_windows];
};

/// The connection's event handler while the watch is filled and watched (context: the
/// StartupWatch): takes the timestamp from our window, notes changes of _NET_CLIENT_LIST,
/// and keeps the windows on their way.
void note_watch_event(void *context, const unsigned char *event);

/// Sends `message` as a broadcast on the root window, from our window. Returns 1, or 0
/// when it does not fit or a write failed.
int broadcast_startup_message(StartupWatch *watch, const char *message);

/// Closes every descriptor but `keep_a` and `keep_b` (either may be -1) and puts /dev/null
/// on 0, 1 and 2, so that the helper holds neither the terminal nor any pipe of COMMAND.
void close_other_descriptors(int keep_a, int keep_b);

/// The helper, in a process of its own, once the sequence is announced: waits for the
/// launch's window, the end of the command (`pidfd`, or -1 to look at /proc) or the bound,
/// then removes the mark file and ends the sequence with "remove:".
void run_startup_helper(StartupWatch *watch, int pidfd);
