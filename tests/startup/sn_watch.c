// Follows startup notification on the display from a connection of its own, and what the
// window manager makes of it on the screen, printing each thing as it happens:
//
//   sn_watch
//   sn_watch send MESSAGE
//
//   ready                                  watching; the pointer is over the root window
//   message window=0xW ms=T TEXT           a complete startup notification message sent
//                                          to the root window from window W; a control
//                                          byte in it prints as \xNN
//   cursor busy=0|1 ms=T                   the cursor on the screen changed; busy=1 when
//                                          it differs from the one shown at the start
//
// T is the wall-clock time in milliseconds since the epoch, to compare with the times a
// test script takes. The pointer is first moved to the bottom right
// corner of the screen, where only the root window is (the tests keep that corner free),
// so the cursor on the screen is the one the window manager sets on the root window: the
// busy cursor of a startup sequence, or its normal pointer. The cursor is compared by its
// image (size, hot spot and pixels, through XFixes), since a window manager may create a
// new cursor of the same look each time. It exits at the end of standard input.
//
// "send" broadcasts MESSAGE as a startup notification message to the root window, from a
// window of its own, as a launcher does, and exits once the server has handled it.

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { max_pending = 64, max_message = 4096 };

struct pending {
    Window window;
    size_t length;
    char text[max_message];
};

static struct pending pending[max_pending];
static long long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/// A hash of the cursor on the screen now, or 0 when it cannot be read.
static uint64_t cursor_hash(Display *display) {
    XFixesCursorImage *image = XFixesGetCursorImage(display);
    if (!image)
        return 0;
    uint64_t hash = 1469598103934665603ull;
    unsigned long head[4] = {image->width, image->height, image->xhot, image->yhot};
    for (int i = 0; i < 4; ++i)
        hash = (hash ^ head[i]) * 1099511628211ull;
    size_t count = (size_t)image->width * image->height;
    for (size_t i = 0; i < count; ++i)
        hash = (hash ^ (uint32_t)image->pixels[i]) * 1099511628211ull;
    XFree(image);
    return hash;
}

/// Adds a 20-byte piece to the message of its window; prints the message once complete.
static void add_piece(Window window, int begin, const char *data) {
    struct pending *slot = NULL, *free_slot = NULL;
    for (int i = 0; i < max_pending; ++i) {
        if (pending[i].window == window)
            slot = &pending[i];
        else if (!pending[i].window && !free_slot)
            free_slot = &pending[i];
    }
    if (begin && slot)
        slot->length = 0;
    if (!slot) {
        if (!begin || !free_slot)
            return;
        slot = free_slot;
        slot->window = window;
        slot->length = 0;
    }
    for (int i = 0; i < 20; ++i) {
        if (data[i] == '\0') {
            slot->text[slot->length] = '\0';
            printf("message window=0x%lx ms=%lld ", window, now_ms());
            for (const unsigned char *p = (const unsigned char *)slot->text; *p; ++p) {
                if (*p < 0x20 || *p == 0x7f)
                    printf("\\x%02x", *p);
                else
                    putchar(*p);
            }
            putchar('\n');
            fflush(stdout);
            slot->window = 0;
            return;
        }
        if (slot->length + 1 >= max_message) {
            slot->window = 0;
            return;
        }
        slot->text[slot->length++] = data[i];
    }
}

/// Sends `message` in 20-byte pieces, the first as _NET_STARTUP_INFO_BEGIN.
static int send_message(Display *display, const char *message) {
    Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes = {.override_redirect = True};
    Window window = XCreateWindow(display, root, -100, -100, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                  CWOverrideRedirect, &attributes);
    XEvent event = {0};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.format = 8;
    event.xclient.message_type = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    size_t total = strlen(message) + 1;
    for (size_t offset = 0; offset < total; offset += 20) {
        size_t n = total - offset < 20 ? total - offset : 20;
        memset(event.xclient.data.b, 0, 20);
        memcpy(event.xclient.data.b, message + offset, n);
        XSendEvent(display, root, False, PropertyChangeMask, &event);
        event.xclient.message_type = XInternAtom(display, "_NET_STARTUP_INFO", False);
    }
    XDestroyWindow(display, window);
    XSync(display, False);
    return 0;
}

int main(int argc, char **argv) {
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "sn_watch: cannot open the display\n");
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "send") == 0)
        return send_message(display, argv[2]);
    if (argc != 1) {
        fprintf(stderr, "usage: sn_watch [send MESSAGE]\n");
        return 2;
    }
    int event_base, error_base;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) {
        fprintf(stderr, "sn_watch: no XFIXES extension\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    Atom begin_atom = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    Atom info_atom = XInternAtom(display, "_NET_STARTUP_INFO", False);
    int screen = DefaultScreen(display);
    XWarpPointer(display, None, root, 0, 0, 0, 0, DisplayWidth(display, screen) - 1,
                 DisplayHeight(display, screen) - 1);
    XSelectInput(display, root, PropertyChangeMask);
    XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    XSync(display, False);
    uint64_t idle = cursor_hash(display);
    int busy = 0;
    printf("ready\n");
    fflush(stdout);

    struct pollfd entries[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage && event.xclient.format == 8 &&
                (event.xclient.message_type == begin_atom ||
                 event.xclient.message_type == info_atom)) {
                add_piece(event.xclient.window, event.xclient.message_type == begin_atom,
                          event.xclient.data.b);
            } else if (event.type == event_base + XFixesCursorNotify) {
                int now_busy = cursor_hash(display) != idle;
                if (now_busy != busy) {
                    busy = now_busy;
                    printf("cursor busy=%d ms=%lld\n", busy, now_ms());
                    fflush(stdout);
                }
            }
        }
        if (poll(entries, 2, -1) < 0)
            continue;
        if (entries[1].revents) {
            char buffer[256];
            if (read(0, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    XCloseDisplay(display);
    return 0;
}
