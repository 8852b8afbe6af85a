/* Proves that an X error on the library's side connection reaches neither
 * the program's error handler nor its other connections: the program installs
 * an Xlib error handler that aborts and opens an Xlib display, then maps a
 * window that does not exist through its own raw connection. The library's
 * property change for that window fails with BadWindow on its side
 * connection; the program must live on. Prints "ok". */
#include <X11/Xlib.h>

#include "raw_x11.h"

static int abort_on_error(Display *display, XErrorEvent *event) {
    (void)display;
    fprintf(stderr, "error handler called: code %d request %d\n", event->error_code,
            event->request_code);
    abort();
}

int main(void) {
    XSetErrorHandler(abort_on_error);
    Display *display = XOpenDisplay(NULL);
    if (!display)
        return 2;
    struct raw_x11 x;
    memset(&x, 0, sizeof x);
    raw_connect(&x);
    uint32_t missing = raw_new_id(&x); /* never created */
    unsigned char buf[8];
    raw_send(&x, buf, raw_map_window(&x, buf, missing));
    int errors = raw_round_trip(&x); /* the program's own BadWindow for its map */
    XSync(display, False);
    XCloseDisplay(display);
    printf("side window=0x%x own-errors=%d\nok\n", missing, errors);
    return 0;
}
