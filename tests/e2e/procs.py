"""Processes and the engine port: finding, waiting for and stopping processes; who listens."""

import ctypes
import errno
import os
import re
import signal
import socket
import subprocess
import time

from settings import PORT, STOP_GRACE, WaitTimeout  # noqa: E402
from waits import matches, wait_until  # noqa: E402

# ---------------------------------------------------------------- processes


def proc_read(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return None


def alive(pid):
    stat = proc_read(pid, "stat")
    if stat is None:
        return False
    return stat.rsplit(b")", 1)[-1].split()[0] != b"Z"


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def descendants(root):
    children = {}
    for pid in all_pids():
        stat = proc_read(pid, "stat")
        try:
            parent = int(stat.rsplit(b")", 1)[1].split()[1])
        except (AttributeError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


WEB_PROCESS = b"WebKitWebProces"  # the kernel cuts names to 15 characters


def web_processes(root):
    """The page processes (WebKitWebProcess) among root's descendants."""
    return [pid for pid in descendants(root) if (proc_read(pid, "comm") or b"").strip() == WEB_PROCESS]


def seccomp_mode(pid):
    status = (proc_read(pid, "status") or b"").decode()
    found = re.search(r"^Seccomp:\s*(\d+)", status, re.M)
    return int(found.group(1)) if found else None


def mount_namespace(pid):
    try:
        return os.readlink("/proc/%d/ns/mnt" % pid)
    except OSError:
        return None


def assert_pages_sandboxed(vonel_pid, pids=None):
    """Vonel's page processes (or those of pids) run in WebKit's sandbox: each in a mount
    namespace other than Vonel's and under a seccomp filter, seen from outside; tests that need
    the sandbox on call it."""
    # Named so only after bubblewrap has made its namespaces, set the filter and run it.
    found = pids or wait_until(lambda: web_processes(vonel_pid), 30, what="a page process under pid %d" % vonel_pid)
    own = mount_namespace(vonel_pid)
    for pid in found:
        namespace, mode = mount_namespace(pid), seccomp_mode(pid)
        if namespace is None or namespace == own or mode != 2:
            raise AssertionError("page process %d not sandboxed: mount namespace %s (Vonel's %s), Seccomp %s"
                                 % (pid, namespace, own, mode))
    return found


def command_line(pid):
    data = proc_read(pid, "cmdline")
    if not data:
        return None
    return " ".join(arg.decode("utf-8", "replace") for arg in data.split(b"\0") if arg)


def processes(pattern):
    """Live processes (other than this one) whose command line matches."""
    found = []
    for pid in all_pids():
        if pid == os.getpid() or not alive(pid):
            continue
        cmdline = command_line(pid)
        if cmdline and matches(pattern, cmdline):
            found.append((pid, cmdline))
    return found


def wait_no_process(pattern, timeout=10.0):
    try:
        wait_until(lambda: not processes(pattern), timeout, interval=0.1, what="no process matching %r" % (pattern,))
    except WaitTimeout:
        raise WaitTimeout("processes still running: %r" % processes(pattern)) from None


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def die_with_test():
    """Runs in the child: SIGTERM when the test process dies, even by SIGKILL,
    so nothing outlives a killed test."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


def stop_popen(proc, grace=STOP_GRACE):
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
    for pid in all_pids():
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
                owners.append((pid, command_line(pid)))
                break
    return owners


def free_port_check(port=PORT, wait=5.0):
    """Fails clearly when something holds the port after a short grace time
    (a previous test's engine may still be on its way out)."""
    try:
        wait_until(lambda: not port_in_use(port), wait, interval=0.1, what="port %d to be free" % port)
    except WaitTimeout:
        raise AssertionError("port %d is in use by %r; end that process first" % (port, port_owners(port))) from None
