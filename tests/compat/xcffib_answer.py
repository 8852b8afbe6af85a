"""A python3-xcffib program that keeps answering after its window is mapped.

    /usr/bin/python3 xcffib_answer.py

Creates one top-level window and maps it through xcffib (every request goes out
through the XCB library's xcb_send_request), prints "map window=0xID", makes a
round trip and prints "ready". Then, for every line on standard input, it reads
its window's _NET_WM_DESKTOP over its own connection and prints "desktop=N" (or
"desktop=none"). Exits 0 at the end of standard input.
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
    title = b"tavo-compat-xcffib"
    conn.core.ChangeProperty(
        PropMode.Replace, window, Atom.WM_NAME, Atom.STRING, 8, len(title), title)
    conn.core.MapWindow(window)
    conn.flush()
    print("map window=0x%x" % window, flush=True)
    conn.core.GetInputFocus().reply()
    print("ready", flush=True)
    desktop = conn.core.InternAtom(False, len("_NET_WM_DESKTOP"), "_NET_WM_DESKTOP").reply().atom
    for _ in sys.stdin:
        reply = conn.core.GetProperty(False, window, desktop, Atom.CARDINAL, 0, 1).reply()
        values = reply.value.to_atoms() if reply.format == 32 else []
        print("desktop=%s" % (values[0] if values else "none"), flush=True)
    conn.disconnect()


if __name__ == "__main__":
    main()
