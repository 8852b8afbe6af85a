// Startup notification for the launch: the window manager learns that a window started
// with the identifier in DESKTOP_STARTUP_ID belongs on the chosen workspace. That reaches
// windows the preload library never sees: a program that hands its request to an instance
// already running (a terminal server, a browser) has that instance open the window, and
// the instance tags it with the identifier (_NET_STARTUP_ID). A short-lived helper ends
// the sequence again, so that no busy cursor lingers.
#pragma once

#include <cstddef>
#include <cstdint>

/// One key and its value in a startup notification message.
struct StartupField {
    const char *key;
    const char *value;
};

/// Writes "TYPE: KEY=VALUE ..." into `buffer`, each value escaped as the protocol reads it
/// back: a backslash before every space, double quote and backslash, and "" for an empty
/// value. Returns the message's length, or 0 when it and its NUL do not fit in `capacity`.
size_t compose_startup_message(const char *type, const StartupField *fields, size_t count,
                               char *buffer, size_t capacity);

/// Cuts `message` and its terminating NUL into the 20-byte pieces of the client messages
/// that carry it, the last one padded with NULs. Returns the number of pieces, or 0 when
/// more than `max_pieces` would be needed.
size_t startup_message_pieces(const char *message, unsigned char (*pieces)[20], size_t max_pieces);

/// Copies `text` into `buffer`, cut to fit, keeping letters, digits and ".-_+" and putting
/// "_" for every other byte: a part of an identifier that is plain ASCII without spaces.
void identifier_part(const char *text, char *buffer, size_t capacity);

/// Copies `text` into `buffer`, cut to fit at a character boundary, with "?" for every byte
/// that is not part of valid UTF-8 or is a control character: monitors drop a message that
/// is not valid UTF-8.
void utf8_text(const char *text, char *buffer, size_t capacity);

/// Writes a new sequence identifier, "tavo/COMMAND/PID-0-HOST_TIMETIMESTAMP", the command
/// and host passed through identifier_part. Returns 0 when it does not fit.
int make_startup_id(const char *command_name, long pid, const char *hostname, uint32_t timestamp,
                    char *buffer, size_t capacity);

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
