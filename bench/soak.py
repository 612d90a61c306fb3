#!/usr/bin/python3
"""A trading-day soak: does any process of Vonel's tree grow over hours?

    /work/isolated /usr/bin/python3 bench/soak.py [--bin build/bin/vonel] [--minutes 120]
                                                  [--out soak.jsonl]
    /usr/bin/python3 bench/soak.py --summary soak.jsonl [--skip-minutes 10]

--bare build/bench/bare_webkit runs the same page in the bare window instead (its engine then
started by the benchmark), to tell what Vonel adds from what WebKit and the page do anyway.

Vonel runs in an end-to-end session (own Xvfb, D-Bus session and recording notification
server) and starts bench/soak_engine.py as its bundled engine. The engine's page asks for
quotes once a second and redraws a table and a line chart; the engine appends an alert to the
queue every 2 s, which Vonel turns into desktop notifications.

Once a minute, from the first quote request on, one JSON line is appended to --out with, for
every process of the tree (Vonel, WebKit's web and network processes, the engine): RSS,
anonymous, file-backed and shared resident memory (/proc/PID/status), Pss_Anon
(smaps_rollup), open descriptors and threads; plus the requests and alerts the engine has seen
and the notifications received, so a stalled workload shows. --summary prints, per process,
the growth per hour after the first --skip-minutes (least-squares slope), the same for the
first and second half of that window (does it level off?) and the change of descriptors. The
verdict is on anonymous + shared memory, what the process made itself (RSS also counts library
and font pages the kernel may drop). The summary also works while the soak still runs.
"""

import argparse
import json
import os
import shutil
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402  (Xvfb, D-Bus session, notification server, port lock)

SOAK_ENGINE = os.path.join(BENCH, "soak_engine.py")
SAMPLE_PERIOD = 60.0
START_TIMEOUT = 120.0
GOAL_MB_PER_HOUR = 5.0
STATUS_FIELDS = {"VmRSS": "rss", "RssAnon": "anon", "RssFile": "file", "RssShmem": "shmem", "Threads": "threads"}
KIB_PER_MB = 1000.0  # growth goals are in MB; /proc reports KiB


# ------------------------------------------------------------------ sampling


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def process_role(pid):
    comm = (read_text("/proc/%d/comm" % pid) or "?").strip()
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    if comm == "vonel":
        return "shell"
    if comm == "bare_webkit":
        return "bare"
    if comm == "vonel-keeper":  # its command line names the engine it runs
        return "keeper"
    cmdline = (read_text("/proc/%d/cmdline" % pid) or "").replace("\0", " ")
    if "server.py" in cmdline:
        return "engine"
    return comm


def tree(root):
    """The root and its descendants, plus anything else in its session."""
    parents, sessions = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read_text("/proc/%s/stat" % entry)
        if stat:
            fields = stat.rpartition(")")[2].split()
            parents[int(entry)] = int(fields[1])
            sessions[int(entry)] = int(fields[3])
    members = {pid for pid, sid in sessions.items() if sid == root} | ({root} if root in parents else set())
    grew = True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in members and pid not in members:
                members.add(pid)
                grew = True
    return sorted(members)


def sample_process(pid):
    status = read_text("/proc/%d/status" % pid)
    if status is None:
        return None
    figures = {"pid": pid, "role": process_role(pid)}
    for line in status.splitlines():
        key, _, rest = line.partition(":")
        if key in STATUS_FIELDS:
            figures[STATUS_FIELDS[key]] = int(rest.split()[0])
    rollup = read_text("/proc/%d/smaps_rollup" % pid) or ""
    for line in rollup.splitlines():
        key, _, rest = line.partition(":")
        if key in ("Pss", "Pss_Anon"):
            figures[key.lower()] = int(rest.split()[0])
    try:
        figures["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        figures["fds"] = -1
    return figures


def workload_counts(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def run_soak(options):
    out_path = os.path.abspath(options.out)
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    log_copy = os.path.splitext(out_path)[0] + ".app.log"
    with harness.Session() as s:
        counts_path = s.path("soak-counts.json")
        env = dict(item.split("=", 1) for item in options.env)
        env["SOAK_COUNTS"] = counts_path
        if options.bare:
            # The same page in the bare window: what WebKit and the page do without Vonel.
            s.start_engine(SOAK_ENGINE, env)
            env.update({"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "GDK_GL": "disable"})
            vonel = s.launch_program([os.path.abspath(options.bare), harness.BASE_URL], "bare.out", env)
        else:
            prefix = s.make_prefix(engine=SOAK_ENGINE, binary=os.path.abspath(options.bin))
            vonel = s.launch_vonel(prefix, env)
        try:
            harness.wait_until(
                lambda: workload_counts(counts_path).get("requests", 0) > 0 or vonel.poll() is not None,
                START_TIMEOUT,
                interval=0.2,
                what="the page's first quote request",
            )
            if vonel.poll() is not None:
                raise RuntimeError("Vonel exited with %s before the page ran" % vonel.returncode)
            started = time.monotonic()
            with open(out_path, "a") as out:
                out.write(json.dumps({"start": time.strftime("%Y-%m-%d %H:%M:%S"), "minutes": options.minutes}) + "\n")
                minute = 0
                while minute <= options.minutes:
                    record = {
                        "t": round(time.monotonic() - started, 1),
                        "wall": time.strftime("%H:%M:%S"),
                        "workload": workload_counts(counts_path),
                        "notifications": harness.count_lines(s.notify_record),
                        "vonel_alive": vonel.poll() is None,
                        "procs": [p for p in map(sample_process, tree(vonel.pid)) if p],
                    }
                    out.write(json.dumps(record) + "\n")
                    out.flush()
                    if vonel.poll() is not None:
                        raise RuntimeError("Vonel exited with %s during the soak" % vonel.returncode)
                    minute += 1
                    time.sleep(max(0.0, started + minute * SAMPLE_PERIOD - time.monotonic()))
            s.terminate(vonel)
            s.wait_exit(vonel)
        finally:
            if os.path.exists(harness.APP_LOG):
                shutil.copyfile(harness.APP_LOG, log_copy)
    print(summary(out_path, options.skip_minutes))


# ------------------------------------------------------------------ summary


def load(path):
    samples = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                record = json.loads(line)
                if "procs" in record:
                    samples.append(record)
    return samples


def slope_per_hour(points):
    """Least-squares slope of (seconds, KiB) points, in MB per hour."""
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    if var == 0:
        return float("nan")
    cov = sum((t - mean_t) * (v - mean_v) for t, v in points)
    return cov / var * 3600.0 / KIB_PER_MB


def series(samples, key, field):
    """(seconds, value) of one process; field "made" is anon + shmem, the memory it made."""
    points = []
    for record in samples:
        for proc in record["procs"]:
            if (proc["role"], proc["pid"]) != key:
                continue
            if field == "made" and "anon" in proc:
                points.append((record["t"], proc["anon"] + proc.get("shmem", 0)))
            elif field in proc:
                points.append((record["t"], proc[field]))
    return points


def summary(path, skip_minutes):
    samples = load(path)
    if not samples:
        return "no samples in %s" % path
    window = [r for r in samples if r["t"] >= skip_minutes * 60.0]
    last = samples[-1]
    lines = [
        "soak %s: %d samples, %.0f min; workload %s requests, %s alerts, %d notifications received"
        % (
            path,
            len(samples),
            last["t"] / 60.0,
            last["workload"].get("requests", "?"),
            last["workload"].get("alerts", "?"),
            last["notifications"],
        )
    ]
    if len(window) < 2:
        lines.append("fewer than two samples after the first %d minutes: no growth figures yet" % skip_minutes)
        return "\n".join(lines)
    half = window[len(window) // 2]["t"]
    lines.append(
        "growth after the first %d min (%.0f min of samples), MB per hour (least squares); halves: %.0f-%.0f / %.0f-%.0f min"
        % (skip_minutes, (window[-1]["t"] - window[0]["t"]) / 60.0, window[0]["t"] / 60, half / 60, half / 60, window[-1]["t"] / 60)
    )
    lines.append(
        "%-10s %7s %8s %8s %8s %10s %8s %8s %8s %7s %5s  %s"
        % ("process", "pid", "RSS MiB", "RSS/h", "anon/h", "anon+shm/h", "1st half", "2nd half", "PssAnon/h", "fds",
           "thr", "verdict")
    )
    keys = []
    for record in window:
        for proc in record["procs"]:
            key = (proc["role"], proc["pid"])
            if key not in keys:
                keys.append(key)
    for key in keys:
        rss = series(window, key, "rss")
        anon = series(window, key, "anon")
        made = series(window, key, "made")
        first = [p for p in made if p[0] <= half]
        second = [p for p in made if p[0] >= half]
        fds = series(window, key, "fds")
        threads = series(window, key, "threads")
        # RSS also counts library and font pages the kernel may drop; the goal is about memory
        # the process made itself.
        growth = slope_per_hour(made)
        verdict = "ok" if growth <= GOAL_MB_PER_HOUR else "GROWS (> %.0f MB/h)" % GOAL_MB_PER_HOUR
        lines.append(
            "%-10s %7d %8.1f %+8.2f %+8.2f %+10.2f %+8.2f %+8.2f %+8.2f %3d->%-3d %5d  %s"
            % (
                key[0],
                key[1],
                rss[-1][1] / 1024.0 if rss else float("nan"),
                slope_per_hour(rss),
                slope_per_hour(anon),
                growth,
                slope_per_hour(first),
                slope_per_hour(second),
                slope_per_hour(series(window, key, "pss_anon")),
                fds[0][1] if fds else -1,
                fds[-1][1] if fds else -1,
                threads[-1][1] if threads else -1,
                verdict,
            )
        )
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "bin", "vonel"))
    parser.add_argument("--minutes", type=int, default=120)
    parser.add_argument("--out", default="soak.jsonl")
    parser.add_argument("--summary", metavar="FILE", help="print the summary of a soak's samples and exit")
    parser.add_argument("--skip-minutes", type=int, default=10)
    parser.add_argument("--bare", metavar="PROGRAM", help="soak the bare window (bench/bare_webkit.c) instead")
    parser.add_argument("--env", action="append", default=[], metavar="KEY=VALUE", help="extra environment for Vonel")
    options = parser.parse_args()
    if options.summary:
        print(summary(options.summary, options.skip_minutes))
        return
    run_soak(options)


if __name__ == "__main__":
    main()
