/*
 * Asks sway, over its IPC socket, for a rule that puts every window of one process on a workspace,
 * and sets ORVEL_SWAY_PID only when sway accepts it, since the variable is cleared first.
 */
#include "sway_assign.h"

#include <cstdio>
#include <cstdlib>

#include "../shim/i3_ipc.h"

static const long sway_answer_ms = 200;

int assign_on_sway(long pid, int32_t workspace, int debug) {
    // One inherited from an earlier launch names some other process.
    unsetenv("ORVEL_SWAY_PID");
    const char *socket_path = i3_ipc_session_socket();
    if (!socket_path || pid <= 0 || workspace < 0)
        return 0;
    char command[96];
    // The workspace is zero-based here and one-based for sway, so 0 becomes "workspace number 1";
    // widening to long long keeps INT32_MAX + 1 from overflowing.
    std::snprintf(command, sizeof command, "assign [pid=%ld] workspace number %lld", pid,
                  static_cast<long long>(workspace) + 1);
    char answer[256];
    i3_ipc_outcome outcome =
        i3_ipc_command(socket_path, command, sway_answer_ms, answer, sizeof answer);
    if (debug) {
        // Control bytes become '?' so the answer stays on one line of standard error.
        for (char *c = answer; *c; ++c)
            if (static_cast<unsigned char>(*c) < 0x20)
                *c = '?';
        std::fprintf(stderr, "tavo: sway rule sent \"%s\" answer=%s%s\n", command,
                     outcome == i3_ipc_done      ? "success "
                     : outcome == i3_ipc_refused ? "refused "
                                                 : "none",
                     answer);
    }
    if (outcome != i3_ipc_done)
        return 0;
    char pid_text[32];
    std::snprintf(pid_text, sizeof pid_text, "%ld", pid);
    return setenv("ORVEL_SWAY_PID", pid_text, 1) == 0;
}
