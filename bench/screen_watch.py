#!/usr/bin/python3
"""Watches a strip of the X screen and says when something first shows in it.

    screen_watch.py X Y WIDTH HEIGHT NAME=RRGGBB... [--every 0.005] [--timeout 60]

Prints "ready" once it polls, then "EPOCH-SECONDS drawn" the first time the strip is not all
black (the bare root of Xvfb: a window was mapped and drew), and "EPOCH-SECONDS NAME" the first
time a pixel of exactly that colour shows. Exits when everything was seen, at the time-out, or
when its standard input closes. What a person would see, from outside the program.
"""

import select
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main():
    args = [a for a in sys.argv[1:]]
    every, timeout = 0.005, 60.0
    if "--every" in args:
        i = args.index("--every")
        every = float(args[i + 1])
        del args[i : i + 2]
    if "--timeout" in args:
        i = args.index("--timeout")
        timeout = float(args[i + 1])
        del args[i : i + 2]
    x, y, width, height = (int(v) for v in args[:4])
    wanted = {}
    for item in args[4:]:
        name, _, rgb = item.partition("=")
        wanted[name] = bytes.fromhex(rgb)
    root = Gdk.get_default_root_window()
    pending = dict(wanted)
    drawn = False
    print("ready", flush=True)
    deadline = time.monotonic() + timeout
    while (pending or not drawn) and time.monotonic() < deadline:
        shot = Gdk.pixbuf_get_from_window(root, x, y, width, height)
        now = time.time()
        data = shot.get_pixels() if shot else b""
        if not drawn and data.strip(b"\x00"):
            drawn = True
            print("%.6f drawn" % now, flush=True)
        for name, rgb in list(pending.items()):
            if rgb in data:
                print("%.6f %s" % (now, name), flush=True)
                del pending[name]
        if select.select([sys.stdin], [], [], every)[0] and not sys.stdin.read(1):
            break


if __name__ == "__main__":
    main()
