// Startup notification for the launch: the window manager learns that a window started
// with the identifier in DESKTOP_STARTUP_ID belongs on the chosen workspace. That reaches
// windows the preload library never sees: a program that hands its request to an instance
// already running (a terminal server, a browser) has that instance open the window, and
// the instance tags it with the identifier (_NET_STARTUP_ID). A short-lived helper ends
// the sequence again, so that no busy cursor lingers.
#pragma once

#include <cstdint>

/// Announces the launch of `command` on `workspace` to the window manager, when DISPLAY
/// names a local X server that accepts the connection: a "new:" sequence whose identifier
/// it exports in DESKTOP_STARTUP_ID, or, when DESKTOP_STARTUP_ID is already set, a
/// "change:" of that sequence to the workspace. A detached helper ends the sequence again.
/// `mark_directory` is a private directory for the file that tells the preload library the
/// sequence is open.
///
/// Without `gated`, it waits until the server has handled the messages. With `gated` (the
/// caller has made sure that the preload library will run in COMMAND's process), the helper
/// announces while COMMAND starts: the library waits for the announcement before the
/// program's own code runs, and puts the identifier in place of the stand-in exported here.
/// Anything that fails skips the announcement: never an error, never output, but one line
/// on standard error with `debug` when DISPLAY is set.
void announce_startup(const char *command, int32_t workspace, const char *mark_directory, int debug,
                      int gated);
