#!/usr/bin/python3
"""Alert relay figures: latency from append to desktop, idle wake-ups, and the drain of a long
queue.

    /usr/bin/python3 bench/alerts.py [--bin build/bin/vonel] [--alerts 240] [--queue 10000]
                                     [--idle 60]

Vonel runs in an end-to-end session (its own Xvfb, D-Bus session and the recording notification
server of the tests) and the figures come from outside the process:

  latency      ALERTS alerts, each appended with its own open-append-close after a random pause
               of 0 to 0.8 s; one alert's latency runs from just before its append until the
               notification server's receipt time stamp. p50, p90, p99 and maximum.
  floor        in the same run, an inotify watch of the bench's own on the data directory: from
               just before each append until the watch reads the queue's change. No relay that
               reacts to the file can beat it.
  idle         once the relay has retired its claimed files, Vonel's wake-ups over IDLE seconds
               with the engine's page shown: its main thread's context switches a second, and
               all its threads' (the main loop sleeps in poll; each wake-up is one switch).
  drain        one write of a QUEUE-line queue file: time until the last of its notifications
               is received, and from the first received to the last (the server's pace).
  main loop    a prober calls org.gtk.Actions.List on Vonel's application object, which the
               main loop answers, back to back; its longest round trip while idle and while the
               long queue drains. The difference is the longest stall the drain caused.
"""

import argparse
import ctypes
import json
import os
import random
import select
import struct
import sys
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402  (Xvfb, D-Bus session, notification server, port lock)

GRANTED = "UNUserNotificationCenter auth granted=true err=none"
MAX_PAUSE = 0.8
IDLE_PROBE_SECONDS = 3.0
DRAIN_TIMEOUT = 600.0

IN_MODIFY = 0x2
IN_NONBLOCK = 0o4000
EVENT_HEADER = struct.Struct("iIII")
QUEUE_NAME = b"notify_queue.jsonl"
CLAIMED_PREFIX = ".notify_queue.jsonl.claimed"


class QueueWatch:
    """An inotify watch on the data directory in a thread of its own: the time of every write to
    the queue, read as soon as the kernel reports it."""

    def __init__(self, directory):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, directory.encode(), IN_MODIFY) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.times = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        while not self.stop.is_set():
            if not poller.poll(100):
                continue
            now = time.time()
            data = os.read(self.fd, 65536)
            offset = 0
            while offset < len(data):
                _, _, _, length = EVENT_HEADER.unpack_from(data, offset)
                name = data[offset + EVENT_HEADER.size:offset + EVENT_HEADER.size + length].rstrip(b"\0")
                offset += EVENT_HEADER.size + length
                if name == QUEUE_NAME:
                    self.times.append(now)

    def close(self):
        self.stop.set()
        self.thread.join()
        os.close(self.fd)

    def first_after(self, start):
        return next((t for t in self.times if t >= start), None)


def context_switches(pid):
    """Voluntary and involuntary context switches of the main thread and of all threads."""
    def switches(path):
        total = 0
        with open(path) as status:
            for row in status:
                if row.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(row.split()[1])
        return total
    main = switches("/proc/%d/task/%d/status" % (pid, pid))
    every = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            every += switches("/proc/%d/task/%s/status" % (pid, task))
        except OSError:
            pass  # a thread that ended meanwhile
    return main, every


def measure_idle(s, pid, seconds):
    harness.wait_until(lambda: not [n for n in os.listdir(s.data_dir) if n.startswith(CLAIMED_PREFIX)], 60,
                       interval=0.2, what="the relay to retire its claimed files")
    main_before, all_before = context_switches(pid)
    time.sleep(seconds)  # the idle period itself
    main_after, all_after = context_switches(pid)
    return (main_after - main_before) / seconds, (all_after - all_before) / seconds


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


def append_line(path, line):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)


def received_by_summary(s):
    return {r["summary"]: r["time"] for r in s.notifications()}


def measure_latency(s, count, watch):
    sent = {}
    for i in range(count):
        time.sleep(random.uniform(0, MAX_PAUSE))
        summary = "latency %04d" % i
        sent[summary] = time.time()
        append_line(s.queue_path, json.dumps({"title": summary, "message": "bench"}) + "\n")
    harness.wait_until(
        lambda: sum(1 for r in s.notifications() if r["summary"].startswith("latency ")) >= count,
        60,
        interval=0.2,
        what="the latency alerts",
    )
    received = received_by_summary(s)
    latencies = [received[summary] - start for summary, start in sent.items()]
    seen = [watch.first_after(start) for start in sent.values()]
    floor = [t - start for t, start in zip(seen, sent.values()) if t is not None]
    return latencies, floor


def max_round_trip(path, start, end):
    """The longest round trip that both started and ended within [start, end]."""
    return max(
        (trip for started, trip in harness.main_loop_round_trips(path) if started >= start and started + trip <= end),
        default=0.0,
    )


def measure_drain(s, lines, probe_path):
    before = harness.count_lines(s.notify_record)
    idle_start = time.monotonic()
    time.sleep(IDLE_PROBE_SECONDS)
    idle_worst = max_round_trip(probe_path, idle_start, time.monotonic())

    text = "".join(json.dumps({"title": "drain %05d" % i, "message": "bench"}) + "\n" for i in range(lines))
    drain_start = time.monotonic()
    written_at = time.time()
    append_line(s.queue_path, text)
    harness.wait_until(
        lambda: harness.count_lines(s.notify_record) >= before + lines, DRAIN_TIMEOUT, interval=0.1, what="the drain"
    )
    drain_end = time.monotonic()
    time.sleep(0.5)  # let the prober's last round trip finish
    drain_worst = max_round_trip(probe_path, drain_start, drain_end)

    times = [r["time"] for r in s.notifications() if r["summary"].startswith("drain ")]
    summaries = [r["summary"] for r in s.notifications() if r["summary"].startswith("drain ")]
    in_order = summaries == ["drain %05d" % i for i in range(lines)]
    return {
        "total": max(times) - written_at,
        "first_to_last": max(times) - min(times),
        "idle_worst": idle_worst,
        "drain_worst": drain_worst,
        "in_order": in_order,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "bin", "vonel"))
    parser.add_argument("--alerts", type=int, default=240)
    parser.add_argument("--queue", type=int, default=10000)
    parser.add_argument("--idle", type=float, default=60.0)
    options = parser.parse_args()
    os.environ["VONEL_BIN"] = os.path.abspath(options.bin)

    with harness.Session() as s:
        vonel = s.launch_vonel(s.make_prefix())
        s.log.wait_for(GRANTED)
        os.makedirs(s.data_dir, exist_ok=True)
        probe_path = s.path("main-loop-probe.txt")
        watch = QueueWatch(s.data_dir)
        try:
            latencies, floor = measure_latency(s, options.alerts, watch)
        finally:
            watch.close()
        idle_main, idle_all = measure_idle(s, vonel.pid, options.idle)
        prober = s.start_main_loop_prober(probe_path, 60000)
        try:
            drain = measure_drain(s, options.queue, probe_path)
        finally:
            prober.kill()
            prober.wait()
        s.terminate(vonel)
        s.wait_exit(vonel)

    ms = 1000.0
    def figures(values):
        return "p50 %.1f ms   p90 %.1f ms   p99 %.1f ms   max %.1f ms" % (
            percentile(values, 0.5) * ms, percentile(values, 0.9) * ms, percentile(values, 0.99) * ms,
            max(values) * ms)

    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("alert latency, append -> Notify received (%d alerts, random pauses 0-%.1f s):" % (len(latencies), MAX_PAUSE))
    print("  Vonel          " + figures(latencies))
    print("  inotify floor  " + figures(floor) + "   (append -> a watch's read, %d alerts)" % len(floor))
    print("idle wake-ups over %.0f s, engine page shown: main thread %.2f/s   all threads %.2f/s"
          % (options.idle, idle_main, idle_all))
    print("drain of a %d-line queue written at once:" % options.queue)
    print(
        "  write -> last Notify received %.2f s   first -> last received %.2f s   in file order: %s"
        % (drain["total"], drain["first_to_last"], "yes" if drain["in_order"] else "NO")
    )
    print(
        "main loop, longest round trip of the prober: idle %.1f ms   during the drain %.1f ms   -> stall %.1f ms"
        % (drain["idle_worst"] * ms, drain["drain_worst"] * ms, max(0.0, drain["drain_worst"] - drain["idle_worst"]) * ms)
    )


if __name__ == "__main__":
    main()
