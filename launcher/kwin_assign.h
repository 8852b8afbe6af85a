// Under KWin on Wayland: the script that sends the windows of COMMAND's process to the
// desktop.
#pragma once

#include <cstdint>

/// In a Plasma session on Wayland (WAYLAND_DISPLAY set, KDE in XDG_CURRENT_DESKTOP), asks
/// KWin (within 200 ms) to run a script that puts every window of process `pid` on
/// zero-based `workspace` (KWin's desktop workspace + 1) and, when the script runs, sets
/// ORVEL_KWIN_PID to `pid` so the library in that process does not ask again; otherwise
/// ORVEL_KWIN_PID is unset. With `debug`, one line on standard error says what was sent
/// and answered. Returns 1 when the script runs, else 0.
int place_on_kwin(long pid, int32_t workspace, int debug);
