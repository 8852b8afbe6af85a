// What a wlroots compositor (sway) composites on its output, frame after
// frame, compared with the first frame: whether any window was ever shown
// there while the watch ran.
//
//   frame_watch [SECONDS]
//
// Connects to $WAYLAND_DISPLAY, binds wl_shm, the first wl_output and
// zwlr_screencopy_manager_v1 (version 2 or later), and keeps three captures
// of the output pending with copy_with_damage: each waits for the next frame
// that changes something on the output, so every frame the compositor renders
// is read back (one pending capture would miss a frame rendered between its
// "ready" and the next request). The first frame in is the baseline; each
// later frame counts as changed when any pixel differs from it.
//
// Prints "ready" once the baseline is in (within 10 s, or it fails), a line
// "changed frame=K after=MS" at the first changed frame, the summary
// "frames=N changed=M" at SIGUSR1 (and goes on), and the summary at SIGTERM or
// SIGINT, then exits 0. It also ends, with the summary, after SECONDS (300 by
// default), so a watch nobody stops does not linger. Without the compositor,
// the protocol, or the first frame it says why on stderr and exits 1.
#define _GNU_SOURCE // ppoll, memfd_create
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

enum { IN_FLIGHT = 3 };

struct capture {
    struct state *state;
    struct zwlr_screencopy_frame_v1 *frame;
    struct wl_buffer *buffer;
    uint8_t *pixels; // this capture's part of the shared memory
    uint32_t flags;
};

struct state {
    struct wl_shm *shm;
    struct wl_output *output;
    struct zwlr_screencopy_manager_v1 *manager;
    uint32_t manager_version;

    // The output's buffer, as the first "buffer" event gave it.
    uint32_t format, width, height, stride;
    int have_geometry;
    struct wl_shm_pool *pool;
    uint8_t *memory;
    size_t size; // of one frame

    uint8_t *baseline;
    uint32_t baseline_flags;
    unsigned long frames, changed, first_changed;
    double start_ms, first_changed_ms;
    struct capture captures[IN_FLIGHT];
};

static volatile sig_atomic_t stop_requested, summary_requested;

static void on_signal(int signo) {
    if (signo == SIGUSR1)
        summary_requested = 1;
    else
        stop_requested = 1;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void die(const char *message) {
    fprintf(stderr, "frame_watch: %s\n", message);
    exit(1);
}

static void summary(const struct state *state) {
    printf("frames=%lu changed=%lu\n", state->frames, state->changed);
    fflush(stdout);
}

static void global_added(void *data, struct wl_registry *registry, uint32_t name,
                         const char *interface, uint32_t version) {
    struct state *state = data;
    if (strcmp(interface, wl_shm_interface.name) == 0 && !state->shm) {
        state->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, wl_output_interface.name) == 0 && !state->output) {
        state->output = wl_registry_bind(registry, name, &wl_output_interface, 1);
    } else if (strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
               !state->manager) {
        state->manager_version = version < 3 ? version : 3;
        state->manager = wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface,
                                          state->manager_version);
    }
}

static void global_removed(void *data, struct wl_registry *registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

// The X byte of an XRGB format carries nothing the screen shows.
static uint32_t shown_mask(uint32_t format) {
    return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_XBGR8888 ? 0x00ffffffu
                                                                                : 0xffffffffu;
}

// Whether a frame shows anything else than the baseline; a frame read the
// other way up than the baseline is compared row for mirrored row.
static int differs(const struct state *state, const uint8_t *pixels, uint32_t flags) {
    int mirrored = (flags ^ state->baseline_flags) & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    uint32_t mask = shown_mask(state->format);
    for (uint32_t y = 0; y < state->height; y++) {
        const uint8_t *row = pixels + (size_t)y * state->stride;
        uint32_t base_y = mirrored ? state->height - 1 - y : y;
        const uint8_t *base = state->baseline + (size_t)base_y * state->stride;
        if (memcmp(row, base, (size_t)state->width * 4) == 0)
            continue;
        for (uint32_t x = 0; x < state->width; x++) {
            uint32_t a, b;
            memcpy(&a, row + (size_t)x * 4, 4);
            memcpy(&b, base + (size_t)x * 4, 4);
            if ((a ^ b) & mask)
                return 1;
        }
    }
    return 0;
}

static void capture_request(struct capture *capture);

static void frame_buffer(void *data, struct zwlr_screencopy_frame_v1 *frame, uint32_t format,
                         uint32_t width, uint32_t height, uint32_t stride) {
    struct capture *capture = data;
    struct state *state = capture->state;
    (void)frame;
    if (!state->have_geometry) {
        if (stride < width * 4 || height == 0)
            die("the compositor offers a buffer of an unknown layout");
        state->format = format;
        state->width = width;
        state->height = height;
        state->stride = stride;
        state->have_geometry = 1;
    } else if (format != state->format || width != state->width || height != state->height ||
               stride != state->stride) {
        die("the output's buffer changed while watching (mode or scale change)");
    }
}

static void frame_flags(void *data, struct zwlr_screencopy_frame_v1 *frame, uint32_t flags) {
    struct capture *capture = data;
    (void)frame;
    capture->flags = flags;
}

static void frame_ready(void *data, struct zwlr_screencopy_frame_v1 *frame, uint32_t sec_hi,
                        uint32_t sec_lo, uint32_t nsec) {
    struct capture *capture = data;
    struct state *state = capture->state;
    (void)frame;
    (void)sec_hi;
    (void)sec_lo;
    (void)nsec;
    if (!state->baseline) {
        state->baseline = malloc(state->size);
        if (!state->baseline)
            die("no memory for the baseline frame");
        memcpy(state->baseline, capture->pixels, state->size);
        state->baseline_flags = capture->flags;
        state->frames = 1;
        printf("ready\n");
        fflush(stdout);
    } else {
        state->frames++;
        if (differs(state, capture->pixels, capture->flags)) {
            state->changed++;
            if (state->changed == 1) {
                state->first_changed = state->frames;
                state->first_changed_ms = now_ms() - state->start_ms;
                printf("changed frame=%lu after=%.0f\n", state->first_changed,
                       state->first_changed_ms);
                fflush(stdout);
            }
        }
    }
    zwlr_screencopy_frame_v1_destroy(capture->frame);
    capture->frame = NULL;
    capture_request(capture);
}

static void frame_failed(void *data, struct zwlr_screencopy_frame_v1 *frame) {
    (void)data;
    (void)frame;
    die("the compositor failed a capture of the output");
}

static void frame_damage(void *data, struct zwlr_screencopy_frame_v1 *frame, uint32_t x, uint32_t y,
                         uint32_t width, uint32_t height) {
    (void)data;
    (void)frame;
    (void)x;
    (void)y;
    (void)width;
    (void)height;
}

static void frame_linux_dmabuf(void *data, struct zwlr_screencopy_frame_v1 *frame, uint32_t format,
                               uint32_t width, uint32_t height) {
    (void)data;
    (void)frame;
    (void)format;
    (void)width;
    (void)height;
}

static void make_buffers(struct state *state);

// All buffer kinds are announced (version 3): copy into shared memory.
static void frame_buffer_done(void *data, struct zwlr_screencopy_frame_v1 *frame) {
    struct capture *capture = data;
    if (!capture->state->have_geometry)
        die("the compositor offers no shared-memory buffer for the output");
    make_buffers(capture->state);
    zwlr_screencopy_frame_v1_copy_with_damage(frame, capture->buffer);
}

static const struct zwlr_screencopy_frame_v1_listener frame_listener = {
    frame_buffer, frame_flags,        frame_ready,      frame_failed,
    frame_damage, frame_linux_dmabuf, frame_buffer_done};

static void capture_request(struct capture *capture) {
    struct state *state = capture->state;
    capture->flags = 0;
    capture->frame = zwlr_screencopy_manager_v1_capture_output(state->manager, 0, state->output);
    zwlr_screencopy_frame_v1_add_listener(capture->frame, &frame_listener, capture);
    // Before version 3 there is no "buffer_done": the layout is known from
    // the first capture on (see main), so the copy goes out at once.
    if (state->manager_version < 3 && capture->buffer)
        zwlr_screencopy_frame_v1_copy_with_damage(capture->frame, capture->buffer);
}

// One shared-memory pool with a buffer per pending capture, made once the
// layout is known.
static void make_buffers(struct state *state) {
    if (state->pool)
        return;
    if (state->format != WL_SHM_FORMAT_XRGB8888 && state->format != WL_SHM_FORMAT_ARGB8888 &&
        state->format != WL_SHM_FORMAT_XBGR8888 && state->format != WL_SHM_FORMAT_ABGR8888)
        die("the output's buffer is not of a 32-bit RGB format");
    state->size = (size_t)state->stride * state->height;
    size_t total = state->size * IN_FLIGHT;
    int fd = memfd_create("frame_watch", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)total) != 0)
        die("no shared memory for the frames");
    state->memory = mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (state->memory == MAP_FAILED)
        die("no shared memory for the frames");
    state->pool = wl_shm_create_pool(state->shm, fd, (int32_t)total);
    close(fd);
    for (int i = 0; i < IN_FLIGHT; i++) {
        struct capture *capture = &state->captures[i];
        capture->pixels = state->memory + state->size * i;
        capture->buffer = wl_shm_pool_create_buffer(state->pool, (int32_t)(state->size * i),
                                                    (int32_t)state->width, (int32_t)state->height,
                                                    (int32_t)state->stride, state->format);
    }
}

// The signal mask while waiting for the compositor: the signals handled are
// blocked everywhere else, so one that comes between a check of its flag and
// the wait still cuts the wait.
static sigset_t waiting_mask;

// Reads and handles the compositor's events for at most TIMEOUT_MS, or until
// a signal.
static void dispatch_for(struct wl_display *display, int timeout_ms) {
    while (wl_display_prepare_read(display) != 0)
        if (wl_display_dispatch_pending(display) < 0)
            die("lost the compositor");
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        die("lost the compositor");
    }
    struct pollfd fd = {wl_display_get_fd(display), POLLIN, 0};
    struct timespec timeout = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000};
    int n = ppoll(&fd, 1, &timeout, &waiting_mask);
    if (n <= 0) {
        wl_display_cancel_read(display);
        if (n < 0 && errno != EINTR)
            die("poll failed");
        return;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
        die("lost the compositor");
}

int main(int argc, char **argv) {
    double limit_ms = 300e3;
    if (argc > 1) {
        char *end;
        double seconds = strtod(argv[1], &end);
        if (*end || seconds <= 0) {
            fprintf(stderr, "usage: frame_watch [SECONDS]\n");
            return 2;
        }
        limit_ms = seconds * 1e3;
    }
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGUSR1);
    sigprocmask(SIG_BLOCK, &handled, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGUSR1);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGUSR1, &action, NULL);

    struct state state;
    memset(&state, 0, sizeof state);
    state.start_ms = now_ms();
    struct wl_display *display = wl_display_connect(NULL);
    if (!display)
        die("no Wayland compositor at $WAYLAND_DISPLAY");
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &state);
    if (wl_display_roundtrip(display) < 0)
        die("lost the compositor");
    if (!state.manager)
        die("the compositor has no zwlr_screencopy_manager_v1");
    if (state.manager_version < 2)
        die("the compositor's zwlr_screencopy_manager_v1 has no copy_with_damage (version 1)");
    if (!state.shm || !state.output)
        die("the compositor has no wl_shm or no wl_output");

    // The first capture gives the layout; before version 3 its copy waits
    // for it here, after that "buffer_done" sends it.
    for (int i = 0; i < IN_FLIGHT; i++)
        state.captures[i].state = &state;
    capture_request(&state.captures[0]);
    if (state.manager_version < 3) {
        if (wl_display_roundtrip(display) < 0)
            die("lost the compositor");
        if (!state.have_geometry)
            die("the compositor gave no buffer for the output");
        make_buffers(&state);
        zwlr_screencopy_frame_v1_copy_with_damage(state.captures[0].frame,
                                                  state.captures[0].buffer);
    }
    while (!state.baseline && !stop_requested) {
        double left = 10e3 - (now_ms() - state.start_ms);
        if (left <= 0)
            die("no first frame of the output in 10 s");
        dispatch_for(display, (int)left + 1);
    }
    if (stop_requested) {
        summary(&state);
        return 0;
    }
    // The rest of the pending captures, now that the buffers exist.
    for (int i = 1; i < IN_FLIGHT; i++)
        capture_request(&state.captures[i]);

    while (!stop_requested) {
        if (summary_requested) {
            summary_requested = 0;
            // What the compositor sent up to now is counted first.
            if (wl_display_roundtrip(display) < 0)
                die("lost the compositor");
            summary(&state);
            continue;
        }
        double left = limit_ms - (now_ms() - state.start_ms);
        if (left <= 0)
            break;
        dispatch_for(display, left > 1000 ? 1000 : (int)left + 1);
    }
    if (wl_display_roundtrip(display) < 0)
        die("lost the compositor");
    summary(&state);
    return 0;
}
