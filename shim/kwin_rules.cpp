// Under KWin on Wayland, which does not read _NET_WM_DESKTOP on native Wayland
// windows: a KWin script that sends every window of this process to the target
// workspace, started before the process shows its first window. Offers
// register_with_kwin to the front door (a Wayland connection); calls base.cpp
// and kwin_script.h.

#include "mapsling_internal.h"

#include "kwin_script.h"

// ---------------------------------------------------------------------------
// KWin's script for this process
// ---------------------------------------------------------------------------
// The script (kwin_script.h) moves each window of this process as KWin adds
// it, hands the focus back and unloads itself. Only a process about to show a
// Wayland window starts one, at its Wayland connection; each process tries
// once and waits for KWin at most kwin_answer_ms. The launcher starts the
// script for COMMAND's own process before its exec (a static COMMAND, or one
// that reaches libwayland by a handle of its own, is placed too) and names
// that process in ORVEL_KWIN_PID, so it is not started twice. XWayland windows need none:
// KWin's X11 side honours _NET_WM_DESKTOP, and the user time 0 the placement
// sets for KWin (manager_conventions.cpp) keeps it from activating the window
// or following it to its workspace, as under KWin on X11. Nothing happens
// outside a Plasma session on Wayland (WAYLAND_DISPLAY set and KDE in
// XDG_CURRENT_DESKTOP), so an X11 session is never touched; nor in a sandboxed
// helper process (no side connections).

static const long kwin_answer_ms = 200;

// The process that made its one try.
static pid_t kwin_tried_by;

/// Starts KWin's script for this process, once per process; cause names what
/// led here, for the debug log. Keeps errno.
void register_with_kwin(const char *cause) {
    if (!first_try_in_process(&kwin_tried_by))
        return; // tried already, or another thread of this process tries
    errno_keeper keep;
    pid_t self = getpid();
    int desktop = target_desktop();
    if (desktop < 0 || !allow_side_connection || !kwin_wayland_session())
        return;
    if (pid_in_environment("ORVEL_KWIN_PID") == self) {
        if (debug_enabled())
            fprintf(stderr,
                    "zeziveriz[%ld]: kwin script cause=%s skipped: started by the launcher\n",
                    (long)self, cause);
        return;
    }
    char report[256];
    kwin_outcome outcome = kwin_place_process(self, desktop, kwin_answer_ms, report, sizeof report);
    if (debug_enabled()) {
        make_printable(report);
        fprintf(stderr, "zeziveriz[%ld]: kwin script cause=%s desktop=%d %s outcome=%s\n",
                (long)self, cause, desktop, report,
                outcome == kwin_running     ? "running"
                : outcome == kwin_refused   ? "refused"
                : outcome == kwin_no_answer ? "no-answer"
                                            : "unreachable");
    }
}
