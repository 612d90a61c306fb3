#!/usr/bin/python3
"""The engine supervisor with real processes: start, reuse, stop, the wait budget and launch failure."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from procs import all_pids, proc_read

STARTED_LINE = re.compile(r"^started bundled server pid=(\d+) dir=(.*) data=(.*)$")
HOME_LINE = "loading " + harness.BASE_URL
HOME_FINISHED = "didFinish url=" + harness.BASE_URL + "/"
STATUS_PAGE_FINISHED = "didFinish url=about:blank"
# Colours of the stand-in engine's page that the shell's status page does not have: its
# cards and the green "connected" dot, which appears once the page has talked to the engine.
STANDIN_CARD_RGB = (17, 24, 39)
STANDIN_CONNECTED_RGB = (34, 197, 94)
# Interpreter candidates besides /usr/bin/python3, hidden when they exist on this machine.
OTHER_INTERPRETERS = ("/opt/homebrew/bin/python3", "/usr/local/bin/python3")

# Runs in a private mount namespace: /usr/bin becomes a copy without python3 (links to the
# real entries), the other interpreter candidates become the null device, then the remaining
# arguments are executed. Nothing outside the namespace changes.
HIDE_INTERPRETERS = r"""
import os, subprocess, sys
work, command = sys.argv[1], sys.argv[2:]
original = os.path.join(work, "usr-bin")
os.makedirs(original)
subprocess.run(["mount", "--bind", "/usr/bin", original], check=True)
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/usr/bin"], check=True)
for name in os.listdir(original):
    if not name.startswith("python"):
        os.symlink(os.path.join(original, name), os.path.join("/usr/bin", name))
for other in %r:
    if os.path.lexists(other):
        subprocess.run(["mount", "--bind", "/dev/null", other], check=True)
os.execv(command[0], command)
""" % (OTHER_INTERPRETERS,)

# An engine whose health endpoint answers while its home page never does.
HOME_NEVER_ANSWERS = r"""
import os, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/api/health":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(os.environ["HOME_REQUESTS"], "a") as f:
            f.write("%r %s\n" % (time.time(), self.path))
        time.sleep(3600)

ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
"""

# An engine whose home page invites caching for an hour; it records each request it gets.
HOME_CACHEABLE = r"""
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.environ["HOME_REQUESTS"], "a") as f:
            f.write(self.path + "\n")
        body = b"<!doctype html><body style='background:#f0f'>cacheable</body>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=3600")
        self.end_headers()
        self.wfile.write(body)

ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
"""


def private_mounts_available():
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def started_line(s):
    entry = s.log.wait_for(STARTED_LINE, timeout=30)
    return entry, STARTED_LINE.match(entry.message)


def log_seconds(entry):
    return time.mktime(time.strptime(entry.timestamp[:19], "%Y-%m-%d %H:%M:%S"))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def web_processes_of(root):
    """WebKit's page processes among the descendants of `root`."""
    parents = {}
    for pid in all_pids():
        stat = proc_read(pid, "stat")
        if stat:
            parents[pid] = int(stat.rsplit(b")", 1)[1].split()[1])
    found = []
    for pid in parents:
        if (proc_read(pid, "comm") or b"").strip() != b"WebKitWebProces":
            continue
        ancestor = parents.get(pid)
        while ancestor and ancestor != root:
            ancestor = parents.get(ancestor)
        if ancestor == root:
            found.append(pid)
    return found


class EngineSupervisorTest(unittest.TestCase):
    def test_bundled_engine_is_started_shown_and_stopped_on_quit(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.STANDIN_ENGINE)
            vonel = s.launch_vonel(prefix)
            entry, started = started_line(s)
            backend = os.path.join(prefix, "share", "vonel", "backend")
            self.assertEqual(started.group(2), backend)
            self.assertEqual(started.group(3), s.data_dir)
            engine_pid = int(started.group(1))
            self.assertIn(engine_pid, [pid for pid, _ in harness.processes(backend + "/server.py")])

            ready = s.log.wait_for("backend ready!", after=entry.index)
            s.log.wait_for(HOME_LINE, after=ready.index)
            self.assertIsNone(s.log.find("timed out"))
            wid = s.main_window(vonel.pid)
            shot = s.wait_painted(
                wid, lambda shot: shot.has(STANDIN_CARD_RGB) and shot.has(STANDIN_CONNECTED_RGB, tol=8)
            )
            print("stand-in engine page: %s" % shot.path, file=sys.stderr)

            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_until(lambda: not alive(engine_pid), 10, what="the started engine to exit")
            harness.wait_no_process(prefix)

    def test_engine_gets_the_specified_command_line_directory_and_environment(self):
        with harness.Session() as s:
            # A space in the prefix: the script path must stay one argument.
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE, name="pre fix")
            record, report = s.path("record.json"), s.path("report.jsonl")
            with tempfile.NamedTemporaryFile(dir=s.tmp, prefix="stdin-") as stdin:
                vonel = s.launch_vonel(
                    prefix,
                    {
                        "TEST_ENGINE_RECORD": record,
                        "TEST_ENGINE_REPORT": report,
                        # Inherited values of the four settings are replaced ...
                        "PORT": "1",
                        "VONEL_DATA_DIR": "/nonexistent",
                        "VONEL_NATIVE_NOTIFY": "0",
                        "PYTHONUNBUFFERED": "",
                        # ... and everything else reaches the engine unchanged.
                        "VONEL_E2E_PASSED_THROUGH": "a b=c ；中文",
                    },
                    stdin=stdin,
                )
                harness.wait_until(lambda: os.path.exists(record), 30, what="the engine's record")
                with open(record, encoding="utf-8") as f:
                    seen = json.load(f)
                backend = os.path.join(prefix, "share", "vonel", "backend")
                self.assertEqual(seen["cmdline"], ["/usr/bin/python3", backend + "/server.py"])
                self.assertEqual(seen["cwd"], backend)
                # Its parent is the keeper, which Vonel started.
                self.assertIn("libexec/vonel/vonel-keeper", harness.command_line(seen["ppid"]))
                with open("/proc/%d/stat" % seen["ppid"]) as f:
                    self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[1]), vonel.pid)
                env = seen["env"]
                self.assertEqual(env["PORT"], "18765")
                self.assertEqual(env["VONEL_DATA_DIR"], s.data_dir)
                self.assertEqual(env["VONEL_NATIVE_NOTIFY"], "1")
                self.assertEqual(env["PYTHONUNBUFFERED"], "1")
                self.assertEqual(env["VONEL_E2E_PASSED_THROUGH"], "a b=c ；中文")
                self.assertEqual(env["HOME"], s.home)
                self.assertEqual([n for n in harness.VONEL_OWN_VARIABLES if n in env], [])
                self.assertTrue(seen["data_dir_exists"])
                self.assertEqual(seen["fds"]["0"], stdin.name)
                self.assertEqual(seen["fds"]["1"], "/dev/null")
                self.assertEqual(seen["fds"]["2"], "/dev/null")

            entry, started = started_line(s)
            self.assertEqual(started.groups(), (str(seen["pid"]), backend, s.data_dir))
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon", timeout=30)
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_jsonl(report, lambda e: e["event"] == "signal" and e["signal"] == "SIGTERM")
            harness.wait_until(lambda: not alive(seen["pid"]), 10, what="the started engine to exit")
            harness.wait_no_process(prefix)

    def test_engine_that_exits_by_itself_is_reaped_while_the_shell_runs(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix, {"TEST_ENGINE_MODE": "exit:3"})
            _, started = started_line(s)
            pid = int(started.group(1))
            # Not even a zombie is left: the shell has collected its child's exit.
            harness.wait_until(lambda: not os.path.exists("/proc/%d" % pid), 15, what="the engine to be reaped")
            self.assertIsNone(vonel.poll())
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)

    def test_answering_engine_is_reused_and_outlives_the_shell(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            engine = s.start_engine(harness.FAKE_ENGINE, {"TEST_ENGINE_REPORT": report})
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix)
            reused = s.log.wait_for("backend already running on 18765")
            s.log.wait_for(HOME_LINE, after=reused.index)
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon", timeout=30)
            self.assertIsNone(s.log.find("started bundled server"))
            self.assertIsNone(s.log.find("backend ready!"))
            health = [e for e in harness.read_jsonl(report) if e.get("path") == "/api/health"]
            self.assertEqual(len(health), 1, "one probe, then the home page")

            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            self.assertIsNone(engine.poll(), "the reused engine keeps running")
            self.assertEqual(harness.http_get(harness.BASE_URL + "/api/health")[0], 200)
            self.assertFalse([e for e in harness.read_jsonl(report) if e["event"] == "signal"])
            self.assertFalse(harness.processes(prefix), "no engine of the shell's own")

    def test_engine_ready_on_a_later_probe_is_found_by_the_wait(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            # 503 to the first four health requests, which all reach the engine: no cache.
            vonel = s.launch_vonel(prefix, {"TEST_ENGINE_REPORT": report, "TEST_ENGINE_MODE": "ready_after:5"})
            ready = s.log.wait_for("backend ready!", timeout=30)
            s.log.wait_for(HOME_LINE, after=ready.index)
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon", timeout=30)
            health = [e for e in harness.read_jsonl(report) if e.get("path") == "/api/health"]
            self.assertEqual(len(health), 5)
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_no_process(prefix)

    def test_listener_that_never_answers_times_out_after_the_whole_budget(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix, {"TEST_ENGINE_REPORT": report, "TEST_ENGINE_MODE": "hang"})
            started, _ = started_line(s)
            timed_out = s.log.wait_for("waitForServer timed out", timeout=90, after=started.index)
            self.assertIsNone(s.log.find("backend ready!"))
            self.assertIsNone(s.log.find(HOME_LINE))

            # Each wait probe that found the engine listening connected once and was cut off at
            # its time-out, 1.4 s after the previous one. Probes sent while the interpreter was
            # still starting were refused at once (0.2 s apart); how many depends on how fast the
            # machine starts python, so the budget is checked in probes, not in seconds.
            accepts = [e["t"] for e in harness.read_jsonl(report) if e["event"] == "accept"]
            self.assertLessEqual(len(accepts), 35)
            self.assertGreaterEqual(len(accepts), 2)
            spacing = (accepts[-1] - accepts[0]) / (len(accepts) - 1)
            self.assertGreater(spacing, 1.35)
            refused = 35 - len(accepts)
            # The log's times have whole seconds: allow one on each end.
            shortest = 1.4 * len(accepts) + 0.2 * refused - 2
            seconds = log_seconds(timed_out) - log_seconds(started)
            self.assertGreaterEqual(seconds, shortest)

            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_no_process(prefix)

    def test_an_answer_while_the_starting_page_loads_cuts_that_page_short(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            gate, report = s.path("health-gate"), s.path("report.jsonl")
            vonel = s.launch_vonel(prefix, {"TEST_ENGINE_MODE": "health_after_file:" + gate, "TEST_ENGINE_REPORT": report})
            # The starting page's load starts the page's process; held stopped from its first
            # moments, it stands for a process too busy to have begun that page yet.
            found = []
            harness.wait_until(lambda: found.extend(web_processes_of(vonel.pid)) or found, 30, interval=0.005,
                               what="the page's web process")
            for pid in found:
                os.kill(pid, signal.SIGSTOP)
            try:
                open(gate, "w").close()
                ready = s.log.wait_for("backend ready!")
                home = s.log.wait_for(HOME_LINE, after=ready.index)
                stopped = s.log.wait_for("status page stopped for the engine's page", after=home.index)
            finally:
                for pid in found:
                    os.kill(pid, signal.SIGCONT)
            finished = s.log.wait_for(HOME_FINISHED, after=stopped.index)
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon")
            # The starting page never loaded, nothing failed, and the log says so in order.
            self.assertIsNone(s.log.find(STATUS_PAGE_FINISHED))
            self.assertIsNone(s.log.find("didFail"))
            self.assertLess(stopped.index, finished.index)
            # The engine's page is what the window shows.
            s.wait_painted(s.main_window(vonel.pid), lambda shot: shot.has(harness.FAKE_CLICK_TARGETS["alert"][3]))

    def test_home_page_is_fetched_from_the_engine_even_when_cached_by_an_earlier_run(self):
        with harness.Session() as s:
            script, requests = s.path("home_cacheable.py"), s.path("home_requests.txt")
            with open(script, "w") as f:
                f.write(HOME_CACHEABLE)
            s.start_engine(script, {"HOME_REQUESTS": requests})
            prefix = s.make_prefix()
            for run in (1, 2):  # the same cache directory both times
                log = harness.LogWatcher()
                vonel = s.launch_vonel(prefix)
                log.wait_for("didFinish url=" + harness.BASE_URL, timeout=30)
                s.terminate(vonel)
                self.assertEqual(s.wait_exit(vonel), 0)
                with open(requests) as f:
                    self.assertEqual(f.read().split(), ["/api/health", "/"] * run, "run %d" % run)

    def test_home_page_that_never_answers_fails_after_15_seconds(self):
        with harness.Session() as s:
            script, requests = s.path("home_never_answers.py"), s.path("home_requests.txt")
            with open(script, "w") as f:
                f.write(HOME_NEVER_ANSWERS)
            s.start_engine(script, {"HOME_REQUESTS": requests})
            vonel = s.launch_vonel(s.make_prefix())
            s.log.wait_for(HOME_LINE, timeout=30)
            asked = time.time()  # within a poll interval of the load being asked for
            harness.wait_until(lambda: os.path.exists(requests), 30, what="the home page request")
            failed = s.log.wait_for("didFailProvisional: ", timeout=40)
            elapsed = time.time() - asked
            # Vonel's own 15 s limit ended the load, not a shorter or longer one; the margin above
            # it is the test's polling and a loaded machine's late timer, not Vonel's.
            self.assertGreater(elapsed, 14.5)
            self.assertLess(elapsed, 20)
            print("home page load stopped after %.1f s: %s" % (elapsed, failed.message), file=sys.stderr)
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)

    @unittest.skipUnless(private_mounts_available(), "needs a private mount namespace (unshare -m)")
    def test_missing_interpreter_shows_the_launch_failure_then_the_timeout(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            wrapper = ["unshare", "-m", harness.PYTHON, "-c", HIDE_INTERPRETERS, s.path("mounts")]
            vonel = s.launch_vonel(prefix, wrapper=wrapper)
            failed = s.log.wait_for("startLocalServer failed: ", timeout=30)
            self.assertEqual(
                failed.message,
                "startLocalServer failed: Failed to execute child process “/usr/bin/python3” "
                "(No such file or directory)",
            )
            s.log.wait_for("waitForServer timed out", timeout=60, after=failed.index)
            self.assertIsNone(s.log.find("started bundled server"))
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)


if __name__ == "__main__":
    harness.main()
