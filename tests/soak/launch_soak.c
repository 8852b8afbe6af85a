/* Launches a program through tavo many times, PARALLEL at a time, on the one
 * runtime directory named by XDG_RUNTIME_DIR, and counts the launches that
 * did not end with status 0.
 *
 *   launch_soak TAVO VERSION GNU_PROBE MUSL_PROBE FIRST COUNT PARALLEL LOG
 *
 * Launch number i (from FIRST to FIRST + COUNT - 1) takes row i % 12 of the
 * plan below: ten of twelve start the glibc probe, two the musl probe, and
 * some of each force the C library with --libc. Each launch targets
 * workspace i % 24 and starts soak_probe with the path where tavo must have
 * put the library and that workspace, so the probe can check its own start.
 * Children start with standard input from /dev/null, standard output and
 * error appended to LOG, and no other descriptor.
 *
 * Prints one line "launches=N gnu=N musl=N failed=N parallel=N seconds=S"
 * and, for the first failures, which launch failed and how. Exit status 0
 * when every launch succeeded, 1 otherwise, 2 on a usage or system error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { PLAN_ROWS = 12, MAX_PARALLEL = 64, REPORTED_FAILURES = 5 };

static const struct {
    const char *libc; /* --libc argument, or NULL for detection */
    int musl;         /* 1: the musl probe */
} plan[PLAN_ROWS] = {
    {NULL, 0}, {NULL, 0},  {"gnu", 0}, {NULL, 0}, {NULL, 0}, {NULL, 1},
    {NULL, 0}, {"gnu", 0}, {NULL, 0},  {NULL, 0}, {NULL, 0}, {"musl", 1},
};

struct settings {
    const char *tavo, *gnu_probe, *musl_probe, *log;
    char gnu_library[4096], musl_library[4096];
    long first, count;
    int parallel;
};

struct slot {
    pid_t pid;
    long launch;
};

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static long parse_count(const char *text, long min) {
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || *end || end == text || value < min)
        return -1;
    return value;
}

/* Starts launch number i; returns its process id, or -1 with errno set. */
static pid_t start_launch(const struct settings *s, long i, int log_fd) {
    int row = (int)(i % PLAN_ROWS);
    char desktop[16];
    snprintf(desktop, sizeof desktop, "%ld", i % 24);
    const char *probe = plan[row].musl ? s->musl_probe : s->gnu_probe;
    const char *library = plan[row].musl ? s->musl_library : s->gnu_library;
    const char *argv[10];
    int n = 0;
    argv[n++] = s->tavo;
    if (plan[row].libc) {
        argv[n++] = "--libc";
        argv[n++] = plan[row].libc;
    }
    argv[n++] = "-w";
    argv[n++] = desktop;
    argv[n++] = "--";
    argv[n++] = probe;
    argv[n++] = library;
    argv[n++] = desktop;
    argv[n] = NULL;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    int error = posix_spawn(&pid, s->tavo, &actions, NULL, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error) {
        errno = error;
        return -1;
    }
    return pid;
}

static void describe_launch(long i, int status) {
    int row = (int)(i % PLAN_ROWS);
    char how[64];
    if (WIFEXITED(status))
        snprintf(how, sizeof how, "status %d", WEXITSTATUS(status));
    else
        snprintf(how, sizeof how, "signal %d", WTERMSIG(status));
    printf("launch %ld (%s probe, --libc %s, -w %ld) ended with %s\n", i,
           plan[row].musl ? "musl" : "gnu", plan[row].libc ? plan[row].libc : "auto", i % 24, how);
}

static int run(const struct settings *s) {
    int log_fd = open(s->log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        perror(s->log);
        return 2;
    }
    struct slot slots[MAX_PARALLEL];
    int running = 0;
    long next = s->first, end = s->first + s->count, failed = 0, gnu = 0, musl = 0;
    double start = now_seconds();
    while (next < end || running > 0) {
        while (next < end && running < s->parallel) {
            pid_t pid = start_launch(s, next, log_fd);
            if (pid < 0) {
                perror("posix_spawn");
                return 2;
            }
            if (plan[next % PLAN_ROWS].musl)
                musl++;
            else
                gnu++;
            slots[running].pid = pid;
            slots[running].launch = next++;
            running++;
        }
        int status;
        pid_t done = waitpid(-1, &status, 0);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            perror("waitpid");
            return 2;
        }
        for (int k = 0; k < running; k++) {
            if (slots[k].pid != done)
                continue;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                if (failed < REPORTED_FAILURES)
                    describe_launch(slots[k].launch, status);
                failed++;
            }
            slots[k] = slots[--running];
            break;
        }
    }
    double seconds = now_seconds() - start;
    close(log_fd);
    printf("launches=%ld gnu=%ld musl=%ld failed=%ld parallel=%d seconds=%.2f\n", s->count, gnu,
           musl, failed, s->parallel, seconds);
    return failed ? 1 : 0;
}

int main(int argc, char **argv) {
    if (argc != 9) {
        fprintf(stderr, "usage: launch_soak TAVO VERSION GNU_PROBE MUSL_PROBE FIRST COUNT "
                        "PARALLEL LOG\n");
        return 2;
    }
    struct settings s;
    memset(&s, 0, sizeof s);
    s.tavo = argv[1];
    s.gnu_probe = argv[3];
    s.musl_probe = argv[4];
    s.first = parse_count(argv[5], 0);
    s.count = parse_count(argv[6], 1);
    long parallel = parse_count(argv[7], 1);
    s.log = argv[8];
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (s.first < 0 || s.count < 0 || parallel < 0 || parallel > MAX_PARALLEL || !runtime) {
        fprintf(stderr, "launch_soak: bad arguments, or XDG_RUNTIME_DIR unset\n");
        return 2;
    }
    s.parallel = (int)parallel;
    snprintf(s.gnu_library, sizeof s.gnu_library, "%s/tavo/%s/gnu/mapsling.so", runtime, argv[2]);
    snprintf(s.musl_library, sizeof s.musl_library, "%s/tavo/%s/musl/mapsling.so", runtime,
             argv[2]);
    return run(&s);
}
