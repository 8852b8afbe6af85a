#!/usr/bin/python3
"""A small X server that answers as a real one would, except for the
GetProperty replies one case makes lie: a value length (value_len, format)
that claims more bytes than the reply carries.

    lying_x_server.py DISPLAY_NUMBER CASE LOG

Listens on the abstract Unix socket of display :DISPLAY_NUMBER (the name
libxcb tries first, so no file is made and no X server's socket directory is
touched; exits 3 when the name is taken), serves any number of connections,
little-endian clients only, and writes to LOG "listening" and then one line
per GetProperty it answers: "WINDOW PROPERTY honest|lying". Every request
that has a reply gets one; windows all exist, properties not named by the case
are absent, and no extension is present. Runs until killed.
"""

import selectors
import socket
import struct
import sys

ROOT = 0x100
COLORMAP = 0x20
VISUAL = 0x21
CHECK = 0x300  # the manager's check window
HOOK = 0x301   # herbstluftwm's hook window

PREDEFINED = {"ATOM": 4, "CARDINAL": 6, "STRING": 31, "WINDOW": 33, "WM_NAME": 39,
              "WM_CLASS": 67}


def value(fmt, items, carried):
    """A property value: format, the value length the reply claims in items
    of fmt bits, and the bytes it carries."""
    return (fmt, items, carried)


def honest(fmt, data):
    return value(fmt, len(data) // (fmt // 8), data)


def u32(*values):
    return b"".join(struct.pack("<I", v) for v in values)


# A manager's check window, named on the root and on itself, with its name.
def manager(name, check=None, name_value=None):
    props = {
        (ROOT, "_NET_SUPPORTING_WM_CHECK"): ("WINDOW", honest(32, u32(CHECK))),
        (CHECK, "_NET_SUPPORTING_WM_CHECK"): ("WINDOW", check or honest(32, u32(CHECK))),
        (CHECK, "_NET_WM_NAME"): ("UTF8_STRING", name_value or honest(8, name)),
    }
    return props


def with_window(props, prop, type_name, v):
    props = dict(props)
    props[("WINDOW", prop)] = (type_name, v)
    return props


def herbstluftwm():
    props = manager(b"herbstluftwm")
    props[(ROOT, "__HERBST_HOOK_WIN_ID")] = ("ATOM", honest(32, u32(HOOK)))
    return props


# What each case serves. ("WINDOW", name) is a property of any window the
# client made. Lying values claim more than they carry.
CASES = {
    "honest-bspwm": {
        **with_window(manager(b"bspwm"), "WM_CLASS", "STRING", honest(8, b"xterm\0XTerm\0")),
        (ROOT, "_NET_CURRENT_DESKTOP"): ("CARDINAL", honest(32, u32(0))),
    },
    "current-desktop-claims-one-cardinal": {
        (ROOT, "_NET_CURRENT_DESKTOP"): ("CARDINAL", value(32, 1, b"")),
    },
    "check-window-claims-one-window": manager(b"bspwm", check=value(32, 1, b"")),
    "name-claims-twelve-bytes": manager(b"herbstluftwm", name_value=value(8, 12, b"")),
    "class-claims-more-than-carried": with_window(manager(b"bspwm"), "WM_CLASS", "STRING",
                                                  value(8, 200, b"xterm\0XTerm\0")),
    "class-without-nul-claims-more": with_window(manager(b"bspwm"), "WM_CLASS", "STRING",
                                                 value(8, 64, b"instance")),
    "pid-claims-one-cardinal": with_window(
        with_window(herbstluftwm(), "WM_CLASS", "STRING", honest(8, b"xterm\0XTerm\0")),
        "_NET_WM_PID", "CARDINAL", value(32, 1, b"")),
    "hook-claims-one-atom": {
        **manager(b"herbstluftwm"),
        (ROOT, "__HERBST_HOOK_WIN_ID"): ("ATOM", value(32, 1, b"")),
        ("WINDOW", "WM_CLASS"): ("STRING", honest(8, b"xterm\0XTerm\0")),
    },
}

# Core requests that have a reply, by opcode.
HAS_REPLY = {3, 14, 15, 16, 17, 20, 21, 23, 26, 31, 38, 39, 40, 43, 44, 47, 48, 49, 50, 52, 73,
             83, 84, 85, 86, 87, 91, 92, 97, 98, 99, 101, 103, 106, 108, 110, 116, 117, 119}


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def setup_reply(base):
    vendor = pad4(b"lying")
    formats = bytes([1, 1, 32, 0, 0, 0, 0, 0, 24, 32, 32, 0, 0, 0, 0, 0])
    visual = struct.pack("<IBBHIIII", VISUAL, 4, 8, 256, 0xff0000, 0xff00, 0xff, 0)
    depth = struct.pack("<BBHI", 24, 0, 1, 0) + visual
    screen = struct.pack("<IIIIIHHHHHHIBBBB", ROOT, COLORMAP, 0xffffff, 0, 0, 1024, 768, 270, 203,
                         1, 1, VISUAL, 0, 0, 24, 1) + depth
    body = struct.pack("<IIIIHHBBBBBBBBI", 1, base, 0x1fffff, 0, 5, 0xffff, 1, 2, 0, 0, 32, 32,
                       8, 255, 0) + vendor + formats + screen
    return struct.pack("<BBHHH", 1, 0, 11, 0, len(body) // 4) + body


class Connection:
    def __init__(self, sock, base):
        self.sock = sock
        self.base = base
        self.buffer = b""
        self.set_up = False
        self.sequence = 0


class Server:
    def __init__(self, case, log):
        self.props = CASES[case]
        self.log = log
        self.atoms = dict(PREDEFINED)
        for _, name in self.props:  # the properties set exist as atoms
            self.atom(name)
        self.clients = 0

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = 0x200 + len(self.atoms)
        return self.atoms[name]

    def atom_name(self, atom):
        for name, value in self.atoms.items():
            if value == atom:
                return name
        return "#%d" % atom

    def reply(self, c, first_byte, body, extra=b""):
        """A reply: body is the 24 bytes after the header, extra what follows
        the 32 bytes (its length sets the reply's length field)."""
        header = struct.pack("<BBHI", 1, first_byte, c.sequence & 0xffff, len(extra) // 4)
        c.sock.sendall(header + body.ljust(24, b"\0") + extra)

    def get_property(self, c, request):
        window, prop, req_type, offset, longs = struct.unpack_from("<IIIII", request, 4)
        name = self.atom_name(prop)
        key = (window, name)
        if key not in self.props and window not in (ROOT, CHECK, HOOK):
            key = ("WINDOW", name)
        entry = self.props.get(key)
        if not entry:
            self.reply(c, 0, struct.pack("<III", 0, 0, 0))
            return
        type_name, (fmt, items, carried) = entry
        type_atom = self.atom(type_name) if type_name not in PREDEFINED else PREDEFINED[type_name]
        if req_type not in (0, type_atom):
            self.reply(c, fmt, struct.pack("<III", type_atom, len(carried), 0))
            return
        lying = items * (fmt // 8) > len(carried)
        if not lying:  # an honest reply honours the offset and length asked for
            carried = carried[offset * 4:offset * 4 + longs * 4]
            after = max(0, items * (fmt // 8) - offset * 4 - len(carried))
            items = len(carried) // (fmt // 8)
        else:
            after = 0
        self.log.write("0x%x %s %s\n" % (window, name, "lying" if lying else "honest"))
        self.log.flush()
        self.reply(c, fmt, struct.pack("<III", type_atom, after, items), pad4(carried))

    def request(self, c, opcode, request):
        c.sequence += 1
        if opcode == 16:  # InternAtom
            length = struct.unpack_from("<H", request, 4)[0]
            name = request[8:8 + length].decode("latin-1")
            only_if_exists = request[1]
            atom = self.atoms.get(name, 0) if only_if_exists else self.atom(name)
            self.reply(c, 0, struct.pack("<I", atom))
        elif opcode == 20:
            self.get_property(c, request)
        elif opcode == 3:  # GetWindowAttributes: a mapped, managed window
            self.reply(c, 0, struct.pack("<IHBBIIBBBBI", VISUAL, 1, 0, 0, 0, 0, 0, 1, 2, 0,
                                         COLORMAP), b"\0" * 12)
        elif opcode == 15:  # QueryTree: every window a child of the root
            window = struct.unpack_from("<I", request, 4)[0]
            self.reply(c, 0, struct.pack("<IIH", ROOT, 0 if window == ROOT else ROOT, 0))
        elif opcode == 43:  # GetInputFocus
            self.reply(c, 0, struct.pack("<I", ROOT))
        elif opcode in HAS_REPLY:  # QueryExtension: absent; the rest empty
            self.reply(c, 0, b"")

    def serve(self, c):
        while True:
            if not c.set_up:
                if len(c.buffer) < 12:
                    return
                if c.buffer[0] != 0x6C:
                    raise ConnectionError("big-endian client")
                name_len, data_len = struct.unpack_from("<HH", c.buffer, 6)
                need = 12 + len(pad4(b"x" * name_len)) + len(pad4(b"x" * data_len))
                if len(c.buffer) < need:
                    return
                c.buffer = c.buffer[need:]
                c.sock.sendall(setup_reply(c.base))
                c.set_up = True
                continue
            if len(c.buffer) < 4:
                return
            opcode = c.buffer[0]
            length = struct.unpack_from("<H", c.buffer, 2)[0] * 4
            if length == 0:
                raise ConnectionError("big request without BIG-REQUESTS")
            if len(c.buffer) < length:
                return
            request, c.buffer = c.buffer[:length], c.buffer[length:]
            self.request(c, opcode, request)


def main():
    number, case, log_path = sys.argv[1:4]
    server = Server(case, open(log_path, "w"))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(b"\0/tmp/.X11-unix/X" + number.encode())
    except OSError:
        sys.exit(3)
    listener.listen(8)
    server.log.write("listening\n")
    server.log.flush()
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, None)
    while True:
        for key, _ in selector.select():
            if key.data is None:
                sock, _ = listener.accept()
                server.clients += 1
                selector.register(sock, selectors.EVENT_READ,
                                  Connection(sock, 0x200000 * (server.clients + 1)))
                continue
            c = key.data
            try:
                data = c.sock.recv(65536)
                if not data:
                    raise ConnectionError("closed")
                c.buffer += data
                server.serve(c)
            except (ConnectionError, OSError):
                selector.unregister(c.sock)
                c.sock.close()


if __name__ == "__main__":
    main()
