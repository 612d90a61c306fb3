#!/usr/bin/python3
"""Vonel against Chromium's app mode and a bare GTK 3 + WebKitGTK window.

    sudo /usr/bin/python3 bench/compare.py [--build build] [--rounds 5] [--idle 20]

One run, one Xvfb, one page: a small engine in this process serves a ~6 KB Chinese page on
127.0.0.1:18765 (the port Vonel's engine uses, so Vonel finds it running and reuses it). The
page posts a load beacon with its performance timing once its load event is over. Each program
starts with a fresh HOME (fresh profile and caches) and is measured as a whole process tree:

  start -> load beacon   from just before the program is started until the beacon arrives
  PSS                    proportional set size of every process of the tree, SETTLE s after
                         the beacon (smaps_rollup), so shared libraries count once
  anon + shmem           Pss_Anon + Pss_Shmem of the tree: the memory the tree itself made,
                         without the file-backed pages of its libraries
  USS                    Private_Clean + Private_Dirty of the tree: what would be freed if
                         the tree exited
  CPU after load         utime + stime used by the tree in the first 5 s after the beacon
  idle CPU               utime + stime used by the tree in IDLE s after that (/proc/PID/stat)

The programs run in alternating order, rotated every round; the table gives the medians and
the ratios to Chromium. The set-up step installs what is missing: the build (scripts/deps.sh
and CMake), Debian's chromium (apt) and the bare window (bench/bare_webkit.c, compiled here).
The engine port is shared with the end-to-end tests, so the run holds their lock.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import benchlib  # the engine's handler and server; puts the end-to-end harness on the path
from benchlib import BENCH, PORT, REPO, URL, harness
LOAD_TIMEOUT = 60.0
STOP_GRACE = 5.0
AFTER_LOAD = 5.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
MIB = 1024.0
CHROMIUM_CANDIDATES = ("chromium", "chromium-browser")


# ------------------------------------------------------------------ the page and its engine

STOCKS = [
    ("600519", "贵州茅台", "白酒"), ("601318", "中国平安", "保险"), ("600036", "招商银行", "银行"),
    ("000858", "五粮液", "白酒"), ("300750", "宁德时代", "电池"), ("601012", "隆基绿能", "光伏"),
    ("000333", "美的集团", "家电"), ("600276", "恒瑞医药", "医药"), ("002594", "比亚迪", "汽车"),
    ("601888", "中国中免", "零售"), ("600900", "长江电力", "电力"), ("000001", "平安银行", "银行"),
    ("601166", "兴业银行", "银行"), ("600030", "中信证券", "证券"), ("002415", "海康威视", "电子"),
    ("600887", "伊利股份", "食品"), ("601398", "工商银行", "银行"), ("000651", "格力电器", "家电"),
    ("600309", "万华化学", "化工"), ("601899", "紫金矿业", "有色"), ("688981", "中芯国际", "半导体"),
    ("300059", "东方财富", "证券"), ("600809", "山西汾酒", "白酒"), ("002714", "牧原股份", "农业"),
]


def page_html():
    rows = []
    for index, (code, name, sector) in enumerate(STOCKS):
        change = ((index * 37) % 21 - 10) / 2.0
        colour = "#ef4444" if change >= 0 else "#22c55e"
        rows.append(
            '<tr><td>%s</td><td>%s</td><td>%s</td><td style="color:%s">%+.2f%%</td><td>%d 万手</td></tr>'
            % (code, name, sector, colour, change, 120 + index * 17)
        )
    return (
        """<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>行情总览</title>
<style>body{background:#0b0f17;color:#e2e8f0;font-family:sans-serif;margin:0;padding:24px}
h1{font-size:22px;margin:0 0 8px}p{color:#94a3b8;font-size:13px}table{border-collapse:collapse;width:100%}
td,th{padding:6px 10px;border-bottom:1px solid #1e293b;font-size:14px;text-align:left}th{color:#94a3b8}</style>
</head><body><h1>沪深 A 股行情总览</h1>
<p>今日两市成交活跃，资金流向集中于白酒、银行与新能源板块。以下为自选股的最新涨跌幅与成交量，数据仅用于性能测试。</p>
<table><tr><th>代码</th><th>名称</th><th>行业</th><th>涨跌幅</th><th>成交量</th></tr>
"""
        + "\n".join(rows)
        + """</table><p>风险提示：市场有风险，投资需谨慎。本页面不构成任何投资建议。</p>
<script>
window.addEventListener("load", function () {
  setTimeout(function () {
    var nav = performance.getEntriesByType("navigation")[0];
    var body = JSON.stringify({timing: nav ? nav.toJSON() : performance.timing, ua: navigator.userAgent});
    if (!(navigator.sendBeacon && navigator.sendBeacon("/beacon", body)))
      new Image().src = "/beacon?t=" + encodeURIComponent(body);
  }, 0);
});
</script></body></html>
"""
    ).encode("utf-8")


class BenchEngine:
    """Answers /api/health like Vonel's engine, serves the page and collects load beacons."""

    def __init__(self):
        self.page = page_html()
        self.beacons = []
        self.arrived = threading.Condition()
        engine = self

        class Handler(benchlib.QuietHandler):
            def do_GET(self):
                if self.path == "/":
                    self.reply(200, engine.page, "text/html; charset=utf-8")
                elif self.path == "/api/health":
                    self.reply(200, b'{"ok":true}', "application/json")
                elif self.path.startswith("/beacon"):
                    engine.record(self.path.partition("?t=")[2])
                    self.reply(204)
                else:
                    self.reply(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                if self.path == "/beacon":
                    engine.record(body)
                    self.reply(204)
                else:
                    self.reply(404)

        self.server, self.thread = benchlib.background_server(Handler, PORT)

    def record(self, body):
        now = time.monotonic()
        with self.arrived:
            self.beacons.append((now, body))
            self.arrived.notify_all()

    def start(self):
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def clear(self):
        with self.arrived:
            self.beacons.clear()

    def wait_beacon(self, timeout):
        with self.arrived:
            if not self.arrived.wait_for(lambda: self.beacons, timeout):
                return None
            return self.beacons[0]


# ------------------------------------------------------------------ /proc


def read_stat(pid):
    """(ppid, session, utime + stime in ticks) or None once the process is gone. A zombie is
    gone: in a pid namespace of its own (nsrun) this script is its init and does not reap the
    orphans a stopped program leaves (the sandbox's bwrap processes among them)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return None
    if fields[0] == "Z":
        return None
    # fields[0] is the state (field 3 of stat): ppid is field 4, session 6, utime 14, stime 15.
    return int(fields[1]), int(fields[3]), int(fields[11]) + int(fields[12])


def process_tree(root, session):
    """The root, its descendants, and whatever else still runs in its session (a child that
    double-forked away from its parent, like Chromium's crash handler, keeps the session)."""
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_stat(int(entry))
            if stat:
                stats[int(entry)] = stat
    members = {pid for pid, (_, sid, _) in stats.items() if sid == session}
    if root in stats:
        members.add(root)
    grew = True
    while grew:
        grew = False
        for pid, (ppid, _, _) in stats.items():
            if ppid in members and pid not in members:
                members.add(pid)
                grew = True
    return sorted(members)


def cpu_ticks(pids):
    ticks = {}
    for pid in pids:
        stat = read_stat(pid)
        if stat:
            ticks[pid] = stat[2]
    return ticks


def smaps_rollup(pid):
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                parts = rest.split()
                if len(parts) == 2 and parts[1] == "kB":
                    values[key] = int(parts[0])
    except OSError:
        pass
    return values


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def tree_memory(pids):
    pss = anon_shmem = uss = 0
    for pid in pids:
        rollup = smaps_rollup(pid)
        pss += rollup.get("Pss", 0)
        anon_shmem += rollup.get("Pss_Anon", 0) + rollup.get("Pss_Shmem", 0)
        uss += rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)
    return pss / MIB, anon_shmem / MIB, uss / MIB


# ------------------------------------------------------------------ the contenders


class Contender:
    def __init__(self, name, argv, env=None):
        self.name = name
        self.argv = argv  # "{run_dir}" is replaced by the run's own directory
        self.env = env or {}  # None removes a variable


def fresh_environment(session, run_dir):
    home = os.path.join(run_dir, "home")
    env = dict(session.env)
    env.update(
        {
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        }
    )
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[key], exist_ok=True)
    return env


def stop_tree(proc, session):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            pass
    deadline = time.monotonic() + STOP_GRACE
    while True:
        left = [pid for pid in process_tree(proc.pid, session) if pid != proc.pid or proc.poll() is None]
        if not left:
            break
        if time.monotonic() > deadline:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        time.sleep(0.1)
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def spawn_contender(contender, session, run_dir, clock):
    """Starts the contender from a fresh HOME in run_dir, in its own session, its output in
    run_dir/output.txt; returns clock() just before the start and the process."""
    env = fresh_environment(session, run_dir)
    for key, value in contender.env.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    argv = [arg.replace("{run_dir}", run_dir) for arg in contender.argv]
    with open(os.path.join(run_dir, "output.txt"), "wb") as out:
        started = clock()
        proc = subprocess.Popen(
            argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out, cwd=run_dir, start_new_session=True
        )
    return started, proc


def measure(contender, session, engine, run_dir, settle, idle):
    engine.clear()
    started, proc = spawn_contender(contender, session, run_dir, time.monotonic)
    try:
        beacon = engine.wait_beacon(LOAD_TIMEOUT)
        if beacon is None:
            with open(os.path.join(run_dir, "output.txt"), "rb") as f:
                output = f.read()[-3000:].decode("utf-8", "replace")
            raise RuntimeError("%s: no load beacon within %.0f s; its output:\n%s" % (contender.name, LOAD_TIMEOUT, output))
        load_ms = (beacon[0] - started) * 1000.0
        session_id = proc.pid  # a new session's id is its leader's pid
        at_load = cpu_ticks(process_tree(proc.pid, session_id))
        time.sleep(max(0.0, beacon[0] + AFTER_LOAD - time.monotonic()))
        after_load = cpu_ticks(process_tree(proc.pid, session_id))
        after_load_ticks = sum(ticks - at_load.get(pid, 0) for pid, ticks in after_load.items())
        # Which of the tree's processes used it, by name (several of one name are summed).
        by_process = {}
        for pid, ticks in after_load.items():
            name = comm(pid)
            by_process[name] = by_process.get(name, 0.0) + (ticks - at_load.get(pid, 0)) / CLOCK_TICKS
        time.sleep(max(0.0, beacon[0] + max(settle, AFTER_LOAD) - time.monotonic()))
        pids = process_tree(proc.pid, session_id)
        pss, anon_shmem, uss = tree_memory(pids)
        names = sorted(comm(pid) for pid in pids)
        before = cpu_ticks(pids)
        own_before = before.get(proc.pid, 0)
        time.sleep(idle)
        after = cpu_ticks(process_tree(proc.pid, session_id))
        idle_ticks = sum(ticks - before.get(pid, 0) for pid, ticks in after.items())
        own_ticks = after.get(proc.pid, own_before) - own_before
        return {
            "load_ms": load_ms,
            "pss_mib": pss,
            "anon_shmem_mib": anon_shmem,
            "uss_mib": uss,
            "after_load_cpu_s": after_load_ticks / CLOCK_TICKS,
            "after_load_by_process": by_process,
            "idle_cpu_s": idle_ticks / CLOCK_TICKS,
            "own_idle_cpu_pct": 100.0 * own_ticks / CLOCK_TICKS / idle,
            "processes": len(pids),
            "names": names,
        }
    finally:
        stop_tree(proc, proc.pid)


# ------------------------------------------------------------------ set-up


def run_checked(args, **kwargs):
    print("compare: " + " ".join(args), file=sys.stderr, flush=True)
    subprocess.run(args, check=True, **kwargs)


def as_root(args):
    return args if os.geteuid() == 0 else ["sudo", *args]


def find_chromium():
    for name in CHROMIUM_CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


def set_up(build, skip_build, need_chromium=True):
    """Builds Vonel and the bare window and finds Chromium (installing it unless need_chromium
    is false, for a run without it); returns their paths, Chromium's None when not there."""
    if not skip_build:
        run_checked(["bash", os.path.join(REPO, "scripts", "deps.sh")])
        run_checked(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], stdout=subprocess.DEVNULL)
        run_checked(["cmake", "--build", build, "-j2", "--target", "vonel"])
    vonel = os.path.join(build, "bin", "vonel")
    if not os.access(vonel, os.X_OK):
        sys.exit("compare: %s is missing; build Vonel first" % vonel)

    chromium = find_chromium()
    if not chromium and need_chromium:
        # A peer for the comparison only, so it is not in scripts/deps.sh.
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run_checked(as_root(["apt-get", "update", "-qq"]), env=env)
        run_checked(as_root(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "chromium"]), env=env)
        chromium = find_chromium()
        if not chromium:
            sys.exit("compare: chromium is not installed")

    bare = os.path.join(build, "bench", "bare_webkit")
    source = os.path.join(BENCH, "bare_webkit.c")
    if not os.path.exists(bare) or os.path.getmtime(bare) < os.path.getmtime(source):
        os.makedirs(os.path.dirname(bare), exist_ok=True)
        flags = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], check=True, capture_output=True, text=True
        ).stdout.split()
        run_checked(["cc", "-O2", "-Wall", "-Wextra", source, "-o", bare, *flags])
    return vonel, chromium, bare


def contenders(vonel, chromium, bare):
    chromium_argv = [
        chromium,
        "--app=" + URL,
        "--user-data-dir={run_dir}/chromium-profile",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-gpu",  # none here; a GPU-less run should not pay for probing one
        "--password-store=basic",
        "--window-size=1480,920",
    ]
    if os.geteuid() == 0:
        chromium_argv.append("--no-sandbox")  # Chromium refuses to run as root otherwise
    return [
        Contender("Vonel", [vonel]),
        # The cost of the web content process's sandbox: the same Vonel with it turned off.
        Contender("Vonel, no sandbox", [vonel], {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}),
        Contender("Chromium --app", chromium_argv),
        Contender("bare WebKit", [bare, URL], {"WEBKIT_DISABLE_COMPOSITING_MODE": None}),
        Contender("bare WebKit, no compositing", [bare, URL], {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
    ]


# ------------------------------------------------------------------ report

FIGURES = [
    ("load_ms", "start -> load beacon (ms)", "%.0f"),
    ("pss_mib", "whole-tree PSS after load (MiB)", "%.0f"),
    ("anon_shmem_mib", "anon + shmem of the tree (MiB)", "%.0f"),
    ("uss_mib", "USS of the tree (MiB)", "%.0f"),
    ("after_load_cpu_s", "tree CPU, 5 s after the beacon (s)", "%.2f"),
    ("idle_cpu_s", "tree CPU in idle (s)", "%.2f"),
    ("processes", "processes in the tree", "%.0f"),
]
MEDIAN_KEYS = [key for key, _, _ in FIGURES] + ["own_idle_cpu_pct"]
REFERENCE = "Chromium --app"


def medians(results):
    return {name: {key: statistics.median(run[key] for run in runs) for key in MEDIAN_KEYS} for name, runs in results.items()}


def print_table(results, idle, rounds):
    table = medians(results)
    names = list(results)
    width = max(len(label) for _, label, _ in FIGURES) + 2
    columns = [max(len(name), 10) + 2 for name in names]
    print()
    print("median of %d rounds; idle = %.0f s" % (rounds, idle))
    print("figure".ljust(width) + "".join(name.rjust(col) for name, col in zip(names, columns)))
    for key, label, fmt in FIGURES:
        print(label.ljust(width) + "".join((fmt % table[n][key]).rjust(c) for n, c in zip(names, columns)))
        if key == "processes" or REFERENCE not in table:
            continue
        reference = table[REFERENCE][key]
        ratios = [("%.2fx" % (table[n][key] / reference)) if reference else "-" for n in names]
        print("  ratio to Chromium".ljust(width) + "".join(r.rjust(c) for r, c in zip(ratios, columns)))
    print()
    if "Vonel" not in table or REFERENCE not in table:
        return
    vonel, chromium = table["Vonel"], table[REFERENCE]
    print("Vonel's own process in idle: %.3f %% of one core" % vonel["own_idle_cpu_pct"])
    goals = [
        ("start -> loaded <= 0.7x Chromium", vonel["load_ms"] <= 0.7 * chromium["load_ms"]),
        ("tree idle CPU <= Chromium's", vonel["idle_cpu_s"] <= chromium["idle_cpu_s"]),
        ("tree CPU in the 5 s after load <= 2x Chromium's", vonel["after_load_cpu_s"] <= 2 * chromium["after_load_cpu_s"]),
        ("Vonel's own process idle < 0.2 % of a core", vonel["own_idle_cpu_pct"] < 0.2),
    ]
    bare = table.get("bare WebKit, no compositing")
    if bare:
        goals.insert(1, ("start -> loaded <= 1.05x the bare window, no compositing", vonel["load_ms"] <= 1.05 * bare["load_ms"]))
        goals.insert(2, ("anon + shmem <= 1.05x the bare window, no compositing",
                         vonel["anon_shmem_mib"] <= 1.05 * bare["anon_shmem_mib"]))
    for label, met in goals:
        print("goal %-60s %s" % (label, "met" if met else "MISSED"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="Vonel's build directory")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=20.0, help="seconds of idle for the CPU figure")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after the beacon before measuring memory")
    parser.add_argument("--only", action="append", help="measure only this contender (repeatable)")
    parser.add_argument("--skip-build", action="store_true", help="use the build as it is")
    parser.add_argument("--json", help="also write every run's figures to this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    # Chromium is the reference of the ratios; a run of named contenders without it has none.
    with_reference = not args.only or REFERENCE in args.only
    vonel, chromium, bare = set_up(build, args.skip_build, need_chromium=with_reference)
    field = contenders(vonel, chromium, bare)
    if args.only:
        field = [c for c in field if c.name in args.only]
    results = {c.name: [] for c in field}
    work = tempfile.mkdtemp(prefix="vonel-bench-")
    try:
        with harness.Session(notify=True, url_recorder=False) as session:
            engine = BenchEngine()
            engine.start()
            try:
                for round_index in range(args.rounds):
                    shift = round_index % len(field)
                    for contender in field[shift:] + field[:shift]:
                        run_dir = os.path.join(work, "%d-%s" % (round_index, contender.name.replace(" ", "_")))
                        os.makedirs(run_dir)
                        figures = measure(contender, session, engine, run_dir, args.settle, args.idle)
                        results[contender.name].append(figures)
                        print(
                            "round %d %-28s load %5.0f ms  PSS %4.0f MiB  anon+shmem %4.0f MiB  USS %4.0f MiB  "
                            "CPU after load %.2f s  idle CPU %.2f s  (%s)"
                            % (
                                round_index + 1,
                                contender.name,
                                figures["load_ms"],
                                figures["pss_mib"],
                                figures["anon_shmem_mib"],
                                figures["uss_mib"],
                                figures["after_load_cpu_s"],
                                figures["idle_cpu_s"],
                                " ".join(figures["names"]),
                            ),
                            file=sys.stderr,
                            flush=True,
                        )
                        print(
                            "        CPU after load by process: "
                            + "  ".join("%s %.2f s" % item for item in sorted(figures["after_load_by_process"].items())),
                            file=sys.stderr,
                            flush=True,
                        )
            finally:
                engine.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    benchlib.save_results(args.json, results)
    print_table(results, args.idle, args.rounds)


if __name__ == "__main__":
    main()
