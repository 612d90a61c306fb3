#!/usr/bin/python3
"""Start-up benchmark: from process start to the engine's home page having loaded.

Three ways to the same page, measured in one session on a private Xvfb and D-Bus:

  reuse  an engine already answers; Vonel probes it and loads its home page
  start  no engine runs; Vonel starts the bundled one, waits for it and loads the page
  bare   a bare GTK 3 + WebKitGTK window (bench/bare_webkit.c) loading the same page

The end point is the page's own load beacon: the test engine's home page reports its load
event to the engine, which stamps it on arrival. The start point is taken just before the
process is spawned. Each figure is the median of several runs, after one warm-up run of each
kind; reuse and bare runs alternate so that drift of the machine hits both alike.

Usage: /usr/bin/python3 bench/startup.py [--bin build/bin/vonel] [--runs 9]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH_DIR), "tests", "e2e"))
import harness  # noqa: E402

BARE_SOURCE = os.path.join(BENCH_DIR, "bare_webkit.c")
AIM_MS = 150
BEACON_TIMEOUT = 60


def build_bare_webkit(directory):
    """Compiles bench/bare_webkit.c with cc and pkg-config; returns the program's path."""
    program = os.path.join(directory, "bare_webkit")
    flags = subprocess.run(
        ["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], check=True, capture_output=True, text=True
    ).stdout.split()
    subprocess.run(["cc", "-O2", BARE_SOURCE, "-o", program, *flags], check=True)
    return program


def beacons(report):
    return [e for e in harness.read_jsonl(report) if e["event"] == "beacon"]


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Bench:
    def __init__(self, session, vonel_bin, bare_bin):
        self.s = session
        self.bare_bin = bare_bin
        self.report = session.path("report.jsonl")
        self.reuse_prefix = session.make_prefix(binary=vonel_bin, name="reuse-prefix")
        # For the start path the test engine is the bundled one; it writes the same report.
        self.start_prefix = session.make_prefix(binary=vonel_bin, engine=harness.FAKE_ENGINE, name="start-prefix")

    def _spawn(self, args, extra_env=None):
        env = dict(self.s.env)
        env.update(extra_env or {})
        out = open(self.s.path("bench-output.log"), "ab")
        try:
            return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
        finally:
            out.close()

    def _time_to_beacon(self, args, extra_env=None):
        """Milliseconds from spawning `args` to the next home page beacon."""
        seen = len(beacons(self.report))
        start = time.time()
        proc = self._spawn(args, extra_env)
        try:
            harness.wait_until(
                lambda: len(beacons(self.report)) > seen or proc.poll() is not None,
                BEACON_TIMEOUT,
                interval=0.01,
                what="the home page beacon of %s" % args[0],
            )
            if len(beacons(self.report)) <= seen:
                raise RuntimeError("%s exited (%s) before the page loaded" % (args[0], proc.returncode))
            return (beacons(self.report)[seen]["t"] - start) * 1000.0
        finally:
            stop(proc)

    def reuse(self):
        return self._time_to_beacon([os.path.join(self.reuse_prefix, "bin", "vonel")])

    def bare(self):
        return self._time_to_beacon([self.bare_bin, harness.BASE_URL])

    def start(self):
        ms = self._time_to_beacon(
            [os.path.join(self.start_prefix, "bin", "vonel")], {"TEST_ENGINE_REPORT": self.report}
        )
        # Vonel stops its engine on quit; the next run must find the port free again.
        harness.wait_until(lambda: not harness.port_in_use(harness.PORT), 15, what="the started engine to exit")
        return ms


def describe(name, samples):
    ordered = " ".join("%.0f" % ms for ms in samples)
    print("%-28s median %6.0f ms   (runs: %s)" % (name, statistics.median(samples), ordered))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default=os.path.join(harness.REPO, "build", "bin", "vonel"))
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    vonel_bin = os.path.abspath(args.bin)
    if not os.access(vonel_bin, os.X_OK):
        sys.exit("no Vonel binary at %s (pass --bin)" % vonel_bin)

    with harness.Session() as s:
        bench = Bench(s, vonel_bin, build_bare_webkit(s.tmp))

        engine = s.start_engine(harness.FAKE_ENGINE, {"TEST_ENGINE_REPORT": bench.report})
        reuse, bare = [], []
        bench.reuse(), bench.bare()  # warm-up: shader caches, the page cache of the files
        for _ in range(args.runs):
            reuse.append(bench.reuse())
            bare.append(bench.bare())
        stop(engine)
        harness.wait_until(lambda: not harness.port_in_use(harness.PORT), 15, what="the engine to stop")

        bench.start()  # warm-up
        started = [bench.start() for _ in range(args.runs)]

    print("start -> home page load beacon, %d runs each (after one warm-up run)" % args.runs)
    describe("reuse path (engine running)", reuse)
    describe("start path (engine started)", started)
    describe("bare WebKitGTK window", bare)
    gap = statistics.median(reuse) - statistics.median(bare)
    verdict = "within" if gap <= AIM_MS else "NOT within"
    print("reuse path - bare window: %+.0f ms (%s the %d ms aim)" % (gap, verdict, AIM_MS))


if __name__ == "__main__":
    main()
