/*
 * Parses the launcher's arguments into LaunchOptions: reset_options sets defaults, then
 * parse_command_line walks the words before "--", filling fields through parse_libc_mode and
 * parse_workspace, and stops at "--" with command_index naming the first command word. A -h/--help
 * or --version word returns 0 at once, with whatever was parsed before it. Every failure returns 2
 * through fail, which stores one of the fixed messages when message is non-null. Options may
 * repeat, and the last value given wins. A successful parse needs both a workspace and at least
 * one word after "--".
 */
#include "command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libc_kind.h"

const char tavo_version[] = "0.1.0";

const char tavo_usage[] = "Usage: tavo -w WORKSPACE [--x11] [--debug] -- COMMAND [ARG...]\n"
                          "\n"
                          "Start COMMAND with mapsling targeting zero-based WORKSPACE.\n"
                          "\n"
                          "Options:\n"
                          "  -w, --workspace N   Target zero-based workspace number\n"
                          "      --x11           Have COMMAND's toolkits use X11 (XWayland)\n"
                          "      --libc MODE     Shim libc: auto, gnu, or musl if embedded\n"
                          "      --debug         Enable shim debug logging\n"
                          "      --version       Print version\n"
                          "  -h, --help          Print this help\n";

static const char missing_workspace[] = "missing required -w/--workspace";
static const char missing_command[] = "missing command after --";
static const char unexpected_argument[] = "unexpected argument before --";
static const char bad_libc_after[] = "expected auto, gnu, or musl after --libc";
static const char bad_libc_for[] = "expected auto, gnu, or musl for --libc";
static const char bad_workspace_after[] = "expected a non-negative integer workspace after -w";
static const char bad_workspace_for[] = "expected a non-negative integer workspace";

struct ModeWord {
    const char *word;
    int32_t kind;
};

// "glibc" is a second spelling for the same kind as "gnu"; matching is exact and case-sensitive.
static const ModeWord mode_words[] = {
    {"auto", LIBC_AUTO},
    {"gnu", LIBC_GNU},
    {"glibc", LIBC_GNU},
    {"musl", LIBC_MUSL},
};

static const char libc_prefix[] = "--libc=";
static const char workspace_prefix[] = "--workspace=";

// Returns 2, the status every parse failure uses; message may be null when the caller wants only
// the status.
static int fail(const char **message, const char *text) {
    if (message)
        *message = text;
    return 2;
}

static int starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Looks `word` up among the --libc modes; 1 and the kind in *kind, or 0 for any other word.
static int parse_libc_mode(const char *word, int32_t *kind) {
    for (const ModeWord &mode : mode_words) {
        if (std::strcmp(word, mode.word) == 0) {
            *kind = mode.kind;
            return 1;
        }
    }
    return 0;
}

// Converts base-10 text as strtol does and accepts it only when it is whole, in range and
// 0..2147483647 as an unsigned value (so "-0" is 0 and every other negative is refused).
// Returns 1 and the number in *workspace, or 0. Changes errno.
static int parse_workspace(const char *text, int32_t *workspace) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        return 0;
    // The unsigned cast turns any negative below zero into a huge value, so this one comparison
    // refuses both negatives and numbers above the int32 range, e.g. "-5" or "3000000000".
    if (static_cast<unsigned long>(value) > 0x7fffffffUL)
        return 0;
    *workspace = static_cast<int32_t>(value);
    return 1;
}

static void reset_options(LaunchOptions *options) {
    // -1 means "no workspace given" and "no -- seen"; the checks at the end of parse_command_line
    // rely on these values.
    options->workspace = -1;
    options->debug = 0;
    options->show_help = 0;
    options->show_version = 0;
    options->libc = LIBC_AUTO;
    options->command_index = -1;
    options->x11 = 0;
}

int parse_command_line(int argc, char *const *argv, LaunchOptions *options, const char **message) {
    reset_options(options);
    // With no arguments at all the missing workspace is reported, not the missing command.
    if (argc <= 1)
        return fail(message, missing_workspace);

    int i = 1;
    while (i < argc) {
        const char *argument = argv[i];
        // Every word after "--" belongs to the command, even one that looks like an option, so
        // scanning stops here.
        if (std::strcmp(argument, "--") == 0) {
            options->command_index = i + 1;
            break;
        }
        // Help and version only win over errors in words before them: "tavo --bad --help" fails on
        // --bad first.
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            options->show_help = 1;
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0) {
            options->show_version = 1;
            return 0;
        }
        if (std::strcmp(argument, "--debug") == 0) {
            options->debug = 1;
            i += 1;
        } else if (std::strcmp(argument, "--x11") == 0) {
            options->x11 = 1;
            i += 1;
        } else if (std::strcmp(argument, "--libc") == 0) {
            // The mode must be the next separate word; a missing word and an unknown mode give the
            // same message.
            if (i + 1 >= argc || !parse_libc_mode(argv[i + 1], &options->libc))
                return fail(message, bad_libc_after);
            i += 2;
        } else if (starts_with(argument, libc_prefix)) {
            if (!parse_libc_mode(argument + std::strlen(libc_prefix), &options->libc))
                return fail(message, bad_libc_for);
            i += 1;
        } else if (std::strcmp(argument, "-w") == 0 || std::strcmp(argument, "--workspace") == 0) {
            // A failed parse leaves options->workspace unchanged, but the error return makes that
            // value irrelevant.
            if (i + 1 >= argc || !parse_workspace(argv[i + 1], &options->workspace))
                return fail(message, bad_workspace_after);
            i += 2;
        } else if (starts_with(argument, workspace_prefix)) {
            if (!parse_workspace(argument + std::strlen(workspace_prefix), &options->workspace))
                return fail(message, bad_workspace_for);
            i += 1;
        } else {
            return fail(message, unexpected_argument);
        }
    }

    if (options->workspace < 0)
        return fail(message, missing_workspace);
    // "tavo -w 1 --" sets command_index to argc, which is refused here as an empty command.
    if (options->command_index < 0 || options->command_index >= argc)
        return fail(message, missing_command);
    return 0;
}
