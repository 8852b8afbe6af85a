// notion's rules: a one-shot winprop for one window, given over the socket of
// notion's mod_notionflux as Lua text. Offers add_notion_rule to
// manager_rules.cpp; calls window_facts.cpp and base.cpp.

#include "mapsling_internal.h"

#include <fcntl.h>

// --- notion: a winprop over mod_notionflux ---------------------------------
// The root's _NOTION_MOD_NOTIONFLUX_SOCKET (STRING) names a socket. A client
// first sends 4 magic bytes with a descriptor (SCM_RIGHTS) that Lua's print
// writes to, then Lua text ended by a NUL; notion answers 'S' and the value
// the text returned, or 'E' and the error, then closes the connection.
//
// notion places a new window by the winprop ioncore.getwinprop finds for it:
// by class, role and instance, the newest rule of a table first, each asked
// through its match function; a oneshot rule is removed when it matched. Ours
// is filed under the window's class and instance (any role), matches only the
// window with our window id and only for a few seconds, and names the
// workspace as its target, without going there (jumpto). Whether the window
// becomes the shown one in its frame stays notion's choice (switchto): under
// its defaults it does, on the current workspace as on another, where the
// screen stays where it is. The workspace is the
// N-th of the screen that has the focus, looked up in the same text; no rule
// is made when there is none. A rule that no window took is removed by the
// next rule of the process (notion keeps its winprops in a local table: it is
// reached through getwinprop's upvalue).
//
// The text carries only numbers of ours: the window id, the workspace, and
// the class and instance as decimal byte escapes.

/// The Lua text sent to notion. %s: class, instance (escaped); then the
/// window id and the workspace. It returns 1 when the rule was made, 0 when
/// the workspace does not exist.
static const char notion_rule_text[] =
    "local c,i,w,n=\"%s\",\"%s\",%u,%d\n"
    "local r=rawget(_G,'tavo_rules') or {} rawset(_G,'tavo_rules',r)\n"
    "local p\n"
    "for k=1,16 do local a,v=debug.getupvalue(ioncore.getwinprop,k)\n"
    " if a=='winprops' then p=v break end if not a then break end end\n"
    "local now=os.time()\n"
    "for f,e in pairs(r) do if now>e.t then r[f]=nil\n"
    " local b=p and p[e.c] and p[e.c]['*'] and p[e.c]['*'][e.i]\n"
    " if b then for k=#b,1,-1 do if b[k].match==f then table.remove(b,k) end end end end end\n"
    "local cur=ioncore.current()\n"
    "local s=cur and cur:screen_of() or ioncore.find_screen_id(0)\n"
    "local ws=s and s:mx_nth(n)\n"
    "if not ws or not obj_is(ws,'WGroupWS') then return 0 end\n"
    "local t=now+2\n"
    "local f\n"
    "f=function(prop,cw)\n"
    " if os.time()>t or cw:xid()~=w or not obj_exists(ws) then return false end\n"
    " r[f]=nil prop.target=ws:name() return true end\n"
    "r[f]={t=t,c=c,i=i}\n"
    "ioncore.defwinprop{class=c,instance=i,oneshot=true,jumpto=false,"
    "target=ws:name(),match=f}\n"
    "return 1\n";

/// Writes text as the body of a Lua string: every byte a decimal escape of
/// three digits. False when it does not fit in size bytes (with a NUL).
static bool lua_escaped(const char *text, char *out, size_t size) {
    size_t at = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (at + 4 >= size)
            return false;
        snprintf(out + at, 5, "\\%03u", static_cast<unsigned>(*p));
        at += 4;
    }
    out[at] = '\0';
    return true;
}

/// The socket path named on the root of c, when it is a socket of our user.
static bool notion_socket_path(const xcb_calls &x, xcb_connection_t *c, xcb_window_t root,
                               char *path, size_t size) {
    static const char *const names[] = {"_NOTION_MOD_NOTIONFLUX_SOCKET"};
    xcb_atom_t atom = 0;
    intern_atoms(x, c, names, 1, &atom);
    if (!atom)
        return false;
    xcb_get_property_reply_t *reply =
        property_of(x, c, ask_property(x, c, root, atom, XCB_ATOM_STRING, 64));
    if (!reply)
        return false;
    property_value value = value_of(reply, reply_size(reply));
    bool found = value.format == 8 && value.size > 0 && value.size < size;
    if (found) {
        memcpy(path, value.bytes, value.size);
        path[value.size] = '\0';
        found = strlen(path) == value.size;
    }
    free(reply);
    struct stat status;
    return found && lstat(path, &status) == 0 && S_ISSOCK(status.st_mode) &&
           status.st_uid == getuid();
}

/// Runs text in notion. The answer's type byte ('S' or 'E') with up to size - 1
/// bytes of its value in answer; 0 nobody listens, -1 no answer by the
/// deadline (monotonic ms), -2 a local failure.
static int notion_call(const char *path, const char *text, char *answer, size_t size,
                       long deadline) {
    struct sockaddr_un address;
    if (!unix_socket_address(path, &address))
        return -2;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -2;
    // What Lua's print writes goes nowhere.
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int result = 0;
    size_t got = 0;
    if (sink >= 0 &&
        connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        result = -1;
        unsigned char magic[4] = {23, 42, 128, 7};
        struct iovec vector = {magic, sizeof magic};
        union {
            char bytes[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } control;
        memset(&control, 0, sizeof control);
        struct msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof control.bytes;
        struct cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &sink, sizeof sink);
        ssize_t first;
        do
            first = sendmsg(fd, &message, MSG_NOSIGNAL);
        while (first < 0 && errno == EINTR);
        bool sent = first == static_cast<ssize_t>(sizeof magic) &&
                    deadline_send_all(fd, text, strlen(text) + 1, deadline);
        char type = 0;
        while (sent) {
            if (!deadline_wait(fd, POLLIN, deadline))
                break;
            char buffer[512];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) { // notion closes the connection when it has answered
                if (n == 0 && type)
                    result = static_cast<unsigned char>(type);
                else if (n == 0)
                    result = -2;
                break;
            }
            for (ssize_t k = 0; k < n; ++k) {
                if (!type)
                    type = buffer[k];
                else if (got + 1 < size)
                    answer[got++] = buffer[k];
            }
        }
    }
    if (size)
        answer[got] = '\0';
    if (sink >= 0)
        close(sink);
    close(fd);
    return result;
}

/// Gives notion a one-shot winprop that sends window, and only it, to the
/// workspace at index desktop of the focused screen.
void add_notion_rule(const xcb_calls &x, xcb_connection_t *c, xcb_window_t root,
                     xcb_window_t window, int desktop, const window_facts &facts) {
    if (facts.override_redirect) { // notion never manages these: the rule would stay
        debug_skip("notion", window, "override-redirect");
        return;
    }
    // A window without WM_CLASS is looked up under "*" only, where every
    // rule of the user's for any class would come first.
    if (!facts.klass[0] || !facts.instance[0]) {
        debug_skip("notion", window, "no-class");
        return;
    }
    char path[108];
    if (!notion_socket_path(x, c, root, path, sizeof path)) {
        debug_skip("notion", window, "no-socket");
        return;
    }
    char klass[4 * sizeof facts.klass + 1], instance[4 * sizeof facts.instance + 1];
    char text[sizeof notion_rule_text + sizeof klass + sizeof instance + 32];
    if (!lua_escaped(facts.klass, klass, sizeof klass) ||
        !lua_escaped(facts.instance, instance, sizeof instance))
        return;
    int length = snprintf(text, sizeof text, notion_rule_text, klass, instance,
                          static_cast<unsigned>(window), desktop);
    // mod_notionflux reads at most 4096 bytes, NUL included.
    if (length <= 0 || length >= 4096) {
        debug_skip("notion", window, "too-long");
        return;
    }
    char answer[64];
    int result = notion_call(path, text, answer, sizeof answer, monotonic_ms() + manager_answer_ms);
    debug_rule("notion", window, desktop,
               result == 'S' && strcmp(answer, "1\n") == 0   ? "added"
               : result == 'S' && strcmp(answer, "0\n") == 0 ? "no-workspace"
               : result == 'S' || result == 'E'              ? "refused"
               : result == -1                                ? "no-answer"
               : result == 0                                 ? "unreachable"
                                                             : "failed");
    if (result == -1)
        __atomic_store_n(&manager_unanswered, 1, __ATOMIC_RELAXED);
}
