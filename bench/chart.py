#!/usr/bin/python3
"""The chart workload: a candlestick page drawn with a real charting library, Vonel against
Chromium's app mode (and WebKit setting candidates in the bare window) in one run.

    /work/isolated /usr/bin/python3 bench/chart.py [--build build] [--rounds 3] [--window 60]
                                                   [--candidates] [--only NAME]

Set-up (the bench's own, not the product's): echarts from npm into BUILD/bench/npm, Debian's
chromium with apt, the bare window compiled from bench/bare_webkit.c. A small engine in this
process serves bench/chart_page.html on 127.0.0.1:18765: 1,250 daily candles with four MA
lines, volume and MACD. From 5 s after the first chart paint on, the last candle is redrawn
4 times a second; the page counts requestAnimationFrame callbacks and posts the count once a
second. Per program, each from a fresh HOME:

  first chart paint    spawn -> the page's first "rendered" event plus one animation frame
  CPU, 5 s after load  tree CPU (utime + stime of every process) in the 5 s after that paint
  fps                  animation frames per second over WINDOW s of updates
  CPU in updates       tree CPU over the same WINDOW s, in % of one core
  anon + shmem, USS    Pss_Anon + Pss_Shmem and Private_Clean + Private_Dirty of the tree,
                       at the end of the window

The programs alternate, rotated every round; medians and ratios to Chromium are printed.
--candidates adds the bare window with each WebKit setting combination worth trying on a
machine without a GPU (see CANDIDATES).
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

import benchlib  # the engine's handler and server; puts the end-to-end harness on the path
import compare  # process trees, /proc figures, Chromium and bare set-up
from benchlib import BENCH, harness

ECHARTS_VERSION = "6.1.0"
PAGE = os.path.join(BENCH, "chart_page.html")
PAINT_TIMEOUT = 90.0
AFTER_LOAD = 5.0
UPDATES_AFTER = 5.0
REFERENCE = "Chromium --app"

# WebKit settings worth trying without a GPU, in the bare window (the same WebKit as Vonel's):
# name -> (BARE_WEBKIT_SETTINGS, extra environment).
CANDIDATES = {
    "bare: compositing off": ("policy=never", {}),
    "bare: compositing off, also by environment": ("policy=never", {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
    "bare: compositing off, canvas not accelerated": ("policy=never,canvas=0", {}),
    "bare: compositing on, GL painting": ("policy=always", {}),
    "bare: compositing on, CPU painting": ("policy=always", {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}),
    "bare: compositing on, CPU painting, 1 thread": (
        "policy=always", {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_SKIA_CPU_PAINTING_THREADS": "1"}),
    "bare: compositing on, GL painting, canvas accelerated": ("policy=always,canvas=1", {}),
}


# ------------------------------------------------------------------ the engine


class ChartEngine:
    def __init__(self, echarts_js):
        self.page = open(PAGE, "rb").read()
        self.script = open(echarts_js, "rb").read()
        self.cond = threading.Condition()
        self.reset()
        engine = self

        class Handler(benchlib.QuietHandler):
            def do_GET(self):
                if self.path == "/":
                    self.reply(200, engine.page, "text/html; charset=utf-8")
                elif self.path == "/echarts.min.js":
                    self.reply(200, engine.script, "text/javascript")
                elif self.path == "/api/health":
                    self.reply(200, b'{"ok":true}', "application/json")
                else:
                    self.reply(404)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.reply(204)
                try:
                    engine.record(self.path, json.loads(body))
                except ValueError:
                    pass

        self.server, thread = benchlib.background_server(Handler, compare.PORT)
        thread.start()

    def reset(self):
        with self.cond:
            self.painted = None
            self.fps = []  # (epoch of the count, frames)

    def record(self, path, body):
        epoch = (body.get("origin", 0) + body.get("now", 0)) / 1000.0
        with self.cond:
            if path == "/painted" and self.painted is None:
                self.painted = epoch
            elif path == "/fps":
                self.fps.append((epoch, body["frames"]))
            self.cond.notify_all()

    def wait_painted(self, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.painted is not None, timeout)
            return self.painted

    def last_count(self):
        with self.cond:
            return self.fps[-1] if self.fps else None

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# ------------------------------------------------------------------ one run


def tree_figures(pids):
    anon_shmem = uss = 0
    for pid in pids:
        rollup = compare.smaps_rollup(pid)
        anon_shmem += rollup.get("Pss_Anon", 0) + rollup.get("Pss_Shmem", 0)
        uss += rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)
    return anon_shmem / compare.MIB, uss / compare.MIB


def tree_ticks(root):
    return compare.cpu_ticks(compare.process_tree(root, root))


def ticks_between(before, after):
    return sum(t - before.get(pid, 0) for pid, t in after.items()) / compare.CLOCK_TICKS


def measure(contender, session, engine, run_dir, window):
    engine.reset()
    started, proc = compare.spawn_contender(contender, session, run_dir, time.time)
    try:
        painted = engine.wait_painted(PAINT_TIMEOUT)
        if painted is None:
            raise RuntimeError("%s: the chart did not paint within %.0f s (see %s)" % (contender.name, PAINT_TIMEOUT, run_dir))
        before = tree_ticks(proc.pid)
        time.sleep(max(0.0, painted + AFTER_LOAD - time.time()))
        after_load = ticks_between(before, tree_ticks(proc.pid))
        # Updates start UPDATES_AFTER s after the paint; give them one more second to run.
        time.sleep(max(0.0, painted + UPDATES_AFTER + 1.0 - time.time()))
        count0, ticks0 = engine.last_count(), tree_ticks(proc.pid)
        time.sleep(window)
        count1, ticks1 = engine.last_count(), tree_ticks(proc.pid)
        pids = compare.process_tree(proc.pid, proc.pid)
        anon_shmem, uss = tree_figures(pids)
        fps = (count1[1] - count0[1]) / (count1[0] - count0[0]) if count0 and count1 and count1[0] > count0[0] else 0.0
        return {
            "paint_ms": (painted - started) * 1000.0,
            "after_load_cpu_s": after_load,
            "fps": fps,
            "update_cpu_pct": 100.0 * ticks_between(ticks0, ticks1) / window,
            "anon_shmem_mib": anon_shmem,
            "uss_mib": uss,
            "processes": len(pids),
        }
    finally:
        compare.stop_tree(proc, proc.pid)


# ------------------------------------------------------------------ set-up and report


def install_echarts(build):
    prefix = os.path.join(build, "bench", "npm")
    script = os.path.join(prefix, "node_modules", "echarts", "dist", "echarts.min.js")
    if not os.path.exists(script):
        os.makedirs(prefix, exist_ok=True)
        compare.run_checked(["npm", "install", "--no-audit", "--no-fund", "--no-package-lock", "--prefix", prefix,
                             "echarts@" + ECHARTS_VERSION])
    return script


def field(vonel, chromium, bare, candidates):
    by_name = {c.name: c for c in compare.contenders(vonel, chromium, bare)}
    chosen = [by_name["Vonel"], by_name[REFERENCE]]
    if candidates:
        for name, (settings, extra) in CANDIDATES.items():
            env = {"WEBKIT_DISABLE_COMPOSITING_MODE": None, "BARE_WEBKIT_SETTINGS": settings}
            env.update(extra)
            chosen.append(compare.Contender(name, [bare, compare.URL], env))
    return chosen


FIGURES = [
    ("paint_ms", "start -> first chart paint (ms)", "%.0f"),
    ("after_load_cpu_s", "tree CPU, 5 s after the paint (s)", "%.2f"),
    ("fps", "frames per second in updates", "%.1f"),
    ("update_cpu_pct", "tree CPU in updates (% of a core)", "%.0f"),
    ("anon_shmem_mib", "anon + shmem of the tree (MiB)", "%.0f"),
    ("uss_mib", "USS of the tree (MiB)", "%.0f"),
    ("processes", "processes", "%.0f"),
]


def print_table(results, rounds, window):
    table = {n: {k: statistics.median(r[k] for r in runs) for k, _, _ in FIGURES} for n, runs in results.items() if runs}
    ref = table.get(REFERENCE)
    print()
    print("chart page, median of %d rounds, %d s of updates; compare within this run only" % (rounds, window))
    for name, figures in table.items():
        print("\n%s" % name)
        for key, label, fmt in FIGURES:
            ratio = ""
            if ref and key != "processes" and ref[key]:
                ratio = "  (%.2fx Chromium)" % (figures[key] / ref[key])
            runs = " ".join(fmt % r[key] for r in results[name])
            print("  %-38s %8s%s   runs: %s" % (label, fmt % figures[key], ratio, runs))
    if ref and "Vonel" in table:
        v = table["Vonel"]
        print()
        for label, met in (
            ("frame rate >= 1.0x Chromium's", v["fps"] >= ref["fps"]),
            ("CPU in updates <= 1.0x Chromium's", v["update_cpu_pct"] <= ref["update_cpu_pct"]),
            ("first chart paint <= 0.9x Chromium's", v["paint_ms"] <= 0.9 * ref["paint_ms"]),
            ("CPU in the 5 s after load <= 2x Chromium's", v["after_load_cpu_s"] <= 2 * ref["after_load_cpu_s"]),
        ):
            print("goal %-46s %s" % (label, "met" if met else "MISSED"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(compare.REPO, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--window", type=float, default=60.0, help="seconds of updates measured")
    parser.add_argument("--candidates", action="store_true", help="also the bare window with WebKit candidates")
    parser.add_argument("--only", action="append", help="measure only this contender (and Chromium)")
    parser.add_argument("--skip-build", action="store_true", help="use the build as it is")
    parser.add_argument("--json", help="also write every run's figures to this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    vonel, chromium, bare = compare.set_up(build, args.skip_build)
    echarts_js = install_echarts(build)
    contenders = field(vonel, chromium, bare, args.candidates)
    if args.only:
        contenders = [c for c in contenders if c.name in args.only or c.name == REFERENCE]
    results = {c.name: [] for c in contenders}
    work = tempfile.mkdtemp(prefix="vonel-chart-")
    try:
        with harness.Session(notify=True, url_recorder=False) as session:
            engine = ChartEngine(echarts_js)
            try:
                for round_index in range(args.rounds):
                    shift = round_index % len(contenders)
                    for contender in contenders[shift:] + contenders[:shift]:
                        run_dir = os.path.join(work, "%d-%s" % (round_index, "".join(
                            ch if ch.isalnum() else "_" for ch in contender.name)))
                        os.makedirs(run_dir)
                        figures = measure(contender, session, engine, run_dir, args.window)
                        results[contender.name].append(figures)
                        print("round %d %-50s %s" % (round_index + 1, contender.name, " ".join(
                            "%s=%.1f" % (k, v) for k, v in figures.items())), file=sys.stderr, flush=True)
            finally:
                engine.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    benchlib.save_results(args.json, results)
    print_table(results, args.rounds, args.window)


if __name__ == "__main__":
    main()
