#!/usr/bin/python3
"""The desktop banner: where it lands, focus, automatic dismissal, click, look, fade and sound.

With no notification server on the session bus the authorisation is refused, so every alert
that the engine queues is shown as Vonel's own banner. Xvfb runs without a window manager: the
work area is the whole screen unless a test announces one through _NET_WORKAREA.
"""

import os
import re
import time
import unittest

import harness

BANNER_WIDTH = harness.BANNER_WIDTH
RIGHT_GAP = 18
TOP_GAP = 14
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
ICON_RELATIVE = "share/icons/hicolor/scalable/apps/app.vonel.Vonel.svg"
RED_ACCENT = (239, 68, 68)

# A plain window that holds the keyboard focus. With a work area given it also plays window
# manager just enough for GDK to read that work area from _NET_WORKAREA.
HOLDER_SCRIPT = r"""
import ctypes
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gtk, GdkX11

def announce_work_area(xid, area):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    atom = lambda name: x11.XInternAtom(display, name.encode(), 0)
    root = x11.XDefaultRootWindow(display)
    XA_ATOM, XA_CARDINAL, XA_WINDOW = 4, 6, 33
    def put(window, name, kind, values):
        data = (ctypes.c_ulong * len(values))(*values)
        x11.XChangeProperty(display, window, atom(name), kind, 32, 0, data, len(values))
    put(xid, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, [xid])
    put(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, [xid])
    put(root, "_NET_SUPPORTED", XA_ATOM, [atom("_NET_WORKAREA")])
    put(root, "_NET_WORKAREA", XA_CARDINAL, area)
    x11.XFlush(display)

x, y, w, h = map(int, sys.argv[2:6])
area = [int(v) for v in sys.argv[6].split(",")] if len(sys.argv) > 6 else None
win = Gtk.Window(title="focus-holder")
win.set_default_size(w, h)
win.move(x, y)
win.add(Gtk.Entry())
def mapped(*_):
    xid = win.get_window().get_xid()
    if area:
        announce_work_area(xid, area)
    with open(sys.argv[1], "w") as f:
        f.write("%d\n" % xid)
win.connect("map-event", mapped)
win.show_all()
Gtk.main()
"""


# Watches one screen pixel as fast as it can and writes each change of its colour as a line
# "seconds r g b", so a test can follow a fade that lasts a fraction of a second.
SAMPLER_SCRIPT = r"""
import sys
import time
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
out, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
root = Gdk.get_default_root_window()
last = None
with open(out, "w", buffering=1) as f:
    while True:
        pixels = Gdk.pixbuf_get_from_window(root, x, y, 1, 1).get_pixels()
        colour = tuple(pixels[:3])
        if colour != last:
            f.write("%.4f %d %d %d\n" % (time.monotonic(), *colour))
            last = colour
        time.sleep(0.004)
"""


def banner_alert(title="价格提醒", subtitle="", message="贵州茅台 突破 1800"):
    return harness.queue_line({"title": title, "subtitle": subtitle, "message": message})


class BannerSession:
    """One Vonel with the fake engine and the icon in its prefix, plus helpers for banners."""

    def __init__(self, session, before_launch=None):
        self.s = session
        icon = os.path.join(os.path.dirname(os.path.dirname(harness.vonel_binary())), ICON_RELATIVE)
        if not os.path.exists(icon):
            raise AssertionError("the build tree lacks the application icon at %s" % icon)
        self.prefix = session.make_prefix(engine=harness.FAKE_ENGINE, extra_files={ICON_RELATIVE: icon})
        if before_launch:
            before_launch()
        self.vonel = session.launch_vonel(self.prefix)
        self.main = session.main_window(self.vonel.pid)
        session.log.wait_for("Vonel.app launching...")

    def banners(self):
        return self.s.banners(self.vonel.pid)

    def wait_banner(self, timeout=15.0):
        return harness.wait_until(self.banners, timeout, interval=0.05, what="a banner window")[0]

    def wait_no_banner(self, timeout):
        harness.wait_until(lambda: not self.banners(), timeout, interval=0.05, what="the banner to go")

    def show(self, **alert):
        self.s.write_queue(banner_alert(**alert))
        return self.wait_banner()

    def output(self):
        return harness.read_text(self.vonel.output_path)


def start_holder(s, x, y, w, h, work_area=None):
    """The focus holder's X window id, once it is mapped."""
    script = s.path("holder.py")
    with open(script, "w") as f:
        f.write(HOLDER_SCRIPT)
    id_file = s.path("holder.xid")
    args = [harness.PYTHON, script, id_file, str(x), str(y), str(w), str(h)]
    if work_area:
        args.append(",".join(map(str, work_area)))
    s.launch_program(args, "holder.out")
    harness.wait_until(lambda: harness.read_text(id_file).endswith("\n"), 15, what="the holder window")
    return int(harness.read_text(id_file))


def start_sampler(s, x, y):
    script = s.path("sampler.py")
    with open(script, "w") as f:
        f.write(SAMPLER_SCRIPT)
    out = s.path("samples.txt")
    proc = s.launch_program([harness.PYTHON, script, out, str(x), str(y)], "sampler.out")
    harness.wait_until(lambda: harness.read_text(out).endswith("\n"), 15, what="the pixel sampler")
    return proc, out


def read_samples(path):
    """[(seconds, max channel)] of each colour change."""
    samples = []
    for line in harness.read_text(path).split("\n")[:-1]:
        t, r, g, b = line.split()
        samples.append((float(t), max(int(r), int(g), int(b))))
    return samples


def focused_window(s):
    return int(s.run(["xdotool", "getwindowfocus"]).stdout.strip())


def stacking_top_first(s):
    """Shown children of the root window, the top-most first (as xwininfo lists them). Unmapped
    ones are left out: a window another process creates later, such as WebKit's web process,
    sits above the banner in the stack without ever being shown."""
    text = s.run(["xwininfo", "-root", "-children"]).stdout
    children = [int(match, 16) for match in re.findall(r"^\s+(0x[0-9a-f]+) ", text, re.M)]
    return [wid for wid in children if is_viewable(s, wid)]


def is_viewable(s, wid):
    result = s.run(["xwininfo", "-id", str(wid)], check=False)
    return "Map State: IsViewable" in result.stdout


class BannerPlacementTest(unittest.TestCase):
    def test_lands_in_the_work_areas_corner_keeps_focus_and_goes_after_five_seconds(self):
        with harness.Session(notify=False) as s:
            # A panel of 40 at the top and 60 on the right leave this work area.
            area = (0, 40, SCREEN_WIDTH - 60, SCREEN_HEIGHT - 40)
            holder = []
            # GDK reads the work area when Vonel opens the display, so it is announced first.
            b = BannerSession(s, before_launch=lambda: holder.append(start_holder(s, 300, 200, 900, 500, area)))
            holder = holder[0]
            s.run(["xdotool", "windowraise", str(holder)])
            s.focus(holder)
            self.assertEqual(focused_window(s), holder)

            banner = b.show()
            appeared = time.monotonic()
            g = s.geometry(banner)
            self.assertEqual(g.width, BANNER_WIDTH)
            self.assertEqual(g.x + g.width, area[0] + area[2] - RIGHT_GAP)
            self.assertEqual(g.y, area[1] + TOP_GAP)
            self.assertGreaterEqual(g.height, 76)
            self.assertEqual(stacking_top_first(s)[0], banner, "the banner is the top-most window")
            self.assertEqual(focused_window(s), holder)

            time.sleep(3.0)
            self.assertEqual(b.banners(), [banner], "still shown 3 s after it appeared")
            b.wait_no_banner(timeout=15)
            self.assertGreater(time.monotonic() - appeared, 4.5)
            self.assertEqual(focused_window(s), holder)
            # No sound device here: the alert is silent, and says nothing about it either.
            self.assertNotIn("ALSA lib", b.output())

    def test_a_newer_alert_replaces_the_banner_at_once(self):
        with harness.Session(notify=False) as s:
            b = BannerSession(s)
            first = b.show(title="第一条")
            first_height = s.geometry(first).height
            s.write_queue(banner_alert(title="第二条", message="一\n二\n三"))
            second = harness.wait_until(lambda: [w for w in b.banners() if w != first], 15, what="the second banner")
            self.assertEqual(b.banners(), second, "the first one is gone at once")
            self.assertGreater(s.geometry(second[0]).height, first_height, "three lines make it taller")
            # Quitting while a banner is up takes the normal quit path.
            s.terminate(b.vonel)
            self.assertEqual(s.wait_exit(b.vonel), 0)


class BannerClickTest(unittest.TestCase):
    def test_click_dismisses_the_banner_and_raises_the_window(self):
        with harness.Session(notify=False) as s:
            b = BannerSession(s)
            main = s.geometry(b.main)
            holder = start_holder(s, main.x + 100, main.y + 100, 800, 500)
            s.focus(holder)
            top = stacking_top_first(s)
            self.assertLess(top.index(holder), top.index(b.main), "the holder covers Vonel's window")

            banner = b.show()
            self.assertEqual(focused_window(s), holder)
            g = s.geometry(banner)
            clicked = time.monotonic()
            s.click(g.x + g.width // 2, g.y + g.height // 2)
            b.wait_no_banner(timeout=3.0)
            self.assertLess(time.monotonic() - clicked, 4.0, "gone by the click, not by the timer")

            top = stacking_top_first(s)
            self.assertLess(top.index(b.main), top.index(holder), "Vonel's window is in front")
            harness.wait_until(lambda: focused_window(s) == b.main, 5, what="Vonel's window to take the focus")
            # The window carries Vonel's icon, found in the prefix's icon theme directory.
            icon = s.run(["xprop", "-len", "16", "-id", str(b.main), "_NET_WM_ICON"]).stdout
            self.assertIn("_NET_WM_ICON(CARDINAL)", icon)


class BannerLookTest(unittest.TestCase):
    def test_translucent_banner_with_three_line_body_fades_and_sounds(self):
        with harness.Session(notify=False, compositor=True) as s:
            # libcanberra's ALSA output goes into a file, so the test can hear the alert sound.
            sound_file = s.path("sound.raw")
            with open(os.path.join(s.home, ".asoundrc"), "w") as f:
                f.write('pcm.!default {\n type file\n slave.pcm "null"\n file "%s"\n format "raw"\n}\n' % sound_file)
            b = BannerSession(s)

            one_line = b.show(title="单行", message="一行")
            one_line_height = s.geometry(one_line).height
            b.wait_no_banner(timeout=15)

            # A point of the banner's background with the bare grey desktop behind it.
            probe_x, probe_y = 352, 45
            sampler, samples = start_sampler(s, SCREEN_WIDTH - RIGHT_GAP - BANNER_WIDTH + probe_x, TOP_GAP + probe_y)
            banner = b.show(
                title="价格提醒：贵州茅台",
                subtitle="沪深主板 · 600519 · 现价 1,802.50 元",
                message="突破您设置的 1,800.00 元提醒价。\n今日涨幅 2.35%，主力净流入 6.2 亿元。\n请留意盘中波动，理性决策。",
            )
            g = s.geometry(banner)
            self.assertEqual((g.x + g.width, g.y), (SCREEN_WIDTH - RIGHT_GAP, TOP_GAP))
            # Three body lines under a subtitle: 48 + (3 lines + 6) + 14; font metrics vary.
            self.assertGreater(g.height, one_line_height)
            self.assertTrue(100 <= g.height <= 150, g.height)
            time.sleep(1.0)  # well past the 0.2 s fade-in

            margin_x, margin_y = 20, 10
            shot = s.screenshot(region=(g.x - margin_x, g.y - margin_y, g.width + margin_x, g.height + 2 * margin_y))
            print("banner screenshot: %s" % shot.path)

            def at(x, y):
                return shot.pixel(margin_x + x, margin_y + y)

            # The icon, 38 square at 14 and centred vertically, with its red full stop.
            icon = shot.crop(margin_x + 14, margin_y + (g.height - 38) // 2, 38, 38)
            self.assertTrue(icon.has(RED_ACCENT, tol=40), "the icon's red full stop")
            # Dark and translucent: the grey desktop behind it shows through a little.
            behind = max(shot.pixel(margin_x + probe_x, 2))
            shown = max(at(probe_x, probe_y))
            self.assertLess(shown, 90)
            self.assertGreater(shown, 30, "blended with the grey behind it")
            # The corners are cut round: the desktop itself shows there.
            self.assertEqual(max(at(0, 0)), behind)
            self.assertEqual(max(at(g.width - 1, g.height - 1)), behind)
            # Bright text rows from the title down to the third body line.
            text = shot.crop(margin_x + 62, margin_y, 284, g.height)
            rows = [y for y in range(text.height) if any(max(text.pixel(x, y)) > 150 for x in range(0, text.width, 2))]
            self.assertGreater(len(rows), 30)
            self.assertLess(rows[0], 20)
            self.assertGreater(rows[-1], g.height - 30)

            b.wait_no_banner(timeout=15)
            time.sleep(0.5)
            s.terminate(sampler)
            levels = [level for _, level in read_samples(samples)]
            # Desktop grey, fading in through darker steps to the banner, and back out.
            self.assertEqual((levels[0], levels[-1]), (behind, behind), levels)
            shown_at = levels.index(shown)
            fade_in, fade_out = levels[1:shown_at], levels[shown_at + 1 : -1]
            self.assertTrue(fade_in and all(shown < v < behind for v in fade_in), levels)
            self.assertEqual(fade_in, sorted(fade_in, reverse=True), levels)
            self.assertTrue(fade_out and all(shown < v < behind for v in fade_out), levels)
            self.assertEqual(fade_out, sorted(fade_out), levels)

            # The alert sound went into the file sink.
            harness.wait_until(lambda: os.path.exists(sound_file) and os.path.getsize(sound_file) > 10000, 10, what="the sound")


if __name__ == "__main__":
    harness.main()
