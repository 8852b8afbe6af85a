"""xcffib test client: maps one top-level window through xcffib.

    /usr/bin/python3 xcffib_client.py

xcffib builds every request in Python and sends it with the XCB library's
xcb_send_request. Prints "map window=0xID requests=N" (N: requests the map put on
the connection, by sequence number), makes one round trip, prints "ready" and
stays connected until standard input reaches its end.
"""

import sys

import xcffib
import xcffib.xproto
from xcffib.xproto import CW, PropMode, WindowClass, Atom


def main():
    conn = xcffib.connect()
    screen = conn.get_setup().roots[conn.pref_screen]
    window = conn.generate_id()
    conn.core.CreateWindow(
        screen.root_depth, window, screen.root, 10, 10, 120, 90, 0,
        WindowClass.InputOutput, screen.root_visual, CW.BackPixel,
        [screen.white_pixel])
    title = b"tavo-xcffib-map-1"
    before = conn.core.ChangeProperty(
        PropMode.Replace, window, Atom.WM_NAME, Atom.STRING, 8, len(title),
        title).sequence
    after = conn.core.MapWindow(window).sequence
    conn.flush()
    print("map window=0x%x requests=%d" % (window, after - before), flush=True)
    conn.core.GetInputFocus().reply()
    print("ready", flush=True)
    sys.stdin.read()
    conn.disconnect()


if __name__ == "__main__":
    main()
