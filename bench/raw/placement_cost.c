/* The cost of raw-path placements: creates COUNT windows over a raw
 * connection, then maps each with its own write (one MapWindow per buffer)
 * and waits for the server. Run once plainly and once with the library
 * preloaded and ORVEL_DESKTOP set: each map then opens, uses, synchronises
 * and closes a side connection. Prints the seconds spent mapping.
 *
 *   placement_cost COUNT
 */
#include <time.h>

#include "../../tests/raw/raw_x11.h"

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 0;
    if (count < 1 || count > 100000) {
        fprintf(stderr, "usage: placement_cost COUNT\n");
        return 2;
    }
    struct raw_x11 x;
    memset(&x, 0, sizeof x);
    raw_connect(&x);
    uint32_t first = 0;
    unsigned char buf[32];
    for (int i = 0; i < count; i++) {
        uint32_t window = raw_new_id(&x);
        if (i == 0)
            first = window;
        raw_send(&x, buf, raw_create_window(&x, buf, window));
    }
    raw_round_trip(&x);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < count; i++)
        raw_send(&x, buf, raw_map_window(&x, buf, first + (uint32_t)i));
    raw_round_trip(&x);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.6f\n", (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
    return 0;
}
