// parse_command_line: the fields it fills. The texts and statuses the binary prints for each
// outcome are checked against the built tavo in tavo_cli_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "libc_kind.h"

namespace {

// Rows give the expected LaunchOptions by position. When result is not 0 no field is compared, and
// expected stays zeroed.
struct ParseCase {
    std::vector<std::string> args; // after the program name
    int result;
    LaunchOptions expected; // compared only when result is 0
};

// command_index counts the program name: in {"-w", "3", "--", "ls"}, ls is argv[4]. Repeated
// options keep the last value or stay set. Help and version end the scan with command_index -1. A
// missing command, a missing "--" or "--x11=1" gives 2.
const ParseCase parse_cases[] = {
    {{"-w", "3", "--", "ls"}, 0, {3, 0, 0, 0, LIBC_AUTO, 4, 0}},
    {{"--debug", "--workspace=12", "--", "ls", "-w", "9"}, 0, {12, 1, 0, 0, LIBC_AUTO, 4, 0}},
    {{"--debug", "--debug", "-w", "0", "--", "x"}, 0, {0, 1, 0, 0, LIBC_AUTO, 6, 0}},
    {{"--libc", "glibc", "-w", "1", "--", "x"}, 0, {1, 0, 0, 0, LIBC_GNU, 6, 0}},
    {{"--libc=musl", "-w", "1", "--", "x"}, 0, {1, 0, 0, 0, LIBC_MUSL, 5, 0}},
    {{"-w", "2", "-w", "4", "--libc", "musl", "--libc=auto", "--", "x"},
     0,
     {4, 0, 0, 0, LIBC_AUTO, 9, 0}},
    {{"-w", "-0", "--", ""}, 0, {0, 0, 0, 0, LIBC_AUTO, 4, 0}},
    {{"--x11", "-w", "2", "--", "zenity"}, 0, {2, 0, 0, 0, LIBC_AUTO, 5, 1}},
    {{"-w", "2", "--x11", "--debug", "--x11", "--", "x", "--x11"},
     0,
     {2, 1, 0, 0, LIBC_AUTO, 7, 1}},
    // A word after "--" is COMMAND's, even "--x11".
    {{"-w", "2", "--", "--x11"}, 0, {2, 0, 0, 0, LIBC_AUTO, 4, 0}},
    {{"-w", "2", "--x11=1", "--", "x"}, 2, {}},
    {{"-w", "2147483647", "--", "x"}, 0, {2147483647, 0, 0, 0, LIBC_AUTO, 4, 0}},
    // The scan stops at help or version: fields parsed before stay, later ones are not read.
    {{"-w", "5", "--debug", "--help", "-w", "x"}, 0, {5, 1, 1, 0, LIBC_AUTO, -1, 0}},
    {{"--libc", "musl", "--version", "--bogus"}, 0, {-1, 0, 0, 1, LIBC_MUSL, -1, 0}},
    {{"-w", "5", "--", "--help"}, 0, {5, 0, 0, 0, LIBC_AUTO, 4, 0}},
    {{"-w", "5", "--"}, 2, {}},
    {{"-w", "5", "ls"}, 2, {}},
};

TEST(ParseCommandLine, FillsTheOptions) {
    for (const ParseCase &row : parse_cases) {
        std::vector<char *> argv = {const_cast<char *>("tavo")};
        std::string shown;
        for (const std::string &arg : row.args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
            shown += " [" + arg + "]";
        }
        argv.push_back(nullptr);
        SCOPED_TRACE("tavo" + shown);
        // 77 in every field exposes any field that parse_command_line leaves unwritten.
        LaunchOptions options = {77, 77, 77, 77, 77, 77, 77};
        // The message is expected to change only on a nonzero result.
        const char *message = "untouched";
        // argc counts the program name, and argv ends with a null pointer.
        int result = parse_command_line(static_cast<int>(row.args.size() + 1), argv.data(),
                                        &options, &message);
        ASSERT_EQ(result, row.result);
        if (result != 0) {
            EXPECT_STRNE(message, "untouched");
            continue;
        }
        EXPECT_STREQ(message, "untouched");
        EXPECT_EQ(options.workspace, row.expected.workspace);
        EXPECT_EQ(options.debug, row.expected.debug);
        EXPECT_EQ(options.show_help, row.expected.show_help);
        EXPECT_EQ(options.show_version, row.expected.show_version);
        EXPECT_EQ(options.libc, row.expected.libc);
        EXPECT_EQ(options.command_index, row.expected.command_index);
        EXPECT_EQ(options.x11, row.expected.x11);
    }
}

// With no -w the parse fails with 2 but still resets every field to its default, and a null
// message place is accepted. With argc 0 it reports the missing workspace.
TEST(ParseCommandLine, ResetsOptionsAndAcceptsNoMessagePlace) {
    char program[] = "tavo";
    char *argv[] = {program, nullptr};
    LaunchOptions options = {77, 77, 77, 77, 77, 77, 77};
    EXPECT_EQ(parse_command_line(1, argv, &options, nullptr), 2);
    EXPECT_EQ(options.workspace, -1);
    EXPECT_EQ(options.debug, 0);
    EXPECT_EQ(options.show_help, 0);
    EXPECT_EQ(options.show_version, 0);
    EXPECT_EQ(options.libc, LIBC_AUTO);
    EXPECT_EQ(options.command_index, -1);
    EXPECT_EQ(options.x11, 0);
    const char *message = nullptr;
    EXPECT_EQ(parse_command_line(0, argv, &options, &message), 2);
    EXPECT_STREQ(message, "missing required -w/--workspace");
}

} // namespace
