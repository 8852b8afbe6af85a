/* Built with musl-gcc. Writes a connection-setup request and a MapWindow
 * request to one end of a socket pair, as a raw X11 client would, and checks
 * that the other end receives them unchanged. Prints "ok fd=N", N being the
 * descriptor written to, on success. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

int main(void) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 2;
    unsigned char setup[12] = {0x6C, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char map[8] = {8, 0, 2, 0, 0x67, 0x45, 0x23, 0x01}; /* window 0x1234567 */
    if (write(pair[0], setup, sizeof setup) != sizeof setup)
        return 3;
    if (write(pair[0], map, sizeof map) != sizeof map)
        return 4;
    struct iovec parts[2] = {{map, 3}, {map + 3, 5}};
    if (writev(pair[0], parts, 2) != sizeof map)
        return 5;
    unsigned char got[28];
    size_t have = 0;
    while (have < sizeof got) {
        ssize_t n = read(pair[1], got + have, sizeof got - have);
        if (n <= 0)
            return 6;
        have += (size_t)n;
    }
    if (memcmp(got, setup, 12) || memcmp(got + 12, map, 8) || memcmp(got + 20, map, 8))
        return 7;
    printf("ok fd=%d\n", pair[0]);
    return 0;
}
