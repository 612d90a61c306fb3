#!/usr/bin/python3
"""Every alert reaches the trader: at start-up, through a service outage, a hung service, a
service at its limit, and a quit in the middle of a backlog.

The recording notification server stands in for the desktop's. Each alert's title names it, so
a test can tell lost and repeated alerts apart; the log line of every banner says how many
alerts it stands for.
"""

import os
import re
import shutil
import subprocess
import time
import unittest

import harness

GRANTED = "UNUserNotificationCenter auth granted=true err=none"
BANNER_LINE = re.compile(r"^notify queue: a banner shows (\d+) alerts?;")
# Postings whose answer never came may repeat, at most this many at a time.
IN_FLIGHT = 32


def line(title):
    return harness.queue_line({"title": title, "message": "body of " + title}).encode("utf-8")


def titles(prefix, count):
    return ["%s %05d" % (prefix, i) for i in range(count)]


def shown(s):
    """Titles of the notifications the server took (not those it refused or left unanswered)."""
    return [r["summary"] for r in s.notifications() if "id" in r]


def bannered(s):
    return sum(int(BANNER_LINE.match(m).group(1)) for m in s.log.messages() if BANNER_LINE.match(m))


def launch(s):
    return s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE))


def wait_shown(s, expected, timeout):
    """Until every expected title was shown at least once."""
    wanted = set(expected)
    harness.wait_until(lambda: wanted <= set(shown(s)), timeout, interval=0.1,
                       what="%d alerts to be shown" % len(wanted))


class StartUpTest(unittest.TestCase):
    def test_alerts_waiting_before_start_reach_a_service_that_answers_late(self):
        with harness.Session(notify=False) as s:
            # Late, yet well inside the 3 s Vonel gives the service's first answer: at 2.5 s a
            # loaded machine could push the answer past it, and the alerts rightly to the banner.
            s.start_notify_server(first_reply_delay=1.5)
            expected = titles("waiting", 200)
            s.write_queue(b"".join(line(t) for t in expected))
            vonel = launch(s)
            s.log.wait_for(GRANTED, timeout=30)
            wait_shown(s, expected, 60)
            self.assertEqual(shown(s), expected, "lost, repeated or out of order")
            self.assertEqual(bannered(s), 0)
            self.assertEqual(s.banners(vonel.pid), [])

    def test_a_service_that_never_answers_hands_alerts_to_a_counting_banner(self):
        # Hung from the start, and hung only for postings after answering that it is there.
        for hang in ("all", "notify"):
            with self.subTest(hang=hang), harness.Session(notify=False) as s:
                s.start_notify_server(hang=hang)
                s.write_queue(b"".join(line(t) for t in titles("hung", 20)))
                started = time.monotonic()
                launch(s)
                # Far sooner than the bus's own 25 s call time-out.
                s.log.wait_for(BANNER_LINE, timeout=12)
                first_banner = time.monotonic() - started
                harness.wait_until(lambda: bannered(s) >= 20, 15, what="every alert in a banner")
                self.assertEqual(bannered(s), 20)
                if hang == "notify":
                    hung = [m for m in s.log.messages() if "did not answer in time" in m]
                    self.assertEqual(len(hung), 1, "logged once")
                print("\n  hung (%s): first banner %.1f s after launch" % (hang, first_banner))


class OutageTest(unittest.TestCase):
    def test_a_service_stopped_for_two_seconds_mid_burst_gets_every_alert(self):
        with harness.Session(notify=False) as s:
            s.start_notify_server(reply_delay=0.02)
            vonel = launch(s)
            s.log.wait_for(GRANTED)
            expected = titles("burst", 600)
            s.write_queue(b"".join(line(t) for t in expected[:300]))
            harness.wait_until(lambda: len(shown(s)) >= 100, 30, interval=0.02, what="the burst under way")
            s.stop_notify_server()
            s.write_queue(b"".join(line(t) for t in expected[300:450]))
            time.sleep(2.0)  # the outage itself, not a wait for an event
            s.start_notify_server(reply_delay=0.02)
            s.write_queue(b"".join(line(t) for t in expected[450:]))
            wait_shown(s, expected, 90)
            self.assertEqual(bannered(s), 0)
            self.assertEqual(s.banners(vonel.pid), [])
            repeats = len(shown(s)) - len(set(shown(s)))
            self.assertLessEqual(repeats, IN_FLIGHT)
            s.log.wait_for("notify queue: alerts wait for a notification service")
            print("\n  600 of 600 shown through a 2 s outage, %d repeated" % repeats)

    def test_a_service_gone_for_good_mid_burst_leaves_a_banner_that_counts_the_rest(self):
        with harness.Session(notify=False) as s:
            s.start_notify_server(reply_delay=0.02)
            launch(s)
            s.log.wait_for(GRANTED)
            expected = titles("gone", 600)
            s.write_queue(b"".join(line(t) for t in expected[:300]))
            harness.wait_until(lambda: len(shown(s)) >= 100, 30, interval=0.02, what="the burst under way")
            s.stop_notify_server()
            s.write_queue(b"".join(line(t) for t in expected[300:]))
            harness.wait_until(lambda: len(set(shown(s))) + bannered(s) >= len(expected), 30,
                               what="the rest of the burst in banners")
            total = len(set(shown(s))) + bannered(s)
            # Alerts the service showed but did not answer before it went are in a banner too.
            self.assertLessEqual(total, len(expected) + IN_FLIGHT)
            self.assertGreater(bannered(s), 1)
            s.log.wait_for("notify queue: no notification service; alerts go to the banner")
            print("\n  %d shown, %d in banners, of %d" % (len(set(shown(s))), bannered(s), len(expected)))


class AtItsLimitTest(unittest.TestCase):
    def test_a_service_refusing_above_ten_open_gets_the_whole_burst_and_no_banner(self):
        with harness.Session(notify=False) as s:
            s.start_notify_server(max_open=10, expire=1.0)
            vonel = launch(s)
            s.log.wait_for(GRANTED)
            expected = titles("limit", 30)
            s.write_queue(b"".join(line(t) for t in expected))
            wait_shown(s, expected, 60)
            self.assertEqual(sorted(shown(s)), expected, "shown twice")
            refusals = [r for r in s.notifications() if r.get("refused")]
            self.assertTrue(refusals, "the server was never at its limit")
            self.assertEqual(bannered(s), 0)
            self.assertEqual(s.banners(vonel.pid), [])
            s.log.wait_for("notify queue: the notification service is at its limit")


class QuitMidBacklogTest(unittest.TestCase):
    BACKLOG = 3000

    def run_backlog(self, reply_delay, first_reply_delay):
        with harness.Session(notify=False) as s:
            s.start_notify_server(reply_delay=reply_delay)
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix)
            s.log.wait_for(GRANTED)
            expected = titles("backlog", self.BACKLOG)
            s.write_queue(b"".join(line(t) for t in expected))
            harness.wait_until(lambda: len(shown(s)) >= 300, 60, interval=0.02, what="the backlog under way")
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            first_run = len(shown(s))
            self.assertLess(first_run, self.BACKLOG, "the backlog was finished before the quit")

            # The next start meets a service that may take its time with its first answer.
            s.start_notify_server(reply_delay=reply_delay, first_reply_delay=first_reply_delay)
            vonel = s.launch_vonel(prefix)
            wait_shown(s, expected, 180)
            self.assertEqual(shown(s), expected, "lost or repeated over the two runs")
            self.assertEqual(bannered(s), 0)
            return first_run

    def test_a_quit_mid_backlog_shows_every_alert_once_over_two_runs(self):
        for reply_delay, first_reply_delay in ((0.01, 0.0), (0.05, 1.5)):
            with self.subTest(reply_delay=reply_delay, first_reply_delay=first_reply_delay):
                first_run = self.run_backlog(reply_delay, first_reply_delay)
                print("\n  first run showed %d of %d; the second the rest" % (first_run, self.BACKLOG))


class HomeInstallTest(unittest.TestCase):
    def test_installed_into_home_local_the_notification_icon_is_an_existing_file(self):
        # The desktop's icon path finds the theme name there, yet not every service looks it up.
        build = os.path.dirname(os.path.dirname(harness.vonel_binary()))
        if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
            self.skipTest("no CMake build tree beside the binary")
        with harness.Session() as s:
            prefix = os.path.join(s.home, ".local")
            subprocess.run([shutil.which("cmake"), "--install", build, "--prefix", prefix],
                           check=True, capture_output=True, timeout=120)
            s.launch_vonel(prefix)
            s.log.wait_for(GRANTED)
            s.write_queue(line("with icon"))
            record = s.wait_notifications(1)
            icon = record["app_icon"]
            if icon.startswith("file://"):
                icon = icon[len("file://"):]
            self.assertTrue(os.path.isabs(icon), icon)
            self.assertTrue(os.path.isfile(icon), icon)
            self.assertTrue(icon.startswith(prefix + "/share/icons/"), icon)
            self.assertTrue(icon.endswith(".png"), icon)


if __name__ == "__main__":
    harness.main()
