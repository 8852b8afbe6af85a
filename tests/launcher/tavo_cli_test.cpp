// The command line of the built tavo binary, as a user meets it: standard output, standard
// error and exit status, byte for byte, for every kind of argument list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The help text as tavo prints it, compared byte for byte. Rows refer to it as "{USAGE}", so
// editing it here changes every expected help and usage-error output at once.
const char usage_text[] = "Usage: tavo -w WORKSPACE [--x11] [--debug] -- COMMAND [ARG...]\n"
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

// One invocation and its whole expected result: exit status, standard output and standard error
// must all match after the placeholders are expanded. An empty out or err means that stream must
// be empty.
struct CliCase {
    std::vector<std::string> args; // after the program name; "{PROBE}" is the probe's path
    // The statuses the table expects: 0 for help, version or a command that succeeded, 2 for any
    // usage error, and 127 when COMMAND cannot be executed.
    int status;
    std::string out; // "{PROBE}", "{LIB}" and "{USAGE}" are replaced before comparing
    std::string err;
};

// What the probe prints when tavo started it with `args` and workspace text `desktop`.
std::string probe_run(const std::string &desktop, const std::vector<std::string> &args = {}) {
    // The probe's first line is its own argv[0], the path tavo executed, so "{PROBE}" here is
    // expanded to PROBE_BINARY before comparing.
    std::string out = "argv[0]={PROBE}\n";
    // Numbering starts at 1 because argv[0] is already written. For args {"-w", "2"} this appends
    // "argv[1]=-w\nargv[2]=2\n".
    for (size_t i = 0; i < args.size(); ++i)
        out += "argv[" + std::to_string(i + 1) + "]=" + args[i] + "\n";
    // A plain run is expected to set LD_PRELOAD to the library alone and leave ORVEL_DEBUG and
    // both PID variables unset. Rows that need other values compare output through other tests.
    return out + "LD_PRELOAD={LIB}\nORVEL_DESKTOP=" + desktop +
           "\nORVEL_DEBUG unset\nORVEL_SWAY_PID unset\nORVEL_KWIN_PID unset\n";
}

// A usage error is expected to print one "tavo: " message line followed by the complete help text
// on standard error, with nothing on standard output.
std::string usage_error(const std::string &message) {
    return "tavo: " + message + "\n{USAGE}";
}

// The next search resumes after the inserted text, so a replacement that itself contains `from` is
// not expanded again. Example: "a{P}b{P}" with {P} replaced by "/x" gives "a/xb/x".
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The wording depends on the argument form. Separate-value forms (-w N, --workspace N, --libc
// MODE) use the "after" messages, and joined "--name=value" forms use the "for" messages.
const std::string after_w = "expected a non-negative integer workspace after -w";
const std::string for_workspace = "expected a non-negative integer workspace";
const std::string after_libc = "expected auto, gnu, or musl after --libc";
const std::string for_libc = "expected auto, gnu, or musl for --libc";
const std::string unexpected = "unexpected argument before --";
const std::string no_workspace = "missing required -w/--workspace";
const std::string no_command = "missing command after --";

// Each row is one separate run of the binary with the same environment. The accepted workspace
// rows pin down the rules: leading white space and one sign are allowed, while trailing text,
// negatives and values above 2147483647 are refused. COMMAND sees the value rewritten as plain
// decimal: "007" arrives as "7".
const std::vector<CliCase> cli_cases = {
    // Help, version, and what comes before them.
    {{}, 2, "", usage_error(no_workspace)},
    {{"-h"}, 0, "{USAGE}", ""},
    {{"--help"}, 0, "{USAGE}", ""},
    {{"--version"}, 0, "0.1.0\n", ""},
    {{"--version", "--help"}, 0, "0.1.0\n", ""},
    {{"--help", "--version"}, 0, "{USAGE}", ""},
    {{"-w", "3", "--help"}, 0, "{USAGE}", ""},
    {{"--help", "-w", "x", "--bogus"}, 0, "{USAGE}", ""},
    {{"--debug", "--libc", "musl", "--version"}, 0, "0.1.0\n", ""},
    {{"-w", "x", "--help"}, 2, "", usage_error(after_w)},
    {{"--bogus", "--help"}, 2, "", usage_error(unexpected)},
    {{"--libc", "--help"}, 2, "", usage_error(after_libc)},
    // Workspace and command presence.
    {{"-w", "3"}, 2, "", usage_error(no_command)},
    {{"-w", "3", "--"}, 2, "", usage_error(no_command)},
    {{"-w", "3", "--debug"}, 2, "", usage_error(no_command)},
    {{"-w", "3", "ls"}, 2, "", usage_error(unexpected)},
    {{"--", "ls"}, 2, "", usage_error(no_workspace)},
    {{"--debug", "--", "ls"}, 2, "", usage_error(no_workspace)},
    {{"-w"}, 2, "", usage_error(after_w)},
    {{"--workspace"}, 2, "", usage_error(after_w)},
    {{"-w", "--", "ls"}, 2, "", usage_error(after_w)},
    // Everything after "--" belongs to COMMAND.
    {{"-w", "1", "--", "--help"},
     127,
     "",
     "tavo: failed to exec --help: No such file or directory\n"},
    {{"-w", "1", "--", "{PROBE}", "-w", "2", "--"}, 0, probe_run("1", {"-w", "2", "--"}), ""},
    {{"-w", "1", "--", "{PROBE}", "", " a b ", "--version"},
     0,
     probe_run("1", {"", " a b ", "--version"}),
     ""},
    {{"-w", "1", "--", ""}, 127, "", "tavo: failed to exec : No such file or directory\n"},
    // Workspace texts accepted, and the plain decimal text COMMAND receives.
    {{"-w", "0", "--", "{PROBE}"}, 0, probe_run("0"), ""},
    {{"-w", "007", "--", "{PROBE}"}, 0, probe_run("7"), ""},
    {{"-w", "010", "--", "{PROBE}"}, 0, probe_run("10"), ""},
    {{"-w", "+7", "--", "{PROBE}"}, 0, probe_run("7"), ""},
    {{"-w", " 7", "--", "{PROBE}"}, 0, probe_run("7"), ""},
    {{"-w", "\t\n\v\f\r 5", "--", "{PROBE}"}, 0, probe_run("5"), ""},
    {{"-w", "-0", "--", "{PROBE}"}, 0, probe_run("0"), ""},
    {{"-w", "2147483647", "--", "{PROBE}"}, 0, probe_run("2147483647"), ""},
    {{"--workspace", "12", "--", "{PROBE}"}, 0, probe_run("12"), ""},
    {{"--workspace=12", "--", "{PROBE}"}, 0, probe_run("12"), ""},
    {{"--workspace=+012", "--", "{PROBE}"}, 0, probe_run("12"), ""},
    // Workspace texts refused, in both forms.
    {{"-w", "", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "5x", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "5 ", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", " ", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "+", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "-1", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "0x10", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "2147483648", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "4294967296", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "9223372036854775808", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"-w", "-9223372036854775809", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"--workspace", "-5", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"--workspace=", "--", "ls"}, 2, "", usage_error(for_workspace)},
    {{"--workspace=5x", "--", "ls"}, 2, "", usage_error(for_workspace)},
    {{"--workspace=-1", "--", "ls"}, 2, "", usage_error(for_workspace)},
    {{"--workspace=2147483648", "--", "ls"}, 2, "", usage_error(for_workspace)},
    // Arguments that only begin like options.
    {{"-w5", "--", "ls"}, 2, "", usage_error(unexpected)},
    {{"-wx", "--", "ls"}, 2, "", usage_error(unexpected)},
    {{"-hx"}, 2, "", usage_error(unexpected)},
    {{"--work", "1", "--", "ls"}, 2, "", usage_error(unexpected)},
    {{"--helpx"}, 2, "", usage_error(unexpected)},
    {{"-"}, 2, "", usage_error(unexpected)},
    {{"-W", "1", "--", "ls"}, 2, "", usage_error(unexpected)},
    {{"--libcx=gnu", "-w", "1", "--", "ls"}, 2, "", usage_error(unexpected)},
    {{"-w", "1", "--debug=1", "--", "ls"}, 2, "", usage_error(unexpected)},
    // --libc in both forms.
    {{"--libc"}, 2, "", usage_error(after_libc)},
    {{"--libc", "--debug", "-w", "1", "--", "ls"}, 2, "", usage_error(after_libc)},
    {{"--libc", "--", "ls"}, 2, "", usage_error(after_libc)},
    {{"--libc", "", "-w", "1", "--", "ls"}, 2, "", usage_error(after_libc)},
    {{"--libc", "GNU", "-w", "1", "--", "ls"}, 2, "", usage_error(after_libc)},
    {{"--libc=GNU", "-w", "1", "--", "ls"}, 2, "", usage_error(for_libc)},
    {{"--libc=", "-w", "1", "--", "ls"}, 2, "", usage_error(for_libc)},
    {{"--libc=musl ", "-w", "1", "--", "ls"}, 2, "", usage_error(for_libc)},
    {{"--libc", "glibc", "-w", "1", "--", "{PROBE}"}, 0, probe_run("1"), ""},
    {{"--libc=gnu", "-w", "1", "--", "{PROBE}"}, 0, probe_run("1"), ""},
    {{"--libc=auto", "-w", "1", "--", "{PROBE}"}, 0, probe_run("1"), ""},
    // The first error ends parsing; the last repeated value wins.
    {{"-w", "x", "--libc", "bad", "--", "ls"}, 2, "", usage_error(after_w)},
    {{"--libc", "bad", "-w", "x", "--", "ls"}, 2, "", usage_error(after_libc)},
    {{"-w", "2", "-w", "4", "--libc", "musl", "--libc=auto", "--", "{PROBE}"},
     0,
     probe_run("4"),
     ""},
    {{"--workspace=9", "-w", "3", "--", "{PROBE}", "x"}, 0, probe_run("3", {"x"}), ""},
};

// Runs every row through the built binary and checks status, standard output and standard error,
// so any change to messages or parsing shows up here.
TEST(TavoCommandLine, OutputAndStatusForEveryArgumentList) {
    // XDG_RUNTIME_DIR points at a fresh scratch directory and tavo writes its library beneath it,
    // at the path `library` names. That path is what "{LIB}" expands to in each probe row.
    std::string runtime = make_scratch_dir();
    std::string library = runtime + "/tavo/0.1.0/gnu/mapsling.so";
    std::vector<std::string> env = base_environment();
    // A fixed PATH makes the lookup of a bare COMMAND name, as in the "--help" row, independent of
    // the caller's environment.
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("XDG_RUNTIME_DIR=" + runtime);

    // All rows share one runtime directory, so every probe row expects the same "{LIB}" path.
    for (const CliCase &row : cli_cases) {
        std::vector<std::string> argv = {TAVO_BINARY};
        std::string shown;
        for (const std::string &arg : row.args) {
            // Only arguments get "{PROBE}" substituted. The trace keeps the row's own text in
            // brackets, so empty arguments ("[]") and ones with spaces ("[ a b ]") stay visible in
            // a failure message.
            argv.push_back(replace_all(arg, "{PROBE}", PROBE_BINARY));
            shown += " [" + arg + "]";
        }
        SCOPED_TRACE("tavo" + shown);
        ProcessResult result = run_process(argv, env);
        // The usage text is expanded first, then the probe path, then the library path. The same
        // expansion is applied to both expected streams.
        auto expand = [&](const std::string &text) {
            std::string expanded = replace_all(text, "{USAGE}", usage_text);
            expanded = replace_all(expanded, "{PROBE}", PROBE_BINARY);
            return replace_all(expanded, "{LIB}", library);
        };
        // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the trace
        // above names the failing row.
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.out, expand(row.out));
        EXPECT_EQ(result.err, expand(row.err));
    }
    remove_tree(runtime);
}

} // namespace
