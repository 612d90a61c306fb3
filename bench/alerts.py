#!/usr/bin/python3
"""Alert relay figures: latency from append to desktop, and the drain of a long queue.

    /usr/bin/python3 bench/alerts.py [--bin build/bin/vonel] [--alerts 240] [--queue 10000]

Vonel runs in an end-to-end session (its own Xvfb, D-Bus session and the recording notification
server of the tests) and the figures come from outside the process:

  latency      ALERTS alerts, each appended with its own open-append-close after a random pause
               of 0 to 0.8 s; one alert's latency runs from just before its append until the
               notification server's receipt time stamp. Median, 95th percentile and maximum.
  drain        one write of a QUEUE-line queue file: time until the last of its notifications
               is received, and from the first received to the last (the server's pace).
  main loop    a prober calls org.gtk.Actions.List on Vonel's application object, which the
               main loop answers, back to back; its longest round trip while idle and while the
               long queue drains. The difference is the longest stall the drain caused.
"""

import argparse
import json
import os
import random
import statistics
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402  (Xvfb, D-Bus session, notification server, port lock)

GRANTED = "UNUserNotificationCenter auth granted=true err=none"
MAX_PAUSE = 0.8
IDLE_PROBE_SECONDS = 3.0
DRAIN_TIMEOUT = 600.0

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


def measure_latency(s, count):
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
    return [received[summary] - start for summary, start in sent.items()]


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
    options = parser.parse_args()
    os.environ["VONEL_BIN"] = os.path.abspath(options.bin)

    with harness.Session() as s:
        vonel = s.launch_vonel(s.make_prefix())
        s.log.wait_for(GRANTED)
        os.makedirs(s.data_dir, exist_ok=True)
        probe_path = s.path("main-loop-probe.txt")
        prober = s.start_main_loop_prober(probe_path, 60000)
        try:
            latencies = measure_latency(s, options.alerts)
            drain = measure_drain(s, options.queue, probe_path)
        finally:
            prober.kill()
            prober.wait()
        s.terminate(vonel)
        s.wait_exit(vonel)

    ms = 1000.0
    print("alert latency, append -> Notify received (%d alerts, random pauses 0-%.1f s):" % (len(latencies), MAX_PAUSE))
    print(
        "  median %.0f ms   p95 %.0f ms   min %.0f ms   max %.0f ms"
        % (
            statistics.median(latencies) * ms,
            percentile(latencies, 0.95) * ms,
            min(latencies) * ms,
            max(latencies) * ms,
        )
    )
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
