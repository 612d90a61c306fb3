#!/usr/bin/python3
"""Notification services as they ship: notification-daemon.

notification-daemon takes 21 notifications and refuses the next with MaxNotificationsExceeded.
It counts each as open until someone closes it, long after its bubble went, and sends no
NotificationClosed, so waiting for a close never ends. A burst over its limit must still reach
it, not a banner under its bubbles.

What the daemon took is read off the bus: dbus-monitor records each Notify call with its summary
and the daemon's answer to it.
"""

import os
import re
import subprocess
import unittest

import harness

DAEMON = "/usr/lib/notification-daemon/notification-daemon"
GRANTED = "UNUserNotificationCenter auth granted=true err=none"
BANNER_LINE = re.compile(r"^notify queue: a banner shows (\d+) alerts?;")
HEADER = re.compile(r"^(method call|method return|error) .*?sender=(\S+) -> destination=(\S+)")
SERIAL = re.compile(r"\bserial=(\d+)")
REPLY_SERIAL = re.compile(r"\breply_serial=(\d+)")
STRING_ARG = re.compile(r'^\s+string "(.*)"$')


def taken_by_daemon(path):
    """Summaries of the Notify calls the daemon answered with an id, in the order of its answers,
    and the number it refused."""
    calls = {}  # (caller, serial) -> summary
    taken, refused = [], 0
    current = None  # the Notify call whose arguments follow
    arguments = []
    with open(path, errors="replace") as monitor:
        for row in monitor:
            row = row.rstrip("\n")
            header = HEADER.match(row)
            if header:
                current, arguments = None, []
                kind, sender, destination = header.groups()
                if kind == "method call" and "member=Notify" in row:
                    current = (sender, SERIAL.search(row).group(1))
                elif kind in ("method return", "error") and REPLY_SERIAL.search(row):
                    key = (destination, REPLY_SERIAL.search(row).group(1))
                    if key in calls:
                        if kind == "method return":
                            taken.append(calls.pop(key))
                        else:
                            calls.pop(key)
                            refused += 1
                continue
            if current is not None and row.startswith("   ") and not row.startswith("    "):
                arguments.append(row)
                # app_name, replaces_id, app_icon, summary
                if len(arguments) == 4:
                    calls[current] = STRING_ARG.match(arguments[3]).group(1)
                    current = None
    return taken, refused


class NotificationDaemonTest(unittest.TestCase):
    def test_a_burst_over_its_limit_reaches_the_daemon_without_a_close_from_it(self):
        if not os.access(DAEMON, os.X_OK):
            self.skipTest("notification-daemon is not installed")
        with harness.Session(notify=False) as s:
            monitor = s.path("bus-monitor.txt")
            s._popen_helper(["dbus-monitor", "--session"], "bus-monitor.txt")
            s._popen_helper([DAEMON, "--replace"], "notification-daemon.log")
            harness.wait_until(
                lambda: subprocess.run(
                    ["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                     "--object-path", "/org/freedesktop/Notifications",
                     "--method", "org.freedesktop.Notifications.GetServerInformation"],
                    env=s.env, capture_output=True).returncode == 0,
                20, interval=0.2, what="notification-daemon on the bus")
            s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE))
            s.log.wait_for(GRANTED)
            expected = ["daemon %02d" % i for i in range(30)]
            s.write_queue(b"".join(harness.queue_line({"title": t}).encode("utf-8") for t in expected))
            harness.wait_until(lambda: set(expected) <= set(taken_by_daemon(monitor)[0]), 90,
                               interval=0.5, what="the daemon to take every alert of the burst")
            taken, refused = taken_by_daemon(monitor)
            self.assertEqual(sorted(taken), expected, "taken twice")
            self.assertGreater(refused, 0, "the burst never went over the daemon's limit")
            self.assertEqual([m for m in s.log.messages() if BANNER_LINE.match(m)], [])
            s.log.wait_for("of Vonel's notifications the service still counted, to make room")
            print("\n  30 of 30 taken by notification-daemon; %d refusals on the way" % refused)


if __name__ == "__main__":
    harness.main()
