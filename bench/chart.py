#!/usr/bin/python3
"""The chart workload: a candlestick page drawn with a real charting library, Vonel against
Chromium's app mode (and WebKit setting candidates in the bare window) in one run.

    /work/isolated /usr/bin/python3 bench/chart.py [--build build] [--rounds 3] [--window 60]
                                                   [--candidates render|alloc] [--only NAME]
                                                   [--page NAME] [--counts]

Set-up (the bench's own, not the product's): echarts from npm into BUILD/bench/npm, Debian's
chromium with apt, the bare window compiled from bench/bare_webkit.c. A small engine in this
process serves bench/chart_page.html on 127.0.0.1:18765: 1,250 daily candles with four MA
lines, volume and MACD. From 5 s after the first chart paint on, the last candle is redrawn
4 times a second; the page counts requestAnimationFrame callbacks and posts the count once a
second. Every program loads two pages: "animated" (each update animated, as echarts does by
default) and "no update animation" (the same updates drawn at once). Per program and page, each
from a fresh HOME:

  first chart paint    spawn -> the page's first "rendered" event plus one animation frame
  CPU, 5 s after load  tree CPU (utime + stime of every process) in the 5 s after that paint
  fps                  animation frames per second over WINDOW s of updates
  CPU in updates       tree CPU over the same WINDOW s, in % of one core
  frames per CPU-s     fps divided by the tree's CPU in cores: frames the tree draws for one
                       second of CPU
  web faults / frame   minor page faults of WebKit's web process per frame (/proc/PID/stat)
  anon + shmem, USS    Pss_Anon + Pss_Shmem and Private_Clean + Private_Dirty of the tree,
                       at the end of the window

With --counts, perf counts the web process's madvise, mmap, munmap and mprotect calls, its page
faults and the TLB flushes it takes over the same window (tracepoints: no sampling, no
slow-down), per frame.

The programs alternate, rotated every round; medians and ratios to the bare window without
compositing (the same WebKit as Vonel's, as Vonel sets it up without a GPU) and to Chromium
when it runs are printed. --candidates render adds the bare window with each rendering
setting worth trying on a machine without a GPU, --candidates alloc the allocator and garbage
collector settings (see CANDIDATES).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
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
BASE = "bare WebKit, no compositing"
WEB_PROCESS = "WebKitWebProces"  # comm is cut to 15 characters
PAGES = {"animated": b"true", "no update animation": b"false"}
PERF_EVENTS = {
    "madvise": "syscalls:sys_enter_madvise",
    "mmap": "syscalls:sys_enter_mmap",
    "munmap": "syscalls:sys_enter_munmap",
    "mprotect": "syscalls:sys_enter_mprotect",
    "faults": "page-faults",
    "tlb_flushes": "tlb:tlb_flush",
}

# WebKit settings worth trying without a GPU, in the bare window (the same WebKit as Vonel's):
# group -> name -> (BARE_WEBKIT_SETTINGS, extra environment).
RENDER_CANDIDATES = {
    "bare: compositing off": ("policy=never", {}),
    "bare: compositing off, also by environment": ("policy=never", {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
    "bare: compositing off, canvas not accelerated": ("policy=never,canvas=0", {}),
    "bare: compositing on, GL painting": ("policy=always", {}),
    "bare: compositing on, CPU painting": ("policy=always", {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}),
    "bare: compositing on, CPU painting, 1 thread": (
        "policy=always", {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_SKIA_CPU_PAINTING_THREADS": "1"}),
    "bare: compositing on, GL painting, canvas accelerated": ("policy=always,canvas=1", {}),
}
# The allocator and the garbage collector, compositing off as Vonel has it without a GPU.
# Malloc=1 hands WebKit's allocations to the C library, giving up its hardened heaps: the
# measure of what the allocator costs, not something to ship.
OFF = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}
ALLOC_CANDIDATES = {
    "bare: Malloc=1 (system malloc, not shippable)": ("policy=never", dict(OFF, Malloc="1")),
    "bare: JSC_smallHeapGrowthFactor=1.6": ("policy=never", dict(OFF, JSC_smallHeapGrowthFactor="1.6")),
    "bare: JSC_useGenerationalGC=0": ("policy=never", dict(OFF, JSC_useGenerationalGC="0")),
    "bare: JSC_sweepSynchronously=1": ("policy=never", dict(OFF, JSC_sweepSynchronously="1")),
}
CANDIDATES = {"render": RENDER_CANDIDATES, "alloc": ALLOC_CANDIDATES}


# ------------------------------------------------------------------ the engine


class ChartEngine:
    def __init__(self, echarts_js):
        self.template = open(PAGE, "rb").read()
        self.page = self.template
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

    def serve(self, animate):
        self.page = self.template.replace(b"var ANIMATE_UPDATES = true;", b"var ANIMATE_UPDATES = %s;" % animate)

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


def web_process(root):
    found = [pid for pid in compare.process_tree(root, root) if compare.comm(pid) == WEB_PROCESS]
    return found[0] if len(found) == 1 else None


def minor_faults(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rpartition(")")[2].split()[7])  # field 10, minflt
    except (OSError, TypeError):
        return 0


def start_counts(pid):
    """perf counting the web process's memory calls until stopped, or None without perf."""
    if pid is None or not shutil.which("perf"):
        return None
    events = ",".join(PERF_EVENTS.values())
    return subprocess.Popen(["perf", "stat", "-x", ",", "-e", events, "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def stop_counts(perf):
    if perf is None:
        return {}
    perf.send_signal(2)
    _, err = perf.communicate(timeout=30)
    by_event = {}
    for line in err.splitlines():
        parts = line.split(",")
        if len(parts) > 2 and parts[0].strip().isdigit():
            by_event[parts[2]] = int(parts[0])
    return {key: by_event.get(event, 0) for key, event in PERF_EVENTS.items()}


def measure(contender, session, engine, run_dir, window, counts):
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
        web = web_process(proc.pid)
        perf = start_counts(web) if counts else None
        count0, ticks0, faults0 = engine.last_count(), tree_ticks(proc.pid), minor_faults(web)
        time.sleep(window)
        count1, ticks1, faults1 = engine.last_count(), tree_ticks(proc.pid), minor_faults(web)
        calls = stop_counts(perf)
        pids = compare.process_tree(proc.pid, proc.pid)
        anon_shmem, uss = tree_figures(pids)
        seconds = count1[0] - count0[0] if count0 and count1 else 0.0
        frames = count1[1] - count0[1] if seconds > 0 else 0
        fps = frames / seconds if seconds > 0 else 0.0
        cpu_pct = 100.0 * ticks_between(ticks0, ticks1) / window
        figures = {
            "paint_ms": (painted - started) * 1000.0,
            "after_load_cpu_s": after_load,
            "fps": fps,
            "update_cpu_pct": cpu_pct,
            "frames_per_cpu_s": fps / (cpu_pct / 100.0) if cpu_pct else 0.0,
            "web_faults_per_frame": (faults1 - faults0) * seconds / window / frames if web and frames else 0.0,
            "anon_shmem_mib": anon_shmem,
            "uss_mib": uss,
            "processes": len(pids),
        }
        for key, value in calls.items():
            figures["web_%s_per_frame" % key] = value * seconds / window / frames if frames else 0.0
        return figures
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
    chosen = [by_name["Vonel"], by_name[REFERENCE], by_name[BASE]]
    for group in candidates or []:
        for name, (settings, extra) in CANDIDATES[group].items():
            env = {"WEBKIT_DISABLE_COMPOSITING_MODE": None, "BARE_WEBKIT_SETTINGS": settings}
            env.update(extra)
            chosen.append(compare.Contender(name, [bare, compare.URL], env))
    return chosen


FIGURES = [
    ("paint_ms", "start -> first chart paint (ms)", "%.0f"),
    ("after_load_cpu_s", "tree CPU, 5 s after the paint (s)", "%.2f"),
    ("fps", "frames per second in updates", "%.1f"),
    ("update_cpu_pct", "tree CPU in updates (% of a core)", "%.0f"),
    ("frames_per_cpu_s", "frames per CPU-second in updates", "%.1f"),
    ("web_faults_per_frame", "web process page faults per frame", "%.0f"),
    ("anon_shmem_mib", "anon + shmem of the tree (MiB)", "%.0f"),
    ("uss_mib", "USS of the tree (MiB)", "%.0f"),
    ("processes", "processes", "%.0f"),
]


COUNT_LABELS = {"web_%s_per_frame" % key: "web process %s per frame (perf)" % key.replace("_", " ")
                for key in PERF_EVENTS}


def print_page(page, results, rounds, window):
    keys = [(k, label, fmt) for k, label, fmt in FIGURES]
    keys += [(k, label, "%.1f") for k, label in COUNT_LABELS.items() if any(k in r for runs in results.values() for r in runs)]
    table = {n: {k: statistics.median(r.get(k, 0.0) for r in runs) for k, _, _ in keys} for n, runs in results.items() if runs}
    refs = [(name, short) for name, short in ((BASE, "bare"), (REFERENCE, "Chromium")) if name in table]
    print()
    print("%s page, median of %d rounds, %d s of updates; compare within this run only" % (page, rounds, window))
    for name, figures in table.items():
        print("\n%s" % name)
        for key, label, fmt in keys:
            ratios = "".join("  %.2fx %s" % (figures[key] / table[ref][key], short)
                             for ref, short in refs if ref != name and key != "processes" and table[ref][key])
            runs = " ".join(fmt % r.get(key, 0.0) for r in results[name])
            print("  %-40s %8s%-30s runs: %s" % (label, fmt % figures[key], ratios, runs))
    if "Vonel" in table and BASE in table:
        v, b = table["Vonel"], table[BASE]
        print()
        for label, met in (
            ("CPU per frame <= 0.8x the bare window's", v["frames_per_cpu_s"] >= b["frames_per_cpu_s"] / 0.8),
            ("anon + shmem <= 1.10x the bare window's", v["anon_shmem_mib"] <= 1.10 * b["anon_shmem_mib"]),
        ):
            print("goal %-46s %s" % (label, "met" if met else "MISSED"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(compare.REPO, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--window", type=float, default=60.0, help="seconds of updates measured")
    parser.add_argument("--candidates", action="append", choices=sorted(CANDIDATES),
                        help="also the bare window with these WebKit candidates")
    parser.add_argument("--only", action="append", help="measure only these contenders")
    parser.add_argument("--page", action="append", choices=sorted(PAGES), help="measure only these pages")
    parser.add_argument("--counts", action="store_true", help="count the web process's memory calls with perf")
    parser.add_argument("--skip-build", action="store_true", help="use the build as it is")
    parser.add_argument("--json", help="also write every run's figures to this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    need_chromium = not args.only or REFERENCE in args.only
    vonel, chromium, bare = compare.set_up(build, args.skip_build, need_chromium)
    echarts_js = install_echarts(build)
    contenders = field(vonel, chromium, bare, args.candidates)
    if args.only:
        contenders = [c for c in contenders if c.name in args.only]
    pages = [p for p in PAGES if not args.page or p in args.page]
    runs = [(page, c) for c in contenders for page in pages]
    results = {page: {c.name: [] for c in contenders} for page in pages}
    work = tempfile.mkdtemp(prefix="vonel-chart-")
    try:
        with harness.Session(notify=True, url_recorder=False) as session:
            engine = ChartEngine(echarts_js)
            try:
                for round_index in range(args.rounds):
                    shift = round_index % len(runs)
                    for page, contender in runs[shift:] + runs[:shift]:
                        run_dir = os.path.join(work, "%d-%s-%s" % (round_index, page[:2], "".join(
                            ch if ch.isalnum() else "_" for ch in contender.name)))
                        os.makedirs(run_dir)
                        engine.serve(PAGES[page])
                        figures = measure(contender, session, engine, run_dir, args.window, args.counts)
                        figures["load_average"] = os.getloadavg()[0]
                        results[page][contender.name].append(figures)
                        print("round %d %-20s %-48s %s" % (round_index + 1, page, contender.name, " ".join(
                            "%s=%.1f" % (k, v) for k, v in figures.items())), file=sys.stderr, flush=True)
            finally:
                engine.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    benchlib.save_results(args.json, results)
    loads = [r["load_average"] for page in results.values() for runs in page.values() for r in runs]
    if loads:
        print("\nload average (1 min) during the run: %.1f to %.1f" % (min(loads), max(loads)))
    for page in pages:
        print_page(page, results[page], args.rounds, args.window)


if __name__ == "__main__":
    main()
