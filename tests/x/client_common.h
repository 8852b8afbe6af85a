// Pieces shared by the X test clients (xlib_client, xcb_client, fork_client).
#ifndef TAVO_TESTS_X_CLIENT_COMMON_H
#define TAVO_TESTS_X_CLIENT_COMMON_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Blocks until standard input reaches its end (or fails): the test holds the
// client alive, connected, by keeping its standard input open.
static inline void wait_for_end_of_input(void) {
    char buffer[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            continue;
        }
        return;
    }
}

// The step arguments every client knows: "desktop=TEXT" sets ORVEL_DESKTOP for
// the maps that follow, "--type=TEXT" only stands on the command line (where the
// preload library looks for it). Returns 1 when `arg` was one of them.
static inline int run_common_step(const char *arg) {
    static const char desktop_prefix[] = "desktop=";
    if (strncmp(arg, desktop_prefix, sizeof desktop_prefix - 1) == 0) {
        setenv("ORVEL_DESKTOP", arg + sizeof desktop_prefix - 1, 1);
        return 1;
    }
    return strncmp(arg, "--type=", 7) == 0;
}

#endif
