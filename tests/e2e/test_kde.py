#!/usr/bin/python3
"""Vonel on KDE Plasma, headless: kwin_wayland on a virtual screen with its XWayland, and
plasmashell, whose notification server takes Vonel's alerts. Checks Vonel's window through
XWayland and natively on Wayland, its alert as Plasma hands it to a notification watcher and
shows it on screen, a click on Plasma's popup and a second launch bringing Vonel's window back
in front of another, and, with no notification server, a banner that covers no panel and leaves
the focus where it was.

KWin answers through its scripting interface (windows, the active one) and its screenshot
interface; the click is made with KWin's fake input protocol, real pointer events with the
serials Plasma asks an activation token with. kwin_wayland carries a file capability a container
cannot hold, so the test runs a copy of it without one (the copy keeps its name: KWin's platform
plugin checks it). Needs kwin_wayland, plasmashell and kactivitymanagerd (`scripts/debian13.sh
--desktop kde` makes a Debian root with them and runs this file); skipped elsewhere.
VONEL_DESKTOP_SHOTS names a directory for the screenshots."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import unittest
from unittest import mock

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

import harness  # noqa: E402
from desktop_session import (APP_ID, COVER_TITLE, FOCUS_SECONDS, GRANTED, PAGE_LOADED, WAYS,  # noqa: E402
                             data_dirs, installed_prefix, launch_cover, shots_dir, slug,
                             wayland_env)
import session  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KWIN = shutil.which("kwin_wayland")
PLASMASHELL = shutil.which("plasmashell")
ACTIVITY_MANAGER = next((path for path in glob.glob("/usr/lib/*/libexec/kactivitymanagerd") +
                         ["/usr/libexec/kactivitymanagerd"] if os.path.exists(path)), None)
WAYLAND_NAME = "vonel-kde"
WIDTH, HEIGHT = 1920, 1080
NOTIFICATIONS = "org.freedesktop.Notifications"
NO_SERVICE = re.compile(r"^UNUserNotificationCenter auth granted=false")
START_SECONDS = 60
# What a KWin script prints reaches KWin's log only with its logging category on.
KWIN_LOGGING = "kwin_scripting.debug=true;js.debug=true"
INPUT_ENTRY = """[Desktop Entry]
Type=Application
Name=Vonel test input
Exec=%s
NoDisplay=true
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input
"""
# A session bus on which nobody may own the notification name: plasmashell runs (its panel
# too) but serves no notifications.
NO_NOTIFICATIONS_POLICY = '<deny own="%s"/>\n  </policy>' % NOTIFICATIONS


class FakeInput:
    """Pointer events through KWin's fake input protocol, sent by kwin_fake_input.py run with
    `executable`, the copy of the interpreter that the session's desktop entry grants it to."""

    def __init__(self, s, executable):
        self.proc = subprocess.Popen(
            [executable, os.path.join(HERE, "kwin_fake_input.py"), s.runtime_dir, WAYLAND_NAME],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONHOME=sys.base_prefix))
        answer = self.proc.stdout.readline().strip()
        if answer != "ready":
            self.close()
            raise LookupError(answer or "the fake input client ended")

    def click(self, x, y):
        self._send("click %d %d" % (x, y))

    def key(self, code):
        self._send("key %d" % code)

    def _send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "done":
            raise AssertionError("fake input %s: %r" % (command, answer))

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class NotificationWatcher:
    """Plasma's own view of each notification: its server hands every one, as it took it, to
    the watchers registered with org.kde.NotificationManager."""

    def __init__(self, bus):
        self.seen = []
        self.lock = threading.Lock()
        # A filter sees the calls in GDBus's own thread; no main loop is needed in the test.
        bus.add_filter(self._filter)
        bus.call_sync(NOTIFICATIONS, "/org/freedesktop/Notifications", "org.kde.NotificationManager",
                      "RegisterWatcher", None, None, Gio.DBusCallFlags.NONE, 10000, None)

    def _filter(self, connection, message, incoming):
        if incoming and message.get_path() == "/NotificationWatcher" and message.get_member() == "Notify":
            with self.lock:
                self.seen.append(message.get_body().unpack())
        return message

    def notifications(self):
        with self.lock:
            return list(self.seen)


class Plasma:
    """kwin_wayland --virtual with XWayland, the activity manager and plasmashell, on the
    session's bus."""

    def __init__(self, s, prefix, notifications=True):
        self.s = s
        self.script_count = 0
        self.bus = Gio.DBusConnection.new_for_address_sync(
            s.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        os.chmod("/tmp/.X11-unix", 0o1777)
        # shutil.copy copies no extended attributes, so the copy has no file capability.
        kwin = os.path.join(s.path("kwin"), "kwin_wayland")
        os.makedirs(os.path.dirname(kwin))
        shutil.copy(KWIN, kwin)
        desktop_env = {"DISPLAY": None, "GDK_BACKEND": None, "XDG_SESSION_TYPE": "wayland",
                       "XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true", "XDG_DATA_DIRS": data_dirs(prefix),
                       "PATH": os.path.join(prefix, "bin") + ":" + os.environ["PATH"]}
        # KWin grants its privileged protocols (window management, which lets plasmashell hand
        # out activation tokens; fake input) to the programs whose desktop entries ask for them,
        # looked up in KDE's service cache. Fake input is spoken by a copy of the interpreter
        # that only this entry names (kwin_fake_input.py says why).
        self.input_executable = os.path.join(s.path("input"), "vonel-test-input")
        os.makedirs(os.path.dirname(self.input_executable))
        shutil.copy(os.path.realpath(harness.PYTHON), self.input_executable)
        with open(os.path.join(prefix, "share/applications/vonel-test-input.desktop"), "w") as f:
            f.write(INPUT_ENTRY % self.input_executable)
        # One cache for KWin and plasmashell, built before either starts.
        desktop_env["KDESYCOCA"] = s.path("ksycoca5")
        s.wait_exit(s.launch_program(["kbuildsycoca5", "--noincremental"], "kbuildsycoca5.out", desktop_env), 60)
        self.kwin = s.launch_program(
            [kwin, "--virtual", "--xwayland", "--width", str(WIDTH), "--height", str(HEIGHT), "--socket", WAYLAND_NAME],
            "kwin.out", dict(desktop_env, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1", QT_QPA_PLATFORM="offscreen",
                             QT_LOGGING_RULES=KWIN_LOGGING, WAYLAND_DISPLAY=None))
        self.wait_name("org.kde.KWin", self.kwin)
        harness.wait_until(lambda: os.path.exists(os.path.join(s.runtime_dir, WAYLAND_NAME)), 10, interval=0.2,
                           what="KWin's Wayland socket")
        shell_env = dict(desktop_env, WAYLAND_DISPLAY=WAYLAND_NAME, QT_QPA_PLATFORM="wayland")
        self.shell_env = shell_env
        activities = s.launch_program([ACTIVITY_MANAGER], "kactivitymanagerd.out", shell_env)
        self.wait_name("org.kde.ActivityManager", activities)
        self.shell = s.launch_program([PLASMASHELL, "--no-respawn"], "plasmashell.out", shell_env)
        # The default layout's panel is a dock window of plasmashell.
        self.panel = harness.wait_until(lambda: [w for w in self.windows() if w["dock"]], START_SECONDS, interval=0.5,
                                        what="plasmashell's panel")[0]["geometry"]
        if notifications:
            self.wait_name(NOTIFICATIONS, self.shell)

    def wait_name(self, name, proc):
        def owned():
            if proc.poll() is not None:
                raise AssertionError("%s's process exited: %s" % (name, harness.read_text(proc.output_path)[-3000:]))
            return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                                      Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

        harness.wait_until(owned, START_SECONDS, interval=0.3, what="%s on the bus" % name)

    def script(self, body):
        """Runs a KWin script; what it prints with print(MARK + text) comes back as the text."""
        self.script_count += 1
        mark = "vonel-test-%d:" % self.script_count
        path = self.s.path("kwin-script-%d.js" % self.script_count)
        with open(path, "w") as f:
            f.write(body.replace("MARK", json.dumps(mark)))
        plugin = "vonel-test-%d" % self.script_count
        self.bus.call_sync("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                           GLib.Variant("(ss)", (path, plugin)), GLib.VariantType("(i)"), Gio.DBusCallFlags.NONE,
                           10000, None)
        try:
            # Runs the scripts loaded and not yet running: this one.
            self.bus.call_sync("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start", None, None,
                               Gio.DBusCallFlags.NONE, 10000, None)
            line = harness.wait_until(lambda: [line for line in harness.read_text(self.kwin.output_path).splitlines()
                                               if mark in line], 10, interval=0.1, what="KWin's script to answer")[0]
        finally:
            self.bus.call_sync("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                               GLib.Variant("(s)", (plugin,)), None, Gio.DBusCallFlags.NONE, 10000, None)
        return json.loads(line.split(mark, 1)[1])

    def windows(self):
        """Every window KWin manages: caption, X11 or Wayland, frame, active, its kind."""
        return self.script(
            "print(MARK + JSON.stringify(workspace.clientList().map(c => ({caption: String(c.caption),"
            " x11: c.windowId > 0, geometry: [c.x, c.y, c.width, c.height], active: c === workspace.activeClient,"
            " dock: c.dock, notification: c.notification || c.criticalNotification}))));")

    def active_caption(self):
        return self.script("print(MARK + JSON.stringify(workspace.activeClient ? String(workspace.activeClient.caption)"
                           " : null));")

    def activate(self, caption):
        self.script("const c = workspace.clientList().find(c => String(c.caption) === %s);"
                    " if (c) workspace.activeClient = c; print(MARK + JSON.stringify(!!c));" % json.dumps(caption))

    def wait_active(self, caption, what):
        return harness.wait_until(lambda: self.active_caption() == caption, FOCUS_SECONDS, interval=0.2, what=what)

    def xwayland_env(self):
        """DISPLAY (the X socket that is not the session's Xvfb) and, if KWin wrote one, its
        XAUTHORITY: KWin listens on the socket and starts XWayland when a client connects."""
        own = "X" + self.s.env["DISPLAY"].lstrip(":")
        sockets = harness.wait_until(
            lambda: sorted(name for name in os.listdir("/tmp/.X11-unix") if name.startswith("X") and name != own),
            10, interval=0.2, what="KWin's X socket")
        cookies = glob.glob(os.path.join(self.s.runtime_dir, "xauth_*"))
        print("XWayland: socket %s, cookies %r" % (sockets[0], cookies))
        return {"DISPLAY": ":" + sockets[0][1:], "XAUTHORITY": cookies[0] if cookies else None}

    def screenshot(self, name):
        """The screen through org.kde.KWin.ScreenShot2, saved as a PNG; returns its path."""
        read_end, write_end = os.pipe()
        fds = Gio.UnixFDList.new()
        fds.append(write_end)
        os.close(write_end)
        chunks = []
        reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(read_end, 1 << 20), b"")))
        reader.start()
        try:
            reply, _ = self.bus.call_with_unix_fd_list_sync(
                "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureActiveScreen",
                GLib.Variant("(a{sv}h)", ({}, 0)), GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 20000,
                fds, None)
        finally:
            del fds
            reader.join(20)
            os.close(read_end)
        info = reply.unpack()[0]
        data = bytearray(b"".join(chunks))
        # QImage's 32-bit formats are B, G, R, A in memory on this byte order.
        data[0::4], data[2::4] = data[2::4], data[0::4]
        pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(data)), GdkPixbuf.Colorspace.RGB, True, 8,
                                                 info["width"], info["height"], info["stride"])
        target = os.path.join(shots_dir(self.s), name)
        pixbuf.savev(target, "png", [], [])
        print("screenshot: %s" % target)
        return target


def fake_input(s, plasma):
    try:
        return FakeInput(s, plasma.input_executable)
    except LookupError as error:
        print(error)
        return None


KEY_ENTER = 28  # evdev


def launch_through_krunner(s, plasma):
    """Vonel found by KRunner and started with Enter, as a user starts it from Plasma."""
    krunner = s.launch_program([shutil.which("krunner")], "krunner.out", plasma.shell_env)
    plasma.wait_name("org.kde.krunner", krunner)
    s.run(["gdbus", "call", "--session", "--dest", "org.kde.krunner", "--object-path", "/App", "--method",
           "org.kde.krunner.App.query", "Vonel"])
    runner = harness.wait_until(lambda: plasma.active_caption() not in (None, COVER_TITLE) and plasma.active_caption(),
                                FOCUS_SECONDS, interval=0.2, what="KRunner to take the focus")
    print("KRunner's window: %r" % runner)
    pointer = harness.wait_until(lambda: fake_input(s, plasma), 10, interval=0.5, what="KWin's fake input")
    # KRunner lists its matches as they come: Enter again until Vonel is in front (one more
    # launch of a running Vonel only raises it again).
    try:
        def launched():
            if plasma.active_caption() == "Vonel":
                return True
            if plasma.active_caption() == runner:
                pointer.key(KEY_ENTER)
            return False

        harness.wait_until(launched, 15, interval=1.0, what="KRunner to start Vonel")
    finally:
        pointer.close()


def start_cover(s, plasma):
    launch_cover(s, WAYLAND_NAME)
    harness.wait_until(lambda: COVER_TITLE in [w["caption"] for w in plasma.windows()], 15, interval=0.2,
                       what="the covering window in KWin")
    plasma.activate(COVER_TITLE)
    plasma.wait_active(COVER_TITLE, "the covering window to take the focus")


def vonel_windows(plasma):
    return [w for w in plasma.windows() if w["caption"] == "Vonel"]


@unittest.skipUnless(KWIN and PLASMASHELL and ACTIVITY_MANAGER, "needs kwin_wayland, plasmashell and kactivitymanagerd")
class PlasmaTest(unittest.TestCase):
    def vonel_in_front_of_another_window(self, s, way):
        prefix = installed_prefix(s)
        plasma = Plasma(s, prefix)
        env = wayland_env(prefix, WAYLAND_NAME)
        if way == "XWayland":
            env.update(plasma.xwayland_env())
        s.launch_vonel(prefix, env)
        vonel = harness.wait_until(lambda: vonel_windows(plasma), 30, interval=0.3, what="Vonel's window in KWin")[0]
        self.assertEqual(vonel["x11"], way == "XWayland", "%s client: %r" % (way, vonel))
        s.log.wait_for(GRANTED)
        s.log.wait_for(PAGE_LOADED)
        start_cover(s, plasma)
        return plasma, prefix, env

    def test_an_alert_in_plasmas_popup_whose_click_raises_vonel(self):
        for way in WAYS:
            with self.subTest(way=way), harness.Session(notify=False) as s:
                plasma, _, _ = self.vonel_in_front_of_another_window(s, way)
                info = s.run(["gdbus", "call", "--session", "--dest", NOTIFICATIONS, "--object-path",
                              "/org/freedesktop/Notifications", "--method",
                              "org.freedesktop.Notifications.GetServerInformation"]).stdout
                print("notification server: %s" % info.strip())
                self.assertIn("Plasma", info)
                watcher = NotificationWatcher(plasma.bus)
                signals = s.launch_program(["dbus-monitor", "--session", "type='signal',interface='%s'" % NOTIFICATIONS],
                                           "notification-signals.out")
                s.write_queue('{"title":"价格提醒","subtitle":"贵州茅台","message":"突破 1800 元"}\n')
                seen = harness.wait_until(watcher.notifications, 15, interval=0.2, what="Plasma to take the alert")
                _, app_name, _, app_icon, summary, body, actions, hints, _ = seen[0]
                print("%s: Plasma took %r" % (way, (app_name, app_icon, summary, body, actions,
                                                    sorted(hints.items()))))
                self.assertEqual(app_name, "Vonel")
                self.assertTrue(app_icon.endswith("%s.png" % APP_ID) or app_icon == APP_ID, app_icon)
                self.assertEqual(hints.get("desktop-entry"), APP_ID)
                popup = harness.wait_until(lambda: [w for w in plasma.windows() if w["notification"]], 15,
                                           interval=0.2, what="Plasma's notification popup")[0]
                print("%s: popup %r, panel %r" % (way, popup, plasma.panel))

                # Plasma's popup goes after a few seconds: the click comes first, pictures after.
                pointer = harness.wait_until(lambda: fake_input(s, plasma), 10, interval=0.5,
                                             what="KWin's fake input")
                # The popup may still be sliding in or settling in its place: each click aims at
                # where it is now, and comes again while it is up and Plasma has not answered,
                # never once it has gone.
                def clicked():
                    if "member=ActionInvoked" in harness.read_text(signals.output_path):
                        return True
                    popups = [w for w in plasma.windows() if w["notification"]]
                    if popups:
                        x, y, width, height = popups[0]["geometry"]
                        pointer.click(x + width // 2, y + height // 2)
                    return False

                try:
                    harness.wait_until(clicked, 15, interval=1.0, what="Plasma to report the click")
                finally:
                    pointer.close()
                try:
                    plasma.wait_active("Vonel", "Vonel's window to take the focus after the click")
                finally:
                    print("%s, after the click: active %r, windows %r" % (way, plasma.active_caption(),
                                                                         plasma.windows()))
                    print("signals: %s" % " | ".join(line for line in harness.read_text(signals.output_path).splitlines()
                                                      if "member=" in line))
                    plasma.screenshot("kde-after-click-%s.png" % slug(way))
                    print("%s: Plasma's popup after the click: %r" % (
                        way, [w for w in plasma.windows() if w["notification"]]))
                self.assertIn("member=ActivationToken", harness.read_text(signals.output_path),
                              "Plasma sent no activation token with the click")

    def test_a_second_launch_raises_vonel(self):
        # From a terminal, and as Plasma launches an application: KRunner asked for "Vonel",
        # then Enter pressed in it, whose key press Plasma asks KWin's activation token with.
        for way, launcher in [(way, launcher) for way in WAYS for launcher in ("terminal", "krunner")]:
            with self.subTest(way=way, launcher=launcher), harness.Session(notify=False) as s:
                plasma, prefix, env = self.vonel_in_front_of_another_window(s, way)
                if launcher == "terminal":
                    s.launch_vonel(prefix, env)
                else:
                    launch_through_krunner(s, plasma)
                try:
                    plasma.wait_active("Vonel", "Vonel's window to take the focus after a second launch")
                finally:
                    print("%s, %s: after the second launch: active %r" % (way, launcher, plasma.active_caption()))
                    plasma.screenshot("kde-second-launch-%s-%s.png" % (slug(way), launcher))

    def test_without_a_notification_server_the_banner_covers_no_panel_and_keeps_off_the_focus(self):
        config = session._DBUS_CONFIG.replace("</policy>", NO_NOTIFICATIONS_POLICY, 1)
        for way in WAYS:
            with self.subTest(way=way), mock.patch.object(session, "_DBUS_CONFIG", config), \
                    harness.Session(notify=False) as s:
                prefix = installed_prefix(s)
                plasma = Plasma(s, prefix, notifications=False)
                env = wayland_env(prefix, WAYLAND_NAME)
                if way == "XWayland":
                    env.update(plasma.xwayland_env())
                vonel = s.launch_vonel(prefix, env)
                harness.wait_until(lambda: vonel_windows(plasma), 30, interval=0.3, what="Vonel's window in KWin")
                s.log.wait_for(NO_SERVICE)
                s.log.wait_for(PAGE_LOADED)
                start_cover(s, plasma)
                before = {tuple(w["geometry"]) for w in plasma.windows()}
                s.write_queue('{"title":"价格提醒","message":"突破 1800 元"}\n')
                s.log.wait_for("notify queue: a banner shows 1 alert")
                if way == "XWayland":
                    # An X11 popup is no window KWin manages (nor lists to its scripts).
                    banner = harness.wait_until(lambda: x_banner(env, vonel.pid), 10, interval=0.2,
                                                what="the banner window")
                else:
                    banner = harness.wait_until(
                        lambda: [w for w in plasma.windows() if tuple(w["geometry"]) not in before
                                 and w["geometry"][2] == harness.BANNER_WIDTH], 10, interval=0.2,
                        what="the banner window")[0]["geometry"]
                plasma.screenshot("kde-banner-%s.png" % slug(way))
                active = plasma.active_caption()
                print("%s: banner %r, panel %r, active %r" % (way, banner, plasma.panel, active))
                self.assertFalse(overlap(banner, plasma.panel), "the banner covers the panel")
                self.assertEqual(active, COVER_TITLE, "the banner took the focus")


def x_banner(env, pid):
    """The frame of Vonel's banner window on an X display, told apart by its width."""
    x_env = dict(os.environ, DISPLAY=env["DISPLAY"])
    x_env.pop("XAUTHORITY", None)
    if env.get("XAUTHORITY"):
        x_env["XAUTHORITY"] = env["XAUTHORITY"]
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=x_env, capture_output=True,
                         text=True).stdout.split()
    for wid in ids:
        text = subprocess.run(["xdotool", "getwindowgeometry", wid], env=x_env, capture_output=True, text=True).stdout
        position = re.search(r"Position: (-?\d+),(-?\d+)", text)
        size = re.search(r"Geometry: (\d+)x(\d+)", text)
        if position and size and int(size.group(1)) == harness.BANNER_WIDTH:
            return [int(position.group(1)), int(position.group(2)), int(size.group(1)), int(size.group(2))]
    return None


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


if __name__ == "__main__":
    harness.main()
