/* A program that writes a lot and never talks to X: COUNT writes of 64 bytes
 * to /dev/null or to a pipe drained by a child process.
 *
 *   write_heavy COUNT null|pipe [writev]
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: write_heavy COUNT null|pipe [writev]\n");
        return 2;
    }
    long count = atol(argv[1]);
    int use_writev = argc > 3 && strcmp(argv[3], "writev") == 0;
    int fd;
    pid_t reader = -1;
    if (strcmp(argv[2], "null") == 0) {
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        int p[2];
        if (pipe(p) != 0)
            return 1;
        reader = fork();
        if (reader == 0) {
            close(p[1]);
            char buf[65536];
            while (read(p[0], buf, sizeof buf) > 0)
                ;
            _exit(0);
        }
        close(p[0]);
        fd = p[1];
    }
    if (fd < 0)
        return 1;
    char block[64];
    memset(block, 'x', sizeof block);
    struct iovec parts[2] = {{block, 16}, {block + 16, 48}};
    for (long i = 0; i < count; i++) {
        ssize_t n = use_writev ? writev(fd, parts, 2) : write(fd, block, sizeof block);
        if (n != (ssize_t)sizeof block)
            return 1;
    }
    close(fd);
    if (reader > 0)
        waitpid(reader, NULL, 0);
    return 0;
}
