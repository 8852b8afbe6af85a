/*
 * Runs materialize_shim for the tests and captures what it returned, wrote into its error buffer
 * and left in errno as an Outcome. materialize_in first sets or unsets XDG_RUNTIME_DIR, then takes
 * one of two paths. With no user given, it calls call_materialize in this process. Otherwise it
 * forks a child that switches user, makes the same call and sends the Outcome through a pipe
 * (send_outcome); the parent parses it (receive_outcome) and reaps the child. test_payload
 * supplies the repeatable bytes the tests write.
 */
#include "materialize_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "materialize.h"
#include "test_support.h"

std::string test_payload(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Each byte is the low 8 bits of one 32-bit xorshift step (shifts 13, 17, 5), so the same size
    // and seed always give the same bytes.
    uint32_t state = 2463534242u ^ seed;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

static Outcome call_materialize(const std::string &payload, const char *version, int32_t kind) {
    char error[256];
    std::memset(error, 'Z', sizeof error);
    // Cleared first so error_number shows only what this call set; 0 means the call left errno
    // alone.
    errno = 0;
    char *path = materialize_shim(reinterpret_cast<const unsigned char *>(payload.data()),
                                  payload.size(), version, kind, error, sizeof error);
    // The path text is copied into the Outcome before the returned buffer is freed; a null return
    // becomes an empty path.
    Outcome outcome{path != nullptr, path ? path : "", error, errno};
    std::free(path);
    return outcome;
}

// The outcome travels from the child as: flag, errno, path length, path, error text.
static void send_outcome(int fd, const Outcome &outcome) {
    // The path length lets the receiver split path from error text, which may hold spaces, without
    // a separator. For example, flag 0, errno 17, empty path and error "File exists" give "0 17 0
    // File exists".
    std::string message = std::string(outcome.returned_path ? "1" : "0") + " " +
                          std::to_string(outcome.error_number) + " " +
                          std::to_string(outcome.path.size()) + " " + outcome.path + outcome.error;
    size_t done = 0;
    while (done < message.size()) {
        ssize_t wrote = write(fd, message.data() + done, message.size() - done);
        // On a write error or a zero-byte write the child gives up, and the parent parses whatever
        // arrived.
        if (wrote <= 0)
            return;
        done += static_cast<size_t>(wrote);
    }
}

static Outcome receive_outcome(int fd) {
    std::string message;
    char chunk[512];
    ssize_t got;
    // Reads until end of file and retries on EINTR. End of file arrives only once every write end
    // is closed, which needs the parent's own close of its copy.
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            message.append(chunk, static_cast<size_t>(got));
    Outcome outcome{false, "", "<child sent nothing>", 0};
    size_t first = message.find(' ');
    size_t second = message.find(' ', first + 1);
    size_t third = message.find(' ', second + 1);
    // With fewer than three spaces the message is incomplete, and the default "<child sent
    // nothing>" outcome is returned.
    if (third == std::string::npos)
        return outcome;
    outcome.returned_path = message[0] == '1';
    outcome.error_number = std::atoi(message.c_str() + first + 1);
    // The path is exactly path_length bytes after the third space, and the rest is the error. For
    // "0 17 0 File exists" that gives path "" and error "File exists".
    size_t path_length = std::strtoul(message.c_str() + second + 1, nullptr, 10);
    outcome.path = message.substr(third + 1, path_length);
    outcome.error = message.substr(third + 1 + path_length);
    return outcome;
}

Outcome materialize_in(const char *runtime, const std::string &payload, const char *version,
                       int32_t kind, uid_t uid, gid_t gid) {
    // Set before any fork, so a child inherits the same environment.
    if (runtime)
        setenv("XDG_RUNTIME_DIR", runtime, 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    // uid -1 is the default and means no user switch: the call runs here.
    if (uid == static_cast<uid_t>(-1))
        return call_materialize(payload, version, kind);

    int channel[2];
    if (pipe(channel) != 0)
        return Outcome{false, "", "<pipe failed>", errno};
    pid_t child = fork();
    // The child keeps only the write end. If become_user fails, it still reports, using the
    // "<could not change user>" outcome.
    if (child == 0) {
        close(channel[0]);
        Outcome outcome{false, "", "<could not change user>", 0};
        if (become_user(uid, gid))
            outcome = call_materialize(payload, version, kind);
        send_outcome(channel[1], outcome);
        // _exit skips exit handlers and static destructors, so the forked copy of the test process
        // does not run them a second time.
        _exit(0);
    }
    // The parent closes its write end before reading, or read would never see end of file.
    close(channel[1]);
    Outcome outcome = receive_outcome(channel[0]);
    close(channel[0]);
    // Reaps the child; its exit status is not looked at.
    waitpid(child, nullptr, 0);
    return outcome;
}
