#!/usr/bin/python3
"""The desktop banner: where it lands, focus, automatic dismissal, click, look, fade and sound.

With no notification server on the session bus the authorisation is refused, so every alert
that the engine queues is shown as Vonel's own banner. Xvfb runs without a window manager: the
work area is the whole screen unless a test announces one through _NET_WORKAREA.
"""

import json
import os
import re
import subprocess
import time
import unittest

import harness

BANNER_WIDTH = 360
RIGHT_GAP = 18
TOP_GAP = 14
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
ICON_RELATIVE = "share/icons/hicolor/scalable/apps/app.vonel.Vonel.svg"
RED_ACCENT = (239, 68, 68)
FULL_OPACITY = 0xFFFFFFFF

# A plain window that holds the keyboard focus and, when asked, plays window manager just enough
# to announce a work area.
HOLDER_SCRIPT = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gtk, GdkX11
x, y, w, h = map(int, sys.argv[2:6])
win = Gtk.Window(title="focus-holder")
win.set_default_size(w, h)
win.move(x, y)
entry = Gtk.Entry()
win.add(entry)
def mapped(*_):
    with open(sys.argv[1], "w") as f:
        f.write("%d\n" % win.get_window().get_xid())
win.connect("map-event", mapped)
win.show_all()
Gtk.main()
"""


def banner_alert(title="价格提醒", subtitle="", message="贵州茅台 突破 1800"):
    return json.dumps({"title": title, "subtitle": subtitle, "message": message}, ensure_ascii=False) + "\n"


class BannerSession:
    """One Vonel with the fake engine and the icon in its prefix, plus helpers for banners."""

    def __init__(self, session, extra_env=None, before_launch=None):
        self.s = session
        icon = os.path.join(os.path.dirname(os.path.dirname(harness.vonel_binary())), ICON_RELATIVE)
        extra = {ICON_RELATIVE: icon} if os.path.exists(icon) else {}
        self.prefix = session.make_prefix(engine=harness.FAKE_ENGINE, extra_files=extra)
        if before_launch:
            before_launch()
        self.vonel = session.launch_vonel(self.prefix, extra_env)
        self.main = session.main_window(self.vonel.pid)
        session.log.wait_for("Vonel.app launching...")

    def banners(self):
        return [w for w in self.s.windows(self.vonel.pid) if self.s.geometry(w).width == BANNER_WIDTH]

    def wait_banner(self, timeout=15.0):
        found = harness.wait_until(self.banners, timeout, interval=0.05, what="a banner window")
        return found[0]

    def wait_no_banner(self, timeout):
        harness.wait_until(lambda: not self.banners(), timeout, interval=0.05, what="the banner to go")

    def show(self, **alert):
        self.s.write_queue(banner_alert(**alert))
        return self.wait_banner()

    def output(self):
        with open(self.vonel.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def start_holder(s, x, y, w, h):
    script = s.path("holder.py")
    with open(script, "w") as f:
        f.write(HOLDER_SCRIPT)
    id_file = s.path("holder.xid")
    s.launch_program([harness.PYTHON, script, id_file, str(x), str(y), str(w), str(h)], "holder.out")
    harness.wait_until(lambda: os.path.exists(id_file) and open(id_file).read().endswith("\n"), 15, what="the holder window")
    return int(open(id_file).read())


def focused_window(s):
    return int(s.run(["xdotool", "getwindowfocus"]).stdout.strip())


def stacking_top_first(s):
    """Children of the root window, the top-most first (as xwininfo lists them)."""
    text = s.run(["xwininfo", "-root", "-children"]).stdout
    return [int(match, 16) for match in re.findall(r"^\s+(0x[0-9a-f]+) ", text, re.M)]


def opacity(s, wid):
    text = s.xprop(wid, "_NET_WM_WINDOW_OPACITY")
    match = re.search(r"=\s*(\d+)", text)
    return int(match.group(1)) if match else FULL_OPACITY


def announce_work_area(s, wm_window, x, y, w, h):
    """Makes the holder the window manager's check window and publishes a work area."""
    hex_id = "0x%x" % wm_window
    s.run(["xprop", "-id", hex_id, "-f", "_NET_SUPPORTING_WM_CHECK", "32w", "-set", "_NET_SUPPORTING_WM_CHECK", hex_id])
    s.run(["xprop", "-root", "-f", "_NET_SUPPORTING_WM_CHECK", "32w", "-set", "_NET_SUPPORTING_WM_CHECK", hex_id])
    s.run(["xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set", "_NET_SUPPORTED", "_NET_WORKAREA"])
    s.run(["xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "%d, %d, %d, %d" % (x, y, w, h)])


class BannerPlacementTest(unittest.TestCase):
    def test_lands_in_the_work_areas_corner_keeps_focus_and_goes_after_five_seconds(self):
        with harness.Session(notify=False) as s:
            # A panel of 40 at the top and 60 on the right leave this work area.
            area = (0, 40, SCREEN_WIDTH - 60, SCREEN_HEIGHT - 40)
            holder_box = (300, 200, 900, 500)

            def holder_first():
                self.holder = start_holder(s, *holder_box)
                announce_work_area(s, self.holder, *area)

            b = BannerSession(s, before_launch=holder_first)
            s.run(["xdotool", "windowraise", str(self.holder)])
            s.focus(self.holder)
            self.assertEqual(focused_window(s), self.holder)

            banner = b.show()
            appeared = time.monotonic()
            g = s.geometry(banner)
            self.assertEqual(g.width, BANNER_WIDTH)
            self.assertEqual(g.x + g.width, area[0] + area[2] - RIGHT_GAP)
            self.assertEqual(g.y, area[1] + TOP_GAP)
            self.assertGreaterEqual(g.height, 76)
            self.assertIn(banner, stacking_top_first(s)[:1], "the banner is the top-most window")
            self.assertEqual(focused_window(s), self.holder)

            time.sleep(3.0)
            self.assertEqual(b.banners(), [banner], "still shown 3 s after it appeared")
            b.wait_no_banner(timeout=15)
            self.assertGreater(time.monotonic() - appeared, 4.5)
            self.assertEqual(focused_window(s), self.holder)
            # No sound device here: the alert is silent, and says nothing about it either.
            self.assertNotIn("ALSA lib", b.output())

    def test_a_newer_alert_replaces_the_banner_at_once(self):
        with harness.Session(notify=False) as s:
            b = BannerSession(s)
            first = b.show(title="第一条")
            first_height = s.geometry(first).height
            s.write_queue(banner_alert(title="第二条", message="一\n二\n三"))
            second = harness.wait_until(
                lambda: [w for w in b.banners() if w != first], 15, what="the second banner"
            )
            self.assertEqual(b.banners(), second, "the first one is gone at once")
            self.assertGreater(s.geometry(second[0]).height, first_height)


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


class BannerLookTest(unittest.TestCase):
    def test_translucent_banner_with_three_line_body_fades_and_sounds(self):
        with harness.Session(notify=False, compositor=True) as s:
            sound_file = s.path("sound.raw")
            with open(os.path.join(s.home, ".asoundrc"), "w") as f:
                f.write('pcm.!default {\n type file\n slave.pcm "null"\n file "%s"\n format "raw"\n}\n' % sound_file)
            b = BannerSession(s)
            s.wait_painted(b.main, lambda shot: not shot.is_uniform(step=8))

            one_line = b.show(title="单行", message="一行")
            one_line_height = s.geometry(one_line).height
            b.wait_no_banner(timeout=15)

            banner = b.show(
                title="价格提醒：贵州茅台",
                subtitle="沪深主板 · 600519 · 现价 1,802.50 元",
                message="突破您设置的 1,800.00 元提醒价。\n今日涨幅 2.35%，主力净流入 6.2 亿元。\n请留意盘中波动，理性决策。",
            )
            g = s.geometry(banner)
            self.assertEqual((g.x + g.width, g.y), (SCREEN_WIDTH - RIGHT_GAP, TOP_GAP))
            # Three body lines under a subtitle: 48 + (3 lines + 6) + 14, font metrics vary.
            self.assertGreater(g.height, one_line_height)
            self.assertTrue(100 <= g.height <= 150, g.height)
            harness.wait_until(lambda: opacity(s, banner) == FULL_OPACITY, 5, what="the fade-in to end")

            shot = s.screenshot(region=(g.x - 20, g.y - 10, g.width + 20, g.height + 20))
            print("banner screenshot: %s" % shot.path)
            inside = lambda x, y: shot.pixel(20 + x, 10 + y)
            # The icon with its red full stop sits at 14, centred vertically.
            icon = shot.crop(20 + 14, 10 + (g.height - 38) // 2, 38, 38)
            self.assertTrue(icon.has(RED_ACCENT, tol=40), "the icon's red full stop")
            # Dark and translucent: the grey desktop behind shows through the background.
            r, g_, b_ = inside(352, 45)
            self.assertLess(max(r, g_, b_), 90)
            self.assertGreater(max(r, g_, b_), 30, "blended with the grey behind it")
            # The corner is cut round: the desktop itself shows there.
            self.assertEqual(inside(0, 0), shot.pixel(5, 5))
            # Bright text in the title, subtitle and each of the three body lines' rows.
            text = shot.crop(20 + 62, 10, 284, g.height)
            bright = [y for y in range(text.height) if any(max(text.pixel(x, y)) > 150 for x in range(0, text.width, 2))]
            self.assertGreater(len(bright), 30)
            self.assertGreater(bright[-1] - bright[0], g.height - 45)

            # The fade-out steps the window's opacity down through intermediate values.
            spy = subprocess.Popen(
                ["xprop", "-spy", "-id", str(banner), "_NET_WM_WINDOW_OPACITY"],
                env=s.env, stdout=subprocess.PIPE, text=True,
            )
            try:
                b.wait_no_banner(timeout=15)
            finally:
                spy.terminate()
                values = [int(v) for v in re.findall(r"=\s*(\d+)", spy.communicate(timeout=5)[0])]
            between = [v for v in values if 0 < v < FULL_OPACITY]
            self.assertGreaterEqual(len(between), 3, values)
            self.assertEqual(between, sorted(between, reverse=True))

            # Both banners played the alert sound into the file sink.
            harness.wait_until(lambda: os.path.getsize(sound_file) > 10000, 10, what="the sound")


if __name__ == "__main__":
    harness.main()
