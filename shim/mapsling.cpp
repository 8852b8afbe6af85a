// placeholder
#include <unistd.h>
extern "C" __attribute__((visibility("default"))) int dup(int fd) { return fd; }
