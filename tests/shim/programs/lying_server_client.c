/* An XCB client that maps one window, asks for it to be activated (as a
 * program does that raises its own window) and makes one round trip. Built with the
 * library's sources and the sanitizers, so the library's readers of the
 * server's replies run here, instrumented, on the way of the map.
 *
 *   lying_server_client     (DISPLAY names the server)
 *
 * Exits 0 after the round trip, 2 when it cannot connect. */

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

int main(void) {
    xcb_connection_t *connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection))
        return 2;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, NULL);
    xcb_map_window(connection, window);
    xcb_intern_atom_reply_t *active = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, 18, "_NET_ACTIVE_WINDOW"), NULL);
    if (active) { /* SendEvent through xcb_send_request, as bindings send requests */
        struct {
            uint8_t opcode, propagate;
            uint16_t length;
            uint32_t destination, mask;
            xcb_client_message_event_t event;
        } request;
        memset(&request, 0, sizeof request);
        request.opcode = XCB_SEND_EVENT;
        request.length = sizeof request / 4;
        request.destination = screen->root;
        request.mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        request.event.response_type = XCB_CLIENT_MESSAGE;
        request.event.format = 32;
        request.event.window = window;
        request.event.type = active->atom;
        request.event.data.data32[0] = 1; /* from an application */
        struct iovec parts[3] = {{0}};
        parts[2].iov_base = &request;
        parts[2].iov_len = sizeof request;
        xcb_protocol_request_t description = {1, NULL, XCB_SEND_EVENT, 1};
        xcb_send_request(connection, 0, parts + 2, &description);
        free(active);
    }
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), NULL));
    xcb_disconnect(connection);
    return 0;
}
