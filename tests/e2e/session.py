"""One test's private desktop: Xvfb, a D-Bus session, a notification server, a URL recorder,
a temporary HOME, and the processes a test starts, all stopped when the session closes."""

import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from settings import SCREEN, BANNER_WIDTH, vonel_binary, APP_LOG, KEEPER_COMPONENT, FAKE_ENGINE, HELPER_START_TIMEOUT, LOCK_FILE, LOCK_TIMEOUT, MARKER_VARIABLE, NOTIFY_SERVER, PORT, PYTHON, STOP_GRACE, URL_RECORDER, WaitTimeout, DESKTOP_VARIABLES  # noqa: E402
from waits import LogWatcher, read_jsonl, wait_jsonl, wait_until  # noqa: E402
from procs import alive, all_pids, command_line, die_with_test, proc_read, stop_popen, free_port_check, port_in_use, processes  # noqa: E402
from shots import CAPTURE_SCRIPT, Geometry, Shot  # noqa: E402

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


# Round trips to the main loop, one line "monotonic-end round-trip-seconds" each, until killed:
# org.gtk.Actions.List on Vonel's application object is answered by its main loop.
_PROBER_SCRIPT = r"""
import sys, time
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
out = open(sys.argv[1], "w", buffering=1)
call_timeout_ms = int(sys.argv[2])
while True:
    start = time.monotonic()
    bus.call_sync("app.vonel.Vonel", "/app/vonel/Vonel", "org.gtk.Actions", "List",
                  None, None, Gio.DBusCallFlags.NONE, call_timeout_ms, None)
    end = time.monotonic()
    out.write("%.6f %.6f\n" % (end, end - start))
"""


def main_loop_round_trips(path):
    """The prober's record as (started, round-trip seconds) pairs, monotonic clock."""
    pairs = []
    with open(path) as f:
        for text in f:
            parts = text.split()
            if len(parts) == 2:
                finished, round_trip = float(parts[0]), float(parts[1])
                pairs.append((finished - round_trip, round_trip))
    return pairs


def _desktop_quote(arg):
    return '"%s"' % re.sub(r'(["`$\\])', r"\\\1", arg)


class Session:
    def __init__(
        self,
        lock=True,
        notify=True,
        notify_fail=False,
        url_recorder=True,
        compositor=False,
    ):
        self.lock = lock
        self.notify = notify
        self.notify_fail = notify_fail
        self.url_recorder = url_recorder
        self.compositor = compositor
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

        env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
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
            self.start_notify_server(fail=self.notify_fail)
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

    def _spawn(self, args, log_name, started, **popen_kwargs):
        """Starts args in its own session, its output (stdout unless given) in log_name, and
        adds it to started, the list close() stops."""
        out = open(self.path(log_name), "wb")
        try:
            popen_kwargs.setdefault("stdout", out)
            proc = subprocess.Popen(args, stderr=out, start_new_session=True, preexec_fn=die_with_test, **popen_kwargs)
        finally:
            out.close()
        proc.output_path = self.path(log_name)
        started.append(proc)
        return proc

    def _popen_helper(self, args, log_name, **kwargs):
        kwargs.setdefault("env", self.env)
        return self._spawn(args, log_name, self._helpers, stdin=subprocess.DEVNULL, **kwargs)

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
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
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

    def start_notify_server(self, fail=False, caps=None, reply_delay=0.0, **options):
        """Starts (or restarts) the recording notification server; options are its further
        command-line options (first_reply_delay=2.5 gives --first-reply-delay 2.5)."""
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
        for name, value in options.items():
            args += ["--" + name.replace("_", "-"), str(value)]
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
            stop_popen(self._notify_proc)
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
            stop_popen(proc)
        self._sweep_marked()
        for proc in reversed(self._helpers):
            stop_popen(proc)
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
        for pid in all_pids():
            if pid == os.getpid() or pid in helpers or not alive(pid):
                continue
            environ = proc_read(pid, "environ")
            if environ and marker in environ.split(b"\0"):
                found.append(pid)
        return found

    def leftover_processes(self):
        return [(pid, command_line(pid)) for pid in self._marked_pids()]

    def _sweep_marked(self):
        pids = self._marked_pids()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            try:
                wait_until(lambda: not any(alive(p) for p in pids), STOP_GRACE, interval=0.05)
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
        # The engine's keeper, where vonel looks for it: PREFIX/libexec/vonel beside PREFIX/bin.
        keeper = os.path.join(os.path.dirname(os.path.dirname(binary or vonel_binary())), KEEPER_COMPONENT)
        if os.path.exists(keeper):
            os.makedirs(os.path.join(prefix, os.path.dirname(KEEPER_COMPONENT)), exist_ok=True)
            shutil.copy2(keeper, os.path.join(prefix, KEEPER_COMPONENT))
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
        return self._spawn(args, log_name, self._apps, env=self._child_env(extra_env), stdin=stdin, cwd=cwd or self.tmp)

    def launch_vonel(self, prefix, extra_env=None, stdin=subprocess.DEVNULL, cwd=None, wrapper=()):
        """wrapper: a command that ends by exec-ing the argument vector that follows it."""
        count = sum(1 for p in self._apps if os.path.basename(p.output_path).startswith("vonel"))
        return self._popen_app(
            [*wrapper, os.path.join(prefix, "bin", "vonel")], "vonel-%d.out" % (count + 1), extra_env, stdin, cwd
        )

    def launch_program(self, args, log_name, extra_env=None):
        """Any command (e.g. ["vonel"] found on PATH) run like launch_vonel runs Vonel."""
        return self._popen_app(list(args), log_name, extra_env, subprocess.DEVNULL, None)

    def start_engine(self, script=FAKE_ENGINE, extra_env=None, port=PORT, wait=True):
        """An engine started by the test, not by Vonel (the reuse case); waits until it listens."""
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
            pass
        # SIGABRT makes a Python helper print where each of its threads stands.
        os.kill(proc.pid, signal.SIGABRT)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        where = self._tail(proc.output_path) if getattr(proc, "output_path", None) else ""
        raise WaitTimeout(
            "pid %d (%s) did not exit within %.0f s: %s" % (proc.pid, proc.args[0], timeout, where)
        )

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

    def default_application_environment(self):
        """The environment the default application was last started with."""
        with open(self.url_record + ".env", encoding="utf-8") as f:
            return json.load(f)

    def wait_uris(self, count, timeout=10.0):
        return wait_until(
            lambda: self.opened_uris() if len(self.opened_uris()) >= count else None,
            timeout,
            what="%d URI(s) handed to the default application" % count,
        )

    # -- windows -------------------------------------------------------------

    def start_main_loop_prober(self, path, call_timeout_ms):
        """Calls Vonel's main loop back to back, each round trip a line in path (see
        main_loop_round_trips); runs until killed or the session closes."""
        return self._popen_helper([PYTHON, "-c", _PROBER_SCRIPT, path, str(call_timeout_ms)], "prober.log")

    def banners(self, pid):
        """Vonel's banner windows, told apart by their width."""
        found = []
        for wid in self.windows(pid):
            try:
                if self.geometry(wid).width == BANNER_WIDTH:
                    found.append(wid)
            except RuntimeError:
                pass  # destroyed since it was listed
        return found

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
        self.run([PYTHON, "-c", CAPTURE_SCRIPT, path, str(x), str(y), str(w), str(h)])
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
