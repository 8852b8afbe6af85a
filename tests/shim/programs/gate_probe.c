/* A program for the startup gate's tests: copies its standard input to its
 * standard output, has a child shell print what it finds of
 * ORVEL_STARTUP_GATE and DESKTOP_STARTUP_ID, then collects its own child
 * argv[1] (a process it brought through its exec; "0": none) and prints how
 * that one ended. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(0, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            printf("standard input: %s\n", strerror(errno));
            break;
        }
        if (write(1, buffer, (size_t)got) != got)
            return 3;
    }
    fflush(stdout);
    pid_t shell = fork();
    if (shell == 0) {
        execl("/bin/sh", "sh", "-c",
              "echo \"child sees: ${ORVEL_STARTUP_GATE-nothing} ${DESKTOP_STARTUP_ID-none}\"",
              (char *)NULL);
        _exit(127);
    }
    waitpid(shell, NULL, 0);
    pid_t own = argc > 1 ? (pid_t)atoi(argv[1]) : 0;
    if (own > 0) {
        int status = 0;
        if (waitpid(own, &status, 0) == own)
            printf("own child exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        else
            printf("own child lost: %s\n", strerror(errno));
    }
    return 0;
}
