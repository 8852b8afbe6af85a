// Under sway, which does not read _NET_WM_DESKTOP: a rule that sends every
// window of this process to the target workspace, given before the process
// shows its first window. Offers register_with_sway to the front door (a
// Wayland connection) and to the placements (an X11 map); calls base.cpp and
// i3_ipc.h.

#include "mapsling_internal.h"

#include "i3_ipc.h"

// ---------------------------------------------------------------------------
// sway's rule for this process
// ---------------------------------------------------------------------------
// sway puts a new window where an `assign` rule that matches it says, as it
// creates the window: the rule `assign [pid=PID] workspace number N+1` (sway
// numbers workspaces from 1, ORVEL_DESKTOP from 0) takes every window of the
// process PID, Wayland-native or XWayland (whose process sway reads from
// _NET_WM_PID), and the window is never shown where the user is. Rules last
// until sway's configuration is reloaded, so only a process about to show a
// window gets one: at its Wayland connection, or at the first X11 map the
// library sees, before that map request goes out. Each process tries once,
// and waits for sway's answer at most sway_answer_ms. The launcher gives the
// rule for COMMAND's own process before its exec and names that process in
// ORVEL_SWAY_PID, so it is not given twice. A sandboxed helper process (no
// side connections) makes no connection here either.

static const long sway_answer_ms = 200;

// The process that made its one try.
static pid_t sway_tried_by;

/// Gives sway the rule for this process, once per process; cause names what
/// led here, for the debug log. Keeps errno.
void register_with_sway(const char *cause) {
    if (!first_try_in_process(&sway_tried_by))
        return; // tried already, or another thread of this process tries
    errno_keeper keep;
    pid_t self = getpid();
    int desktop = target_desktop();
    if (desktop < 0 || !allow_side_connection)
        return;
    const char *socket_path = i3_ipc_session_socket();
    if (!socket_path)
        return;
    if (pid_in_environment("ORVEL_SWAY_PID") == self) {
        if (debug_enabled())
            fprintf(stderr, "zeziveriz[%ld]: sway rule cause=%s skipped: given by the launcher\n",
                    (long)self, cause);
        return;
    }
    char command[96];
    snprintf(command, sizeof command, "assign [pid=%ld] workspace number %lld", (long)self,
             static_cast<long long>(desktop) + 1);
    char answer[256];
    i3_ipc_outcome outcome =
        i3_ipc_command(socket_path, command, sway_answer_ms, answer, sizeof answer);
    if (debug_enabled()) {
        make_printable(answer);
        fprintf(stderr, "zeziveriz[%ld]: sway rule cause=%s sent \"%s\" answer=%s%s\n", (long)self,
                cause, command,
                outcome == i3_ipc_done      ? "success "
                : outcome == i3_ipc_refused ? "refused "
                                            : "none",
                answer);
    }
}
