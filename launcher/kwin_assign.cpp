/*
 * Asks KWin, through kwin_place_process, to move the windows of process `pid` to a workspace,
 * waiting up to kwin_answer_ms. On success it records the pid in ORVEL_KWIN_PID for the library in
 * that process. Any other outcome leaves that variable unset, because it is cleared before any
 * test.
 */
#include "kwin_assign.h"

#include <cstdio>
#include <cstdlib>

#include "../shim/kwin_script.h"

static const long kwin_answer_ms = 200;

int place_on_kwin(long pid, int32_t workspace, int debug) {
    // One inherited from an earlier launch names some other process.
    unsetenv("ORVEL_KWIN_PID");
    if (!kwin_wayland_session() || pid <= 0 || workspace < 0)
        return 0;
    char report[256];
    kwin_outcome outcome =
        kwin_place_process(pid, static_cast<int>(workspace), kwin_answer_ms, report, sizeof report);
    if (debug) {
        // Control characters in the report are shown as '?', so the debug output stays on one
        // line.
        for (char *c = report; *c; ++c)
            if (static_cast<unsigned char>(*c) < 0x20)
                *c = '?';
        std::fprintf(stderr, "tavo: kwin script desktop=%d %s outcome=%s\n",
                     static_cast<int>(workspace), report,
                     outcome == kwin_running     ? "running"
                     : outcome == kwin_refused   ? "refused"
                     : outcome == kwin_no_answer ? "no-answer"
                                                 : "unreachable");
    }
    // Only the running outcome sets the variable; refused, no-answer and unreachable return 0 with
    // it still unset.
    if (outcome != kwin_running)
        return 0;
    char pid_text[32];
    std::snprintf(pid_text, sizeof pid_text, "%ld", pid);
    return setenv("ORVEL_KWIN_PID", pid_text, 1) == 0;
}
