// Placeholder entry point until the launch sequence lands.
#include <cstdio>

#include "shim_payload.h"

int main() {
    std::printf("gnu payload %u bytes, musl payload %u bytes\n", gnu_shim_payload.size,
                musl_shim_payload.size);
    return 0;
}
