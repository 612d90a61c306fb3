#!/usr/bin/python3
"""Recovery with real processes: Ctrl+R on a status page, restarts of an engine that exits, what
quitting and a killed shell leave behind, an engine of another user, and a FIFO at the log path."""

import contextlib
import os
import re
import shutil
import signal
import stat
import time
import unittest

import harness

STARTED_LINE = re.compile(r"^started bundled server pid=(\d+) ")
HOME_LINE = "loading " + harness.BASE_URL
HOME_FINISHED = "didFinish url=" + harness.BASE_URL + "/"
STATUS_PAGE_FINISHED = "didFinish url=about:blank"
RETRY_LINE = "retrying backend start-up"
NOBODY = 65534


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[-1].split()[0]


def started_pids(s):
    return [int(STARTED_LINE.match(m).group(1)) for m in s.log.messages() if STARTED_LINE.match(m)]


def engine_processes(prefix):
    """The engine's processes, not its keeper (whose command line names the engine too)."""
    found = harness.processes(os.path.join(prefix, "share", "vonel", "backend", "server.py"))
    return [(pid, line) for pid, line in found if "vonel-keeper" not in line]


@contextlib.contextmanager
def planted_at_log_path(s, plant):
    """Puts what `plant` makes at the shared log's path for one test, then the log back."""
    saved = s.path("saved.log")
    if os.path.exists(harness.APP_LOG):
        os.rename(harness.APP_LOG, saved)
    plant()
    try:
        yield
    finally:
        os.unlink(harness.APP_LOG)
        if os.path.exists(saved):
            os.rename(saved, harness.APP_LOG)
        else:
            open(harness.APP_LOG, "ab").close()


class RecoveryTest(unittest.TestCase):
    def launch(self, s, extra_env=None):
        prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
        report = s.path("report.jsonl")
        env = {"TEST_ENGINE_REPORT": report}
        env.update(extra_env or {})
        return prefix, report, s.launch_vonel(prefix, env)

    def quit_and_check_engines_gone(self, s, vonel, pids):
        s.terminate(vonel)
        self.assertEqual(s.wait_exit(vonel), 0)
        for pid in pids:
            harness.wait_until(lambda: not harness.alive(pid), 10, what="engine %d to exit" % pid)

    def test_a_retry_after_the_wait_ran_out_loads_the_late_engine_with_one_process(self):
        with harness.Session() as s:
            # Listens only after the 35 probes (about 7 s when each is refused at once).
            prefix, report, vonel = self.launch(s, {"TEST_ENGINE_MODE": "delay:12"})
            timed_out = s.log.wait_for("waitForServer timed out", timeout=60)
            self.assertIsNone(s.log.find("listening"), "the engine is not up yet")
            s.log.wait_for(STATUS_PAGE_FINISHED, after=timed_out.index)
            harness.wait_jsonl(report, lambda e: e["event"] == "listening", timeout=30)
            wid = s.main_window(vonel.pid)
            s.key(wid, "ctrl+r")
            retry = s.log.wait_for(RETRY_LINE, after=timed_out.index)
            s.log.wait_sequence(["backend ready!", HOME_LINE, HOME_FINISHED])
            self.assertLess(timed_out.index, retry.index)
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon")
            self.assertEqual(len(started_pids(s)), 1)
            self.assertEqual(len(engine_processes(prefix)), 1)
            self.quit_and_check_engines_gone(s, vonel, started_pids(s))

    def test_b_found_engine_gone_then_retry_starts_the_bundled_engine(self):
        with harness.Session() as s:
            found = s.start_engine(harness.FAKE_ENGINE)
            prefix, report, vonel = self.launch(s)
            home = s.log.wait_for(HOME_FINISHED)
            self.assertIsNotNone(s.log.find("backend already running on 18765"))
            wid = s.main_window(vonel.pid)
            s.terminate(found)
            s.wait_exit(found)

            # On the engine's page Ctrl+R reloads it: the engine is gone, so it fails.
            s.key(wid, "ctrl+r")
            failed = s.log.wait_for("didFailProvisional: ", after=home.index)
            s.log.wait_for(STATUS_PAGE_FINISHED, after=failed.index)
            self.assertEqual(started_pids(s), [])

            # On the failure page Ctrl+R runs the start-up path: nothing answers, none of our own runs.
            s.key(wid, "ctrl+r")
            retry = s.log.wait_for(RETRY_LINE, after=failed.index)
            s.log.wait_for(STARTED_LINE, after=retry.index)
            ready = s.log.wait_for("backend ready!", after=retry.index)
            s.log.wait_for(HOME_FINISHED, after=ready.index)
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon")
            pids = started_pids(s)
            self.assertEqual(len(pids), 1)
            self.quit_and_check_engines_gone(s, vonel, pids)

    def test_c_killed_engine_is_restarted_and_its_page_comes_back(self):
        with harness.Session() as s:
            prefix, report, vonel = self.launch(s)
            first = s.log.wait_for(HOME_FINISHED)
            [pid] = started_pids(s)
            os.kill(pid, signal.SIGKILL)
            exited = s.log.wait_for("bundled server pid=%d killed by signal 9" % pid, after=first.index)
            s.log.wait_sequence(["restarting bundled server", STARTED_LINE, "backend ready!", HOME_LINE])
            s.log.wait_for(HOME_FINISHED, after=exited.index)
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon", count=2)
            pids = started_pids(s)
            self.assertEqual(len(pids), 2)
            self.assertFalse(harness.alive(pids[0]))
            self.assertTrue(harness.alive(pids[1]))
            self.quit_and_check_engines_gone(s, vonel, pids)

    def test_d_engine_that_keeps_exiting_is_restarted_three_times_then_left(self):
        with harness.Session() as s:
            prefix, report, vonel = self.launch(s, {"TEST_ENGINE_MODE": "exit:3"})
            gave_up = s.log.wait_for("bundled server keeps exiting", timeout=60)
            s.log.wait_for(STATUS_PAGE_FINISHED, after=gave_up.index)
            messages = s.log.messages()
            self.assertEqual(len(started_pids(s)), 4, "the first start and three restarts")
            self.assertEqual(sum(m.endswith(" exited with status 3") for m in messages), 4)
            self.assertEqual(messages.count("restarting bundled server"), 3)
            self.assertIsNone(s.log.find(HOME_LINE))
            self.assertIsNone(vonel.poll(), "Vonel keeps running")
            self.assertEqual(engine_processes(prefix), [])
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            self.assertEqual(len(started_pids(s)), 4)

    def test_j_an_engine_of_another_user_is_not_reused(self):
        with harness.Session() as s:
            # The other user may not be able to read the checkout (a clone in /root): it gets a
            # copy in a directory of its own that it can reach.
            os.chmod(s.tmp, 0o711)
            foreign_dir = s.path("foreign")
            os.makedirs(foreign_dir, mode=0o755)
            script = os.path.join(foreign_dir, "fake_engine.py")
            shutil.copyfile(harness.FAKE_ENGINE, script)
            os.chmod(script, 0o644)
            foreign = s.launch_program(
                ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                 harness.PYTHON, script],
                "foreign-engine.out",
                {"PORT": str(harness.PORT)},
            )
            harness.wait_until(lambda: harness.port_in_use(harness.PORT), 15, what="the foreign engine")
            self.assertEqual(harness.http_get(harness.BASE_URL + "/api/health")[0], 200)
            prefix, report, vonel = self.launch(s)
            refused = s.log.wait_for(
                "backend on 18765 is not ours (listener uid=%d, ours=%d), not used" % (NOBODY, os.getuid())
            )
            s.log.wait_for(STATUS_PAGE_FINISHED, after=refused.index)
            self.assertIsNone(s.log.find(HOME_LINE))
            self.assertEqual(started_pids(s), [])
            self.assertIsNone(foreign.poll())
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)

    def test_l_the_engines_worker_is_gone_after_quit(self):
        with harness.Session() as s:
            prefix, report, vonel = self.launch(s, {"TEST_ENGINE_WORKER": "1"})
            s.log.wait_for(HOME_FINISHED)
            worker = harness.wait_jsonl(report, lambda e: e["event"] == "worker")["pid"]
            self.assertTrue(harness.alive(worker))
            self.quit_and_check_engines_gone(s, vonel, started_pids(s))
            harness.wait_until(lambda: not harness.alive(worker), 10, what="the worker to exit")

    def test_n_engine_goes_when_vonel_is_killed(self):
        with harness.Session() as s:
            prefix, report, vonel = self.launch(s, {"TEST_ENGINE_WORKER": "1"})
            s.log.wait_for(HOME_FINISHED)
            [pid] = started_pids(s)
            killed = time.monotonic()
            vonel.kill()
            self.assertEqual(s.wait_exit(vonel), -signal.SIGKILL)
            harness.wait_until(lambda: not harness.alive(pid), 5, interval=0.01, what="the engine to exit")
            print("engine gone %.3f s after Vonel's SIGKILL" % (time.monotonic() - killed))

    def test_o_a_stopped_engine_is_gone_after_quit(self):
        with harness.Session() as s:
            prefix, report, vonel = self.launch(s)
            s.log.wait_for(HOME_FINISHED)
            [pid] = started_pids(s)
            os.kill(pid, signal.SIGSTOP)
            harness.wait_until(lambda: process_state(pid) == "T", 5, what="the engine to stop")
            self.quit_and_check_engines_gone(s, vonel, [pid])

    def wait_gone(self, pids, timeout, what):
        harness.wait_until(lambda: not any(harness.alive(p) for p in pids), timeout, interval=0.05, what=what)

    def test_q_workers_in_their_own_session_or_ignoring_sigterm_go_after_a_restart_and_quit(self):
        cases = {
            "a worker in a session of its own": {"TEST_ENGINE_WORKER": "setsid"},
            "an engine and worker ignoring SIGTERM": {
                "TEST_ENGINE_WORKER": "setsid",
                "TEST_ENGINE_WORKER_TERM": "ignore",
                "TEST_ENGINE_TERM": "ignore",
            },
        }
        for name, env in cases.items():
            with self.subTest(name), harness.Session() as s:
                prefix, report, vonel = self.launch(s, env)
                first = s.log.wait_for(HOME_FINISHED)
                [engine] = started_pids(s)
                worker = harness.wait_jsonl(report, lambda e: e["event"] == "worker")["pid"]

                # A restart: the engine dies, its worker (re-parented, in another session) goes too.
                os.kill(engine, signal.SIGKILL)
                exited = s.log.wait_for("bundled server pid=%d killed by signal 9" % engine, after=first.index)
                self.wait_gone([worker], 3 + 1, "the first worker to go before the restart")
                s.log.wait_for(HOME_FINISHED, after=exited.index)
                [_, engine2] = started_pids(s)
                worker2 = harness.wait_jsonl(report, lambda e: e["event"] == "worker", count=2)[-1]["pid"]
                self.assertTrue(harness.alive(worker2))

                s.terminate(vonel)
                self.assertEqual(s.wait_exit(vonel), 0)
                quit_at = time.monotonic()
                self.wait_gone([engine2, worker2], 3 + 1, "the engine and worker to go after quit")
                print("%s: gone %.2f s after Vonel exited" % (name, time.monotonic() - quit_at))
                self.assertEqual(engine_processes(prefix), [])

    def test_r_what_a_killed_vonel_and_keeper_left_is_stopped_at_its_next_start(self):
        with harness.Session() as s:
            env = {"TEST_ENGINE_WORKER": "setsid", "TEST_ENGINE_WORKER_TERM": "ignore", "TEST_ENGINE_TERM": "ignore"}
            prefix, report, vonel = self.launch(s, env)
            s.log.wait_for(HOME_FINISHED)
            [engine] = started_pids(s)
            worker = harness.wait_jsonl(report, lambda e: e["event"] == "worker")["pid"]
            # The keeper would stop them when Vonel dies: it is held and then killed with Vonel,
            # so only the record is left to find them.
            [(keeper, _)] = harness.processes(os.path.join(prefix, "libexec", "vonel", "vonel-keeper"))
            os.kill(keeper, signal.SIGSTOP)
            vonel.kill()
            self.assertEqual(s.wait_exit(vonel), -signal.SIGKILL)
            os.kill(keeper, signal.SIGKILL)
            harness.wait_until(lambda: not harness.alive(keeper), 5, what="the keeper to go")
            self.assertTrue(harness.alive(engine) and harness.alive(worker), "both ignore SIGTERM and survive")

            again = s.launch_vonel(prefix, {"TEST_ENGINE_REPORT": report})
            stopped = s.log.wait_for("stopped 2 engine processes left by an earlier run")
            self.assertFalse(harness.alive(engine) or harness.alive(worker))
            s.log.wait_for(HOME_FINISHED, after=stopped.index)
            self.assertEqual(len(started_pids(s)), 2)
            s.terminate(again)
            self.assertEqual(s.wait_exit(again), 0)

    def test_s_a_silent_listener_of_the_same_user_is_named_and_not_restarted_against(self):
        with harness.Session() as s:
            holder = s.start_engine(harness.FAKE_ENGINE, {"TEST_ENGINE_MODE": "hang"})
            prefix, report, vonel = self.launch(s)
            held = s.log.wait_for(re.compile(r"^port 18765 is held by pid=%d \(.*fake_engine\.py\) and does not answer$" % holder.pid), timeout=30)
            s.log.wait_for(STATUS_PAGE_FINISHED, after=held.index)
            self.assertEqual(started_pids(s), [])
            self.assertIsNone(vonel.poll(), "Vonel keeps running")

            s.terminate(holder)
            s.wait_exit(holder)
            wid = s.main_window(vonel.pid)
            s.key(wid, "ctrl+r")
            retry = s.log.wait_for(RETRY_LINE, after=held.index)
            s.log.wait_for(HOME_FINISHED, after=retry.index)
            self.assertEqual(len(started_pids(s)), 1)
            self.quit_and_check_engines_gone(s, vonel, started_pids(s))

    def test_u_an_engine_that_exits_because_the_port_was_taken_is_not_restarted(self):
        with harness.Session() as s:
            # The engine binds only when told; a silent program takes the port first.
            go = s.path("bind-now")
            prefix, report, vonel = self.launch(s, {"TEST_ENGINE_MODE": "after_file:" + go})
            started = s.log.wait_for(STARTED_LINE)
            holder = s.start_engine(harness.FAKE_ENGINE, {"TEST_ENGINE_MODE": "hang"})
            open(go, "w").close()
            [pid] = started_pids(s)
            exited = s.log.wait_for("bundled server pid=%d exited with status 1" % pid, after=started.index, timeout=30)
            held = s.log.wait_for(re.compile(r"^port 18765 is held by pid=%d \(" % holder.pid), after=exited.index)
            s.log.wait_for(STATUS_PAGE_FINISHED, after=held.index)
            self.assertIsNone(s.log.find("restarting bundled server"))
            self.assertEqual(len(started_pids(s)), 1)
            self.assertIsNone(vonel.poll())
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)

    @unittest.skipUnless(os.geteuid() == 0, "only root can plant another user's file")
    def test_t_a_log_file_planted_by_another_user_gets_nothing(self):
        def plant():
            with open(harness.APP_LOG, "w") as f:
                f.write("planted\n")
            os.chmod(harness.APP_LOG, 0o666)
            os.chown(harness.APP_LOG, NOBODY, NOBODY)

        with harness.Session() as s, planted_at_log_path(s, plant):
            prefix, report, vonel = self.launch(s)
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon", timeout=30)
            own = os.path.join(s.runtime_dir, "vonel_app.log")
            harness.wait_until(lambda: "didFinish url=" + harness.BASE_URL in harness.read_text(own),
                               15, what="the lines in the user's own log")
            self.assertEqual(stat.S_IMODE(os.stat(own).st_mode), 0o600)
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            with open(harness.APP_LOG) as f:
                self.assertEqual(f.read(), "planted\n")

    def test_p_a_fifo_at_the_log_path_does_not_stop_start_up(self):
        with harness.Session() as s, planted_at_log_path(s, lambda: os.mkfifo(harness.APP_LOG)):
            prefix, report, vonel = self.launch(s)
            # The log cannot be read here (it is a FIFO): the engine's page tells instead.
            harness.wait_jsonl(report, lambda e: e["event"] == "beacon", timeout=30)
            self.assertTrue(stat.S_ISFIFO(os.lstat(harness.APP_LOG).st_mode))
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)


if __name__ == "__main__":
    harness.main()
