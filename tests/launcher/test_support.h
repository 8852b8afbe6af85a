// Helpers shared by the launcher tests: scratch directories, whole-file reads and writes,
// and running a program with an exact argument vector and environment.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// A fresh directory /tmp/tavo-test-XXXXXX with mode 0700; fails the process on error.
std::string make_scratch_dir();

// Removes `path` and everything below it, without following symbolic links.
void remove_tree(const std::string &path);

// Creates (or truncates) `path` with exactly `bytes` and sets `mode`. False on failure.
bool write_file(const std::string &path, const std::string &bytes, mode_t mode);

// The whole content of `path`, or "<unreadable>" when it cannot be read.
std::string read_file(const std::string &path);

// lstat of `path`; st_mode is 0 when it does not exist.
struct stat status_of(const std::string &path);

// The names in a directory except "." and "..", sorted.
std::vector<std::string> list_dir(const std::string &path);

struct ProcessResult {
    int status; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs argv[0] (a path, not searched) with exactly `argv` and `env`, in `cwd` when it is not
// empty, as `uid`/`gid` when `uid` is not -1; collects standard output and error.
ProcessResult run_process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          const std::string &cwd = "", uid_t uid = static_cast<uid_t>(-1),
                          gid_t gid = static_cast<gid_t>(-1));

// Changes uid/gid (and drops supplementary groups); false on failure.
bool become_user(uid_t uid, gid_t gid);

// "VARIABLE=value" entries that every launcher run needs besides its own: a sanitized
// launcher is a dynamic program and must accept libraries preloaded ahead of its runtime.
std::vector<std::string> base_environment();
