#!/usr/bin/python3
"""End-to-end test harness for Vonel: what a test file imports.

Standard library and python3-gi only; runs under Debian's /usr/bin/python3. The parts live in
their own modules; the names the test files use are imported here by name:

    settings  the port, the app log, the engines' paths, time limits
    waits     wait_until, JSON-lines records, count_lines, read_text, http_get, LogWatcher on
              the app log
    procs     finding, waiting for and stopping processes; who listens on a port
    shots     Shot: a captured PNG read as pixels
    session   Session: one test's private Xvfb, D-Bus session, notification server, URL
              recorder and temporary HOME, cleaned up when it closes; its banners and a
              prober timing Vonel's main loop (main_loop_round_trips reads its record)

Every test file ends with

    if __name__ == "__main__":
        harness.main()        # strips "--bin PATH" (sets VONEL_BIN), runs unittest
"""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# What the test files and benchmarks reach through "harness.": each name is listed where it
# comes from.
from procs import (  # noqa: E402,F401
    alive, assert_pages_sandboxed, command_line, free_port_check, mount_namespace, port_in_use, processes,
    seccomp_mode, stop_popen, wait_no_process, web_processes)
from session import Session, main_loop_round_trips  # noqa: E402,F401
from settings import (  # noqa: E402,F401
    APP_LOG, BANNER_WIDTH, BASE_URL, E2E_DIR, FAKE_CLICK_TARGETS, FAKE_ENGINE, LOCK_FILE, PORT,
    PYTHON, REPO, STANDIN_ENGINE, VONEL_OWN_VARIABLES, WaitTimeout, queue_line, vonel_binary)
from waits import (  # noqa: E402,F401
    LogWatcher, count_lines, http_get, read_jsonl, read_text, wait_jsonl, wait_until)


def main(argv=None):
    """Strips "--bin PATH" / "--bin=PATH" (CTest passes it), then runs unittest."""
    argv = list(sys.argv if argv is None else argv)
    rest = argv[:1]
    index = 1
    while index < len(argv):
        arg = argv[index]
        if arg == "--bin" and index + 1 < len(argv):
            os.environ["VONEL_BIN"] = os.path.abspath(argv[index + 1])
            index += 2
            continue
        if arg.startswith("--bin="):
            os.environ["VONEL_BIN"] = os.path.abspath(arg[len("--bin="):])
        else:
            rest.append(arg)
        index += 1
    # A time-out kill (SIGTERM) unwinds the sessions so they clean up.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    unittest.main(module="__main__", argv=rest, verbosity=2)

