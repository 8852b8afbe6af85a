// The start of a Wayland client's first window, timed from inside: connect
// to the compositor, bind wl_compositor and xdg_wm_base, make an
// xdg_toplevel, commit it without a buffer, and wait for its first configure
// event (the compositor has taken the window on). Prints one line,
//   connect=MICROSECONDS first-configure=MICROSECONDS
// the time of the wl_display_connect call alone, and the time from before it
// to the first configure. A library preloaded into the process that acts at
// wl_display_connect shows in both.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

struct state {
    struct wl_compositor *compositor;
    struct xdg_wm_base *wm_base;
    int configured;
};

static void global_added(void *data, struct wl_registry *registry, uint32_t name,
                         const char *interface, uint32_t version) {
    struct state *state = data;
    (void)version;
    if (strcmp(interface, wl_compositor_interface.name) == 0)
        state->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 1);
    else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
        state->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
}

static void global_removed(void *data, struct wl_registry *registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

static void wm_base_ping(void *data, struct xdg_wm_base *wm_base, uint32_t serial) {
    (void)data;
    xdg_wm_base_pong(wm_base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {wm_base_ping};

static void surface_configure(void *data, struct xdg_surface *surface, uint32_t serial) {
    struct state *state = data;
    xdg_surface_ack_configure(surface, serial);
    state->configured = 1;
}

static const struct xdg_surface_listener surface_listener = {surface_configure};

static double now_us(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(void) {
    struct state state = {0};
    double start = now_us(CLOCK_MONOTONIC);
    struct wl_display *display = wl_display_connect(NULL);
    double connected = now_us(CLOCK_MONOTONIC);
    if (!display) {
        fprintf(stderr, "first_window: no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &state);
    if (wl_display_roundtrip(display) < 0 || !state.compositor || !state.wm_base) {
        fprintf(stderr, "first_window: no wl_compositor or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(state.wm_base, &wm_base_listener, &state);
    struct wl_surface *surface = wl_compositor_create_surface(state.compositor);
    struct xdg_surface *xdg = xdg_wm_base_get_xdg_surface(state.wm_base, surface);
    xdg_surface_add_listener(xdg, &surface_listener, &state);
    struct xdg_toplevel *toplevel = xdg_surface_get_toplevel(xdg);
    xdg_toplevel_set_app_id(toplevel, "tavo-first-window");
    wl_surface_commit(surface);
    while (!state.configured)
        if (wl_display_dispatch(display) < 0) {
            fprintf(stderr, "first_window: connection lost before the first configure\n");
            return 1;
        }
    double configured = now_us(CLOCK_MONOTONIC), wall = now_us(CLOCK_REALTIME);
    printf("connect=%.0f first-configure=%.0f", connected - start, configured - start);
    const char *launched = getenv("FIRST_WINDOW_LAUNCHED");
    if (launched && launched[0])
        printf(" launch=%.0f", wall - strtod(launched, NULL) * 1e6);
    printf("\n");
    xdg_toplevel_destroy(toplevel);
    xdg_surface_destroy(xdg);
    wl_surface_destroy(surface);
    wl_display_disconnect(display);
    return 0;
}
