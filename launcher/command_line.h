// The launcher's command line: the options record, the parser and the texts it
// answers with.
#pragma once

#include <cstdint>

struct LaunchOptions {
    int32_t workspace;     // zero-based target workspace; -1 until given
    int32_t debug;         // 1 with --debug
    int32_t show_help;     // 1 when -h or --help was met
    int32_t show_version;  // 1 when --version was met
    int32_t libc;          // LibcKind forced with --libc; LIBC_AUTO when not given
    int32_t command_index; // index of COMMAND in argv; -1 until "--" is met
    int32_t x11;           // 1 with --x11: COMMAND's toolkits are asked to use X11
};

/// "0.1.0": printed by --version and used as a directory level of the materialized library.
extern const char tavo_version[];

/// The eleven lines printed by --help and after a usage error, each ended by a newline.
extern const char tavo_usage[];

/// Fills `options` from the arguments. Returns 0 on success and 2 on a usage error, when
/// `*message` (if `message` is non-null) receives a constant text without prefix or newline.
/// `options` is reset first whatever the outcome; `*message` is left alone on success.
/// Performs no I/O; errno may change.
int parse_command_line(int argc, char *const *argv, LaunchOptions *options, const char **message);
