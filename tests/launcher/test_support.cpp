/*
 * Provides the launcher tests with scratch directories under /tmp, whole-file reads and writes,
 * sorted directory listings and lstat results, and a way to run one program and capture its
 * output. run_process builds its argument and environment arrays, forks, and in the child
 * redirects output to pipes, then optionally changes directory and user before execve. The parent
 * drains both pipes with poll and then reaps the child. Each helper reports failure through its
 * return value or a placeholder string, except make_scratch_dir, which exits the process.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

std::string make_scratch_dir() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/tavo-test-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    chmod(pattern, 0700);
    return pattern;
}

// With FTW_DEPTH, FTW_DP marks a directory whose contents were already visited, so it can be
// removed with rmdir. Every other entry is unlinked. A failure is printed but returns 0, so the
// walk goes on with the other entries.
static int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP)
        return rmdir(path) == 0 ? 0 : (std::perror(path), 0);
    return unlink(path) == 0 ? 0 : (std::perror(path), 0);
}

void remove_tree(const std::string &path) {
    if (path.empty())
        return;
    // FTW_DEPTH visits children before their parent, so each rmdir sees an empty directory.
    // FTW_PHYS unlinks a symbolic link itself and never its target. The 16 caps how many
    // descriptors nftw keeps open.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string &path, const std::string &bytes, mode_t mode) {
    // The mode given to open applies only when the file is created, so fchmod after the write sets
    // the requested mode on an existing file too.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A zero-byte write is treated as failure so the loop cannot spin forever.
        if (wrote <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    // close runs even when fchmod failed, so the descriptor is never leaked.
    bool ok = fchmod(fd, mode) == 0;
    return close(fd) == 0 && ok;
}

std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<unreadable>";
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            return "<unreadable>";
        }
        if (got == 0)
            break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return bytes;
}

struct stat status_of(const std::string &path) {
    struct stat status;
    // lstat describes a symbolic link itself rather than its target. On failure every field is
    // zeroed, so st_mode is 0.
    if (lstat(path.c_str(), &status) != 0) {
        std::memset(&status, 0, sizeof status);
    }
    return status;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir returns entries in no set order; sorting makes listings comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

bool become_user(uid_t uid, gid_t gid) {
    // The group changes need privilege, so they must come before setresuid gives it up. In the
    // reverse order, a non-root uid would make setgroups and setresgid fail.
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// The pointers point into the strings' own storage, so the texts must outlive the result and stay
// unchanged. The trailing nullptr ends the array, as execve requires.
static std::vector<char *> pointers_to(const std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    for (const std::string &text : texts)
        pointers.push_back(const_cast<char *>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

ProcessResult run_process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          const std::string &cwd, uid_t uid, gid_t gid) {
    ProcessResult result{-1, "", ""};
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC closes the original pipe ends at exec. dup2 clears that flag on descriptors 1 and
    // 2, so the program keeps those.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = "pipe failed";
        return result;
    }
    // The arrays are built before fork, so the child does not allocate before execve.
    std::vector<char *> arguments = pointers_to(argv);
    std::vector<char *> environment = pointers_to(env);
    pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Exit codes 120, 121 and 122 tell a failed chdir, user change or execve apart in
        // result.status.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(120);
        if (uid != static_cast<uid_t>(-1) && !become_user(uid, gid))
            _exit(121);
        execve(arguments[0], arguments.data(), environment.data());
        _exit(122);
    }
    // The parent closes its write ends so that reads return 0 once the child and its descendants
    // close theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both pipes are read as data arrives, so a child that fills one pipe is not blocked while the
    // parent waits on the other.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            // A read of 0 means end of file. The descriptor is set to -1, which poll ignores, and
            // the loop stops when both are closed.
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            }
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, exit(3) gives 3, and a child killed by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> base_environment() {
    return {"ASAN_OPTIONS=verify_asan_link_order=0"};
}
