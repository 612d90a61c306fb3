#!/usr/bin/python3
"""Alert delivery under trouble: how many alerts reached the trader, and how.

    /usr/bin/python3 bench/alert_chaos.py [--bin build/bin/vonel] [--alerts 3000]

Vonel runs in an end-to-end session (its own Xvfb, D-Bus session and the recording notification
server of the tests). A writer appends ALERTS alerts, each with its own open-append-close, at an
even pace while the notification service is stopped and started three times, the session bus is
restarted once and Vonel is killed with SIGKILL twice and started again. Once the writer is done,
the service is up and nothing has moved for a while, it prints:

  notified   distinct alerts the notification server showed
  bannered   alerts that Vonel's banners stood for (the sum of their logged counts)
  lost       alerts neither notified nor counted in a banner (at least this many)
  repeated   notifications of an alert already shown; a kill may repeat at most the postings in
             flight (32), and so may a service that leaves without answering

Not a test: the figures depend on timing and the machine.
"""

import argparse
import os
import re
import signal
import sys
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402  (Xvfb, D-Bus session, notification server, port lock)

GRANTED = "UNUserNotificationCenter auth granted=true err=none"
BANNER_LINE = re.compile(r"^notify queue: a banner shows (\d+) alerts?;")
WRITE_SECONDS = 30.0
OUTAGE_SECONDS = 2.0
SETTLE_SECONDS = 15.0
SETTLE_TIMEOUT = 300.0


def alert_line(i):
    return ('{"title":"chaos %05d","message":"alert %d"}\n' % (i, i)).encode("utf-8")


def writer(s, count, done):
    os.makedirs(s.data_dir, exist_ok=True)
    pause = WRITE_SECONDS / count
    for i in range(count):
        s.write_queue(alert_line(i))
        time.sleep(pause)
    done.set()


def shown(s):
    return [r["summary"] for r in s.notifications() if "id" in r]


def bannered(s):
    return sum(int(BANNER_LINE.match(m).group(1)) for m in s.log.messages() if BANNER_LINE.match(m))


def bus_is_up(s):
    result = s.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"], check=False)
    return result.returncode == 0


def restart_session_bus(s):
    """A new message bus at the same address: every connection drops, the service with it."""
    bus = next(proc for proc in s._helpers if proc.args[0] == "dbus-daemon")
    config = next(arg for arg in bus.args if arg.startswith("--config-file="))
    s.stop_notify_server()
    harness.stop_popen(bus)
    s._helpers.remove(bus)
    s._popen_helper(["dbus-daemon", config, "--nofork"], "dbus-restarted.log")
    harness.wait_until(lambda: bus_is_up(s), 15, interval=0.1, what="the new bus")
    s.start_notify_server(reply_delay=0.005)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--alerts", type=int, default=3000)
    options = parser.parse_args()
    if options.bin:
        os.environ["VONEL_BIN"] = os.path.abspath(options.bin)

    with harness.Session(notify=False) as s:
        s.start_notify_server(reply_delay=0.005)
        prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
        vonel = s.launch_vonel(prefix)
        s.log.wait_for(GRANTED)

        done = threading.Event()
        thread = threading.Thread(target=writer, args=(s, options.alerts, done), daemon=True)
        thread.start()
        step = WRITE_SECONDS / 8

        def outage():
            s.stop_notify_server()
            time.sleep(OUTAGE_SECONDS)
            s.start_notify_server(reply_delay=0.005)

        def kill():
            nonlocal vonel
            s.terminate(vonel, signal.SIGKILL)
            s.wait_exit(vonel)
            vonel = s.launch_vonel(prefix)

        def bus_restart():
            restart_session_bus(s)

        started = time.monotonic()
        for event in (outage, kill, outage, bus_restart, kill, outage):
            time.sleep(step)
            print("  %5.1f s: %s" % (time.monotonic() - started, event.__name__), flush=True)
            event()
        done.wait()
        thread.join()

        # Settled: nothing new reached the desktop for a while.
        last = (-1, -1)
        quiet_since = time.monotonic()
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while time.monotonic() < deadline:
            now = (len(shown(s)), bannered(s))
            if now != last:
                last, quiet_since = now, time.monotonic()
            elif time.monotonic() - quiet_since >= SETTLE_SECONDS:
                break
            time.sleep(0.5)

        titles = shown(s)
        distinct = set(titles)
        banner_count = bannered(s)
        lost = max(0, options.alerts - len(distinct) - banner_count)
        print("alerts    %d" % options.alerts)
        print("notified  %d" % len(distinct))
        print("bannered  %d" % banner_count)
        print("lost      %d" % lost)
        print("repeated  %d" % (len(titles) - len(distinct)))
        s.terminate(vonel)
        s.wait_exit(vonel)
    return 0


if __name__ == "__main__":
    sys.exit(main())
