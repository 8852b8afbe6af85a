/* Prints CLOCK_MONOTONIC in nanoseconds as its first act in main: the moment the
 * program's own code begins. Built twice: plain, and linked with the X libraries
 * xterm loads, so that the dynamic loader has a terminal's work to do. */
#include <stdio.h>
#include <time.h>

int main(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    return 0;
}
