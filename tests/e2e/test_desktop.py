#!/usr/bin/python3
"""Vonel among real desktop parts from Debian: window managers (openbox, mutter in X11 mode) and
notification services (dunst, xfce4-notifyd), beside the recording notification server.

Each test starts the parts it needs in its own session. Screenshots worth looking at are kept in
<build>/e2e-shots (the build tree is not part of the repository).
"""

import json
import os
import re
import shutil
import subprocess
import unittest

import harness

# The sandboxed page's process, in a session without an accessibility bus.
NO_A11Y_BUS = "Can't connect to a11y bus: "

APP_ID = "app.vonel.Vonel"
BUS_NAME = "org.freedesktop.Notifications"
GRANTED = "UNUserNotificationCenter auth granted=true err=none"
REFUSED = re.compile(r"^UNUserNotificationCenter auth granted=false err=.+")
SERVICE_LEFT = "UNUserNotificationCenter auth granted=false err=The notification service left the session bus"
BUS_OR_SERVICE_GONE = re.compile(
    r"^UNUserNotificationCenter auth granted=false err=The "
    r"(session bus connection closed|notification service left the session bus)"
)
RED_ACCENT = (239, 68, 68)
# One play of the alert sound into the ALSA file sink is well above this.
ONE_SOUND_BYTES = 10000
# Three lines of text and their padding (72 px); a 128 px icon made it 155 px.
DUNST_BUBBLE_MAX_HEIGHT = 100
XFCE4_NOTIFYD = "/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"

ICON_FILES = ["share/icons/hicolor/scalable/apps/%s.svg" % APP_ID] + [
    "share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID) for n in (48, 128, 256)
]

# A plain window that covers Vonel's and that the user works in.
HOLDER_SCRIPT = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
x, y, w, h = map(int, sys.argv[2:6])
win = Gtk.Window(title="holder")
win.set_default_size(w, h)
win.move(x, y)
win.add(Gtk.Entry())
def mapped(*_):
    with open(sys.argv[1], "w") as f:
        f.write("%d\n" % win.get_window().get_xid())
win.connect("map-event", mapped)
win.show_all()
Gtk.main()
"""


def build_tree():
    return os.path.dirname(os.path.dirname(harness.vonel_binary()))


def keep_shot(shot, name):
    """Copies a screenshot to <build>/e2e-shots for a person to look at."""
    directory = os.path.join(build_tree(), "e2e-shots")
    os.makedirs(directory, exist_ok=True)
    target = os.path.join(directory, name)
    shutil.copyfile(shot.path, target)
    print("screenshot: %s" % target)


def installed_prefix(s):
    """Vonel with its icons in a private prefix, outside every icon search path."""
    files = {relative: os.path.join(build_tree(), relative) for relative in ICON_FILES}
    return s.make_prefix(engine=harness.FAKE_ENGINE, extra_files=files)


def start_window_manager(s, args, name):
    proc = s.launch_program(args, name + ".out")

    def managing():
        if proc.poll() is not None:
            raise AssertionError("%s exited: %s" % (name, harness.read_text(proc.output_path)))
        return "window id" in s.xprop_root("_NET_SUPPORTING_WM_CHECK")

    harness.wait_until(managing, 30, interval=0.1, what="%s to manage the screen" % name)
    return proc


def name_has_owner(s, name):
    result = s.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.NameHasOwner", name],
        check=False,
    )
    return "true" in result.stdout


def start_service(s, args, name):
    proc = s.launch_program(args, name + ".out")

    def owned():
        if proc.poll() is not None:
            raise AssertionError("%s exited: %s" % (name, harness.read_text(proc.output_path)))
        return name_has_owner(s, BUS_NAME)

    harness.wait_until(owned, 30, interval=0.1, what="%s to own %s" % (name, BUS_NAME))
    return proc


def stop(s, proc):
    s.terminate(proc)
    s.wait_exit(proc)


def sound_sink(s):
    """libcanberra's ALSA output is appended to a file, so a test can hear each alert sound."""
    sink = s.path("sound.raw")
    with open(os.path.join(s.home, ".asoundrc"), "w") as f:
        f.write('pcm.!default {\n type file\n slave.pcm "null"\n file "|cat >> %s"\n format "raw"\n}\n' % sink)
    return sink


def sound_bytes(sink):
    try:
        return os.path.getsize(sink)
    except FileNotFoundError:
        return 0


def settled_sound_bytes(sink):
    """The sink's size once no sound is being written to it: the null device takes samples at
    their playing rate, so a size that holds still between two looks means every play ended."""
    last = [-1]

    def settled():
        size = sound_bytes(sink)
        done = size > 0 and size == last[0]
        last[0] = size
        return done

    harness.wait_until(settled, 30, interval=0.3, what="the alert sounds to end")
    return last[0]


def visible_windows_of_class(s, wm_class):
    result = s.run(["xdotool", "search", "--onlyvisible", "--class", wm_class], check=False)
    return [int(line) for line in result.stdout.split()]


def focused_window(s):
    """The window manager's active window (its frame may hold the X input focus)."""
    match = re.search(r"window id # (0x[0-9a-f]+)", s.xprop_root("_NET_ACTIVE_WINDOW"))
    return int(match.group(1), 16) if match else 0


def input_focus(s):
    """The X input focus, where no window manager keeps an active window."""
    return int(s.run(["xdotool", "getwindowfocus"]).stdout.strip())


def root_window(s):
    return int(re.search(r"Window id: (0x[0-9a-f]+)", s.run(["xwininfo", "-root"]).stdout).group(1), 16)


def start_holder(s, x, y, w, h):
    script = s.path("holder.py")
    with open(script, "w") as f:
        f.write(HOLDER_SCRIPT)
    id_file = s.path("holder.xid")
    s.launch_program([harness.PYTHON, script, id_file, str(x), str(y), str(w), str(h)], "holder.out")
    harness.wait_until(lambda: harness.read_text(id_file).endswith("\n"), 15, what="the holder window")
    return int(harness.read_text(id_file))


def work_in(s, holder):
    """The user clicks into the holder window, which then has the focus. The click lands near
    its right edge, which Vonel's window (1480 wide, centred) leaves uncovered."""
    g = s.geometry(holder)
    s.click(g.x + g.width - 30, g.y + g.height // 2)
    harness.wait_until(lambda: focused_window(s) == holder, 10, what="the holder window to take the focus")


def desktop_entry_wm_class():
    text = harness.read_text(os.path.join(build_tree(), "share", "applications", APP_ID + ".desktop"))
    return re.search(r"^StartupWMClass=(.*)$", text, re.M).group(1)


def restart_session_bus(s):
    """Ends the session's message bus and starts a new one at the same address, as a bus that
    drops every connection would look to its clients."""
    bus = next(proc for proc in s._helpers if proc.args[0] == "dbus-daemon")
    config = next(arg for arg in bus.args if arg.startswith("--config-file="))
    harness.stop_popen(bus)
    s._helpers.remove(bus)
    s._popen_helper(["dbus-daemon", config, "--nofork"], "dbus-restarted.log")
    harness.wait_until(lambda: name_has_owner(s, "org.freedesktop.DBus"), 15, interval=0.1, what="the new bus")


def xprop_root(self, name):
    result = self.run(["xprop", "-root", name], check=False)
    return result.stdout.strip()


harness.Session.xprop_root = xprop_root


class WindowTest(unittest.TestCase):
    def test_named_window_grouped_with_its_launcher_raster_icons_and_a_quiet_start_under_openbox(self):
        with harness.Session(notify=False) as s:
            start_window_manager(s, ["openbox"], "openbox")
            vonel = s.launch_vonel(installed_prefix(s))
            window = s.main_window(vonel.pid)
            s.log.wait_for("didFinish url=" + harness.BASE_URL)
            self.assertEqual(s.xprop(window, "_NET_WM_NAME"), '_NET_WM_NAME(UTF8_STRING) = "Vonel"')
            wm_class = re.findall(r'"([^"]*)"', s.xprop(window, "WM_CLASS"))
            self.assertEqual(wm_class[1], desktop_entry_wm_class(), "docks match the class to StartupWMClass")
            # What openbox shows in the title bar and its window lists ("Unnamed Window" without).
            self.assertEqual(s.xprop(window, "_NET_WM_VISIBLE_NAME"), '_NET_WM_VISIBLE_NAME(UTF8_STRING) = "Vonel"')
            self.assertIn("_NET_WM_ICON(CARDINAL)", s.run(["xprop", "-len", "4", "-id", str(window), "_NET_WM_ICON"]).stdout)
            shot = s.wait_painted(window, lambda shot: shot.has(harness.FAKE_CLICK_TARGETS["outside"][3]))
            keep_shot(s.screenshot(), "window-openbox.png")
            self.assertTrue(shot.width > 0)

            # The window icon and the banner's come from the PNGs: no SVG loader in the process
            # (librsvg costs some 6 MiB of resident memory).
            s.write_queue('{"title":"图标"}\n')
            harness.wait_until(lambda: s.banners(vonel.pid), 15, what="a banner")
            with open("/proc/%d/maps" % vonel.pid) as maps:
                self.assertNotIn("librsvg", maps.read())

            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            # A normal start says nothing on standard error. The one exception is the sandboxed
            # web process's warning that the session has no accessibility bus (the test session
            # has none on purpose; WebKit hands a sandboxed page the proxied bus's address even
            # then, and the page's process cannot connect to it).
            output = harness.read_text(vonel.output_path)
            lines = [line for line in output.splitlines() if line.strip()]
            self.assertEqual([line for line in lines if not ("WebKitWebProcess" in line and NO_A11Y_BUS in line)], [])


# The applications on the accessibility bus: name, process id and the names of their windows.
ACCESSIBLE_APPLICATIONS = r"""
import json
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
desktop = Atspi.get_desktop(0)
found = []
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None:
        windows = [app.get_child_at_index(j) for j in range(app.get_child_count())]
        found.append([app.get_name(), app.get_process_id(), [w.get_name() for w in windows if w]])
print(json.dumps(found))
"""


class AccessibilityTest(unittest.TestCase):
    def test_assistive_technologies_read_the_application_as_vonel(self):
        with harness.Session(notify=False) as s:
            a11y = s.launch_program(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "a11y.out")
            harness.wait_until(lambda: a11y.poll() is None and name_has_owner(s, "org.a11y.Bus"), 30,
                               interval=0.1, what="the accessibility bus")
            vonel = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE), {"NO_AT_BRIDGE": None})
            s.main_window(vonel.pid)

            def vonel_on_the_bus():
                listed = json.loads(s.run([harness.PYTHON, "-c", ACCESSIBLE_APPLICATIONS], timeout=30).stdout)
                return [entry for entry in listed if entry[1] == vonel.pid and entry[2]]

            name, _, windows = harness.wait_until(vonel_on_the_bus, 30, interval=0.3,
                                                  what="Vonel and its window on the accessibility bus")[0]
            self.assertEqual(name, "Vonel")
            self.assertEqual(windows, ["Vonel"])


class NotificationServiceTest(unittest.TestCase):
    def test_dunst_shows_the_icon_from_a_private_prefix_and_vonel_plays_the_sound(self):
        with harness.Session(notify=False) as s:
            sink = sound_sink(s)
            start_service(s, ["dunst"], "dunst")
            vonel = s.launch_vonel(installed_prefix(s))
            s.log.wait_for(GRANTED)
            s.write_queue('{"title":"价格提醒","subtitle":"贵州茅台","message":"突破 1800 元"}\n')
            bubble = harness.wait_until(lambda: visible_windows_of_class(s, "Dunst"), 15, what="dunst's bubble")[0]
            # Vonel's icon has a red full stop; dunst draws nothing else in red.
            shot = s.wait_painted(bubble, lambda shot: shot.has(RED_ACCENT, tol=40))
            keep_shot(shot, "notification-dunst.png")
            # dunst draws an icon file at its own size: the bubble is sized for its three lines of
            # text, not for a large icon.
            print("dunst's bubble: %r" % (s.geometry(bubble),))
            self.assertLess(s.geometry(bubble).height, DUNST_BUBBLE_MAX_HEIGHT)
            # dunst does not play sounds, so Vonel does, once.
            harness.wait_until(lambda: sound_bytes(sink) > ONE_SOUND_BYTES, 15, what="the alert sound")
            self.assertEqual(s.banners(vonel.pid), [])

    def test_xfce4_notifyd_shows_the_icon_and_an_open_button(self):
        with harness.Session(notify=False) as s:
            start_window_manager(s, ["openbox"], "openbox")
            start_service(s, [XFCE4_NOTIFYD], "xfce4-notifyd")
            vonel = s.launch_vonel(installed_prefix(s))
            main = s.main_window(vonel.pid)
            s.log.wait_for(GRANTED)
            holder = start_holder(s, 100, 100, 1700, 900)
            work_in(s, holder)
            s.write_queue('{"title":"价格提醒","subtitle":"贵州茅台","message":"突破 1800 元"}\n')
            bubble = harness.wait_until(
                lambda: visible_windows_of_class(s, "Xfce4-notifyd"), 15, what="xfce4-notifyd's bubble"
            )[0]
            shot = s.wait_painted(bubble, lambda shot: shot.has(RED_ACCENT, tol=40))
            keep_shot(shot, "notification-xfce4-notifyd.png")
            # The only button is "打开 Vonel", in the bubble's bottom right corner.
            g = s.geometry(bubble)
            s.click(g.x + g.width - 40, g.y + g.height - 22)
            harness.wait_until(lambda: focused_window(s) == main, 10, what="Vonel's window to take the focus")


class AlertSoundTest(unittest.TestCase):
    def test_vonel_plays_the_sound_only_where_the_service_does_not(self):
        cases = [
            # (capabilities, Notify refused, sound expected from Vonel)
            (["actions", "body"], False, True),
            (["actions", "body", "sound"], False, False),
            (["actions", "body"], True, False),  # the banner sounds instead; not twice
        ]
        heard = {}
        for caps, refused, vonel_sounds in cases:
            with self.subTest(caps=caps, refused=refused), harness.Session(notify=False) as s:
                sink = sound_sink(s)
                s.start_notify_server(fail=refused, caps=caps)
                vonel = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE))
                s.log.wait_for(GRANTED)
                s.write_queue('{"title":"one"}\n')
                record = s.wait_notifications(1)
                self.assertEqual(record["sound_name"], "message-new-instant")
                if refused:
                    harness.wait_until(lambda: s.banners(vonel.pid), 15, what="the banner")
                # A banner after the notification marks the end: the sink then holds its sound
                # and whatever Vonel played for the notification.
                # Vonel took the reply (and started any sound of its own) before it saw the
                # service leave: both come in order on its bus connection.
                s.stop_notify_server()
                s.log.wait_for(SERVICE_LEFT)
                before_marker = sound_bytes(sink)
                s.write_queue('{"title":"marker"}\n')
                harness.wait_until(lambda: s.banners(vonel.pid), 15, what="the marker banner")
                harness.wait_until(
                    lambda: sound_bytes(sink) >= before_marker + ONE_SOUND_BYTES, 15, what="the marker's sound"
                )
                heard[(tuple(caps), refused)] = (settled_sound_bytes(sink), vonel_sounds, refused)
        plays = {key: size for key, (size, _, _) in heard.items()}
        # The case with the sound capability heard only the marker banner: one play.
        one_play = plays[(("actions", "body", "sound"), False)]
        self.assertGreater(one_play, ONE_SOUND_BYTES)
        for key, (size, vonel_sounds, refused) in heard.items():
            expected = one_play * (2 if vonel_sounds or refused else 1)
            self.assertAlmostEqual(size, expected, delta=one_play // 4, msg="%r: %d bytes" % (key, size))


class ServiceLifeTest(unittest.TestCase):
    def test_a_service_that_starts_late_leaves_and_comes_back_is_followed(self):
        with harness.Session(notify=False) as s:
            vonel = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE))
            last = s.log.wait_for(REFUSED)
            s.write_queue('{"title":"before"}\n')
            harness.wait_until(lambda: s.banners(vonel.pid), 15, what="a banner")
            for round_ in range(3):
                s.start_notify_server()
                last = s.log.wait_for(GRANTED, after=last.index)
                s.write_queue('{"title":"shown %d"}\n' % round_)
                s.wait_notifications(round_ + 1)
                s.stop_notify_server()
                last = s.log.wait_for(SERVICE_LEFT, after=last.index)
            s.write_queue('{"title":"after"}\n')
            harness.wait_until(lambda: s.banners(vonel.pid), 15, what="a banner")
            self.assertEqual([r["summary"] for r in s.notifications()], ["shown 0", "shown 1", "shown 2"])
            changes = [m for m in s.log.messages() if m.startswith("UNUserNotificationCenter auth")]
            self.assertEqual(len(changes), 7, changes)

    def test_a_service_that_takes_seconds_to_answer_loses_nothing_and_stalls_nothing(self):
        with harness.Session(notify=False) as s:
            # Slow, yet inside the 3 s after which Vonel takes a service for hung.
            s.start_notify_server(reply_delay=2.5)
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix)
            main = s.main_window(vonel.pid)
            s.log.wait_for(GRANTED)
            count = 200  # several rounds of the calls Vonel keeps in flight
            s.write_queue("".join('{"title":"slow %03d"}\n' % i for i in range(count)))
            s.wait_notifications(1)
            # While every answer is outstanding, Vonel still serves a second launch.
            s.focus(root_window(s))
            second = s.launch_vonel(prefix)
            self.assertEqual(s.wait_exit(second), 0)
            harness.wait_until(lambda: input_focus(s) == main, 10, what="the window after a second launch")
            self.assertLess(len(s.notifications()), count, "the service answered before the second launch")
            records = s.wait_notifications(count, timeout=120)
            self.assertEqual([r["summary"] for r in records], ["slow %03d" % i for i in range(count)])
            self.assertEqual(s.banners(vonel.pid), [])
            self.assertEqual([m for m in s.log.messages() if "add failed" in m], [])

    def test_a_refused_posting_is_logged_with_the_services_error(self):
        with harness.Session(notify_fail=True) as s:
            vonel = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE))
            s.log.wait_for(GRANTED)
            s.write_queue('{"title":"a"}\n{"title":"b"}\n')
            s.wait_notifications(2)
            harness.wait_until(lambda: s.banners(vonel.pid), 15, what="a banner")
            line = ("UNUserNotificationCenter add failed err=notification refused by test server "
                    "(org.freedesktop.DBus.Error.Failed)")
            harness.wait_until(lambda: s.log.messages().count(line) == 2, 10, what="two failure lines")

    def test_vonel_outlives_its_session_bus_and_uses_the_next_one(self):
        with harness.Session() as s:
            vonel = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE))
            s.main_window(vonel.pid)
            s.log.wait_for(GRANTED)
            restart_session_bus(s)
            # A bus going down may tell of the service's departure before its own end reaches
            # Vonel; availability is logged once per change, so either line stands for both.
            gone = s.log.wait_for(BUS_OR_SERVICE_GONE)
            s.write_queue('{"title":"no bus"}\n')
            harness.wait_until(lambda: s.banners(vonel.pid), 15, what="a banner")
            s.start_notify_server()
            s.log.wait_for(GRANTED, after=gone.index)
            s.write_queue('{"title":"bus is back"}\n')
            harness.wait_until(
                lambda: [r for r in s.notifications() if r["summary"] == "bus is back"], 15, what="the notification"
            )
            self.assertIsNone(vonel.poll(), "Vonel is still running")
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)


class RaiseTest(unittest.TestCase):
    def test_banner_click_notification_click_and_second_launch_raise_the_window_under_mutter(self):
        with harness.Session(notify=False) as s:
            mutter = start_window_manager(s, ["mutter", "--x11", "--replace", "--sm-disable"], "mutter")
            prefix = installed_prefix(s)
            vonel = s.launch_vonel(prefix)
            main = s.main_window(vonel.pid)
            s.log.wait_for(REFUSED)
            holder = start_holder(s, 100, 100, 1700, 900)

            # A click on the banner.
            work_in(s, holder)
            s.write_queue('{"title":"横幅"}\n')
            banner = harness.wait_until(lambda: s.banners(vonel.pid), 15, what="a banner")[0]
            g = s.geometry(banner)
            # Faded in, with the icon from the raster file.
            s.wait_painted(banner, lambda shot: shot.has(RED_ACCENT, tol=40))
            keep_shot(s.screenshot(region=(g.x - 20, g.y - 10, g.width + 40, g.height + 20)), "banner-mutter.png")
            s.click(g.x + g.width // 2, g.y + g.height // 2)
            harness.wait_until(lambda: focused_window(s) == main, 10, what="Vonel's window after the banner click")
            keep_shot(s.screenshot(), "window-mutter.png")

            # A middle click on dunst's bubble invokes the default action.
            work_in(s, holder)
            dunst = start_service(s, ["dunst"], "dunst")
            s.log.wait_for(GRANTED)
            s.write_queue('{"title":"通知"}\n')
            bubble = harness.wait_until(lambda: visible_windows_of_class(s, "Dunst"), 15, what="dunst's bubble")[0]
            g = s.geometry(bubble)
            s.click(g.x + g.width // 2, g.y + g.height // 2, button=2)
            harness.wait_until(lambda: focused_window(s) == main, 10, what="Vonel's window after the dunst click")
            stop(s, dunst)

            # A second launch.
            work_in(s, holder)
            second = s.launch_vonel(prefix)
            self.assertEqual(s.wait_exit(second), 0)
            harness.wait_until(lambda: focused_window(s) == main, 10, what="Vonel's window after a second launch")

            self.assertNotIn("timestamp of 0", harness.read_text(mutter.output_path))


def emit(s, method, *args):
    s.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", "/org/freedesktop/Notifications",
           "--method", "org.vonel.test.NotifyServer." + method, *map(str, args)])


class ActivationTokenTest(unittest.TestCase):
    def test_the_token_before_a_click_goes_with_the_raise_and_the_open_action_raises_too(self):
        with harness.Session() as s:
            vonel = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE))
            main = s.main_window(vonel.pid)
            s.log.wait_for(GRANTED)
            s.write_queue('{"title":"one"}\n{"title":"two"}\n')
            first, second = s.wait_notifications(2)
            s.focus(root_window(s))

            # A launcher-style token: GTK puts it on the window as it raises it.
            token = "notification-test_TIME0"
            emit(s, "EmitActivationToken", first["id"], token)
            emit(s, "EmitActionInvoked", first["id"], "default")
            harness.wait_until(lambda: s.xprop(main, "_NET_STARTUP_ID"), 10, what="the token on the window")
            self.assertEqual(s.xprop(main, "_NET_STARTUP_ID"), '_NET_STARTUP_ID(UTF8_STRING) = "%s"' % token)
            harness.wait_until(lambda: input_focus(s) == main, 10, what="the window to take the focus")

            # The "打开 Vonel" button of a service that shows actions.
            s.focus(root_window(s))
            emit(s, "EmitActionInvoked", second["id"], "open")
            harness.wait_until(lambda: input_focus(s) == main, 10, what="the window after the open action")


def start_sway(s, config_lines=()):
    """A headless sway for Vonel to run on natively; returns the environment that puts a
    program on it."""
    # sway refuses to run as root: a runtime directory and the compositor for nobody.
    os.chmod(s.tmp, 0o755)  # nobody reads the session's XDG directories too
    runtime = s.path("wayland-runtime")
    os.makedirs(runtime, mode=0o700)
    as_user = []
    if os.geteuid() == 0:
        os.chown(runtime, 65534, 65534)
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    config = os.path.join(runtime, "sway.conf")
    with open(config, "w") as f:
        f.write("output HEADLESS-1 resolution 1920x1080\n")
        f.write("".join(line + "\n" for line in config_lines))
    compositor_env = {"XDG_RUNTIME_DIR": runtime, "HOME": runtime, "DISPLAY": None,
                      "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
    s.launch_program(as_user + ["sway", "-c", config], "sway.out", compositor_env)
    socket = harness.wait_until(
        lambda: [n for n in os.listdir(runtime) if n.startswith("wayland-") and not n.endswith(".lock")],
        30, what="sway's socket",
    )[0]
    return {"DISPLAY": None, "GDK_BACKEND": None, "XDG_RUNTIME_DIR": runtime, "WAYLAND_DISPLAY": socket,
            "WAYLAND_DEBUG": "client"}


WAYLAND_TOKEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland_token.py")
WAYLAND_HOLDER_SCRIPT = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
GLib.set_prgname("holder")
win = Gtk.Window(title="holder")
win.add(Gtk.Entry())
win.show_all()
Gtk.main()
"""


def sway_focused_app(s, wayland):
    """The app_id of the window sway has focused, or None."""
    runtime = wayland["XDG_RUNTIME_DIR"]
    sockets = [n for n in os.listdir(runtime) if n.startswith("sway-ipc.")]
    if not sockets:
        return None
    result = s.run(["swaymsg", "-s", os.path.join(runtime, sockets[0]), "-t", "get_tree", "-r"], check=False)
    if result.returncode != 0:
        return None

    def focused(node):
        if node.get("focused"):
            return node
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            found = focused(child)
            if found:
                return found
        return None

    node = focused(json.loads(result.stdout))
    return node.get("app_id") if node else None


class WaylandBannerTest(unittest.TestCase):
    """Without an X server Vonel runs on Wayland itself. sway (wlroots) offers the layer-shell
    protocol; the protocol trace shows where the banner asks to be."""

    def test_the_banner_is_a_layer_surface_anchored_top_right_with_its_margins(self):
        with harness.Session(notify=False) as s:
            vonel = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE), start_sway(s))
            s.log.wait_for(REFUSED)
            s.write_queue('{"title":"wayland"}\n')
            configured = re.compile(r"zwlr_layer_surface_v1@\d+\.configure\(\d+, 360, \d+\)")
            harness.wait_until(lambda: configured.search(harness.read_text(vonel.output_path)), 30, what="the layer surface")
            trace = harness.read_text(vonel.output_path)
            # The overlay layer (3), anchored top (1) and right (8), 14 down and 18 in.
            self.assertRegex(trace, r'get_layer_surface\(new id zwlr_layer_surface_v1@\d+, wl_surface@\d+, '
                                    r'wl_output@\d+, 3, "vonel-banner"\)')
            self.assertRegex(trace, r"zwlr_layer_surface_v1@\d+\.set_anchor\(9\)")
            self.assertRegex(trace, r"zwlr_layer_surface_v1@\d+\.set_margin\(14, 18, 0, 0\)")
            self.assertRegex(trace, r"zwlr_layer_surface_v1@\d+\.set_keyboard_interactivity\(0\)")
            self.assertNotIn("without parent", trace)


class WaylandActivationTest(unittest.TestCase):
    """On Wayland a window may take the focus only with an activation token from the desktop:
    the one a notification service sends before its action, or the one a launcher gives a
    second launch in XDG_ACTIVATION_TOKEN. The protocol trace shows which token Vonel hands to
    the compositor for its main window."""

    def test_the_tokens_of_its_launch_a_notification_and_a_second_launch_activate_the_main_window(self):
        with harness.Session() as s:
            wayland = start_sway(s)
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix, dict(wayland, XDG_ACTIVATION_TOKEN="token-of-the-first-launch"))
            s.log.wait_for(GRANTED)
            s.log.wait_for("didFinish url=" + harness.BASE_URL)
            trace = lambda: harness.read_text(vonel.output_path)  # noqa: E731
            # The main window's surface is the one its xdg_toplevel is made for.
            toplevel = re.compile(r"xdg_surface@(\d+)\.get_toplevel\(")
            main_xdg_surface = harness.wait_until(lambda: toplevel.search(trace()), 30, what="the main window").group(1)
            main_surface = re.search(r"get_xdg_surface\(new id xdg_surface@%s, wl_surface@(\d+)\)" % main_xdg_surface,
                                     trace()).group(1)

            def activated_with(token):
                pattern = r'xdg_activation_v1@\d+\.activate\("%s", wl_surface@(\d+)\)' % re.escape(token)
                found = harness.wait_until(lambda: re.search(pattern, trace()), 15,
                                           what="an activation with %s" % token)
                return found.group(1)

            self.assertEqual(activated_with("token-of-the-first-launch"), main_surface)

            s.write_queue('{"title":"wayland"}\n')
            notification = s.wait_notifications(1)
            emit(s, "EmitActivationToken", notification["id"], "token-of-the-notification")
            emit(s, "EmitActionInvoked", notification["id"], "default")
            self.assertEqual(activated_with("token-of-the-notification"), main_surface)

            second = s.launch_vonel(prefix, dict(wayland, XDG_ACTIVATION_TOKEN="token-of-the-launcher",
                                                 WAYLAND_DEBUG=None))
            self.assertEqual(s.wait_exit(second), 0)
            self.assertEqual(activated_with("token-of-the-launcher"), main_surface)

    def test_a_second_launch_with_a_valid_token_takes_the_focus_from_another_window(self):
        # sway only marks a window urgent on activation unless told to focus it.
        with harness.Session(notify=False) as s:
            wayland = start_sway(s, ["focus_on_window_activation focus"])
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix, dict(wayland, WAYLAND_DEBUG=None))
            s.log.wait_for("didFinish url=" + harness.BASE_URL)
            harness.wait_until(lambda: sway_focused_app(s, wayland) == APP_ID, 30, what="Vonel's window focused")
            mapped = s.path("holder.mapped")
            s.launch_program([harness.PYTHON, "-c", WAYLAND_HOLDER_SCRIPT, mapped], "holder.out",
                             dict(wayland, WAYLAND_DEBUG=None))
            harness.wait_until(lambda: sway_focused_app(s, wayland) == "holder", 30, what="the holder focused")

            # What a launcher does for the program it starts.
            token_env = dict(s.env, XDG_RUNTIME_DIR=wayland["XDG_RUNTIME_DIR"], WAYLAND_DISPLAY=wayland["WAYLAND_DISPLAY"])
            token = subprocess.run([harness.PYTHON, WAYLAND_TOKEN], env=token_env, capture_output=True, text=True,
                                   timeout=15, check=True).stdout.strip()
            self.assertTrue(token)
            second = s.launch_vonel(prefix, dict(wayland, XDG_ACTIVATION_TOKEN=token, WAYLAND_DEBUG=None))
            self.assertEqual(s.wait_exit(second), 0)
            harness.wait_until(lambda: sway_focused_app(s, wayland) == APP_ID, 15, what="Vonel's window focused again")


if __name__ == "__main__":
    harness.main()
