/* Not linked with Xlib or XCB. Looks the library's Xlib and XCB interposers
 * up in the global scope and calls them: with no real function behind them
 * they must return their neutral values, send nothing, leave the descriptors
 * of the with_fds variants alone and load no client library. Prints "ok". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

/* Declared here because no XCB header is included; its single unsigned int matches the layout of
   XCB's cookie. */
typedef struct {
    unsigned int sequence;
} cookie;
/* Fields follow the order of xcb_protocol_request_t: count, extension, opcode, isvoid. */
typedef struct {
    size_t count;
    void *ext;
    uint8_t opcode;
    uint8_t isvoid;
} protocol_request;

static int failures;
/* CHECK prints the failed condition and carries on, so a single run reports every failure. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            printf("failed: %s\n", #cond);                                                         \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

int main(void) {
    /* RTLD_DEFAULT searches the global scope. The program links neither Xlib nor XCB, so any
       symbol found here must come from the preloaded library. */
    int (*map_window)(void *, unsigned long) = dlsym(RTLD_DEFAULT, "XMapWindow");
    int (*map_raised)(void *, unsigned long) = dlsym(RTLD_DEFAULT, "XMapRaised");
    cookie (*xcb_map)(void *, uint32_t) = dlsym(RTLD_DEFAULT, "xcb_map_window");
    cookie (*xcb_map_checked)(void *, uint32_t) = dlsym(RTLD_DEFAULT, "xcb_map_window_checked");
    unsigned int (*send)(void *, int, struct iovec *, const protocol_request *) =
        dlsym(RTLD_DEFAULT, "xcb_send_request");
    uint64_t (*send64)(void *, int, struct iovec *, const protocol_request *) =
        dlsym(RTLD_DEFAULT, "xcb_send_request64");
    unsigned int (*send_fds)(void *, int, struct iovec *, const protocol_request *, unsigned int,
                             int *) = dlsym(RTLD_DEFAULT, "xcb_send_request_with_fds");
    uint64_t (*send_fds64)(void *, int, struct iovec *, const protocol_request *, unsigned int,
                           int *) = dlsym(RTLD_DEFAULT, "xcb_send_request_with_fds64");
    /* Exit code 2 separates "not preloaded" from check failures, which exit 1. */
    if (!map_window || !map_raised || !xcb_map || !xcb_map_checked || !send || !send64 ||
        !send_fds || !send_fds64) {
        puts("interposers not found: is the library preloaded?");
        return 2;
    }
    unsigned char request_bytes[8] = {8, 0, 2, 0, 1, 0, 0x40, 0};
    /* The request sits in parts[2], so two elements precede it, as callers of xcb_send_request
       provide. */
    struct iovec parts[4] = {{0, 0}, {0, 0}, {request_bytes, 8}, {0, 0}};
    protocol_request map_request = {1, 0, 8, 1};
    /* An open descriptor lets the check after the calls show that the with_fds variants left it
       open. */
    int fd = open("/dev/null", O_RDONLY);

    /* The connection is a non-null dummy pointer. With no real function behind them, each call
       must return 0. */
    CHECK(map_window((void *)16, 0x400001) == 0);
    CHECK(map_raised((void *)16, 0x400001) == 0);
    CHECK(xcb_map((void *)16, 0x400001).sequence == 0);
    CHECK(xcb_map_checked((void *)16, 0x400001).sequence == 0);
    CHECK(send((void *)16, 0, parts + 2, &map_request) == 0);
    CHECK(send64((void *)16, 0, parts + 2, &map_request) == 0);
    CHECK(send_fds((void *)16, 0, parts + 2, &map_request, 1, &fd) == 0);
    CHECK(send_fds64((void *)16, 0, parts + 2, &map_request, 1, &fd) == 0);
    /* F_GETFD fails only on a closed descriptor. */
    CHECK(fcntl(fd, F_GETFD) != -1);
    /* With RTLD_NOLOAD, dlopen returns null unless the library is already loaded, so these checks
       show that no client library was pulled in. */
    CHECK(dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD) == NULL);
    CHECK(dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD) == NULL);
    if (failures == 0)
        puts("ok");
    return failures != 0;
}
