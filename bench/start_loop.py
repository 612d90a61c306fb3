#!/usr/bin/python3
"""Start-up loop: how many starts in a row end on the engine's page.

Vonel is started and quit again N times in one session on a private Xvfb and D-Bus. A start
counts as ending on the engine's page when the log shows the home page finished
("didFinish url=http://127.0.0.1:18765/"), the page's own load beacon reached the engine, and
no load failure was logged after "loading http://127.0.0.1:18765". Anything else (a failure
status page, no page within the time limit) is counted and its log lines are printed.

  reuse  the engine runs before Vonel starts; Vonel probes it and loads its page at once
  start  no engine runs; Vonel starts its bundled (test) engine, waits for it and quits it

Usage: /usr/bin/python3 bench/start_loop.py [--bin build/bin/vonel] [--runs 200]
                                            [--mode reuse|start|both]
Exit status 0 only when every start ended on the engine's page.
"""

import argparse
import os
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH_DIR), "tests", "e2e"))
import harness  # noqa: E402

HOME_FINISHED = "didFinish url=" + harness.BASE_URL + "/"
HOME_LOADING = "loading " + harness.BASE_URL
PAGE_TIMEOUT = 60


def beacons(report):
    return [e for e in harness.read_jsonl(report) if e["event"] == "beacon"]


def one_start(s, prefix, report, extra_env):
    """Starts Vonel once; returns (ended on the engine's page, the run's log messages)."""
    log = harness.LogWatcher()
    seen = len(beacons(report))
    vonel = s.launch_vonel(prefix, extra_env)
    try:

        def settled():
            failed = any(m.startswith("didFail") for m in log.messages())
            loaded = log.find(HOME_FINISHED) is not None and len(beacons(report)) > seen
            return failed or loaded

        try:
            harness.wait_until(settled, PAGE_TIMEOUT, interval=0.02, what="the start to settle")
        except harness.WaitTimeout:
            pass
        # A failure right behind the finish would still be a start that ended elsewhere.
        time.sleep(0.3)
        messages = log.messages()
        loading = [i for i, m in enumerate(messages) if m == HOME_LOADING]
        after = messages[loading[0]:] if loading else []
        ok = (
            bool(loading)
            and HOME_FINISHED in after
            and not any(m.startswith("didFail") for m in after)
            and len(beacons(report)) > seen
        )
        return ok, messages
    finally:
        s.terminate(vonel)
        s.wait_exit(vonel)


def loop(s, mode, runs, vonel_bin):
    report = s.path("report-%s.jsonl" % mode)
    engine = None
    if mode == "reuse":
        prefix = s.make_prefix(binary=vonel_bin, name="reuse-prefix")
        engine = s.start_engine(harness.FAKE_ENGINE, {"TEST_ENGINE_REPORT": report})
    else:
        prefix = s.make_prefix(binary=vonel_bin, engine=harness.FAKE_ENGINE, name="start-prefix")
    good, failures = 0, []
    started = time.monotonic()
    for run in range(1, runs + 1):
        ok, messages = one_start(s, prefix, report, {"TEST_ENGINE_REPORT": report})
        if ok:
            good += 1
        else:
            failures.append((run, messages))
            print("  %s start %d did not end on the engine's page:" % (mode, run), file=sys.stderr)
            for message in messages:
                print("    " + message, file=sys.stderr)
        if mode == "start":
            # The started engine is stopped on quit; the next start must find the port free.
            harness.wait_until(lambda: not harness.port_in_use(harness.PORT), 15, what="the port to be free")
    if engine is not None:
        s.terminate(engine)
        s.wait_exit(engine)
    elapsed = time.monotonic() - started
    print(
        "%s path: %d of %d starts ended on the engine's page (%d elsewhere), %.0f s"
        % (mode, good, runs, len(failures), elapsed)
    )
    sys.stdout.flush()
    return good == runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default=os.path.join(harness.REPO, "build", "bin", "vonel"))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--mode", choices=("reuse", "start", "both"), default="both")
    args = parser.parse_args()
    vonel_bin = os.path.abspath(args.bin)
    if not os.access(vonel_bin, os.X_OK):
        sys.exit("no Vonel binary at %s (pass --bin)" % vonel_bin)

    modes = ("reuse", "start") if args.mode == "both" else (args.mode,)
    all_good = True
    with harness.Session() as s:
        for mode in modes:
            all_good = loop(s, mode, args.runs, vonel_bin) and all_good
    sys.exit(0 if all_good else 1)


if __name__ == "__main__":
    main()
