/* The loop shared by the window soak clients (soak_xlib, soak_xcb, soak_raw):
 * each maps top-level windows through one path, in rounds of a batch, with
 * the preload library in the process, and checks from the server's side that
 * every window landed on the target desktop. Around the loop it counts the
 * process's descriptors and samples its memory, to show that placements leak
 * neither.
 *
 *   CLIENT --desktop N [--rounds N] [--batch N] [--timeout SECONDS] [--leak]
 *
 * One round: create BATCH windows (the server has processed them before the
 * first map), map them the way of this round, wait until every one has
 * settled, then destroy them (the last round's windows stay mapped). A window
 * has settled when the window manager has managed it (it is listed in the
 * root window's _NET_CLIENT_LIST, which openbox updates only once it has
 * decided where the window goes and shown or hidden it), its _NET_WM_DESKTOP
 * is the target desktop N, and it is not viewable: the window manager does
 * not show windows of desktops other than the current one, so N must not be
 * the current desktop. A window that has not settled within TIMEOUT seconds
 * (default 20) after its round's maps is misplaced.
 *
 * Descriptors: /proc/self/fd is counted after connecting, before the first
 * window, and after every round; every count must equal the first. Memory:
 * heap in use (mallinfo2: allocated chunks plus mmapped blocks) and resident
 * size are sampled before the first window, after the first quarter of the
 * rounds (the warm-up, at least one round, in which lazy lookups, loaded
 * libraries and the client libraries' one-time allocations and buffer growth
 * settle) and after the last round. From the warm-up sample to the end, heap
 * in use may grow by at most SOAK_HEAP_SLACK bytes and the resident size by
 * at most SOAK_RSS_SLACK_KIB, whatever the number of windows. --leak keeps
 * one descriptor and 4096 heap bytes per window, to show that these checks
 * fail.
 *
 * Output: "kept window=0xID" for each window of the last round, one line
 * "figures path=NAME windows=N ..." with the counts, descriptors and memory,
 * and then, when every check passed, "ready"; the client then stays connected
 * (its last windows mapped) until standard input ends. A failed check prints
 * "FAIL: ..." on standard error and exits with status 1 before "ready". */
#ifndef SOAK_WINDOWS_H
#define SOAK_WINDOWS_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Growth allowed from the warm-up sample to the end: a constant, not per window. */
#define SOAK_HEAP_SLACK (16 * 1024L)
#define SOAK_RSS_SLACK_KIB 512L

enum { MAP_STATE_UNMAPPED = 0, MAP_STATE_UNVIEWABLE = 1, MAP_STATE_VIEWABLE = 2 };

/* What the server says about one window; -1 where it has no answer. */
struct window_state {
    int managed;   /* listed in _NET_CLIENT_LIST */
    long desktop;  /* _NET_WM_DESKTOP, or -1 when absent */
    int map_state; /* MAP_STATE_..., or -1 */
};

/* One way of mapping windows, on a connection the client has opened. */
struct soak_path {
    const char *name;
    void *context;
    /* Creates n unmapped top-level windows; returns after the server has processed them. */
    void (*create)(void *context, uint32_t *windows, int n);
    /* Maps the n windows, the way that round number round chooses. */
    void (*map)(void *context, const uint32_t *windows, int n, int round);
    /* Reads the state of each of the n windows from the server. */
    void (*query)(void *context, const uint32_t *windows, int n, struct window_state *states);
    /* Destroys the n windows; returns after the server has processed them. */
    void (*destroy)(void *context, const uint32_t *windows, int n);
    /* X errors that reached the client on its own connection so far. */
    long (*errors)(void *context);
};

struct soak_options {
    long desktop, rounds, batch, timeout_seconds;
    int leak;
};

struct soak_sample {
    long fds, heap, rss_kib;
};

static inline void soak_die(const char *what) {
    fprintf(stderr, "FAIL: %s\n", what);
    exit(1);
}

static inline long soak_number(const char *text, long min, long max) {
    char *end;
    long value = strtol(text, &end, 10);
    if (end == text || *end || value < min || value > max)
        soak_die("bad number in the arguments");
    return value;
}

static inline struct soak_options soak_parse(int argc, char **argv) {
    struct soak_options o = {-1, 10, 20, 20, 0};
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        int more = i + 1 < argc;
        if (strcmp(arg, "--leak") == 0)
            o.leak = 1;
        else if (more && strcmp(arg, "--desktop") == 0)
            o.desktop = soak_number(argv[++i], 0, 2147483647L);
        else if (more && strcmp(arg, "--rounds") == 0)
            o.rounds = soak_number(argv[++i], 1, 10000000L);
        else if (more && strcmp(arg, "--batch") == 0)
            o.batch = soak_number(argv[++i], 1, 1000);
        else if (more && strcmp(arg, "--timeout") == 0)
            o.timeout_seconds = soak_number(argv[++i], 1, 3600);
        else
            soak_die("usage: CLIENT --desktop N [--rounds N] [--batch N] [--timeout S] [--leak]");
    }
    if (o.desktop < 0)
        soak_die("--desktop is required");
    return o;
}

static inline double soak_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Open descriptors of this process, not counting the one that lists them. */
static inline long soak_count_fds(void) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        soak_die("cannot list /proc/self/fd");
    long count = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)))
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir))
            count++;
    closedir(dir);
    return count;
}

static inline struct soak_sample soak_sample_now(void) {
    struct soak_sample s;
    s.fds = soak_count_fds();
    struct mallinfo2 info = mallinfo2();
    s.heap = (long)(info.uordblks + info.hblkhd);
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        soak_die("cannot read /proc/self/statm");
    fclose(statm);
    s.rss_kib = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return s;
}

/* Whether window is among the n ids of a _NET_CLIENT_LIST. */
static inline int soak_listed(const uint32_t *list, size_t n, uint32_t window) {
    for (size_t i = 0; i < n; i++)
        if (list[i] == window)
            return 1;
    return 0;
}

static inline int soak_settled(const struct window_state *s, long desktop) {
    return s->managed && s->desktop == desktop && s->map_state >= 0 &&
           s->map_state != MAP_STATE_VIEWABLE;
}

/* Waits until every window of the batch has settled; reports and counts
 * those that have not by the deadline. */
static inline long soak_wait_settled(const struct soak_path *path, const struct soak_options *o,
                                     const uint32_t *windows, int n, long round) {
    struct window_state *states = calloc((size_t)n, sizeof *states);
    uint32_t *pending = malloc((size_t)n * sizeof *pending);
    if (!states || !pending)
        soak_die("out of memory");
    memcpy(pending, windows, (size_t)n * sizeof *pending);
    int left = n;
    double deadline = soak_now() + (double)o->timeout_seconds;
    for (;;) {
        path->query(path->context, pending, left, states);
        int still = 0;
        for (int i = 0; i < left; i++) {
            if (!soak_settled(&states[i], o->desktop)) {
                states[still] = states[i];
                pending[still++] = pending[i];
            }
        }
        left = still;
        if (left == 0 || soak_now() > deadline)
            break;
        usleep(5000);
    }
    for (int i = 0; i < left && i < 5; i++)
        fprintf(stderr,
                "FAIL: %s round %ld: window 0x%x not settled after %lds: managed=%d "
                "_NET_WM_DESKTOP=%ld map-state=%d (want desktop %ld, not viewable)\n",
                path->name, round, pending[i], o->timeout_seconds, states[i].managed,
                states[i].desktop, states[i].map_state, o->desktop);
    free(states);
    free(pending);
    return left;
}

/* Keeps a descriptor and some heap for each window: the fault that --leak shows. */
static inline void soak_leak(int n) {
    for (int i = 0; i < n; i++) {
        if (dup(2) < 0)
            soak_die("dup");
        char *block = malloc(4096);
        if (!block)
            soak_die("out of memory");
        memset(block, i, 4096);
        __asm__ volatile("" : : "r"(block) : "memory"); /* kept, never freed */
    }
}

/* Runs the rounds; returns the exit status (0 when every check passed). */
static inline int soak_run(const struct soak_path *path, const struct soak_options *o) {
    uint32_t *windows = malloc((size_t)o->batch * sizeof *windows);
    if (!windows)
        soak_die("out of memory");
    struct soak_sample start = soak_sample_now(), warm = start, end;
    long misplaced = 0, fd_drift_round = -1, fd_drift_count = 0, warm_round = o->rounds / 4;
    double began = soak_now();
    for (long round = 0; round < o->rounds; round++) {
        int n = (int)o->batch;
        path->create(path->context, windows, n);
        path->map(path->context, windows, n, (int)round);
        if (o->leak)
            soak_leak(n);
        misplaced += soak_wait_settled(path, o, windows, n, round);
        if (round + 1 < o->rounds)
            path->destroy(path->context, windows, n);
        long fds = soak_count_fds();
        if (fds != start.fds && fd_drift_round < 0) {
            fd_drift_round = round;
            fd_drift_count = fds;
        }
        if (round == warm_round)
            warm = soak_sample_now();
    }
    double seconds = soak_now() - began;
    end = soak_sample_now();
    long errors = path->errors(path->context);
    long total = o->rounds * o->batch;

    for (long i = 0; i < o->batch; i++)
        printf("kept window=0x%x\n", windows[i]);
    printf("figures path=%s windows=%ld rounds=%ld batch=%ld misplaced=%ld xerrors=%ld "
           "fds_start=%ld fds_end=%ld heap_start=%ld heap_warm=%ld heap_end=%ld "
           "rss_start_kib=%ld rss_warm_kib=%ld rss_end_kib=%ld seconds=%.2f\n",
           path->name, total, o->rounds, o->batch, misplaced, errors, start.fds, end.fds,
           start.heap, warm.heap, end.heap, start.rss_kib, warm.rss_kib, end.rss_kib, seconds);
    fflush(stdout);
    free(windows);

    int failed = 0;
    long after_warm = (o->rounds - 1 - warm_round) * o->batch;
    if (misplaced) {
        fprintf(stderr, "FAIL: %s: %ld of %ld windows did not land on desktop %ld\n", path->name,
                misplaced, total, o->desktop);
        failed = 1;
    }
    if (errors) {
        fprintf(stderr, "FAIL: %s: %ld X errors on the client's connection\n", path->name, errors);
        failed = 1;
    }
    if (fd_drift_round >= 0 || end.fds != start.fds) {
        fprintf(stderr,
                "FAIL: %s: descriptors: %ld before the first window, %ld after round %ld, "
                "%ld at the end\n",
                path->name, start.fds, fd_drift_count, fd_drift_round, end.fds);
        failed = 1;
    }
    if (end.heap - warm.heap > SOAK_HEAP_SLACK) {
        fprintf(stderr,
                "FAIL: %s: heap in use grew by %ld bytes over %ld windows after the warm-up "
                "(%.1f bytes per window; allowed %ld bytes in all)\n",
                path->name, end.heap - warm.heap, after_warm,
                after_warm ? (double)(end.heap - warm.heap) / (double)after_warm : 0.0,
                SOAK_HEAP_SLACK);
        failed = 1;
    }
    if (end.rss_kib - warm.rss_kib > SOAK_RSS_SLACK_KIB) {
        fprintf(stderr,
                "FAIL: %s: resident size grew by %ld KiB over %ld windows after the warm-up "
                "(allowed %ld KiB in all)\n",
                path->name, end.rss_kib - warm.rss_kib, after_warm, SOAK_RSS_SLACK_KIB);
        failed = 1;
    }
    return failed;
}

/* Prints "ready" and stays connected until standard input ends. */
static inline void soak_hold(void) {
    puts("ready");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0)
        ;
}

#endif
