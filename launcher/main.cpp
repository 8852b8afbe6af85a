// tavo: starts COMMAND with the embedded preload library in front of LD_PRELOAD, so that
// the windows it maps land on the chosen workspace.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "command_line.h"
#include "detect_libc.h"
#include "launch.h"
#include "libc_kind.h"
#include "materialize.h"
#include "shim_payload.h"
#include "startup_announce.h"
#include "sway_assign.h"
#include "x11_preference.h"
#include "kwin_assign.h"

static const size_t workspace_text_capacity = 32;
static const size_t error_text_capacity = 256;

enum ExitStatus {
    EXIT_DONE = 0,
    EXIT_LAUNCH_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_NO_MEMORY = 3,
    EXIT_EXEC_FAILED = 127,
};

// Sets the variables COMMAND's library reads, and with --x11 its toolkits', stopping at the
// first failure. Returns 1, or 0 with errno from the failed setenv.
static int prepare_environment(const char *workspace_text, const char *preload, int debug,
                               int x11) {
    if (setenv("ORVEL_DESKTOP", workspace_text, 1) != 0)
        return 0;
    if (setenv("LD_PRELOAD", preload, 1) != 0)
        return 0;
    if (debug && setenv("ORVEL_DEBUG", "1", 1) != 0)
        return 0;
    // A gate handed down from an earlier launch names a descriptor of some other process;
    // only this launch's own gate, set when the announcement starts, may reach COMMAND.
    if (unsetenv("ORVEL_STARTUP_GATE") != 0)
        return 0;
    if (x11 && !prefer_x11_toolkits())
        return 0;
    return 1;
}

// With --debug: the variables --x11 gave COMMAND, on one line.
static void report_x11_toolkits() {
    std::fputs("tavo: x11 toolkits", stderr);
    for (size_t i = 0; i < x11_toolkit_variable_count; ++i)
        std::fprintf(stderr, " %s=%s", x11_toolkit_variables[i].name,
                     x11_toolkit_variables[i].value);
    std::fputc('\n', stderr);
}

// Whether the loader will honour LD_PRELOAD in COMMAND's process as far as the launcher's own
// credentials go: an exec with real and effective ids that differ starts a secure program,
// whose loader ignores a library named by its path.
static int preload_honoured() {
    return getuid() == geteuid() && getgid() == getegid();
}

int main(int argc, char **argv) {
    LaunchOptions options;
    const char *message = nullptr;
    int parsed = parse_command_line(argc, argv, &options, &message);
    if (parsed != 0) {
        if (message)
            std::fprintf(stderr, "tavo: %s\n", message);
        std::fputs(tavo_usage, stderr);
        return parsed;
    }
    if (options.show_help) {
        std::fputs(tavo_usage, stdout);
        return EXIT_DONE;
    }
    if (options.show_version) {
        std::printf("%s\n", tavo_version);
        return EXIT_DONE;
    }

    char workspace_text[workspace_text_capacity];
    if (!format_workspace(options.workspace, workspace_text, sizeof workspace_text)) {
        std::fputs("tavo: invalid workspace\n", stderr);
        return EXIT_USAGE;
    }

    // Without an X server the toolkits would fail to open a window at all; nothing has been
    // written or changed yet.
    if (options.x11 && !x11_display_named()) {
        std::fputs("tavo: --x11 needs an X server (XWayland), but DISPLAY is not set\n", stderr);
        return EXIT_LAUNCH_FAILED;
    }

    char *const *command = argv + options.command_index;
    int32_t kind = detect_target_libc(command[0], options.libc);
    const ShimPayload &payload = payload_for_kind(kind);
    if (payload.size == 0) {
        std::fprintf(stderr, "tavo: embedded %s shim is unavailable in this build\n",
                     libc_kind_name(kind));
        return EXIT_LAUNCH_FAILED;
    }

    char error[error_text_capacity];
    char *path =
        materialize_shim(payload.bytes, payload.size, tavo_version, kind, error, sizeof error);
    if (!path) {
        std::fprintf(stderr, "tavo: failed to materialize embedded shim: %s\n", error);
        return EXIT_LAUNCH_FAILED;
    }

    char *preload = compose_preload(std::getenv("LD_PRELOAD"), path);
    if (!preload) {
        std::free(path);
        std::fputs("tavo: out of memory\n", stderr);
        return EXIT_NO_MEMORY;
    }

    if (!prepare_environment(workspace_text, preload, options.debug, options.x11)) {
        const char *reason = std::strerror(errno);
        std::fprintf(stderr, "tavo: failed to prepare environment: %s\n", reason);
        std::free(path);
        std::free(preload);
        return EXIT_LAUNCH_FAILED;
    }

    if (options.x11 && options.debug)
        report_x11_toolkits();

    // sway ignores the property the library sets; it takes a rule for COMMAND's process,
    // which keeps the launcher's process id through the exec.
    assign_on_sway(static_cast<long>(getpid()), options.workspace, options.debug);
    // KWin on Wayland likewise, by a script that moves each of its windows as KWin adds it.
    place_on_kwin(static_cast<long>(getpid()), options.workspace, options.debug);

    char *mark_directory = strdup(path);
    if (mark_directory && std::strrchr(mark_directory, '/'))
        *std::strrchr(mark_directory, '/') = '\0';
    // The library waits for an announcement made while COMMAND starts, where it will run;
    // where it will not, nothing would take up the gate and it would reach COMMAND's children.
    int gated = preload_honoured() && command_takes_preload(command[0], kind);
    announce_startup(command[0], options.workspace, mark_directory, options.debug, gated);
    std::free(mark_directory);

    execvp(command[0], command);
    const char *reason = std::strerror(errno);
    std::fprintf(stderr, "tavo: failed to exec %s: %s\n", command[0], reason);
    std::free(path);
    std::free(preload);
    return EXIT_EXEC_FAILED;
}
