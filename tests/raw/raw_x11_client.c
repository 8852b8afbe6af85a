/* A raw X11 client: creates and maps windows by writing protocol requests to
 * the socket itself, in the buffer layouts that matter to the library.
 *
 *   raw_x11_client [--writev] SCENARIO
 *
 *   single          CreateWindow A; then MapWindow A alone in its own buffer
 *   two             CreateWindow A and B; then one buffer: MapWindow A, MapWindow B
 *   map-create-map  CreateWindow A; then one buffer: MapWindow A, CreateWindow B, MapWindow B
 *   create-and-map  one buffer: CreateWindow A, MapWindow A
 *   class-and-map   CreateWindow A; then one buffer: its WM_CLASS, MapWindow A
 *
 * Every window gets WM_CLASS "tavo-raw", "TavoRaw", in the buffer that creates
 * it (class-and-map: in the buffer that maps it).
 *
 * With --writev every buffer goes out with writev, split over four elements.
 * Arguments beginning "--type=" are ignored (they only mark the process's
 * role for the library). Prints "NAME window=0xID" for each window and then
 * "ready", and exits when its standard input closes. */
#include "raw_x11.h"

static void print_window(const char *name, uint32_t window) {
    printf("%s window=0x%x\n", name, window);
}

int main(int argc, char **argv) {
    struct raw_x11 x;
    memset(&x, 0, sizeof x);
    const char *scenario = NULL;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--writev") == 0)
            x.use_writev = 1;
        else if (strncmp(argv[i], "--type=", 7) != 0)
            scenario = argv[i];
    }
    if (!scenario) {
        fprintf(stderr, "usage: raw_x11_client [--writev] SCENARIO\n");
        return 2;
    }
    raw_connect(&x);
    uint32_t a = raw_new_id(&x), b = raw_new_id(&x);
    unsigned char buf[512];
    size_t n = 0;

    if (strcmp(scenario, "single") == 0) {
        n = raw_create_window(&x, buf, a);
        n += raw_set_class(&x, buf + n, a);
        raw_send(&x, buf, n);
        raw_round_trip(&x);
        raw_send(&x, buf, raw_map_window(&x, buf, a));
        print_window("A", a);
    } else if (strcmp(scenario, "two") == 0) {
        n = raw_create_window(&x, buf, a);
        n += raw_set_class(&x, buf + n, a);
        n += raw_create_window(&x, buf + n, b);
        n += raw_set_class(&x, buf + n, b);
        raw_send(&x, buf, n);
        raw_round_trip(&x);
        n = raw_map_window(&x, buf, a);
        n += raw_map_window(&x, buf + n, b);
        raw_send(&x, buf, n);
        print_window("A", a);
        print_window("B", b);
    } else if (strcmp(scenario, "map-create-map") == 0) {
        n = raw_create_window(&x, buf, a);
        n += raw_set_class(&x, buf + n, a);
        raw_send(&x, buf, n);
        raw_round_trip(&x);
        n = raw_map_window(&x, buf, a);
        n += raw_create_window(&x, buf + n, b);
        n += raw_set_class(&x, buf + n, b);
        n += raw_map_window(&x, buf + n, b);
        raw_send(&x, buf, n);
        print_window("A", a);
        print_window("B", b);
    } else if (strcmp(scenario, "create-and-map") == 0) {
        n = raw_create_window(&x, buf, a);
        n += raw_set_class(&x, buf + n, a);
        n += raw_map_window(&x, buf + n, a);
        raw_send(&x, buf, n);
        print_window("A", a);
    } else if (strcmp(scenario, "class-and-map") == 0) {
        raw_send(&x, buf, raw_create_window(&x, buf, a));
        raw_round_trip(&x);
        n = raw_set_class(&x, buf, a);
        n += raw_map_window(&x, buf + n, a);
        raw_send(&x, buf, n);
        print_window("A", a);
    } else {
        fprintf(stderr, "raw_x11_client: unknown scenario %s\n", scenario);
        return 2;
    }
    int errors = raw_round_trip(&x);
    if (errors)
        printf("errors %d\n", errors);
    puts("ready");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0)
        ;
    return 0;
}
