#!/usr/bin/python3
"""Vonel on GNOME Shell, headless and native on Wayland: its window, its alerts in GNOME's
message tray, a click on one and a second launch bringing the window back in front of another,
and, with no notification server, a banner that keeps off the top bar and leaves the focus
where it was.

The shell runs with --unsafe-mode, so org.gnome.Shell.Eval answers what the shell knows (windows,
focus, the message tray) and org.gnome.Shell.Screenshot takes pictures. A headless shell has no
input device: a click on a notification's banner is made with a virtual pointer of mutter's
remote desktop interface, whose events carry the times the shell's focus rules look at. Needs gnome-shell and gjs (`scripts/debian13.sh --desktop gnome`
makes a Debian root with them and runs this file); skipped elsewhere. VONEL_DESKTOP_SHOTS names
a directory for the screenshots."""

import glob
import json
import os
import re
import shutil
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import harness  # noqa: E402
from desktop_session import (APP_ID, COVER_TITLE, FOCUS_SECONDS, GRANTED, PAGE_LOADED, WAYS,  # noqa: E402
                             data_dirs, installed_prefix, launch_cover, shots_dir, slug,
                             wayland_env)
from session import _DBUS_CONFIG  # noqa: E402

SHELL = shutil.which("gnome-shell")
WAYLAND_NAME = "vonel-gnome"
SCREEN = "1920x1080"
NOTIFICATIONS_SERVICE = "/usr/share/dbus-1/services/org.gnome.Shell.Notifications.service"
NO_SERVICE = re.compile(r"^UNUserNotificationCenter auth granted=false")
# Vonel through XWayland, which it prefers when a GNOME session gives it a DISPLAY, and natively
# on Wayland; the shell's client type of each.
CLIENT_TYPES = {"native Wayland": 0, "XWayland": 1}
SHELL_START_SECONDS = 60


class GnomeShell:
    """A headless GNOME Shell on the session's bus, with a private system bus of its own (the
    shell aborts without one)."""

    def __init__(self, s, prefix, notifications=True):
        self.s = s
        if notifications:
            # The session bus starts GNOME's notification server (gjs) when it is first asked.
            os.symlink(NOTIFICATIONS_SERVICE, os.path.join(s.path("dbus-services"), os.path.basename(NOTIFICATIONS_SERVICE)))
        self._start_system_bus()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            s.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        os.chmod("/tmp/.X11-unix", 0o1777)
        self.proc = s.launch_program(
            [SHELL, "--headless", "--wayland", "--virtual-monitor", SCREEN, "--unsafe-mode",
             "--wayland-display", WAYLAND_NAME],
            "gnome-shell.out",
            {"DISPLAY": None, "GDK_BACKEND": None, "XDG_SESSION_TYPE": "wayland",
             "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus, "XDG_DATA_DIRS": data_dirs(prefix),
             # The desktop entry's TryExec finds vonel, so the shell takes the entry as installed.
             "PATH": os.path.join(prefix, "bin") + ":" + os.environ["PATH"]},
        )

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("gnome-shell exited: %s" % harness.read_text(self.proc.output_path)[-3000:])
            ok, _ = self.eval("1", check=False)
            return ok

        harness.wait_until(ready, SHELL_START_SECONDS, interval=0.3, what="gnome-shell to answer Eval")
        # The shell ends its start in the overview; the desktop is what a user works in.
        harness.wait_until(lambda: self.value("Main.layoutManager._startingUp") is False, 30, interval=0.2,
                           what="the shell to finish starting")
        self.eval("Main.overview.hide()")
        harness.wait_until(lambda: self.value("Main.overview.visible") is False, 10, interval=0.2,
                           what="the overview to close")

    def _start_system_bus(self):
        config = self.s.path("dbus-system.conf")
        socket = self.s.path("system-bus")
        with open(config, "w") as f:
            f.write(_DBUS_CONFIG % {"socket": socket, "services": self.s.path("dbus-system-services")})
        self.s.launch_program(["dbus-daemon", "--config-file=" + config, "--nofork"], "dbus-system.out")
        harness.wait_until(lambda: os.path.exists(socket), 10, what="the system bus")
        self.system_bus = "unix:path=" + socket

    def eval(self, script, check=True):
        """(success, the value as JSON text, as the shell encodes it) from the shell's JavaScript."""
        try:
            reply = self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                       GLib.Variant("(s)", (script,)), GLib.VariantType("(bs)"),
                                       Gio.DBusCallFlags.NONE, 10000, None)
        except GLib.Error as error:
            if check:
                raise AssertionError("Eval %r: %s" % (script, error.message)) from None
            return False, None
        ok, value = reply.unpack()
        if check and not ok:
            raise AssertionError("Eval %r failed: %s" % (script, value))
        return ok, value

    def value(self, script):
        return json.loads(self.eval(script)[1] or "null")

    def windows(self):
        """Every window the shell manages: title, Wayland (0) or X11 (1), frame, has focus."""
        return self.value(
            "global.display.list_all_windows().map(w => { const r = w.get_frame_rect();"
            " return [w.get_title(), w.get_client_type(), [r.x, r.y, r.width, r.height],"
            " w === global.display.focus_window]; })")

    def focused_title(self):
        return self.value("global.display.focus_window ? global.display.focus_window.get_title() : null")

    def wait_focus(self, title, what):
        return harness.wait_until(lambda: self.focused_title() == title, FOCUS_SECONDS, interval=0.2, what=what)

    def tray(self):
        """The message tray's sources and their notifications' titles."""
        return self.value(
            "Main.messageTray.getSources().map(s => [s.title, s.notifications.map(n => n.title)])")

    def xwayland_env(self):
        """DISPLAY and XAUTHORITY of the shell's XWayland, as a GNOME session hands them to the
        applications it starts: the X socket that is not the session's Xvfb, and mutter's cookie."""
        own = "X" + self.s.env["DISPLAY"].lstrip(":")
        sockets = sorted(name for name in os.listdir("/tmp/.X11-unix") if name.startswith("X") and name != own)
        cookies = glob.glob(os.path.join(self.s.runtime_dir, ".mutter-Xwaylandauth.*"))
        if not sockets or not cookies:
            raise AssertionError("no XWayland of the shell: sockets %r, cookies %r" % (sockets, cookies))
        return {"DISPLAY": ":" + sockets[0][1:], "XAUTHORITY": cookies[0]}

    def dismiss_notifications(self):
        """Closes what the shell shows already (its own "privileged user" notice in a root
        session), which would keep a later notification's banner back while the user is idle."""
        self.eval("Main.messageTray.getSources().forEach(s => s.destroy())")
        harness.wait_until(lambda: self.value("Main.messageTray._notificationState") == 0, 10, interval=0.2,
                           what="the shell's banners to go")

    def banner_rect(self):
        """Where the message tray shows a notification's banner, once it is fully shown."""
        return self.value(
            "(() => { const b = Main.messageTray._banner;"
            " if (!b || Main.messageTray._notificationState !== 2) return null;"
            " const [x, y] = b.get_transformed_position(); const [w, h] = b.get_transformed_size();"
            " return [Math.round(x), Math.round(y), Math.round(w), Math.round(h)]; })()")

    def top_bar_height(self):
        return self.value("Main.panel.height")

    def screenshot(self, name):
        target = os.path.join(shots_dir(self.s), name)
        self.s.run(
            ["gdbus", "call", "--session", "--dest", "org.gnome.Shell.Screenshot", "--object-path",
             "/org/gnome/Shell/Screenshot", "--method", "org.gnome.Shell.Screenshot.Screenshot", "false", "false",
             target],
            check=False,
        )
        if os.path.exists(target):
            print("screenshot: %s" % target)


class VirtualPointer:
    """A pointer of mutter's remote desktop interface: real input events in a headless shell, so
    a click carries a time the shell's focus rules accept, as a user's click does."""

    BUTTON_LEFT = 0x110  # evdev BTN_LEFT
    SESSION = "org.gnome.Mutter.RemoteDesktop.Session"

    def __init__(self, shell):
        self.shell = shell
        self.path = self._call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                               "CreateSession", None, "(o)")[0]
        self._call(self.path, self.SESSION, "Start", None, None)

    def _call(self, path, interface, method, args, reply):
        result = self.shell.bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, args,
                                          GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
                                          10000, None)
        return result.unpack() if result else None

    def position(self):
        return self.shell.value("global.get_pointer().slice(0, 2)")

    def move_to(self, x, y):
        # Relative motion needs no screen-cast stream; the shell reports where the pointer is.
        def there():
            px, py = self.position()
            if abs(px - x) <= 1 and abs(py - y) <= 1:
                return True
            self._call(self.path, self.SESSION, "NotifyPointerMotionRelative",
                       GLib.Variant("(dd)", (x - px, y - py)), None)
            return False

        harness.wait_until(there, 10, interval=0.1, what="the pointer at %d, %d" % (x, y))

    def click(self, x, y):
        self.move_to(x, y)
        for pressed in (True, False):
            self._call(self.path, self.SESSION, "NotifyPointerButton",
                       GLib.Variant("(ib)", (self.BUTTON_LEFT, pressed)), None)


def start_cover(s, shell):
    launch_cover(s, WAYLAND_NAME)
    harness.wait_until(lambda: COVER_TITLE in [w[0] for w in shell.windows()], 15, interval=0.2,
                       what="the covering window in the shell")
    # A new window gets the focus only with input the headless shell does not have, so the shell
    # focuses it as its window switcher would.
    shell.eval("global.display.list_all_windows().find(w => w.get_title() === %r)"
               ".activate(global.get_current_time())" % COVER_TITLE)
    shell.wait_focus(COVER_TITLE, "the covering window to take the focus")


@unittest.skipUnless(SHELL and os.path.exists(NOTIFICATIONS_SERVICE), "needs gnome-shell and gjs")
class GnomeShellTest(unittest.TestCase):
    def vonel_in_front_of_another_window(self, s, way):
        """A shell with GNOME's notification server, Vonel's window (through XWayland, as a GNOME
        session starts it, or natively on Wayland), and another window that has the focus."""
        prefix = installed_prefix(s)
        shell = GnomeShell(s, prefix)
        env = wayland_env(prefix, WAYLAND_NAME)
        if way == "XWayland":
            env.update(shell.xwayland_env())
        s.launch_vonel(prefix, env)
        vonel = harness.wait_until(lambda: [w for w in shell.windows() if w[0] == "Vonel"], 30, interval=0.3,
                                   what="Vonel's window in the shell")[0]
        self.assertEqual(vonel[1], CLIENT_TYPES[way], "%s client: %r" % (way, vonel))
        s.log.wait_for(GRANTED)
        # Vonel shows its page once loaded; the other window takes the focus after that.
        s.log.wait_for(PAGE_LOADED)
        start_cover(s, shell)
        return shell, prefix, env

    def test_an_alert_in_the_tray_whose_click_raises_vonel(self):
        for way in WAYS:
            with self.subTest(way=way), harness.Session(notify=False) as s:
                shell, _, _ = self.vonel_in_front_of_another_window(s, way)
                info = s.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                              "--object-path", "/org/freedesktop/Notifications", "--method",
                              "org.freedesktop.Notifications.GetServerInformation"]).stdout
                print("notification server: %s" % info.strip())
                self.assertIn("gnome-shell", info)
                shell.dismiss_notifications()
                s.write_queue('{"title":"价格提醒","subtitle":"贵州茅台","message":"突破 1800 元"}\n')
                try:
                    harness.wait_until(lambda: ["Vonel", ["价格提醒"]] in shell.tray(), 15, interval=0.3,
                                       what="the alert under Vonel in the message tray")
                finally:
                    print("message tray: %r" % (shell.tray(),))
                shell.screenshot("gnome-notification-%s.png" % slug(way))

                # A click on the notification's banner, as a user makes it.
                banner = harness.wait_until(shell.banner_rect, 15, interval=0.2, what="GNOME's banner of the alert")
                print("%s: GNOME's banner at %r" % (way, banner))
                shell.screenshot("gnome-banner-shown-%s.png" % slug(way))
                VirtualPointer(shell).click(banner[0] + banner[2] // 2, banner[1] + banner[3] // 2)
                try:
                    shell.wait_focus("Vonel", "Vonel's window to take the focus after the click")
                finally:
                    print("%s, after the click: focus %r, windows %r" % (way, shell.focused_title(), shell.windows()))
                    shell.screenshot("gnome-after-click-%s.png" % slug(way))

    def test_a_second_launch_raises_vonel(self):
        # From a terminal, and as the shell launches an application (its dash, its search): with
        # a startup id that mutter takes as an activation token on Wayland too.
        for way, launcher in [(way, launcher) for way in WAYS for launcher in ("terminal", "shell")]:
            with self.subTest(way=way, launcher=launcher), harness.Session(notify=False) as s:
                shell, prefix, env = self.vonel_in_front_of_another_window(s, way)
                if launcher == "terminal":
                    s.launch_vonel(prefix, env)
                else:
                    # With the time of the user's action, as the dash's click gives it: mutter
                    # refuses the focus to a launch token made with time 0.
                    shell.eval("Shell.AppSystem.get_default().lookup_app('%s.desktop')"
                               ".launch(global.display.get_current_time_roundtrip(), -1,"
                               " Shell.AppLaunchGpu.APP_PREF)" % APP_ID)
                try:
                    shell.wait_focus("Vonel", "Vonel's window to take the focus after a second launch")
                finally:
                    print("%s, %s: after the second launch: focus %r, windows %r" % (
                        way, launcher, shell.focused_title(), shell.windows()))
                    shell.screenshot("gnome-second-launch-%s-%s.png" % (slug(way), launcher))

    def test_without_a_notification_server_the_banner_keeps_off_the_top_bar_and_the_focus(self):
        # Natively on Wayland, mutter offers no layer shell to place the banner.
        for way in WAYS:
            with self.subTest(way=way), harness.Session(notify=False) as s:
                prefix = installed_prefix(s)
                shell = GnomeShell(s, prefix, notifications=False)
                env = wayland_env(prefix, WAYLAND_NAME)
                if way == "XWayland":
                    env.update(shell.xwayland_env())
                s.launch_vonel(prefix, env)
                harness.wait_until(lambda: [w for w in shell.windows() if w[0] == "Vonel"], 30, interval=0.3,
                                   what="Vonel's window in the shell")
                s.log.wait_for(NO_SERVICE)
                s.log.wait_for(PAGE_LOADED)
                start_cover(s, shell)
                before = {tuple(w[2]) for w in shell.windows()}
                s.write_queue('{"title":"价格提醒","message":"突破 1800 元"}\n')
                s.log.wait_for("notify queue: a banner shows 1 alert")
                banner = harness.wait_until(
                    lambda: [w for w in shell.windows() if w[0] == "Vonel" and tuple(w[2]) not in before
                             and w[2][2] == harness.BANNER_WIDTH], 10, interval=0.2, what="the banner window")[0]
                shell.screenshot("gnome-banner-%s.png" % slug(way))
                print("%s: banner %r, top bar %d px, focus %r" % (way, banner, shell.top_bar_height(),
                                                                 shell.focused_title()))
                self.assertGreaterEqual(banner[2][1], shell.top_bar_height(), "the banner covers the top bar")
                self.assertEqual(shell.focused_title(), COVER_TITLE, "the banner took the focus")

if __name__ == "__main__":
    harness.main()
