#!/usr/bin/python3
"""Alert relay: queued alerts reach the desktop's notification server, or the banner.

The recording notification server of the harness stands in for the desktop's; it records every
Notify call with its hints. A session without it has no notification server at all.
"""

import json
import os
import re
import subprocess
import unittest
import urllib.request

import harness

QUEUE_NAME = "notify_queue.jsonl"
LOCK_NAME = ".notify_queue.jsonl.lock"
CLAIM_GRACE = 10.0
APP_ID = "app.vonel.Vonel"
GRANTED = "UNUserNotificationCenter auth granted=true err=none"
NO_SERVER = (
    "UNUserNotificationCenter auth granted=false err=The name org.freedesktop.Notifications "
    "was not provided by any .service files"
)
LOSS_TEST_ALERTS = 20000

# Appends each alert with its own open, write and close, as fast as it can.
WRITER_SCRIPT = r"""
import os, sys
path, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    line = ('{"title":"loss %05d","message":"alert number %d"}\n' % (i, i)).encode()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, line)
    os.close(fd)
"""


def entry(title=None, subtitle=None, message=None, **extra):
    value = dict(extra)
    for key, text in (("title", title), ("subtitle", subtitle), ("message", message)):
        if text is not None:
            value[key] = text
    return harness.queue_line(value)[:-1]


def launch(s, engine=None):
    """Vonel, once its first page runs in WebKit's sandbox: the alerts are tested with it on."""
    vonel = s.launch_vonel(s.make_prefix(engine=engine))
    harness.assert_pages_sandboxed(vonel.pid)
    return vonel


def click_notification(s, notification_id):
    s.run(
        [
            "gdbus", "call", "--session",
            "--dest", "org.freedesktop.Notifications",
            "--object-path", "/org/freedesktop/Notifications",
            "--method", "org.vonel.test.NotifyServer.EmitActionInvoked",
            str(notification_id), "default",
        ]
    )


def focused_window(s):
    return int(s.run(["xdotool", "getwindowfocus"]).stdout.strip())


def root_window(s):
    return int(re.search(r"Window id: (0x[0-9a-f]+)", s.run(["xwininfo", "-root"]).stdout).group(1), 16)


class NotificationServerTest(unittest.TestCase):
    def test_gnome_shell_before_44_gets_no_actions_so_its_click_activates_vonel_itself(self):
        # GNOME Shell 43 sends no activation token with an action; without a default action a
        # click makes the shell activate the application. Other servers get both actions.
        with_actions = ["default", "", "open", "打开 Vonel"]
        cases = [
            ("gnome-shell,GNOME,43.9,1.2", []),
            ("gnome-shell,GNOME,44.0,1.2", with_actions),
            ("notification-daemon,GNOME,3.20.0,1.2", with_actions),
        ]
        for server_info, actions in cases:
            with self.subTest(server=server_info), harness.Session(notify=False) as s:
                s.start_notify_server(server_info=server_info)
                launch(s)
                s.log.wait_for(GRANTED)
                s.write_queue('{"title":"one"}\n')
                self.assertEqual(s.wait_notifications(1)["actions"], actions)

    def test_alerts_reach_the_server_in_file_order_with_their_texts_and_hints(self):
        with harness.Session() as s:
            vonel = launch(s)
            s.log.wait_for(GRANTED)
            s.write_queue(self.queue_bytes())
            records = s.wait_notifications(4)
            self.assertEqual(
                [(r["summary"], r["body"]) for r in records],
                [
                    ("止损触发", "贵州茅台\n跌破 1650 <止损线> & 平仓"),
                    ("broken \ufffd byte", ""),
                    ("Vonel", "no title, no subtitle"),
                    ("", ""),
                ],
            )
            for record in records:
                self.assertEqual(record["app_name"], "Vonel")
                # The prefix holds no icon files, so only the theme name is left to send.
                self.assertEqual(record["app_icon"], APP_ID)
                self.assertEqual(record["replaces_id"], 0)
                self.assertEqual(record["expire_timeout"], -1)
                self.assertEqual(record["actions"], ["default", "", "open", "打开 Vonel"])
                self.assertEqual(
                    record["hints"],
                    {
                        "sound-name": {"type": "s", "value": "message-new-instant"},
                        "desktop-entry": {"type": "s", "value": APP_ID},
                    },
                )

            # The queue is empty again and, once a late writer can no longer append to it, nothing
            # of the claim is left behind; the drain lock stays.
            harness.wait_until(
                lambda: sorted(os.listdir(s.data_dir)) == sorted([QUEUE_NAME, LOCK_NAME]),
                CLAIM_GRACE + 5,
                interval=0.2,
                what="only the empty queue file and the lock",
            )
            self.assertEqual(os.path.getsize(s.queue_path), 0)
            self.assertEqual(len(s.notifications()), 4, "an alert was posted twice")
            self.assertEqual(s.banners(vonel.pid), [])

    @staticmethod
    def queue_bytes():
        lines = [
            entry("止损触发", "贵州茅台", "跌破 1650 <止损线> & 平仓").encode("utf-8"),
            b"not json",
            b'{"title":"broken \xff byte"}',  # not UTF-8: arrives mended
            b"[1, 2]",
            entry(message="no title, no subtitle").encode("utf-8"),
            b"   ",
            entry("", "", "").encode("utf-8"),  # no final line break
        ]
        return b"\r\n".join(lines)

    def test_a_click_on_a_notification_brings_the_window_to_the_front(self):
        with harness.Session() as s:
            vonel = launch(s)
            main = s.main_window(vonel.pid)
            s.log.wait_for(GRANTED)
            s.write_queue(entry("点击我") + "\n")
            record = s.wait_notifications(1)
            root = root_window(s)
            s.focus(root)
            self.assertEqual(focused_window(s), root)

            click_notification(s, record["id"] + 1000)  # not one of Vonel's
            s.write_queue(entry("marker") + "\n")  # once this arrives, the click was handled
            s.wait_notifications(2)
            self.assertEqual(focused_window(s), root)

            click_notification(s, record["id"])
            harness.wait_until(lambda: focused_window(s) == main, 10, what="the main window to take focus")

    def test_the_bundled_engines_test_alert_reaches_the_desktop(self):
        with harness.Session() as s:
            launch(s, engine=harness.STANDIN_ENGINE)
            s.log.wait_for(GRANTED)
            harness.wait_until(
                lambda: harness.port_in_use(harness.PORT), 30, what="the engine Vonel started"
            )
            request = urllib.request.Request(
                harness.BASE_URL + "/api/test-notify", data=b"{}", headers={"Content-Type": "application/json"}
            )
            harness.wait_until(lambda: self.post_ok(request), 30, interval=0.2, what="the engine to take the test alert")
            record = s.wait_notifications(1)
            self.assertEqual(record["summary"], "Vonel 测试预警")
            self.assertTrue(record["body"].startswith("本地替身引擎\n这是第 1 条测试提醒"), record["body"])
            self.assertEqual(record["sound_name"], "message-new-instant")

    @staticmethod
    def post_ok(request):
        try:
            with urllib.request.urlopen(request, timeout=2) as response:
                return response.status == 200
        except OSError:
            return False


class NoAlertLostTest(unittest.TestCase):
    def test_every_alert_of_a_fast_writer_arrives_once_and_in_order(self):
        with harness.Session() as s:
            launch(s)
            s.log.wait_for(GRANTED)
            os.makedirs(s.data_dir, exist_ok=True)
            writer = subprocess.run(
                [harness.PYTHON, "-c", WRITER_SCRIPT, s.queue_path, str(LOSS_TEST_ALERTS)], timeout=300
            )
            self.assertEqual(writer.returncode, 0)
            # Counting lines is cheap; the records are parsed once they are all there.
            harness.wait_until(
                lambda: harness.count_lines(s.notify_record) >= LOSS_TEST_ALERTS + 1,
                300,
                interval=0.25,
                what="%d notifications" % LOSS_TEST_ALERTS,
            )
            summaries = [r["summary"] for r in s.notifications()]
            expected = ["loss %05d" % i for i in range(LOSS_TEST_ALERTS)]
            missing = sorted(set(expected) - set(summaries))
            self.assertEqual(missing, [], "lost alerts")
            self.assertEqual(len(summaries), len(set(summaries)), "alerts posted twice")
            self.assertEqual(summaries, expected, "alerts out of order")


class BannerFallbackTest(unittest.TestCase):
    def test_without_a_notification_server_alerts_show_as_the_banner(self):
        with harness.Session(notify=False) as s:
            vonel = launch(s)
            s.log.wait_for(NO_SERVER)
            s.write_queue(entry("无通知服务", "", "横幅显示") + "\n")
            harness.wait_until(lambda: s.banners(vonel.pid), 15, what="a banner window")

    def test_a_server_that_fails_notify_gives_the_banner(self):
        with harness.Session(notify_fail=True) as s:
            vonel = launch(s)
            s.log.wait_for(GRANTED)
            s.write_queue(entry("通知失败", "", "改用横幅") + "\n")
            record = s.wait_notifications(1)
            self.assertTrue(record.get("failed"))
            self.assertEqual(record["summary"], "通知失败")
            harness.wait_until(lambda: s.banners(vonel.pid), 15, what="a banner window")


if __name__ == "__main__":
    harness.main()
