/* A program that writes a lot and never talks to X: COUNT writes to /dev/null,
 * to a pipe or to a pseudo-terminal (each drained by a child process).
 *
 *   write_heavy COUNT null|pipe|pty [write|writev] [x64|zeros64|text]
 *
 * Content: x64, 64 bytes of 'x' (the default); zeros64, 64 zero bytes; text,
 * short log lines of 20 to 40 bytes, as a build or a logger prints them. With
 * writev every buffer goes out in two elements (16 bytes and the rest, or for
 * text the line's prefix and the rest).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

/* Forks a child that reads fd until end of file; the child closes other, the
 * writing end, so that the end of file comes when the parent closes it. */
static pid_t drain(int fd, int other) {
    pid_t reader = fork();
    if (reader == 0) {
        close(other);
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0)
            ;
        _exit(0);
    }
    return reader;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: write_heavy COUNT null|pipe|pty [write|writev] [x64|zeros64|text]\n");
        return 2;
    }
    long count = atol(argv[1]);
    int use_writev = argc > 3 && strcmp(argv[3], "writev") == 0;
    const char *content = argc > 4 ? argv[4] : "x64";
    int fd = -1;
    pid_t reader = -1;
    if (strcmp(argv[2], "null") == 0) {
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else if (strcmp(argv[2], "pipe") == 0) {
        int p[2];
        if (pipe(p) != 0)
            return 1;
        reader = drain(p[0], p[1]);
        close(p[0]);
        fd = p[1];
    } else if (strcmp(argv[2], "pty") == 0) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return 1;
        fd = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        struct termios mode;
        if (fd < 0 || tcgetattr(fd, &mode) != 0)
            return 1;
        cfmakeraw(&mode); /* no echo, no newline translation */
        tcsetattr(fd, TCSANOW, &mode);
        reader = drain(master, fd);
        close(master);
    }
    if (fd < 0)
        return 1;

    /* Eight buffers, written in turn. */
    char buffers[8][64];
    size_t lengths[8];
    for (int i = 0; i < 8; i++) {
        if (strcmp(content, "text") == 0) {
            static const char *const lines[] = {
                "ok\n",
                "[ 12%] Building C object foo.o\n",
                "warning: unused variable 'x'\n",
                "2026-12-17 06:39:07 INFO started\n",
                "make[2]: Leaving directory '/tmp'\n",
                "  CC      src/main.o\n",
                "PASS: test_parse 14\n",
                "Downloading index... 42%\n",
            };
            lengths[i] = strlen(lines[i]);
            memcpy(buffers[i], lines[i], lengths[i]);
        } else {
            memset(buffers[i], strcmp(content, "zeros64") == 0 ? 0 : 'x', 64);
            lengths[i] = 64;
        }
    }
    for (long i = 0; i < count; i++) {
        char *buf = buffers[i & 7];
        size_t length = lengths[i & 7];
        size_t head = length > 16 ? 16 : length / 2;
        struct iovec parts[2] = {{buf, head}, {buf + head, length - head}};
        ssize_t n = use_writev ? writev(fd, parts, 2) : write(fd, buf, length);
        if (n != (ssize_t)length)
            return 1;
    }
    close(fd);
    if (reader > 0)
        waitpid(reader, NULL, 0);
    return 0;
}
