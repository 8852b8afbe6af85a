// herbstluftwm's rules: a one-time rule for a window's process (or class and
// instance) over herbstluftwm's X-property protocol, on a connection of our
// own, and the round trip that keeps a process's later rules behind its map
// request. Offers add_herbstluftwm_rule to manager_rules.cpp and
// round_trip_after_rule to the front door; calls window_facts.cpp and base.cpp.

#include "mapsling_internal.h"

// --- herbstluftwm: a rule over its X-property protocol ---------------------
// A command is a window of ours of class HERBST_IPC_CLASS (set before
// herbstluftwm sees the window created: it looks once, on CreateNotify) whose
// _HERBST_IPC_ARGS holds the arguments, NUL between them and none at the end.
// herbstluftwm answers in properties of that window, the exit status
// (_HERBST_IPC_EXIT_STATUS) last; PropertyNotify events tell us, so the
// connection must be ours. The window is destroyed after the call, also after
// a timeout, so a stopped manager never runs the command late.

/// Runs a herbstluftwm command on a display of ours (errors dropped). Its
/// exit status, -1 when herbstluftwm is not there, -2 no answer by the
/// deadline, -3 a local failure.
static int herbstluftwm_call(Display *display, const char *const *args, int count, long deadline) {
    static XInternAtom_fn *fn_XInternAtom;
    static XGetWindowAttributes_fn *fn_XGetWindowAttributes;
    static XGrabServer_fn *fn_XGrabServer;
    static XUngrabServer_fn *fn_XUngrabServer;
    static XCreateSimpleWindow_fn *fn_XCreateSimpleWindow;
    static XDestroyWindow_fn *fn_XDestroyWindow;
    static XChangeProperty_fn *fn_XChangeProperty;
    static XSelectInput_fn *fn_XSelectInput;
    static XFlush_fn *fn_XFlush;
    static XSync_fn *fn_XSync;
    static XCheckTypedWindowEvent_fn *fn_XCheckTypedWindowEvent;
    static XPending_fn *fn_XPending;
    XInternAtom_fn *intern = library_symbol(fn_XInternAtom, x11_handle, x11_library, "XInternAtom");
    XGetWindowAttributes_fn *attributes =
        library_symbol(fn_XGetWindowAttributes, x11_handle, x11_library, "XGetWindowAttributes");
    XGrabServer_fn *grab = library_symbol(fn_XGrabServer, x11_handle, x11_library, "XGrabServer");
    XUngrabServer_fn *ungrab =
        library_symbol(fn_XUngrabServer, x11_handle, x11_library, "XUngrabServer");
    XCreateSimpleWindow_fn *create =
        library_symbol(fn_XCreateSimpleWindow, x11_handle, x11_library, "XCreateSimpleWindow");
    XDestroyWindow_fn *destroy =
        library_symbol(fn_XDestroyWindow, x11_handle, x11_library, "XDestroyWindow");
    XChangeProperty_fn *change =
        library_symbol(fn_XChangeProperty, x11_handle, x11_library, "XChangeProperty");
    XSelectInput_fn *select =
        library_symbol(fn_XSelectInput, x11_handle, x11_library, "XSelectInput");
    XFlush_fn *flush = library_symbol(fn_XFlush, x11_handle, x11_library, "XFlush");
    XSync_fn *sync = library_symbol(fn_XSync, x11_handle, x11_library, "XSync");
    XCheckTypedWindowEvent_fn *check_event = library_symbol(fn_XCheckTypedWindowEvent, x11_handle,
                                                            x11_library, "XCheckTypedWindowEvent");
    XPending_fn *pending = library_symbol(fn_XPending, x11_handle, x11_library, "XPending");
    if (!intern || !attributes || !grab || !ungrab || !create || !destroy || !change || !select ||
        !flush || !sync || !check_event || !pending)
        return -3;

    char arguments[2048];
    size_t length = join_arguments(args, count, arguments, sizeof arguments);
    if (length == 0)
        return -3;
    Window root = DefaultRootWindow(display);
    Atom hook_atom = intern(display, "__HERBST_HOOK_WIN_ID", False);
    Atom args_atom = intern(display, "_HERBST_IPC_ARGS", False);
    Atom status_atom = intern(display, "_HERBST_IPC_EXIT_STATUS", False);
    Atom utf8 = intern(display, "UTF8_STRING", False);
    // The hook window, named on the root (type ATOM): herbstluftwm is there
    // when the window is. Properties are read over XCB (read_display_property).
    Window hook = read_display_property(display, root, hook_atom, XA_ATOM).u32;
    XWindowAttributes hook_attributes;
    if (!hook || !attributes(display, hook, &hook_attributes))
        return -1;

    grab(display);
    Window window = create(display, root, 42, 42, 42, 42, 0, 0, 0);
    static const char ipc_class[] = "HERBST_IPC_CLASS\0HERBST_IPC_CLASS"; // and its final NUL
    change(display, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
           reinterpret_cast<const unsigned char *>(ipc_class), sizeof ipc_class);
    select(display, window, PropertyChangeMask);
    ungrab(display);
    change(display, window, args_atom, utf8, 8, PropModeReplace,
           reinterpret_cast<unsigned char *>(arguments), static_cast<int>(length - 1));
    flush(display);
    int status = -2;
    while (status == -2) {
        XEvent event;
        if (check_event(display, window, PropertyNotify, &event)) {
            if (event.xproperty.atom != status_atom || event.xproperty.state != PropertyNewValue)
                continue;
            display_property exit_status =
                read_display_property(display, window, status_atom, XA_ATOM);
            status = exit_status.has_u32 ? static_cast<int>(exit_status.u32) : -3;
            continue;
        }
        long left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        struct pollfd wait = {ConnectionNumber(display), POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && !pending(display) && (wait.revents & (POLLHUP | POLLERR)))
            break;
    }
    destroy(display, window);
    sync(display, False);
    return status;
}

/// Gives herbstluftwm a one-time rule that sends the window's process (or,
/// without _NET_WM_PID, its class and instance) to the tag at index desktop,
/// the tag's name looked up in the same command. True when it was added.
bool add_herbstluftwm_rule(xcb_window_t window, int desktop, const window_facts &facts) {
    if (facts.override_redirect) {
        debug_skip("herbstluftwm", window, "override-redirect");
        return false;
    }
    char condition[300], instance[300], tag_name[40], label[64];
    instance[0] = '\0';
    if (facts.pid > 0) {
        snprintf(condition, sizeof condition, "pid=%ld", facts.pid);
    } else if (facts.klass[0]) {
        snprintf(condition, sizeof condition, "class=%s", facts.klass);
        snprintf(instance, sizeof instance, "instance=%s", facts.instance);
    } else {
        debug_skip("herbstluftwm", window, "no-class");
        return false;
    }
    if (!side_display_functions()) {
        debug_skip("herbstluftwm", window, "missing-xlib-symbol");
        return false;
    }
    snprintf(tag_name, sizeof tag_name, "tags.%d.name", desktop);
    snprintf(label, sizeof label, "tavo-%ld-0x%x", (long)getpid(), window);
    char label_arg[80];
    snprintf(label_arg, sizeof label_arg, "label=%s", label);
    // sprintf puts the tag's name in place of every argument equal to the
    // identifier; a tag that does not exist fails the command, and no rule is
    // added. "maxage" (seconds) ends a rule whose window never came.
    const char *args[12] = {"sprintf", "@TAVO_TAG@", "tag=%s",  tag_name, "rule",
                            "once",    "maxage=2",   label_arg, condition};
    int count = 9;
    if (instance[0])
        args[count++] = instance;
    args[count++] = "@TAVO_TAG@";
    Display *display = open_side_display();
    if (!display) {
        debug_skip("herbstluftwm", window, "no-connection");
        return false;
    }
    int status = herbstluftwm_call(display, args, count, monotonic_ms() + manager_answer_ms);
    close_side_display(display);
    debug_rule("herbstluftwm", window, desktop,
               status == 0    ? "added"
               : status == -1 ? "unreachable"
               : status == -2 ? "no-answer"
               : status == -3 ? "failed"
                              : "refused");
    if (status == -2)
        __atomic_store_n(&manager_unanswered, 1, __ATOMIC_RELAXED);
    return status == 0;
}

/// One round trip on the program's connection after a map whose placement
/// gave herbstluftwm a rule: the map request has then reached the server, and
/// herbstluftwm's queue, before the next rule of the process is made.
void round_trip_after_rule(xcb_connection_t *c) {
    static xcb_get_input_focus_fn *fn_xcb_get_input_focus;
    static xcb_get_input_focus_reply_fn *fn_xcb_get_input_focus_reply;
    xcb_get_input_focus_fn *focus =
        library_symbol(fn_xcb_get_input_focus, xcb_handle, xcb_library, "xcb_get_input_focus");
    xcb_get_input_focus_reply_fn *focus_reply = library_symbol(
        fn_xcb_get_input_focus_reply, xcb_handle, xcb_library, "xcb_get_input_focus_reply");
    if (c && focus && focus_reply)
        free(focus_reply(c, focus(c), nullptr));
}
