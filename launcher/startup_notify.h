// Startup notification messages and identifiers: the "TYPE: KEY=VALUE ..." text as the
// protocol escapes it, the 20-byte pieces of the client messages that carry it, and the
// sequence identifiers of a launch (startup_announce.h announces them).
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

/// 1 when `text` is valid UTF-8 throughout (control characters included): a value that can
/// go out in a message byte for byte.
int is_utf8(const char *text);

/// Writes a new sequence identifier, "tavo/COMMAND/PID-0-HOST_TIMETIMESTAMP", the command
/// and host passed through identifier_part. Returns 0 when it does not fit.
int make_startup_id(const char *command_name, long pid, const char *hostname, uint32_t timestamp,
                    char *buffer, size_t capacity);

/// Writes the stand-in for that identifier, "tavo/COMMAND/PID-0-HOST": the identifier
/// without the server's time, which a gated launch exports before it is known. Returns 0
/// when it does not fit.
int make_stand_in_startup_id(const char *command_name, long pid, const char *hostname, char *buffer,
                             size_t capacity);
