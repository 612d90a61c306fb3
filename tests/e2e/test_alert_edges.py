#!/usr/bin/python3
"""Alerts at the edges: bursts larger than one read, bad bytes, a service whose reply has the
wrong type, and delivery driven by the watch on the data directory.

The banner draws its text itself, so what it says is read from its log line, which carries the
count line the banner shows. Each alert's title names it.
"""

import json
import os
import re
import time
import unittest

import harness

GRANTED = "UNUserNotificationCenter auth granted=true err=none"
NO_SERVER = "UNUserNotificationCenter auth granted=false"
BANNER_LINE = re.compile(r"^notify queue: a banner shows (\d+) alerts?; the banner on screen stands for (\d+)(?: \((.*)\))?$")
MENDED_LINE = re.compile(r"^notify queue: (\d+) lines mended .*, (\d+) dropped")
REPLACEMENT = "\ufffd"
CLAIMED_PREFIX = ".notify_queue.jsonl.claimed"


def line(title, message=None):
    value = {"title": title}
    if message is not None:
        value["message"] = message
    return (json.dumps(value, ensure_ascii=False) + "\n").encode("utf-8")


def launch(s, extra_env=None):
    return s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE), extra_env=extra_env)


def banner_lines(s):
    return [BANNER_LINE.match(m) for m in s.log.messages() if BANNER_LINE.match(m)]


def shown(s):
    return [r["summary"] for r in s.notifications() if "id" in r]


class BannerCountTest(unittest.TestCase):
    def test_one_write_of_1100_alerts_leaves_a_banner_that_stands_for_all_of_them(self):
        with harness.Session(notify=False) as s:
            vonel = launch(s)
            s.log.wait_for(NO_SERVER)
            s.write_queue(b"".join(line("burst %04d" % i) for i in range(1100)))
            harness.wait_until(lambda: sum(int(m.group(1)) for m in banner_lines(s)) >= 1100, 30,
                               what="every alert in a banner")
            last = banner_lines(s)[-1]
            self.assertEqual(last.group(2), "1100")
            self.assertEqual(last.group(3), "另有 1099 条新预警")
            self.assertGreater(len(banner_lines(s)), 1, "one read took the whole burst")
            harness.wait_until(lambda: s.banners(vonel.pid), 15, what="the banner on screen")
            self.assertEqual(len(s.banners(vonel.pid)), 1)

    def test_an_alert_a_second_after_a_burst_of_33_says_33_more(self):
        with harness.Session(notify=False) as s:
            launch(s)
            s.log.wait_for(NO_SERVER)
            s.write_queue(b"".join(line("first %02d" % i) for i in range(33)))
            s.log.wait_for("the banner on screen stands for 33 (另有 32 条新预警)", timeout=15)
            time.sleep(1.0)  # the user's second, not a wait for an event
            s.write_queue(line("late"))
            s.log.wait_for("notify queue: a banner shows 1 alert; the banner on screen stands for 34 "
                           "(另有 33 条新预警)", timeout=15)


class BadBytesTest(unittest.TestCase):
    def test_mendable_lines_arrive_with_replacement_characters_in_order_and_the_rest_is_logged(self):
        lines = [
            line("good 1"),
            b'{"title":"raw \xff\xfe"}\n',
            line("good 2"),
            # What json.dumps writes for a file name that held an undecodable byte.
            (json.dumps({"title": "esc " + "\udcff"}) + "\n").encode("ascii"),
            line("good 3"),
            b'{"title":"\xc0\xaf overlong"}\n',
            line("good 4"),
            b'{"title":"bad body","message":"x \xff y"}\n',
            line("good 5"),
            b'{"title":"torn \xff\n',
            line("good 6"),
        ]
        with harness.Session() as s:
            launch(s)
            s.log.wait_for(GRANTED)
            s.write_queue(b"".join(lines))
            s.wait_notifications(10, timeout=20)
            records = [r for r in s.notifications() if "id" in r]
            self.assertEqual(
                [r["summary"] for r in records],
                ["good 1", "raw " + REPLACEMENT * 2, "good 2", "esc " + REPLACEMENT, "good 3",
                 REPLACEMENT * 2 + " overlong", "good 4", "bad body", "good 5", "good 6"])
            self.assertEqual(records[7]["body"], "x " + REPLACEMENT + " y")
            harness.wait_until(lambda: [m for m in s.log.messages() if MENDED_LINE.match(m)], 10,
                               what="the mended lines' log line")
            counts = [MENDED_LINE.match(m) for m in s.log.messages() if MENDED_LINE.match(m)]
            self.assertEqual(sum(int(m.group(1)) for m in counts), 4)
            self.assertEqual(sum(int(m.group(2)) for m in counts), 1)


class ReplyTypeTest(unittest.TestCase):
    def test_a_reply_of_the_wrong_type_is_an_answer_and_each_alert_is_shown_once(self):
        with harness.Session(notify=False) as s:
            s.start_notify_server(notify_reply_type="s")
            vonel = launch(s)
            s.log.wait_for(GRANTED)
            expected = ["typed %02d" % i for i in range(50)]
            s.write_queue(b"".join(line(t) for t in expected))
            s.wait_notifications(50, timeout=20)
            s.log.wait_for("instead of a notification id; its alerts count as shown", timeout=10)
            # The relay is done with them once their claimed file is gone: nothing more follows.
            harness.wait_until(lambda: not [n for n in os.listdir(s.data_dir) if n.startswith(CLAIMED_PREFIX)],
                               30, interval=0.2, what="the claimed file to be retired")
            self.assertEqual(shown(s), expected)
            self.assertEqual(banner_lines(s), [])
            self.assertEqual(s.banners(vonel.pid), [])
            messages = s.log.messages()
            self.assertEqual([m for m in messages if "add failed" in m], [])
            self.assertEqual(len([m for m in messages if "instead of a notification id" in m]), 1)


class WatchTest(unittest.TestCase):
    def test_an_alert_appended_while_the_shell_idles_arrives_without_a_tick(self):
        with harness.Session() as s:
            # The safety tick far beyond the test: only the watch can bring the alerts.
            launch(s, extra_env={"VONEL_QUEUE_SAFETY_TICK_SECONDS": "3600"})
            s.log.wait_for(GRANTED)
            s.write_queue(line("watched 1"))
            s.wait_notifications(1, timeout=20)
            # Once its claimed file is retired the relay has nothing pending and stops ticking.
            harness.wait_until(lambda: not [n for n in os.listdir(s.data_dir) if n.startswith(CLAIMED_PREFIX)],
                               30, interval=0.2, what="the claimed file to be retired")
            s.write_queue(line("watched 2"))
            s.wait_notifications(2, timeout=20)
            self.assertEqual(shown(s), ["watched 1", "watched 2"])
            self.assertEqual([m for m in s.log.messages() if "no change notification" in m], [])

    def test_a_replaced_data_directory_still_drains(self):
        with harness.Session() as s:
            launch(s)
            s.log.wait_for(GRANTED)
            s.write_queue(line("before"))
            s.wait_notifications(1, timeout=20)
            # The watched directory goes away under its name and a new one takes its place.
            os.rename(s.data_dir, s.data_dir + ".old")
            os.makedirs(s.data_dir)
            s.write_queue(line("after"))
            s.wait_notifications(2, timeout=30)
            self.assertEqual(shown(s), ["before", "after"])


if __name__ == "__main__":
    harness.main()
