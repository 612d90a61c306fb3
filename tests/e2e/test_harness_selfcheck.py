#!/usr/bin/python3
"""Checks the end-to-end harness and the engines without Vonel itself, on
ports other than 18765, so it runs beside the other end-to-end tests."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

import harness

NOTIFY_CALL = r"""
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
hints = {"sound-name": GLib.Variant("s", "message-new-instant"),
         "desktop-entry": GLib.Variant("s", "app.vonel.Vonel")}
try:
    reply = bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        GLib.Variant("(susssasa{sv}i)", ("selfcheck", 0, "", sys.argv[1], sys.argv[2], [], hints, -1)),
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    print(reply.unpack()[0])
except GLib.Error as error:
    print("ERROR " + Gio.DBusError.get_remote_error(error))
"""

# A GApplication notification: GLib picks its freedesktop backend here.
GAPPLICATION_NOTIFICATION = r"""
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
app = Gio.Application(application_id="app.vonel.SelfCheck", flags=Gio.ApplicationFlags.NON_UNIQUE)
app.register(None)
notification = Gio.Notification.new("来自 GIO 的标题")
notification.set_body("来自 GIO 的正文")
app.send_notification("selfcheck", notification)
GLib.timeout_add_seconds(20, lambda: GLib.MainLoop.quit(loop))
loop = GLib.MainLoop()
loop.run()
"""

OPEN_URIS = r"""
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
for uri in sys.argv[1:]:
    Gio.AppInfo.launch_default_for_uri(uri, None)
"""

# A plain window of one colour that writes the keys and clicks it receives.
PROBE_WINDOW = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
events = open(sys.argv[1], "a", buffering=1)
window = Gtk.Window()
window.set_default_size(300, 200)
window.move(100, 150)
css = Gtk.CssProvider()
css.load_from_data(b"window { background: #ff00ff; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
def on_key(widget, event):
    if not Gdk.keyval_name(event.keyval).endswith(("_L", "_R")):
        state = event.state & Gtk.accelerator_get_default_mod_mask()
        events.write("key %s\n" % Gtk.accelerator_name(event.keyval, state))
    return True
def on_button(widget, event):
    events.write("button %d %d %d\n" % (event.button, event.x, event.y))
    return True
window.connect("key-press-event", on_key)
window.connect("button-press-event", on_button)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""

# A bare web view standing in for Vonel's: runs each script written to the
# command file, keeps non-loopback navigation out, answers alerts by itself.
WEB_VIEW = r"""
import os
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2
url, command_file = sys.argv[1], sys.argv[2]
window = Gtk.Window()
window.set_default_size(1000, 700)
view = WebKit2.WebView()
window.add(view)
def run_command():
    if os.path.exists(command_file):
        with open(command_file) as f:
            script = f.read()
        os.unlink(command_file)
        view.evaluate_javascript(script, -1, None, None, None, None, None)
    return True
def on_decide(view, decision, kind):
    if kind == WebKit2.PolicyDecisionType.NAVIGATION_ACTION:
        if not decision.get_navigation_action().get_request().get_uri().startswith("http://127.0.0.1"):
            decision.ignore()
            return True
    return False
def on_dialog(view, dialog):
    GLib.timeout_add(300, lambda: dialog.close() or False)
    return True
GLib.timeout_add(50, run_command)
view.connect("decide-policy", on_decide)
view.connect("script-dialog", on_dialog)
view.load_uri(url)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = harness.Session(lock=False).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def test_private_directories_and_screen(self):
        s = self.session
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            self.assertTrue(s.env[name].startswith(s.tmp + "/"), name)
            self.assertTrue(os.path.isdir(s.env[name]), name)
        self.assertEqual(os.stat(s.runtime_dir).st_mode & 0o777, 0o700)
        self.assertEqual(s.data_dir, os.path.join(s.env["XDG_DATA_HOME"], "Vonel"))
        shot = s.screenshot()
        self.assertEqual((shot.width, shot.height), (1920, 1080))

    def test_notify_call_is_recorded_with_hints(self):
        s = self.session
        first = s.run([harness.PYTHON, "-c", NOTIFY_CALL, "标题一", "正文一"]).stdout.strip()
        second = s.run([harness.PYTHON, "-c", NOTIFY_CALL, "标题二", ""]).stdout.strip()
        self.assertLess(int(first), int(second))
        records = harness.wait_jsonl(s.notify_record, lambda r: r["summary"] in ("标题一", "标题二"), count=2)
        self.assertEqual([(r["summary"], r["body"], r["id"]) for r in records],
                         [("标题一", "正文一", int(first)), ("标题二", "", int(second))])
        self.assertEqual(records[-1]["sound_name"], "message-new-instant")
        self.assertEqual(records[-1]["desktop_entry"], "app.vonel.Vonel")
        self.assertEqual(records[-1]["expire_timeout"], -1)

    def test_gio_application_notification_reaches_server(self):
        s = self.session
        sender = subprocess.Popen([harness.PYTHON, "-c", GAPPLICATION_NOTIFICATION], env=s.env)
        try:
            record = harness.wait_jsonl(
                s.notify_record, lambda r: r["method"] == "Notify" and r["summary"] == "来自 GIO 的标题"
            )
        finally:
            sender.terminate()
            sender.wait()
        self.assertEqual(record["body"], "来自 GIO 的正文")

    def test_failing_server_answers_with_error(self):
        s = self.session
        s.start_notify_server(fail=True)
        try:
            output = s.run([harness.PYTHON, "-c", NOTIFY_CALL, "拒绝", ""]).stdout.strip()
            self.assertEqual(output, "ERROR org.freedesktop.DBus.Error.Failed")
            self.assertTrue([r for r in s.notifications() if r["summary"] == "拒绝"][0]["failed"])
        finally:
            s.start_notify_server()

    def test_default_application_receives_uris(self):
        s = self.session
        uris = ["https://example.invalid/a?b=1&c=2", "http://192.168.1.1/x", "MailTo:someone@example.invalid"]
        already = len(s.opened_uris())
        s.run([harness.PYTHON, "-c", OPEN_URIS, *uris])
        # Each launch is its own process, so they may finish in any order.
        self.assertEqual(sorted(s.wait_uris(already + 3)[already:]), sorted(uris))

    def test_window_screenshot_keys_and_clicks(self):
        s = self.session
        events = s.path("probe-events.txt")
        probe = subprocess.Popen([harness.PYTHON, "-c", PROBE_WINDOW, events], env=s.env, start_new_session=True)
        try:
            wid = s.main_window(probe.pid)
            geometry = s.geometry(wid)
            self.assertEqual((geometry.x, geometry.y, geometry.width, geometry.height), (100, 150, 300, 200))
            shot = s.wait_painted(wid, lambda shot: shot.has((255, 0, 255)))
            self.assertEqual(shot.bbox((255, 0, 255)), (0, 0, 299, 199))
            self.assertEqual(s.screenshot().bbox((255, 0, 255)), (100, 150, 399, 349))

            s.key(wid, "ctrl+shift+r", "alt+1")
            s.click_in(wid, 30, 40)
            expected = ["key <Primary><Shift>r", "key <Alt>1", "button 1 30 40"]

            def received():
                with open(events) as f:
                    lines = f.read().splitlines()
                return lines if len(lines) >= len(expected) else None

            lines = harness.wait_until(received, 10, what="probe window events")
            self.assertEqual(lines, expected)
        finally:
            probe.terminate()
            probe.wait()


class FakeEngineTest(unittest.TestCase):
    def start(self, session, mode, **extra):
        port = free_port()
        env = {"TEST_ENGINE_MODE": mode, "TEST_ENGINE_REPORT": session.path("report-%d.jsonl" % port)}
        env.update(extra)
        engine = session.start_engine(harness.FAKE_ENGINE, env, port=port, wait=mode != "exit:3")
        return engine, "http://127.0.0.1:%d" % port, env["TEST_ENGINE_REPORT"]

    def test_health_modes(self):
        cases = [
            ("ok", [200, 200]),
            ("status:503", [503, 503]),
            ("ready_after:3", [503, 503, 200, 200]),
        ]
        with harness.Session(lock=False, notify=False, url_recorder=False) as s:
            for mode, statuses in cases:
                with self.subTest(mode=mode):
                    engine, base, _ = self.start(s, mode)
                    got = [harness.http_get(base + "/api/health")[0] for _ in statuses]
                    self.assertEqual(got, statuses)
                    s.terminate(engine)
                    s.wait_exit(engine)

    def test_record_report_and_termination(self):
        with harness.Session(lock=False, notify=False, url_recorder=False) as s:
            record = s.path("record.json")
            engine, base, report = self.start(s, "ok", TEST_ENGINE_RECORD=record, SOME_VARIABLE="a b")
            with open(record) as f:
                facts = json.load(f)
            self.assertEqual(facts["cmdline"], [harness.PYTHON, harness.FAKE_ENGINE])
            self.assertEqual(facts["cwd"], os.path.dirname(harness.FAKE_ENGINE))
            self.assertEqual(facts["env"]["SOME_VARIABLE"], "a b")
            self.assertTrue(facts["data_dir_exists"])
            self.assertEqual(facts["fds"]["0"], "/dev/null")

            status, page = harness.http_get(base + "/")
            self.assertIn(b"window.vonelMenuAction = function", page)
            harness.http_get(base + "/page2?x=1")
            s.terminate(engine)
            s.wait_exit(engine)
            events = harness.read_jsonl(report)
            self.assertEqual([e["event"] for e in events], ["start", "listening", "get", "get", "signal"])
            self.assertEqual([e.get("path") for e in events if e["event"] == "get"], ["/", "/page2?x=1"])

    def test_hang_and_exit_modes(self):
        with harness.Session(lock=False, notify=False, url_recorder=False) as s:
            engine, base, report = self.start(s, "hang")
            port = int(base.rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
                connection.sendall(b"GET /api/health HTTP/1.0\r\n\r\n")
                connection.settimeout(0.5)
                with self.assertRaises(socket.timeout):
                    connection.recv(1)
            harness.wait_jsonl(report, lambda e: e["event"] == "accept")
            s.terminate(engine)
            s.wait_exit(engine)

            engine, _, _ = self.start(s, "exit:3")
            self.assertEqual(s.wait_exit(engine), 3)


class FakeEnginePageTest(unittest.TestCase):
    """The fake engine's page in WebKitGTK: what the navigation tests rely on."""

    def test_page_reports_and_targets(self):
        with harness.Session(lock=False, notify=False, url_recorder=False) as s:
            port = free_port()
            report = s.path("report.jsonl")
            on_action = {"view_hot": "location.href = '/page2?from=hook';"}
            s.start_engine(
                harness.FAKE_ENGINE,
                {"TEST_ENGINE_REPORT": report, "TEST_ENGINE_ON_ACTION": json.dumps(on_action)},
                port=port,
            )
            commands = s.path("command.js")
            view = subprocess.Popen(
                [harness.PYTHON, "-c", WEB_VIEW, "http://127.0.0.1:%d/" % port, commands],
                env=s.env,
                start_new_session=True,
            )

            def page_runs(script):
                with open(commands + ".tmp", "w") as f:
                    f.write(script)
                os.rename(commands + ".tmp", commands)

            try:
                beacon = harness.wait_jsonl(report, lambda e: e["event"] == "beacon", timeout=30)
                self.assertEqual((beacon["page"], beacon["href"]), ("home", "http://127.0.0.1:%d/" % port))
                wid = s.main_window(view.pid)
                colours = [target[3] for target in harness.FAKE_CLICK_TARGETS.values()]
                shot = s.wait_painted(wid, lambda shot: all(shot.has(c) for c in colours))
                x0, y0, x1, y1 = shot.bbox(harness.FAKE_CLICK_TARGETS["alert"][3])
                self.assertEqual((x1 - x0 + 1, y1 - y0 + 1), (360, 60))

                s.click_in(wid, (x0 + x1) // 2, (y0 + y1) // 2)
                harness.wait_jsonl(report, lambda e: e["event"] == "alert_done")

                page_runs("window.vonelMenuAction && window.vonelMenuAction('view_hot');")
                action = harness.wait_jsonl(report, lambda e: e["event"] == "action")
                self.assertEqual(action["id"], "view_hot")
                harness.wait_jsonl(report, lambda e: e["event"] == "beacon" and e["page"] == "page2")

                page_runs("location.href = '/?open=' + encodeURIComponent('http://127.0.0.1:%d/page2');" % port)
                opened = harness.wait_jsonl(report, lambda e: e["event"] == "open_result")
                self.assertTrue(opened["is_null"])
            finally:
                view.terminate()
                view.wait()


class HelperTest(unittest.TestCase):
    def test_log_watcher_reads_only_appended_complete_lines(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "app.log")
            with open(path, "w") as f:
                f.write("[2025-03-07 09:15:02 +0000] old ready\n")
            watcher = harness.LogWatcher(path)
            with open(path, "a") as f:
                f.write("[2025-03-07 09:15:03 +0000] Vonel.app launching...\n")
                f.write("[2025-03-07 09:15:04 +0000] backend ready!\n")
                f.write("[2025-03-07 09:15:05 +0000] loading http://127.0.0.1:18765\n")
                f.write("[2025-03-07 09:15:06 +0000] partial")
            self.assertEqual(
                watcher.messages(), ["Vonel.app launching...", "backend ready!", "loading http://127.0.0.1:18765"]
            )
            self.assertIsNone(watcher.find("old ready"))
            self.assertIsNone(watcher.find("partial"))
            first, second = watcher.wait_sequence(["launching", re.compile(r"^loading http://")], timeout=1)
            self.assertEqual((first.index, second.index), (0, 2))
            self.assertEqual(second.timestamp, "2025-03-07 09:15:05 +0000")
            with self.assertRaises(harness.WaitTimeout):
                watcher.wait_for("launching", timeout=0.2, after=first.index)

    def test_processes_ports_and_leftover_sweep(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        with self.assertRaisesRegex(AssertionError, "port %d is in use by .*%d" % (port, os.getpid())):
            harness.free_port_check(port, wait=0.2)
        listener.close()
        harness.free_port_check(port, wait=1)

        with harness.Session(lock=False, notify=False, url_recorder=False) as s:
            marker = "vonel-selfcheck-%d" % os.getpid()
            # Detached and untracked, like an engine a crashed Vonel left behind.
            stray = subprocess.Popen(
                [harness.PYTHON, "-c", "import time; time.sleep(600)", marker],
                env=s.env,
                start_new_session=True,
            )
            self.assertEqual([pid for pid, _ in harness.processes(marker)], [stray.pid])
            self.assertIn(stray.pid, [pid for pid, _ in s.leftover_processes()])
        self.assertEqual(stray.wait(5), -signal.SIGTERM)
        harness.wait_no_process(marker, timeout=1)


if __name__ == "__main__":
    harness.main()
