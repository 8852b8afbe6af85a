// Fuzz target for the command-line parser: the input, split at NUL bytes, is the argument
// vector after the program name. Each argument lives in its own exact-size allocation, so
// AddressSanitizer sees any read past an argument or past argv[argc].
//
// Checked on every input:
// - the result is 0 or 2, and the message place is written exactly when it is 2, with one of
//   the seven usage-error texts; a null message place gives the same result and record;
// - on 0, exactly one of: help, version, or a launch with a workspace in 0..2147483647 and
//   COMMAND right after the first "--";
// - the result, message and record equal those of a small model of the grammar below, which
//   tells a workspace number by its digits rather than with strtol;
// - for a launch, arguments appended behind COMMAND change nothing;
// - the argument texts are never changed.

#include "command_line.h"
#include "libc_kind.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static const char *const usage_errors[] = {
    "missing required -w/--workspace",
    "missing command after --",
    "unexpected argument before --",
    "expected auto, gnu, or musl after --libc",
    "expected auto, gnu, or musl for --libc",
    "expected a non-negative integer workspace after -w",
    "expected a non-negative integer workspace",
};
enum ModelError {
    NO_WORKSPACE,
    NO_COMMAND,
    UNEXPECTED,
    LIBC_AFTER,
    LIBC_FOR,
    WORKSPACE_AFTER,
    WORKSPACE_FOR,
};

static const size_t max_arguments = 64;

static void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

static bool same(const char *text, const char *other) {
    return std::strcmp(text, other) == 0;
}

static bool begins(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

static bool same_record(const LaunchOptions &a, const LaunchOptions &b) {
    return a.workspace == b.workspace && a.debug == b.debug && a.show_help == b.show_help &&
           a.show_version == b.show_version && a.libc == b.libc &&
           a.command_index == b.command_index && a.x11 == b.x11;
}

// A workspace number: optional white space, at most one sign, decimal digits to the end, a
// value of at most 2147483647, and no minus sign unless the value is zero.
static bool model_workspace(const char *text, int32_t *value) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (*text == '\0')
        return false;
    uint64_t number = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        number = number * 10 + static_cast<uint64_t>(*text - '0');
        if (number > 0x7fffffffu)
            number = 0x80000000u; // saturate: too large whatever follows
    }
    if (number > 0x7fffffffu || (negative && number != 0))
        return false;
    *value = static_cast<int32_t>(number);
    return true;
}

static bool model_libc(const char *word, int32_t *kind) {
    if (same(word, "auto"))
        *kind = LIBC_AUTO;
    else if (same(word, "gnu") || same(word, "glibc"))
        *kind = LIBC_GNU;
    else if (same(word, "musl"))
        *kind = LIBC_MUSL;
    else
        return false;
    return true;
}

// The grammar as the usage text and its error table describe it. Returns 0, or 2 with the
// index of the usage error in *error.
static int model_parse(int argc, char *const *argv, LaunchOptions *o, int *error) {
    *o = LaunchOptions{-1, 0, 0, 0, LIBC_AUTO, -1, 0};
    *error = NO_WORKSPACE;
    if (argc <= 1)
        return 2;
    int i = 1;
    while (i < argc && o->command_index < 0) {
        const char *a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (same(a, "--")) {
            o->command_index = i + 1;
        } else if (same(a, "-h") || same(a, "--help")) {
            o->show_help = 1;
            return 0;
        } else if (same(a, "--version")) {
            o->show_version = 1;
            return 0;
        } else if (same(a, "--debug")) {
            o->debug = 1;
            i += 1;
        } else if (same(a, "--x11")) {
            o->x11 = 1;
            i += 1;
        } else if (same(a, "--libc")) {
            *error = LIBC_AFTER;
            if (!next || !model_libc(next, &o->libc))
                return 2;
            i += 2;
        } else if (begins(a, "--libc=")) {
            *error = LIBC_FOR;
            if (!model_libc(a + 7, &o->libc))
                return 2;
            i += 1;
        } else if (same(a, "-w") || same(a, "--workspace")) {
            *error = WORKSPACE_AFTER;
            if (!next || !model_workspace(next, &o->workspace))
                return 2;
            i += 2;
        } else if (begins(a, "--workspace=")) {
            *error = WORKSPACE_FOR;
            if (!model_workspace(a + 12, &o->workspace))
                return 2;
            i += 1;
        } else {
            *error = UNEXPECTED;
            return 2;
        }
    }
    *error = o->workspace < 0 ? NO_WORKSPACE : NO_COMMAND;
    if (o->workspace < 0 || o->command_index < 0 || o->command_index >= argc)
        return 2;
    return 0;
}

// The documented state after a result of 0.
static void check_success(int argc, char *const *argv, const LaunchOptions &o) {
    check(o.debug == 0 || o.debug == 1);
    check(o.x11 == 0 || o.x11 == 1);
    check(o.libc == LIBC_AUTO || o.libc == LIBC_GNU || o.libc == LIBC_MUSL);
    if (o.show_help || o.show_version) {
        check(o.show_help + o.show_version == 1);
        return;
    }
    check(o.workspace >= 0);
    check(o.command_index >= 2 && o.command_index < argc);
    check(same(argv[o.command_index - 1], "--"));
    for (int i = 1; i < o.command_index - 1; ++i)
        check(!same(argv[i], "--"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *argv[max_arguments + 3];
    char *copies[max_arguments + 3];
    int argc = 0;
    argv[argc++] = strdup("tavo");
    // Each argument ends at a NUL byte or at the end of the input; no input, no argument.
    size_t start = 0;
    while (start < size && argc <= static_cast<int>(max_arguments)) {
        const uint8_t *end =
            static_cast<const uint8_t *>(std::memchr(data + start, 0, size - start));
        size_t length = end ? static_cast<size_t>(end - data) - start : size - start;
        char *argument = static_cast<char *>(std::malloc(length + 1));
        std::memcpy(argument, data + start, length);
        argument[length] = '\0';
        argv[argc++] = argument;
        start += length + 1;
    }
    argv[argc] = nullptr;
    for (int i = 0; i < argc; ++i)
        copies[i] = strdup(argv[i]);

    static const char sentinel[] = "untouched";
    const char *message = sentinel;
    LaunchOptions options;
    int result = parse_command_line(argc, argv, &options, &message);
    check(result == 0 || result == 2);
    if (result == 0) {
        check(message == sentinel);
        check_success(argc, argv, options);
    } else {
        check(message != sentinel && message != nullptr);
    }

    LaunchOptions model;
    int model_error;
    check(model_parse(argc, argv, &model, &model_error) == result);
    if (result == 0)
        check(same_record(options, model));
    else
        check(same(message, usage_errors[model_error]));

    LaunchOptions again;
    check(parse_command_line(argc, argv, &again, nullptr) == result);
    if (result == 0)
        check(same_record(options, again));

    if (result == 0 && !options.show_help && !options.show_version) {
        // Arguments behind COMMAND belong to COMMAND.
        static char extra[] = "--bogus";
        argv[argc] = extra;
        argv[argc + 1] = nullptr;
        check(parse_command_line(argc + 1, argv, &again, &message) == 0);
        check(same_record(options, again));
        argv[argc] = nullptr;
    }

    for (int i = 0; i < argc; ++i) {
        check(same(argv[i], copies[i]));
        std::free(copies[i]);
        std::free(argv[i]);
    }
    return 0;
}
