// Several threads map windows over their own raw connections at the same
// moment. The library's sources are compiled into this program (so that a
// ThreadSanitizer build instruments it): each thread's write goes through the
// raw path and must open a side connection of its own, whatever the other
// threads are doing, and no thread may wait on another.
//
//   raw_threads_test THREADS
//
// Prints "T<i> window=0xID" for each thread's window, then "ready", and exits
// when its standard input closes.

#include "mapsling_internal.h"

#include "raw_x11.h"

#include <pthread.h>

namespace {

struct Worker {
    raw_x11 connection;
    uint32_t window;
    pthread_barrier_t *start;
};

void *map_at_once(void *argument) {
    Worker *worker = static_cast<Worker *>(argument);
    unsigned char request[8];
    size_t n = raw_map_window(&worker->connection, request, worker->window);
    pthread_barrier_wait(worker->start);
    raw_send(&worker->connection, request, n);
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    int threads = argc > 1 ? atoi(argv[1]) : 0;
    if (threads < 1 || threads > 64) {
        fprintf(stderr, "usage: raw_threads_test THREADS (1 to 64)\n");
        return 2;
    }
    Worker workers[64];
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, static_cast<unsigned>(threads));
    for (int i = 0; i < threads; i++) {
        memset(&workers[i].connection, 0, sizeof workers[i].connection);
        raw_connect(&workers[i].connection);
        workers[i].window = raw_new_id(&workers[i].connection);
        workers[i].start = &start;
        unsigned char create[32];
        raw_send(&workers[i].connection, create,
                 raw_create_window(&workers[i].connection, create, workers[i].window));
        raw_round_trip(&workers[i].connection);
    }
    pthread_t ids[64];
    for (int i = 0; i < threads; i++)
        pthread_create(&ids[i], nullptr, map_at_once, &workers[i]);
    for (int i = 0; i < threads; i++)
        pthread_join(ids[i], nullptr);
    for (int i = 0; i < threads; i++) {
        raw_round_trip(&workers[i].connection);
        printf("T%d window=0x%x\n", i, workers[i].window);
    }
    puts("ready");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0)
        ;
    return 0;
}
