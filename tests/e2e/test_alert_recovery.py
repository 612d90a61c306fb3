#!/usr/bin/python3
"""Alert relay on a bad day: slow writers, a second Vonel, hostile queue files, quitting mid-way.

The recording notification server stands in for the desktop's; what it recorded is what the
user saw. A line's title names it, so a test can tell lost and repeated alerts apart.
"""

import fcntl
import os
import time
import unittest

import harness

GRANTED = "UNUserNotificationCenter auth granted=true err=none"
LOCK_NAME = ".notify_queue.jsonl.lock"
QUEUE_NAME = "notify_queue.jsonl"
CLAIM_GRACE = 10.0

def line(title, message=""):
    return harness.queue_line({"title": title, "message": message}).encode("utf-8")


def summaries(s):
    return [r["summary"] for r in s.notifications()]


def only_the_queue_left(s):
    names = sorted(os.listdir(s.data_dir))
    return names == sorted([QUEUE_NAME, LOCK_NAME])


def launch(s, extra_env=None):
    return s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE), extra_env)


class SlowWriterTest(unittest.TestCase):
    def test_a_descriptor_held_across_several_ticks_loses_nothing_and_repeats_nothing(self):
        with harness.Session() as s:
            launch(s)
            s.log.wait_for(GRANTED)
            os.makedirs(s.data_dir, exist_ok=True)
            held = os.open(s.queue_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            expected = []
            try:
                # Each line goes through the descriptor opened before the first claim, the next
                # one only once the one before has arrived (so at least one claim lies between),
                # with a writer that opens the queue anew in between.
                for i in range(5):
                    os.write(held, line("held %d" % i))
                    s.write_queue(line("fresh %d" % i))
                    expected += ["held %d" % i, "fresh %d" % i]
                    s.wait_notifications(len(expected), timeout=15)
            finally:
                os.close(held)
            # Every claimed file goes once its grace period is over; nothing was shown twice.
            harness.wait_until(lambda: only_the_queue_left(s), CLAIM_GRACE + 15, interval=0.2,
                               what="the claimed files to go")
            self.assertEqual(sorted(summaries(s)), sorted(expected))
            self.assertEqual([t for t in summaries(s) if t.startswith("held")], ["held %d" % i for i in range(5)])


class OneDrainerTest(unittest.TestCase):
    def test_a_second_vonel_without_a_session_bus_drains_nothing_while_the_first_runs(self):
        with harness.Session() as s:
            first = launch(s)
            s.log.wait_for(GRANTED)
            s.write_queue(line("before the second"))
            s.wait_notifications(1)
            # No session bus: no single-instance check, so a second Vonel runs beside the first.
            second = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE, name="prefix2"),
                                    {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + s.path("no-bus")})
            s.log.wait_for("notify queue: another Vonel drains " + s.data_dir)
            expected = ["before the second"]
            for i in range(30):
                s.write_queue(line("while both run %02d" % i))
                expected.append("while both run %02d" % i)
                if i % 10 == 9:
                    s.wait_notifications(len(expected), timeout=15)
            # The first Vonel posted every alert, so the second took none of them.
            self.assertEqual(summaries(s), expected)
            self.assertEqual(sum(1 for m in s.log.messages() if "another Vonel drains" in m), 1, "logged once")
            self.assertEqual(s.banners(second.pid), [])

            # Once the first is gone the second takes over; it has no bus, so the banner shows.
            s.terminate(first)
            self.assertEqual(s.wait_exit(first), 0)
            s.log.wait_for("notify queue: draining " + s.data_dir + " now", timeout=10)
            s.write_queue(line("to the second"))
            harness.wait_until(lambda: s.banners(second.pid), 15, what="a banner of the second Vonel")


class HostileQueueTest(unittest.TestCase):
    QUEUE_MB = 200
    HUGE_LINE_MB = 50

    def test_a_200_mb_queue_and_a_50_mb_line_leave_vonel_answering(self):
        with harness.Session() as s:
            vonel = launch(s)
            s.log.wait_for(GRANTED)
            os.makedirs(s.data_dir, exist_ok=True)
            probe_path = s.path("main-loop-probe.txt")
            prober = s.start_main_loop_prober(probe_path, 120000)
            try:
                harness.wait_until(lambda: harness.count_lines(probe_path) > 20, 15, what="the prober to run")
                idle_start = time.monotonic()
                time.sleep(1.0)  # a baseline of round trips, not a wait for an event
                idle_worst = self.worst_round_trip(probe_path, idle_start, time.monotonic())

                # Written aside, then renamed into place: Vonel meets the whole file at once.
                staged = s.path("staged-queue")
                with open(staged, "wb") as f:
                    chunk = (b"[" + b"0," * 500 + b"0]\n") * 1024  # no alert: a JSON array per line
                    while f.tell() < self.QUEUE_MB * 1024 * 1024:
                        f.write(chunk)
                    f.write(b'{"title":"huge","message":"' + b"x" * (self.HUGE_LINE_MB * 1024 * 1024) + b'"}\n')
                    f.write(line("long body", "y" * 900 * 1024))
                    f.write(line("next good alert", "after the hostile lines"))
                drain_start = time.monotonic()
                os.rename(staged, s.queue_path)

                record = harness.wait_until(
                    lambda: [r for r in s.notifications() if r["summary"] == "next good alert"],
                    180, interval=0.2, what="the good alert after the hostile lines")[0]
                drain_end = time.monotonic()
                time.sleep(0.5)  # the prober's last round trip finishes
                drain_worst = self.worst_round_trip(probe_path, drain_start, drain_end)
            finally:
                prober.kill()
                prober.wait()

            self.assertIsNone(vonel.poll(), "Vonel exited")
            self.assertEqual(record["body"], "after the hostile lines")
            titles = summaries(s)
            self.assertNotIn("huge", titles)
            self.assertEqual(titles.count("long body"), 1)
            body = [r for r in s.notifications() if r["summary"] == "long body"][0]["body"]
            self.assertLessEqual(len(body.encode("utf-8")), 16 * 1024)
            self.assertTrue(body.endswith("\u2026"))
            s.log.wait_for("notify queue: dropped an alert line longer than")
            print(
                "\n  %d MB queue + %d MB line: delivered after %.1f s; longest main-loop round trip"
                " %.0f ms while draining (idle %.0f ms)"
                % (self.QUEUE_MB, self.HUGE_LINE_MB, drain_end - drain_start, drain_worst * 1000,
                   idle_worst * 1000)
            )

    @staticmethod
    def worst_round_trip(path, start, end):
        """The longest round trip that started within [start, end]."""
        return max((trip for started, trip in harness.main_loop_round_trips(path) if start <= started <= end),
                   default=0.0)


class PlantedNamesTest(unittest.TestCase):
    def test_links_at_the_lock_and_a_claimed_name_lead_nowhere_and_alerts_still_arrive(self):
        with harness.Session() as s:
            outside = s.path("outside")
            os.makedirs(outside)
            lock_target = os.path.join(outside, "lock-target")
            claimed_target = os.path.join(outside, "claimed-target")
            with open(lock_target, "wb") as f:
                f.write(b"precious")
            with open(claimed_target, "wb") as f:
                f.write(line("read outside the data directory"))
            os.makedirs(s.data_dir, exist_ok=True)
            os.symlink(lock_target, os.path.join(s.data_dir, LOCK_NAME))
            os.symlink(claimed_target, os.path.join(s.data_dir, ".notify_queue.jsonl.claimed-1.0"))
            launch(s)
            s.log.wait_for(GRANTED)
            s.log.wait_for("was not a lock file; moved to ")
            s.write_queue(line("inside"))
            s.wait_notifications(1, timeout=15)
            s.log.wait_for("not a regular file")
            self.assertEqual(summaries(s), ["inside"])
            with open(lock_target, "rb") as f:
                self.assertEqual(f.read(), b"precious")
            self.assertTrue(os.path.isfile(os.path.join(s.data_dir, LOCK_NAME)))
            self.assertFalse(os.path.islink(os.path.join(s.data_dir, LOCK_NAME)))


class QuitMidBacklogTest(unittest.TestCase):
    BACKLOG = 5000

    def test_quitting_in_the_middle_of_a_backlog_shows_every_alert_once_over_two_runs(self):
        with harness.Session() as s:
            # A server that takes its time, as a busy desktop does, so the quit finds a backlog.
            s.start_notify_server(reply_delay=0.05)
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix)
            s.log.wait_for(GRANTED)
            expected = ["backlog %04d" % i for i in range(self.BACKLOG)]
            s.write_queue(b"".join(line(title) for title in expected))
            harness.wait_until(lambda: harness.count_lines(s.notify_record) >= 500, 60, interval=0.02,
                               what="the backlog to be under way")
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            first_run = len(summaries(s))
            self.assertLess(first_run, self.BACKLOG, "the backlog was finished before the quit")

            # The next start: the test holds the drain lock until the notification service has
            # answered, so the leftovers go to it rather than to the banner of the first moments.
            lock = os.open(os.path.join(s.data_dir, LOCK_NAME), os.O_RDONLY)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
                after = len(s.log.entries()) - 1
                vonel = s.launch_vonel(prefix)
                s.log.wait_for(GRANTED, after=after)
                s.log.wait_for("notify queue: another Vonel drains", after=after)
            finally:
                os.close(lock)
            harness.wait_until(lambda: harness.count_lines(s.notify_record) >= self.BACKLOG, 120, interval=0.1,
                               what="the rest of the backlog")
            harness.wait_until(lambda: only_the_queue_left(s), CLAIM_GRACE + 15, interval=0.2,
                               what="the claimed files to go")
            self.assertEqual(summaries(s), expected)
            print("\n  first run showed %d of %d before the quit; the second run the other %d"
                  % (first_run, self.BACKLOG, self.BACKLOG - first_run))


if __name__ == "__main__":
    harness.main()
