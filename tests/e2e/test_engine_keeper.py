#!/usr/bin/python3
"""The engine's keeper with real processes: a worker that double-forks into a session of its own
goes with quit and with a killed Vonel; a daemonising engine is the engine; a record folder that
another user made is not used; the user's own slow engine is found by a busy, pinned start."""

import os
import re
import signal
import subprocess
import time
import unittest

import harness

HOME_FINISHED = "didFinish url=" + harness.BASE_URL + "/"
HELD_LINE = re.compile(r"^port 18765 is held by ")
NOBODY = 65534
# Everything of a stopped tree is gone within this long (SIGKILL at 2 s).
GONE_WITHIN = 3.0
STARTS = 5
PINNED_STARTS = 10


def wait_gone(pids, timeout, what):
    harness.wait_until(lambda: not any(harness.alive(p) for p in pids), timeout, interval=0.02, what=what)


def last_index(s):
    """The index of the log's last line: what a wait for lines after it starts from."""
    entries = s.log.entries()
    return entries[-1].index if entries else -1


def newest_worker(report, count):
    """The pid of the count-th worker the engines reported, once it has been reported."""
    harness.wait_jsonl(report, lambda e: e["event"] == "worker", count=count)
    return [e for e in harness.read_jsonl(report) if e["event"] == "worker"][count - 1]["pid"]


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


class EngineKeeperTest(unittest.TestCase):
    def launch(self, s, env, prefix=None, **kwargs):
        prefix = prefix or s.make_prefix(engine=harness.FAKE_ENGINE)
        report = s.path("report.jsonl")
        full = {"TEST_ENGINE_REPORT": report}
        full.update(env)
        return prefix, report, s.launch_vonel(prefix, full, **kwargs)

    def test_a_a_double_forked_worker_goes_with_quit_and_with_a_killed_vonel(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            for start in range(STARTS):
                with self.subTest(start=start):
                    mark = last_index(s)
                    _, report, vonel = self.launch(s, {"TEST_ENGINE_WORKER": "doublefork"}, prefix)
                    s.log.wait_for(HOME_FINISHED, after=mark)
                    worker = newest_worker(report, start + 1)
                    self.assertTrue(harness.alive(worker))
                    s.terminate(vonel)
                    self.assertEqual(s.wait_exit(vonel), 0)
                    quit_at = time.monotonic()
                    wait_gone([worker], GONE_WITHIN, "the double-forked worker to go after quit")
                    print("start %d: worker gone %.2f s after Vonel exited" % (start, time.monotonic() - quit_at))

            for ignoring in (False, True):
                with self.subTest(killed=True, ignores_sigterm=ignoring):
                    mark = last_index(s)
                    env = {"TEST_ENGINE_WORKER": "doublefork"}
                    if ignoring:
                        env.update({"TEST_ENGINE_WORKER_TERM": "ignore", "TEST_ENGINE_TERM": "ignore"})
                    count = len([e for e in harness.read_jsonl(s.path("report.jsonl")) if e["event"] == "worker"])
                    _, report, vonel = self.launch(s, env, prefix)
                    s.log.wait_for(HOME_FINISHED, after=mark)
                    worker = newest_worker(report, count + 1)
                    engine = [e for e in harness.read_jsonl(report) if e["event"] == "start"][-1]["pid"]
                    vonel.kill()
                    self.assertEqual(s.wait_exit(vonel), -signal.SIGKILL)
                    killed_at = time.monotonic()
                    # Without a next start: the keeper stops the tree when Vonel dies.
                    wait_gone([worker, engine], GONE_WITHIN, "the tree to go after Vonel's SIGKILL")
                    print("ignoring SIGTERM=%s: tree gone %.2f s after Vonel's SIGKILL" % (ignoring, time.monotonic() - killed_at))
            harness.wait_no_process(prefix)

    def test_b_a_daemonising_engine_is_shown_and_gone_after_quit(self):
        with harness.Session() as s:
            prefix, report, vonel = self.launch(s, {"TEST_ENGINE_DAEMON": "1"})
            adopted = s.log.wait_for(re.compile(r"^bundled server pid=\d+ left processes running: they are the engine$"))
            s.log.wait_for(HOME_FINISHED, after=adopted.index - 2)
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon", timeout=30)
            self.assertIsNone(s.log.find(HELD_LINE), "never called another program")
            self.assertIsNone(s.log.find("restarting bundled server"))
            daemon = [e for e in harness.read_jsonl(report) if e["event"] == "start"][-1]["pid"]
            self.assertTrue(harness.alive(daemon))
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            wait_gone([daemon], GONE_WITHIN, "the daemon to go after quit")
            harness.wait_no_process(prefix)

    @unittest.skipUnless(os.geteuid() == 0, "only root can make a folder of another user")
    def test_c_a_record_folder_another_user_made_is_not_used(self):
        with harness.Session() as s:
            shared = s.path("shared")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            planted = os.path.join(shared, "vonel-engine")
            os.mkdir(planted)
            os.chmod(planted, 0o777)
            token = "0123456789abcdef0123456789abcdef"
            # One of the user's processes, even marked with the token the planted record names.
            victim = subprocess.Popen(["sleep", "600"], env={"VONEL_ENGINE_TOKEN": token},
                                      preexec_fn=harness_die_with_test)
            try:
                records = {
                    "1-1-1.token": token + "\n",
                    "1-1-2.pids": "%d %d\n" % (victim.pid, start_time(victim.pid)),
                }
                for name, text in records.items():
                    with open(os.path.join(planted, name), "w") as f:
                        f.write(text)
                    os.chmod(os.path.join(planted, name), 0o666)
                    os.chown(os.path.join(planted, name), NOBODY, NOBODY)
                os.chown(planted, NOBODY, NOBODY)
                before = sorted(os.listdir(planted))

                prefix, report, vonel = self.launch(s, {"XDG_RUNTIME_DIR": shared})
                refused = s.log.wait_for("engine record folder %s is owned by uid %d, mode 0777, not the "
                                         "user's own with mode 0700: not used" % (planted, NOBODY))
                s.log.wait_for(HOME_FINISHED, after=refused.index)
                self.assertTrue(harness.alive(victim.pid), "the planted record stopped nothing")
                self.assertEqual(sorted(os.listdir(planted)), before, "Vonel wrote nothing there")
                s.terminate(vonel)
                self.assertEqual(s.wait_exit(vonel), 0)
                harness.wait_no_process(prefix)
                self.assertTrue(harness.alive(victim.pid))
                self.assertEqual(sorted(os.listdir(planted)), before)
            finally:
                victim.kill()
                victim.wait()

    @unittest.skipUnless(os.cpu_count() and os.cpu_count() > 1 and os.path.exists("/usr/bin/taskset"),
                         "needs taskset and a second CPU for the test itself")
    def test_d_the_users_slow_engine_is_found_by_a_busy_pinned_start(self):
        with harness.Session() as s:
            s.start_engine(harness.FAKE_ENGINE, {"TEST_ENGINE_MODE": "slow:0.5"})
            prefix = s.make_prefix()
            busy = [subprocess.Popen(["taskset", "-c", "0", harness.PYTHON, "-c", "while True: pass"],
                                     preexec_fn=harness_die_with_test) for _ in range(2)]
            try:
                found = 0
                for start in range(PINNED_STARTS):
                    mark = last_index(s)
                    vonel = s.launch_vonel(prefix, wrapper=["taskset", "-c", "0"])
                    finished = s.log.wait_for(HOME_FINISHED, timeout=60, after=mark)
                    self.assertIsNone(s.log.find(HELD_LINE, after=mark), "start %d: the held-port page" % start)
                    self.assertIsNone(s.log.find("started bundled server", after=mark))
                    found += 1
                    s.terminate(vonel)
                    self.assertEqual(s.wait_exit(vonel), 0)
                    print("start %d: engine page at log line %d" % (start, finished.index))
                self.assertEqual(found, PINNED_STARTS)
            finally:
                for loop in busy:
                    loop.kill()
                    loop.wait()

    def test_e_the_held_port_page_clears_by_itself_once_the_program_has_gone(self):
        with harness.Session() as s:
            holder = s.start_engine(harness.FAKE_ENGINE, {"TEST_ENGINE_MODE": "hang"})
            prefix, report, vonel = self.launch(s, {})
            held = s.log.wait_for(HELD_LINE, timeout=30)
            s.terminate(holder)
            s.wait_exit(holder)
            # No Ctrl+R: the page looks again by itself and starts the engine.
            started = s.log.wait_for(re.compile(r"^started bundled server pid="), timeout=30, after=held.index)
            s.log.wait_for(HOME_FINISHED, after=started.index)
            self.assertIsNone(s.log.find("retrying backend start-up"))
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_no_process(prefix)


def harness_die_with_test():
    from procs import die_with_test
    die_with_test()


if __name__ == "__main__":
    harness.main()
