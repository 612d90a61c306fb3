#!/usr/bin/python3
"""End-to-end test harness for Vonel.

Standard library and python3-gi only; runs under Debian's /usr/bin/python3.
Every test file ends with

    if __name__ == "__main__":
        harness.main()        # strips "--bin PATH" (sets VONEL_BIN), runs unittest

A typical test:

    import unittest
    import harness

    class HomePageTest(unittest.TestCase):
        def test_engine_page_loads(self):
            with harness.Session() as s:
                prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
                report = s.path("report.jsonl")
                vonel = s.launch_vonel(prefix, {"TEST_ENGINE_REPORT": report})
                s.log.wait_for("Vonel.app launching...")
                s.log.wait_for("didFinish url=http://127.0.0.1:18765/")
                harness.wait_jsonl(report, lambda e: e["event"] == "beacon")
                wid = s.main_window(vonel.pid)
                shot = s.wait_painted(wid, lambda shot: shot.has((255, 0, 255)))
                s.terminate(vonel)
                self.assertEqual(s.wait_exit(vonel), 0)
                harness.wait_no_process(prefix)      # the engine went with it

Files and constants
    PYTHON              "/usr/bin/python3" (sees apt's python3-gi)
    PORT, BASE_URL      18765, "http://127.0.0.1:18765"
    APP_LOG             "/tmp/vonel_app.log"
    STANDIN_ENGINE      resources/backend/server.py (the bundled engine)
    FAKE_ENGINE         tests/e2e/fake_engine.py; its docstring lists the
                        TEST_ENGINE_* variables, events and pages
    FAKE_CLICK_TARGETS  {name: (href, target, css, rgb)} solid blocks on the
                        fake engine's home page; find one with shot.bbox(rgb)
    vonel_binary()      the binary under test: --bin, else $VONEL_BIN, else
                        build/bin/vonel; raises when it is not there

Session(lock=True, notify=True, notify_fail=False, notify_caps=None,
        url_recorder=True, compositor=False, screen="1920x1080x24")
    A context manager. Entering it takes /tmp/vonel-e2e.lock (lock=True, needed
    by anything that uses port 18765; do not nest locked sessions), checks that
    port 18765 is free, makes a private temp dir with HOME and the XDG
    directories, starts Xvfb, a private D-Bus session bus (no service
    activation), the recording notification server and the URL recorder.
    Leaving it stops every process the session started (process groups, then
    any process that still carries the session's marker variable, e.g. an
    engine that Vonel left behind), removes the temp dir (kept when
    VONEL_E2E_KEEP=1) and releases the lock. On an exception it prints the
    appended app log and the output of each launched program. harness.main()
    turns SIGTERM into an exit that runs this clean-up, and every child gets
    SIGTERM from the kernel if the test process dies even by SIGKILL.

    Attributes: tmp, home, data_home, config_home, cache_home, runtime_dir,
        display (":N"), bus_address, env (environment for children),
        data_dir ($XDG_DATA_HOME/Vonel), queue_path, log (a LogWatcher started
        when the session began), notify_record, url_record.
    path(name)                      tmp/name
    make_prefix(engine=None, binary=None, name="prefix", extra_files=None)
                                    copies the binary to PREFIX/bin/vonel and
                                    the engine (if any) to
                                    PREFIX/share/vonel/backend/server.py
    launch_vonel(prefix, extra_env=None, args=(), stdin=DEVNULL, cwd=None,
                 wrapper=())
                                    Popen in its own process group; output in
                                    proc.output_path; extra_env value None
                                    removes that variable; wrapper: argv
                                    prefix of a command that execs the rest
    launch_program(args, log_name, extra_env=None)
                                    the same for any command, e.g. ["vonel"]
                                    looked up on PATH (an installed Vonel)
    start_engine(script=FAKE_ENGINE, extra_env=None, port=PORT, wait=True)
                                    an engine started by the test itself
                                    (reuse case); waits until the port accepts
    terminate(proc, sig=SIGTERM)    signals the process itself, not its group
    wait_exit(proc, timeout=20)     returns the exit code, fails on time-out
    leftover_processes()            [(pid, cmdline)] still carrying the marker,
                                    other than the session's own helpers
    wait_no_leftovers(timeout=10)   fails if some stay
    notifications()                 Notify calls recorded so far (dicts)
    notify_calls(method=None)       every recorded call
    wait_notifications(count, timeout=10)
    start_notify_server(fail=False, caps=None, reply_delay=0) / stop_notify_server()
    opened_uris() / wait_uris(count, timeout=10)
                                    URIs handed to the default application;
                                    each launch is its own process, so URIs
                                    opened close together may arrive in any order
    write_queue(text_or_bytes)      appends to the queue file, opened anew
    windows(pid)                    visible X windows of that pid
    main_window(pid, timeout=30)    its largest visible window, waited for
    geometry(wid)                   Geometry(x, y, width, height), root coords
    xprop(wid, name)                raw xprop output line ("" if unset)
    focus(wid); key(wid, "ctrl+r", ...); click(x, y); click_in(wid, x, y)
    screenshot(region=None, path=None) -> Shot (root window or region)
    window_shot(wid, region=None, path=None) -> Shot; region is window-relative
    wait_painted(wid, predicate=None, region=None, timeout=20) -> Shot
                                    polls until predicate(shot) (default: not
                                    one uniform colour); WebKit paints some
                                    hundred ms after "load finished". Vonel's
                                    menu bar is painted before its page, so
                                    give a predicate, e.g. lambda shot:
                                    shot.has((239, 68, 68), tol=8) for the red
                                    full stop of the status page
    run(args, timeout=15)           runs a command with the session's env

LogWatcher(path=APP_LOG)
    Remembers the log's size when created and only reads what was appended.
    lines() raw lines; entries() LogLine(index, timestamp, message, raw);
    messages(); find(pattern, after=-1);
    wait_for(pattern, timeout=30, after=-1) -> LogLine; pattern is a
    substring or a compiled regex searched in the message; after = index of
    an earlier LogLine to search beyond;
    wait_sequence([p1, p2, ...], timeout=30) -> [LogLine] in that order.

Shot: width, height, path, pixel(x, y), colours(step), dominant(step),
    is_uniform(step), has(rgb, tol=0, step=1), count(rgb, tol=0, step=1),
    bbox(rgb) -> (x0, y0, x1, y1) inclusive or None, crop(x, y, w, h).

Helpers
    wait_until(predicate, timeout, interval=0.05, what="...") -> its value
    read_jsonl(path); wait_jsonl(path, predicate, timeout=15, count=1)
    http_get(url, timeout=2.0) -> (status, body bytes)
    queue_line(entry)   one alert-queue line for a dict, escaped as an engine
                        must (U+0085, U+2028, U+2029; no NaN), with its "\\n"
    processes(pattern) -> [(pid, cmdline)]; wait_no_process(pattern, timeout=10)
        pattern: substring or compiled regex of the joined command line
    port_in_use(port); port_owners(port); free_port_check(port=PORT, wait=5)
"""

import collections
import ctypes
import errno
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_engine  # noqa: E402

PYTHON = "/usr/bin/python3"
PORT = 18765
BASE_URL = "http://127.0.0.1:%d" % PORT
APP_LOG = "/tmp/vonel_app.log"
LOCK_FILE = "/tmp/vonel-e2e.lock"
LOCK_TIMEOUT = float(os.environ.get("VONEL_E2E_LOCK_TIMEOUT", "1800"))

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(E2E_DIR))
STANDIN_ENGINE = os.path.join(REPO, "resources", "backend", "server.py")
FAKE_ENGINE = os.path.join(E2E_DIR, "fake_engine.py")
NOTIFY_SERVER = os.path.join(E2E_DIR, "notify_server.py")
URL_RECORDER = os.path.join(E2E_DIR, "url_recorder.py")

FAKE_CLICK_TARGETS = fake_engine.CLICK_TARGETS
queue_line = fake_engine.encode_queue_line

MARKER_VARIABLE = "VONEL_E2E_SESSION"
HELPER_START_TIMEOUT = 15.0
STOP_GRACE = 3.0

# Variables of the developer's desktop that must not reach the test session.
_DESKTOP_VARIABLES = (
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS",
    "SESSION_MANAGER",
    "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE",
    "XDG_SESSION_DESKTOP",
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
    "DESKTOP_STARTUP_ID",
    "GIO_LAUNCHED_DESKTOP_FILE",
    "GIO_LAUNCHED_DESKTOP_FILE_PID",
)


class WaitTimeout(AssertionError):
    pass


# ---------------------------------------------------------------- entry point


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


def vonel_binary():
    path = os.environ.get("VONEL_BIN") or os.path.join(REPO, "build", "bin", "vonel")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise RuntimeError("Vonel binary not found at %s (pass --bin PATH or set VONEL_BIN)" % path)
    return path


# ------------------------------------------------------------ generic waiting


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WaitTimeout("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_jsonl(path):
    """The complete JSON lines of a file; a missing file reads as empty."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    records = []
    for line in data.split(b"\n")[:-1]:
        if line.strip():
            records.append(json.loads(line.decode("utf-8")))
    return records


def wait_jsonl(path, predicate, timeout=15.0, count=1):
    """Waits until count records of path satisfy predicate; returns them
    (a single record when count is 1)."""

    def matching():
        found = [r for r in read_jsonl(path) if predicate(r)]
        return found if len(found) >= count else None

    found = wait_until(matching, timeout, what="%d matching record(s) in %s" % (count, path))
    return found[0] if count == 1 else found[:count]


def http_get(url, timeout=2.0):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


# ------------------------------------------------------------------ the log


LogLine = collections.namedtuple("LogLine", "index timestamp message raw")
_LOG_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000)\] (.*)$", re.S)


def _matches(pattern, text):
    if isinstance(pattern, str):
        return pattern in text
    return pattern.search(text) is not None


class LogWatcher:
    """Reads only what was appended to the app log since it was created."""

    def __init__(self, path=APP_LOG):
        self.path = path
        try:
            self.start = os.stat(path).st_size
        except FileNotFoundError:
            self.start = 0

    def raw(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                # A log that was removed or cut since the start is read whole.
                f.seek(self.start if size >= self.start else 0)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def lines(self):
        """Complete lines only; a line still being written is left out."""
        return self.raw().split("\n")[:-1]

    def entries(self):
        result = []
        for index, line in enumerate(self.lines()):
            match = _LOG_LINE.match(line)
            if match:
                result.append(LogLine(index, match.group(1), match.group(2), line))
            else:
                result.append(LogLine(index, None, line, line))
        return result

    def messages(self):
        return [entry.message for entry in self.entries()]

    def find(self, pattern, after=-1):
        for entry in self.entries():
            if entry.index > after and _matches(pattern, entry.message):
                return entry
        return None

    def wait_for(self, pattern, timeout=30.0, after=-1):
        try:
            return wait_until(lambda: self.find(pattern, after), timeout, what="log line %r" % (pattern,))
        except WaitTimeout as error:
            raise WaitTimeout("%s; appended log:\n%s" % (error, self.raw()[-4000:])) from None

    def wait_sequence(self, patterns, timeout=30.0):
        found, after = [], -1
        deadline = time.monotonic() + timeout
        for pattern in patterns:
            entry = self.wait_for(pattern, max(0.0, deadline - time.monotonic()), after)
            found.append(entry)
            after = entry.index
        return found


# ---------------------------------------------------------------- processes


def _proc_read(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return None


def _alive(pid):
    stat = _proc_read(pid, "stat")
    if stat is None:
        return False
    return stat.rsplit(b")", 1)[-1].split()[0] != b"Z"


def _all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def _cmdline(pid):
    data = _proc_read(pid, "cmdline")
    if not data:
        return None
    return " ".join(arg.decode("utf-8", "replace") for arg in data.split(b"\0") if arg)


def processes(pattern):
    """Live processes (other than this one) whose command line matches."""
    found = []
    for pid in _all_pids():
        if pid == os.getpid() or not _alive(pid):
            continue
        cmdline = _cmdline(pid)
        if cmdline and _matches(pattern, cmdline):
            found.append((pid, cmdline))
    return found


def wait_no_process(pattern, timeout=10.0):
    try:
        wait_until(lambda: not processes(pattern), timeout, interval=0.1, what="no process matching %r" % (pattern,))
    except WaitTimeout:
        raise WaitTimeout("processes still running: %r" % processes(pattern)) from None


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_test():
    """Runs in the child: SIGTERM when the test process dies, even by SIGKILL,
    so nothing outlives a killed test."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


def _stop_popen(proc, grace=STOP_GRACE):
    """SIGTERM to the process group, SIGKILL after the grace time."""
    if proc is None:
        return
    if proc.poll() is None:
        _signal_group(proc.pid, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    # Whatever is left in the group (children of the leader) goes too.
    _signal_group(proc.pid, signal.SIGKILL)
    if proc.poll() is None:
        proc.wait(grace)


# --------------------------------------------------------------------- port


def port_in_use(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.settimeout(0.5)
        if probe.connect_ex(("127.0.0.1", port)) == 0:
            return True
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as binder:
        binder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            binder.bind(("127.0.0.1", port))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                return True
            raise
    return False


def port_owners(port):
    """[(pid, cmdline)] of processes holding a TCP socket bound to port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            continue
    owners = []
    for pid in _all_pids():
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                owners.append((pid, _cmdline(pid)))
                break
    return owners


def free_port_check(port=PORT, wait=5.0):
    """Fails clearly when something holds the port after a short grace time
    (a previous test's engine may still be on its way out)."""
    try:
        wait_until(lambda: not port_in_use(port), wait, interval=0.1, what="port %d to be free" % port)
    except WaitTimeout:
        raise AssertionError("port %d is in use by %r; end that process first" % (port, port_owners(port))) from None


# ---------------------------------------------------------------- screenshots


_CAPTURE_SCRIPT = r"""
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
out, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:6])
root = Gdk.get_default_root_window()
rw, rh = root.get_width(), root.get_height()
if w <= 0 or h <= 0:
    x, y, w, h = 0, 0, rw, rh
x0, y0 = max(0, x), max(0, y)
x1, y1 = min(rw, x + w), min(rh, y + h)
if x1 <= x0 or y1 <= y0:
    sys.exit("region outside the screen")
pixbuf = Gdk.pixbuf_get_from_window(root, x0, y0, x1 - x0, y1 - y0)
if pixbuf is None:
    sys.exit("capture failed")
pixbuf.savev(out, "png", [], [])
"""


class Shot:
    """A captured PNG with simple pixel queries (RGB, alpha ignored)."""

    def __init__(self, path):
        import gi

        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf

        pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
        self.path = path
        self.width = pixbuf.get_width()
        self.height = pixbuf.get_height()
        self._stride = pixbuf.get_rowstride()
        self._channels = pixbuf.get_n_channels()
        self._pixels = pixbuf.get_pixels()

    def pixel(self, x, y):
        offset = y * self._stride + x * self._channels
        return tuple(self._pixels[offset:offset + 3])

    def _row(self, y):
        start = y * self._stride
        return self._pixels[start:start + self.width * self._channels]

    def _sample(self, step):
        for y in range(0, self.height, step):
            row = self._row(y)
            for offset in range(0, len(row), self._channels * step):
                yield row[offset], row[offset + 1], row[offset + 2]

    def colours(self, step=1):
        return collections.Counter(self._sample(step))

    def dominant(self, step=2):
        return self.colours(step).most_common(1)[0][0]

    def is_uniform(self, step=1):
        first = self.pixel(0, 0)
        return all(colour == first for colour in self._sample(step))

    def count(self, rgb, tol=0, step=1):
        r, g, b = rgb
        return sum(
            1 for (pr, pg, pb) in self._sample(step) if abs(pr - r) <= tol and abs(pg - g) <= tol and abs(pb - b) <= tol
        )

    def has(self, rgb, tol=0, step=1):
        if tol == 0 and step == 1:
            return self.bbox(rgb) is not None
        return self.count(rgb, tol, step) > 0

    def bbox(self, rgb):
        """Inclusive bounding box (x0, y0, x1, y1) of the exact colour, or None."""
        if self._channels == 3:
            needle = bytes(rgb)
        else:
            needle = None
        box = None
        for y in range(self.height):
            row = self._row(y)
            xs = self._find_in_row(row, rgb, needle)
            if xs is None:
                continue
            first, last = xs
            if box is None:
                box = [first, y, last, y]
            else:
                box = [min(box[0], first), box[1], max(box[2], last), y]
        return tuple(box) if box else None

    def _find_in_row(self, row, rgb, needle):
        channels = self._channels
        if needle is None:
            hits = [i // channels for i in range(0, len(row), channels) if tuple(row[i:i + 3]) == tuple(rgb)]
            return (hits[0], hits[-1]) if hits else None
        first = last = None
        index = row.find(needle)
        while index != -1:
            if index % channels == 0:
                first = index // channels
                break
            index = row.find(needle, index + 1)
        if first is None:
            return None
        index = row.rfind(needle)
        while index != -1:
            if index % channels == 0:
                last = index // channels
                break
            index = row.rfind(needle, 0, index + len(needle) - 1)
        return first, last

    def crop(self, x, y, w, h):
        """A new Shot of a part of this one (written next to it)."""
        import gi

        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf

        pixbuf = GdkPixbuf.Pixbuf.new_from_file(self.path).new_subpixbuf(x, y, w, h)
        path = "%s.crop-%d-%d-%d-%d.png" % (self.path[:-4], x, y, w, h)
        pixbuf.savev(path, "png", [], [])
        return Shot(path)


Geometry = collections.namedtuple("Geometry", "x y width height")


# ------------------------------------------------------------------ session


_DBUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=%(socket)s</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%(services)s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

_URL_HANDLER_ID = "vonel-test-url-recorder.desktop"
_URL_SCHEMES = ("http", "https", "mailto")


def _desktop_quote(arg):
    return '"%s"' % re.sub(r'(["`$\\])', r"\\\1", arg)


class Session:
    def __init__(
        self,
        lock=True,
        notify=True,
        notify_fail=False,
        notify_caps=None,
        url_recorder=True,
        compositor=False,
        screen="1920x1080x24",
    ):
        self.lock = lock
        self.notify = notify
        self.notify_fail = notify_fail
        self.notify_caps = notify_caps
        self.url_recorder = url_recorder
        self.compositor = compositor
        self.screen = screen
        self._lock_file = None
        self._helpers = []  # infrastructure processes, stopped last, in reverse
        self._apps = []  # Vonel and engines started by the test
        self._notify_proc = None
        self._shot_count = 0
        self.tmp = None

    # -- set-up --------------------------------------------------------------

    def __enter__(self):
        try:
            self._setup()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.dump_diagnostics()
        self.close()
        return False

    def _setup(self):
        if self.lock:
            self._take_lock()
            free_port_check(PORT)
        self.tmp = tempfile.mkdtemp(prefix="vonel-e2e-")
        self.home = self.path("home")
        self.data_home = self.path("home/.local/share")
        self.config_home = self.path("home/.config")
        self.cache_home = self.path("home/.cache")
        self.runtime_dir = self.path("runtime")
        for directory in (self.data_home, self.config_home, self.cache_home, self.runtime_dir):
            os.makedirs(directory, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)
        self.data_dir = os.path.join(self.data_home, "Vonel")
        self.queue_path = os.path.join(self.data_dir, "notify_queue.jsonl")
        self.notify_record = self.path("notifications.jsonl")
        self.url_record = self.path("opened-uris.txt")
        self.log = LogWatcher()

        env = {k: v for k, v in os.environ.items() if k not in _DESKTOP_VARIABLES}
        env.update(
            {
                "HOME": self.home,
                "XDG_DATA_HOME": self.data_home,
                "XDG_CONFIG_HOME": self.config_home,
                "XDG_CACHE_HOME": self.cache_home,
                "XDG_RUNTIME_DIR": self.runtime_dir,
                "GDK_BACKEND": "x11",
                # No accessibility bus and no dconf: nothing outside the session.
                "NO_AT_BRIDGE": "1",
                "GSETTINGS_BACKEND": "memory",
                MARKER_VARIABLE: self.tmp,
            }
        )
        env.setdefault("LANG", "C.UTF-8")
        self.env = env

        self._start_xvfb()
        self._start_bus()
        if self.compositor:
            self._start_compositor()
        if self.notify:
            self.start_notify_server(fail=self.notify_fail, caps=self.notify_caps)
        if self.url_recorder:
            self._install_url_recorder()

    def _take_lock(self):
        fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        deadline = time.monotonic() + LOCK_TIMEOUT
        told = False
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    os.close(fd)
                    raise AssertionError("could not take %s within %.0f s" % (LOCK_FILE, LOCK_TIMEOUT))
                if not told:
                    print("waiting for %s (another end-to-end test runs)" % LOCK_FILE, file=sys.stderr, flush=True)
                    told = True
                time.sleep(0.2)
        self._lock_file = fd

    def _popen_helper(self, args, log_name, **kwargs):
        out = open(self.path(log_name), "wb")
        try:
            proc = subprocess.Popen(
                args,
                env=kwargs.pop("env", self.env),
                stdin=subprocess.DEVNULL,
                stdout=kwargs.pop("stdout", out),
                stderr=out,
                start_new_session=True,
                preexec_fn=_die_with_test,
                **kwargs,
            )
        finally:
            out.close()
        proc.output_path = self.path(log_name)
        self._helpers.append(proc)
        return proc

    def _read_line(self, fd, proc, what):
        data = b""
        deadline = time.monotonic() + HELPER_START_TIMEOUT
        while not data.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RuntimeError("%s did not start in time" % what)
            ready, _, _ = select.select([fd], [], [], min(remaining, 0.5))
            if ready:
                chunk = os.read(fd, 256)
                if not chunk:
                    break
                data += chunk
            elif proc.poll() is not None:
                break
        if not data.endswith(b"\n"):
            raise RuntimeError("%s failed to start: %s" % (what, self._tail(proc.output_path)))
        return data.decode().strip()

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        try:
            proc = self._popen_helper(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp", "-noreset"],
                "xvfb.log",
                pass_fds=(write_end,),
            )
            os.close(write_end)
            write_end = None
            number = self._read_line(read_end, proc, "Xvfb")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.display = ":" + number
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        services = self.path("dbus-services")
        os.makedirs(services, exist_ok=True)
        config = self.path("dbus-session.conf")
        with open(config, "w") as f:
            f.write(_DBUS_CONFIG % {"socket": self.path("bus"), "services": services})
        read_end, write_end = os.pipe()
        try:
            proc = self._popen_helper(
                ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=%d" % write_end],
                "dbus.log",
                pass_fds=(write_end,),
            )
            os.close(write_end)
            write_end = None
            self.bus_address = self._read_line(read_end, proc, "dbus-daemon")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    def _start_compositor(self):
        self._popen_helper(["xcompmgr"], "xcompmgr.log")
        check = (
            "import gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
            "import sys; sys.exit(0 if Gdk.Screen.get_default().is_composited() else 1)"
        )
        wait_until(
            lambda: subprocess.run([PYTHON, "-c", check], env=self.env).returncode == 0,
            HELPER_START_TIMEOUT,
            interval=0.1,
            what="xcompmgr to take the compositing selection",
        )

    def start_notify_server(self, fail=False, caps=None, reply_delay=0.0):
        """Starts (or restarts) the recording notification server."""
        self.stop_notify_server()
        ready = self.path("notify-ready")
        if os.path.exists(ready):
            os.unlink(ready)
        args = [PYTHON, NOTIFY_SERVER, self.notify_record, "--ready-file", ready]
        if fail:
            args.append("--fail")
        if caps is not None:
            args += ["--caps", ",".join(caps)]
        if reply_delay:
            args += ["--reply-delay", str(reply_delay)]
        proc = self._popen_helper(args, "notify-server.log")
        self._notify_proc = proc

        def started():
            if proc.poll() is not None:
                raise RuntimeError("notification server exited: %s" % self._tail(proc.output_path))
            return os.path.exists(ready)

        wait_until(started, HELPER_START_TIMEOUT, what="the notification server to own its name")
        return proc

    def stop_notify_server(self):
        if self._notify_proc is not None:
            _stop_popen(self._notify_proc)
            self._helpers.remove(self._notify_proc)
            self._notify_proc = None

    def _install_url_recorder(self):
        applications = os.path.join(self.data_home, "applications")
        os.makedirs(applications, exist_ok=True)
        exec_line = " ".join(_desktop_quote(a) for a in (PYTHON, URL_RECORDER, self.url_record)) + " %u"
        with open(os.path.join(applications, _URL_HANDLER_ID), "w") as f:
            f.write(
                "[Desktop Entry]\nType=Application\nName=Vonel test URL recorder\n"
                "Exec=%s\nNoDisplay=true\nTerminal=false\nMimeType=%s\n"
                % (exec_line, "".join("x-scheme-handler/%s;" % s for s in _URL_SCHEMES))
            )
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for scheme in _URL_SCHEMES:
                f.write("x-scheme-handler/%s=%s\n" % (scheme, _URL_HANDLER_ID))

    # -- tear-down -----------------------------------------------------------

    def close(self):
        for proc in self._apps:
            _stop_popen(proc)
        self._sweep_marked()
        for proc in reversed(self._helpers):
            _stop_popen(proc)
        self._helpers.clear()
        self._apps.clear()
        self._notify_proc = None
        if self.tmp and os.environ.get("VONEL_E2E_KEEP") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)
        elif self.tmp:
            print("kept session directory %s" % self.tmp, file=sys.stderr)
        if self._lock_file is not None:
            os.close(self._lock_file)
            self._lock_file = None

    def _marked_pids(self):
        if not self.tmp:
            return []
        marker = ("%s=%s" % (MARKER_VARIABLE, self.tmp)).encode()
        helpers = {proc.pid for proc in self._helpers}
        found = []
        for pid in _all_pids():
            if pid == os.getpid() or pid in helpers or not _alive(pid):
                continue
            environ = _proc_read(pid, "environ")
            if environ and marker in environ.split(b"\0"):
                found.append(pid)
        return found

    def leftover_processes(self):
        return [(pid, _cmdline(pid)) for pid in self._marked_pids()]

    def wait_no_leftovers(self, timeout=10.0):
        """Waits until no process of the session is left but its own helpers
        (WebKit's helper processes need a moment after Vonel exits)."""
        try:
            wait_until(lambda: not self.leftover_processes(), timeout, interval=0.1, what="no leftover processes")
        except WaitTimeout:
            raise WaitTimeout("leftover processes: %r" % self.leftover_processes()) from None

    def _sweep_marked(self):
        pids = self._marked_pids()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            try:
                wait_until(lambda: not any(_alive(p) for p in pids), STOP_GRACE, interval=0.05)
                return
            except WaitTimeout:
                continue

    def _tail(self, path, size=3000):
        try:
            with open(path, "rb") as f:
                f.seek(max(0, os.fstat(f.fileno()).st_size - size))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def dump_diagnostics(self, stream=None):
        stream = stream or sys.stderr
        if self.tmp is None:
            return
        print("---- session %s (display %s)" % (self.tmp, getattr(self, "display", "?")), file=stream)
        if getattr(self, "log", None) is not None:
            print("---- appended %s:\n%s" % (APP_LOG, self.log.raw()[-4000:]), file=stream)
        for proc in self._apps + self._helpers:
            tail = self._tail(proc.output_path)
            if tail:
                print("---- output of %s:\n%s" % (" ".join(map(str, proc.args)), tail), file=stream)
        stream.flush()

    # -- files ---------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.tmp, name)

    def make_prefix(self, engine=None, binary=None, name="prefix", extra_files=None):
        """A private install prefix: copies (not links) the binary and the engine."""
        prefix = self.path(name)
        bin_dir = os.path.join(prefix, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy2(binary or vonel_binary(), os.path.join(bin_dir, "vonel"))
        if engine is not None:
            backend = os.path.join(prefix, "share", "vonel", "backend")
            os.makedirs(backend, exist_ok=True)
            shutil.copy2(engine, os.path.join(backend, "server.py"))
        for relative, source in (extra_files or {}).items():
            target = os.path.join(prefix, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
        return prefix

    def write_queue(self, data):
        """Appends to the notification queue, opening it anew like an engine."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        os.makedirs(self.data_dir, exist_ok=True)
        fd = os.open(self.queue_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    # -- programs ------------------------------------------------------------

    def _child_env(self, extra_env):
        env = dict(self.env)
        for key, value in (extra_env or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = str(value)
        return env

    def _popen_app(self, args, log_name, extra_env, stdin, cwd):
        out = open(self.path(log_name), "wb")
        try:
            proc = subprocess.Popen(
                args,
                env=self._child_env(extra_env),
                stdin=stdin,
                stdout=out,
                stderr=out,
                cwd=cwd or self.tmp,
                start_new_session=True,
                preexec_fn=_die_with_test,
            )
        finally:
            out.close()
        proc.output_path = self.path(log_name)
        self._apps.append(proc)
        return proc

    def launch_vonel(self, prefix, extra_env=None, args=(), stdin=subprocess.DEVNULL, cwd=None, wrapper=()):
        """wrapper: a command that ends by exec-ing the argument vector that follows it."""
        count = sum(1 for p in self._apps if os.path.basename(p.output_path).startswith("vonel"))
        return self._popen_app(
            [*wrapper, os.path.join(prefix, "bin", "vonel"), *args], "vonel-%d.out" % (count + 1), extra_env, stdin, cwd
        )

    def launch_program(self, args, log_name, extra_env=None):
        """Any command (e.g. ["vonel"] found on PATH) run like launch_vonel runs Vonel."""
        return self._popen_app(list(args), log_name, extra_env, subprocess.DEVNULL, None)

    def start_engine(self, script=FAKE_ENGINE, extra_env=None, port=PORT, wait=True):
        """An engine started by the test, not by Vonel (the reuse case)."""
        env = {"PORT": str(port), "VONEL_DATA_DIR": self.data_dir, "PYTHONUNBUFFERED": "1"}
        env.update(extra_env or {})
        os.makedirs(self.data_dir, exist_ok=True)
        proc = self._popen_app(
            [PYTHON, script], "engine-%d.out" % len(self._apps), env, subprocess.DEVNULL, os.path.dirname(script)
        )
        if wait:

            def listening():
                if proc.poll() is not None:
                    raise RuntimeError("engine exited: %s" % self._tail(proc.output_path))
                return port_in_use(port)

            wait_until(listening, HELPER_START_TIMEOUT, what="the engine to listen on %d" % port)
        return proc

    def terminate(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            os.kill(proc.pid, sig)

    def wait_exit(self, proc, timeout=20.0):
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout("pid %d (%s) did not exit within %.0f s" % (proc.pid, proc.args[0], timeout)) from None

    def run(self, args, timeout=15.0, check=True):
        result = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(args), result.returncode, result.stderr.strip()))
        return result

    # -- notifications and URLs ----------------------------------------------

    def notify_calls(self, method=None):
        return [r for r in read_jsonl(self.notify_record) if method is None or r["method"] == method]

    def notifications(self):
        return self.notify_calls("Notify")

    def wait_notifications(self, count, timeout=10.0):
        return wait_jsonl(self.notify_record, lambda r: r["method"] == "Notify", timeout, count=count)

    def opened_uris(self):
        try:
            with open(self.url_record, encoding="utf-8") as f:
                return f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []

    def wait_uris(self, count, timeout=10.0):
        return wait_until(
            lambda: self.opened_uris() if len(self.opened_uris()) >= count else None,
            timeout,
            what="%d URI(s) handed to the default application" % count,
        )

    # -- windows -------------------------------------------------------------

    def windows(self, pid):
        result = self.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False)
        return [int(line) for line in result.stdout.split()]

    def main_window(self, pid, timeout=30.0):
        ids = wait_until(lambda: self.windows(pid), timeout, interval=0.1, what="a visible window of pid %d" % pid)
        return max(ids, key=lambda wid: self.geometry(wid).width * self.geometry(wid).height)

    def geometry(self, wid):
        text = self.run(["xwininfo", "-id", str(wid)]).stdout
        values = {}
        for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"), ("width", "Width"),
                           ("height", "Height")):
            values[key] = int(re.search(r"^\s*%s:\s*(-?\d+)" % label, text, re.M).group(1))
        return Geometry(**values)

    def xprop(self, wid, name):
        result = self.run(["xprop", "-id", str(wid), name], check=False)
        text = result.stdout.strip()
        return "" if "not found" in text or "no such atom" in text else text

    def focus(self, wid):
        self.run(["xdotool", "windowfocus", "--sync", str(wid)])

    def key(self, wid, *keys):
        """Focuses the window, then types each key combination ("ctrl+shift+r")."""
        self.focus(wid)
        self.run(["xdotool", "key", "--clearmodifiers", "--delay", "50", *keys])

    def click(self, x, y, button=1):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)])

    def click_in(self, wid, x, y, button=1):
        geometry = self.geometry(wid)
        self.click(geometry.x + x, geometry.y + y, button)

    # -- screenshots ---------------------------------------------------------

    def screenshot(self, region=None, path=None):
        """Root window (or region (x, y, w, h) in root coordinates) as a Shot."""
        self._shot_count += 1
        path = path or self.path("shot-%d.png" % self._shot_count)
        x, y, w, h = region or (0, 0, 0, 0)
        self.run([PYTHON, "-c", _CAPTURE_SCRIPT, path, str(x), str(y), str(w), str(h)])
        return Shot(path)

    def window_shot(self, wid, region=None, path=None):
        """The window, or region (x, y, w, h) relative to it, as a Shot."""
        geometry = self.geometry(wid)
        x, y, w, h = region or (0, 0, geometry.width, geometry.height)
        return self.screenshot((geometry.x + x, geometry.y + y, w, h), path)

    def wait_painted(self, wid, predicate=None, region=None, timeout=20.0):
        predicate = predicate or (lambda shot: not shot.is_uniform(step=2))
        last = []

        def painted():
            shot = self.window_shot(wid, region)
            last[:] = [shot]
            return shot if predicate(shot) else None

        try:
            return wait_until(painted, timeout, interval=0.15, what="window %d to be painted" % wid)
        except WaitTimeout as error:
            raise WaitTimeout("%s; last capture %s" % (error, last[0].path if last else "none")) from None


if __name__ == "__main__":
    print(__doc__)
