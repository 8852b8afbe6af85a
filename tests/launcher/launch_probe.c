/* Started by tavo in the tests: prints the arguments it received and the variables the
 * launcher sets, telling an absent variable from an empty one. Built with gcc (dynamic and
 * static) and with musl-gcc, so it also serves as a real program for libc detection. */
#include <stdio.h>
#include <stdlib.h>

static const char *const variables[] = {"LD_PRELOAD", "ORVEL_DESKTOP", "ORVEL_DEBUG",
                                        "ORVEL_SWAY_PID", "ORVEL_KWIN_PID"};

int main(int argc, char **argv) {
    for (int i = 0; i < argc; ++i)
        printf("argv[%d]=%s\n", i, argv[i]);
    for (size_t i = 0; i < sizeof variables / sizeof variables[0]; ++i) {
        const char *value = getenv(variables[i]);
        if (value)
            printf("%s=%s\n", variables[i], value);
        else
            printf("%s unset\n", variables[i]);
    }
    return 0;
}
