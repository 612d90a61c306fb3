#!/usr/bin/python3
"""Start-up timeline: where the time goes from exec to the load beacon, step by step.

    /work/isolated /usr/bin/python3 bench/timeline.py [--build build] [--rounds 7] [--busy N]
        [--no-sandbox | --bare-sandbox]

--busy N runs N busy loops beside both programs for the whole measurement (a loaded machine);
--no-sandbox runs Vonel without WebKit's sandbox for its web process, as the bare window runs;
--bare-sandbox runs the bare window's page in the sandbox too, as Vonel's is.

Vonel (engine already running) and the bare GTK 3 + WebKitGTK window (bench/bare_webkit.c,
compositing off like Vonel on a machine without a GPU) load the same page from a small engine
in this process, alternating, after one warm-up run each. Every step is taken from outside the
program or from what the platform gives, so neither pays for being measured:

  exec, display opened,        strace -f --seccomp-bpf -e trace=execve,connect (only those two
  web/network process exec     system calls stop the tree); the shell's first connect to the X
                               socket is GTK opening its display
  sandbox trial exec/ended,    the same trace: the shell's trial run of bubblewrap (its exec and
  D-Bus proxy's bwrap exec,    its end), then WebKit's sandbox: bubblewrap for the D-Bus proxy,
  D-Bus proxy exec, web        xdg-dbus-proxy, bubblewrap for the page's process; with
  process's bwrap exec         --bare-sandbox the bare window runs its page in the sandbox too
  GTK ready                    Vonel's first log line "Vonel.app launching..." (inotify on the
                               log; each line is its own open-append-close) / the bare window's
                               own mark after gtk_init
  window drawn, status page    bench/screen_watch.py polls a strip of the screen every 5 ms:
  painted, home page on screen first non-black pixel, the status page's red full stop, the
                               page's blue background
  probe answered, GET /        the engine's arrival time of /api/health and of GET /
  home load asked              Vonel's log line "loading http://127.0.0.1:18765"
  request sent, load event,    the page's own timing (performance.timeOrigin + navigation and
  first contentful paint       paint entries), posted back after two animation frames
  beacon                       arrival of that post

Times are in ms from just before the program is spawned; the table gives medians and the
difference Vonel - bare per step. strace adds the same small cost to both.
"""

import argparse
import ctypes
import json
import os
import re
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
APP_LOG = "/tmp/vonel_app.log"
LOAD_TIMEOUT = 60.0
SETTLE = 1.0
# A strip through the middle of the screen: Vonel's centred window and the bare window at the
# origin both cover it, and it holds the status page's brand line.
STRIP = (840, 380, 240, 340)
STATUS_RED = "ef4444"
HOME_BLUE = "1d4ed8"

PAGE = (
    """<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>行情总览</title>
<style>body{background:#%s;color:#f8fafc;font-family:sans-serif;margin:0;padding:24px;height:100vh}
h1{font-size:22px;margin:0 0 8px}p{font-size:14px}</style></head><body>
<h1>沪深 A 股行情总览</h1><p>今日两市成交活跃，资金流向集中于白酒、银行与新能源板块。</p>
<script>
window.addEventListener("load", function () {
  var loaded = Date.now();
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    var nav = performance.getEntriesByType("navigation")[0];
    var paints = {};
    performance.getEntriesByType("paint").forEach(function (e) { paints[e.name] = e.startTime; });
    navigator.sendBeacon("/beacon", JSON.stringify({
      origin: performance.timeOrigin, nav: nav ? nav.toJSON() : null, paint: paints,
      frame: performance.now(), loaded: loaded}));
  }); });
});
</script></body></html>"""
    % HOME_BLUE
).encode("utf-8")


# ------------------------------------------------------------------ the engine


class Engine:
    """Serves the page and stamps the arrival of each request that marks a step."""

    def __init__(self):
        self.events = {}
        self.beacon = None
        self.cond = threading.Condition()
        engine = self

        class Handler(benchlib.QuietHandler):
            def do_GET(self):
                now = time.time()
                if self.path == "/api/health":
                    engine.stamp("probe answered", now)
                    self.reply(200, b'{"ok":true}', "application/json")
                elif self.path == "/":
                    engine.stamp("GET / received", now)
                    self.reply(200, PAGE, "text/html; charset=utf-8")
                else:
                    self.reply(404)

            def do_POST(self):
                now = time.time()
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.reply(204)
                if self.path == "/beacon":
                    with engine.cond:
                        engine.events.setdefault("beacon received", now)
                        engine.beacon = json.loads(body)
                        engine.cond.notify_all()

        self.server, thread = benchlib.background_server(Handler, PORT)
        thread.start()

    def stamp(self, name, when):
        with self.cond:
            self.events.setdefault(name, when)

    def reset(self):
        with self.cond:
            self.events = {}
            self.beacon = None

    def wait_beacon(self, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.beacon is not None, timeout)
            return self.beacon

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def page_events(beacon):
    """Epoch times of the page's own steps (performance entries are ms after timeOrigin)."""
    origin = beacon["origin"] / 1000.0
    nav = beacon.get("nav") or {}
    events = {}
    for key, name in (("requestStart", "home request sent"), ("loadEventEnd", "load event")):
        if nav.get(key):
            events[name] = origin + nav[key] / 1000.0
    paint = beacon.get("paint") or {}
    if "first-contentful-paint" in paint:
        events["first contentful paint"] = origin + paint["first-contentful-paint"] / 1000.0
    return events


# ------------------------------------------------------------------ log lines, via inotify


class LogWatch:
    """Stamps each line appended to the app log on arrival (inotify IN_MODIFY)."""

    IN_MODIFY = 0x2

    def __init__(self, path):
        self.path = path
        open(path, "a").close()
        self.offset = os.path.getsize(path)
        self.lines = []
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_MODIFY) < 0:
            raise OSError(ctypes.get_errno(), "inotify on %s" % path)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                os.read(self.fd, 4096)
            except OSError:
                return
            now = time.time()
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
            complete = data[: data.rfind(b"\n") + 1]
            self.offset += len(complete)
            for line in complete.decode("utf-8", "replace").splitlines():
                self.lines.append((now, line))

    def mark(self):
        return len(self.lines)

    def first(self, since, text):
        for when, line in self.lines[since:]:
            if text in line:
                return when
        return None


# ------------------------------------------------------------------ strace


STRACE_LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(execve|connect)\((.*)$")
# strace reports every traced process's end, whatever the -e filter.
EXIT_LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+\+\+\+ exited with")


def strace_events(path, root_name):
    """Steps from an strace -f -ttt log of execve and connect."""
    events = {}
    shell_pid = None
    trial_pid = None
    bubblewrap_execs = []
    try:
        lines = open(path, errors="replace").read().splitlines()
    except OSError:
        return events
    for line in lines:
        ended = EXIT_LINE.match(line)
        if ended and trial_pid is not None and int(ended.group(1)) == trial_pid:
            events.setdefault("sandbox trial ended", float(ended.group(2)))
        m = STRACE_LINE.match(line)
        if not m or " = -1 " in line:
            continue
        pid, when, call, rest = int(m.group(1)), float(m.group(2)), m.group(3), m.group(4)
        if call == "execve":
            program = rest.split('"')[1] if '"' in rest else ""
            base = os.path.basename(program)
            if base == root_name and shell_pid is None:
                shell_pid = pid
                events["exec"] = when
            elif base == "bwrap" and trial_pid is None and '"--unshare-all"' in rest and '"true"' in rest:
                # The shell's own trial run of bubblewrap before it asks WebKit for the sandbox.
                trial_pid = pid
                events["sandbox trial exec"] = when
            elif base == "bwrap":
                bubblewrap_execs.append(when)
            elif base == "xdg-dbus-proxy":
                events.setdefault("D-Bus proxy exec", when)
            elif base == "WebKitWebProcess":
                events.setdefault("web process exec", when)
            elif base == "WebKitNetworkProcess":
                events.setdefault("network process exec", when)
        elif call == "connect" and pid == shell_pid and "X11-unix" in rest:
            events.setdefault("display opened", when)
    # WebKit starts its D-Bus proxy under bubblewrap, then the page's process under another.
    if bubblewrap_execs:
        events["D-Bus proxy's bwrap exec"] = bubblewrap_execs[0]
    web = events.get("web process exec")
    before_web = [when for when in bubblewrap_execs if web is None or when <= web]
    if len(before_web) > 1:
        events["web process's bwrap exec"] = before_web[-1]
    return events


# ------------------------------------------------------------------ one run


STEPS = [
    "exec",
    "display opened",
    "GTK ready",
    "sandbox trial exec",
    "sandbox trial ended",
    "D-Bus proxy's bwrap exec",
    "D-Bus proxy exec",
    "web process's bwrap exec",
    "web process exec",
    "window drawn",
    "status page painted",
    "probe answered",
    "home load asked",
    "network process exec",
    "home request sent",
    "GET / received",
    "first contentful paint",
    "load event",
    "home page on screen",
    "beacon received",
]


class Runner:
    def __init__(self, session, engine, work, vonel, bare, vonel_env, bare_sandbox=False):
        self.bare_sandbox = bare_sandbox
        self.s = session
        self.vonel_env = vonel_env
        self.engine = engine
        self.work = work
        self.vonel = vonel
        self.bare = bare
        self.log = LogWatch(APP_LOG)
        self.count = 0

    def run(self, kind):
        self.count += 1
        run_dir = os.path.join(self.work, "%02d-%s" % (self.count, kind))
        home = os.path.join(run_dir, "home")
        os.makedirs(home)
        env = dict(self.s.env)
        env.update({"HOME": home, "XDG_CACHE_HOME": home + "/.cache", "XDG_DATA_HOME": home + "/.local/share",
                    "XDG_CONFIG_HOME": home + "/.config"})
        if kind == "bare":
            argv = [self.bare, URL]
            env.update({"BARE_WEBKIT_MARKS": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "GDK_GL": "disable"})
            if self.bare_sandbox:
                env["BARE_WEBKIT_SANDBOX"] = "1"
            root_name = os.path.basename(self.bare)
        else:
            argv = [self.vonel]
            env.update(self.vonel_env)
            root_name = "vonel"
        trace = os.path.join(run_dir, "strace.txt")
        wrapped = ["strace", "-f", "--seccomp-bpf", "-ttt", "-e", "trace=execve,connect", "-o", trace, "--", *argv]

        watch = subprocess.Popen(
            [harness.PYTHON, os.path.join(BENCH, "screen_watch.py"), *map(str, STRIP),
             "status=" + STATUS_RED, "home=" + HOME_BLUE, "--timeout", str(LOAD_TIMEOUT)],
            env=self.s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        if watch.stdout.readline().strip() != "ready":
            raise RuntimeError("screen_watch did not start")
        seen = []
        reader = threading.Thread(target=lambda: seen.extend(watch.stdout), daemon=True)
        reader.start()

        self.engine.reset()
        log_mark = self.log.mark()
        output = open(os.path.join(run_dir, "output.txt"), "wb")
        start = time.time()
        proc = subprocess.Popen(wrapped, env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                cwd=run_dir, start_new_session=True)
        output.close()
        try:
            beacon = self.engine.wait_beacon(LOAD_TIMEOUT)
            if beacon is None:
                raise RuntimeError("%s: no beacon; see %s" % (kind, run_dir))
            time.sleep(SETTLE)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            watch.stdin.close()
            watch.wait(10)
            reader.join(5)

        events = dict(self.engine.events)
        events.update(page_events(beacon))
        events.update(strace_events(trace, root_name))
        for line in seen:
            parts = line.split()
            if len(parts) == 2:
                name = {"drawn": "window drawn", "status": "status page painted", "home": "home page on screen"}[parts[1]]
                events[name] = float(parts[0])
        if kind == "bare":
            for line in open(os.path.join(run_dir, "output.txt"), errors="replace"):
                parts = line.split()
                if len(parts) == 3 and parts[0] == "mark" and parts[2] == "gtk-ready":
                    events["GTK ready"] = float(parts[1])
        else:
            for name, text in (("GTK ready", "Vonel.app launching..."), ("home load asked", "loading " + URL)):
                when = self.log.first(log_mark, text)
                if when:
                    events[name] = when
        return {name: (when - start) * 1000.0 for name, when in events.items()}


def ensure_strace():
    """The bench's own tool, not the product's: installed with apt when missing."""
    if shutil.which("strace"):
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "strace"], check=True, env=env)


def build_bare(build):
    bare = os.path.join(build, "bench", "bare_webkit")
    source = os.path.join(BENCH, "bare_webkit.c")
    if not os.path.exists(bare) or os.path.getmtime(bare) < os.path.getmtime(source):
        os.makedirs(os.path.dirname(bare), exist_ok=True)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", source, "-o", bare, *flags], check=True)
    return bare


def median_of(runs, step):
    values = [r[step] for r in runs if step in r]
    return statistics.median(values) if values else None


def print_table(results, rounds):
    vonel, bare = results["vonel"], results["bare"]
    print()
    print("start-up timeline, ms after spawn, median of %d runs each (engine running)" % rounds)
    print("%-24s %9s %9s %9s   %s" % ("step", "Vonel", "bare", "V - bare", "Vonel's runs"))
    for step in STEPS:
        v, b = median_of(vonel, step), median_of(bare, step)
        if v is None and b is None:
            continue
        fmt = lambda x: "%9.0f" % x if x is not None else "%9s" % "-"  # noqa: E731
        diff = fmt(v - b) if v is not None and b is not None else fmt(None)
        runs = " ".join("%.0f" % r[step] for r in vonel if step in r)
        print("%-24s %s %s %s   %s" % (step, fmt(v), fmt(b), diff, runs))
    v, b = median_of(vonel, "beacon received"), median_of(bare, "beacon received")
    if v and b:
        print("start -> beacon: Vonel %.0f ms, bare %.0f ms: %.2fx the bare window (goal <= 1.05x)" % (v, b, v / b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--json", help="also write every run's steps to this file")
    parser.add_argument("--bare-sandbox", action="store_true",
                        help="the bare window's page in WebKit's sandbox too, as Vonel's is")
    parser.add_argument("--busy", type=int, default=0, help="busy loops running beside both programs")
    parser.add_argument("--no-sandbox", action="store_true", help="Vonel without the web process's sandbox")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    vonel = os.path.join(build, "bin", "vonel")
    if not os.access(vonel, os.X_OK):
        sys.exit("no Vonel at %s" % vonel)
    ensure_strace()
    bare = build_bare(build)
    results = {"vonel": [], "bare": []}
    work = tempfile.mkdtemp(prefix="vonel-timeline-")
    try:
        with harness.Session(notify=True, url_recorder=False) as session:
            prefix = session.make_prefix(binary=vonel, name="prefix")
            engine = Engine()
            busy = []
            try:
                vonel_env = {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"} if args.no_sandbox else {}
                runner = Runner(session, engine, work, os.path.join(prefix, "bin", "vonel"), bare, vonel_env,
                                args.bare_sandbox)
                busy.extend(subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(args.busy))
                runner.run("vonel"), runner.run("bare")  # warm-up: page cache, font cache
                for round_index in range(args.rounds):
                    order = ["vonel", "bare"] if round_index % 2 == 0 else ["bare", "vonel"]
                    for kind in order:
                        steps = runner.run(kind)
                        results[kind].append(steps)
                        print("round %d %-5s %s" % (round_index + 1, kind, "  ".join(
                            "%s %.0f" % (s, steps[s]) for s in STEPS if s in steps)), file=sys.stderr, flush=True)
            finally:
                for loop in busy:
                    loop.kill()
                    loop.wait()
                engine.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    benchlib.save_results(args.json, results)
    print("Vonel %s, %d busy loops beside" % ("without the sandbox" if args.no_sandbox else "as shipped", args.busy))
    print_table(results, args.rounds)


if __name__ == "__main__":
    main()
