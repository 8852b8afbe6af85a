// Under sway: the rule that sends the windows of COMMAND's process to the workspace.
#pragma once

#include <cstdint>

/// When SWAYSOCK names a socket of this user's, asks sway (within 200 ms) to put every
/// window of process `pid` on zero-based `workspace` (sway's workspace number workspace + 1)
/// and, when sway took the rule, sets ORVEL_SWAY_PID to `pid` so the library in that process
/// does not ask again; otherwise ORVEL_SWAY_PID is unset. With `debug`, one line on standard
/// error says what was sent and answered. Returns 1 when sway took the rule, else 0.
int assign_on_sway(long pid, int32_t workspace, int debug);
