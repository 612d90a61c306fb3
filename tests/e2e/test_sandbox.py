#!/usr/bin/python3
"""The page's process in WebKit's bubblewrap sandbox: found among Vonel's processes and looked at
from outside through /proc, and what Vonel says where the sandbox cannot start."""

import os
import re
import subprocess
import sys
import unittest

import harness
from procs import proc_read

HOME_FINISHED = "didFinish url=" + harness.BASE_URL + "/"
CONFINED = re.compile(r"^web content sandbox: on, WebKitWebProcess pid=(\d+): ")
UNCONFINED = re.compile(r"^web content sandbox: OFF, pages run with your rights: ")
WEB_PROCESS = b"WebKitWebProces"  # the kernel cuts names to 15 characters

# bubblewrap's own words where the kernel gives an unprivileged user no namespaces.
FAILING_BWRAP = """#!/bin/sh
echo "bwrap: No permissions to creating new namespace, likely because the kernel does not allow non-privileged user namespaces." >&2
exit 1
"""

# Runs the rest of the command line with one file replaced, in a mount namespace of its own.
REPLACE_FILE = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'


def private_mounts_available():
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def descendants(root):
    children = {}
    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                parent = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def web_processes(vonel_pid):
    names = {pid: proc_read(pid, "comm") for pid in descendants(vonel_pid)}
    return [pid for pid, name in names.items() if name and name.strip() == WEB_PROCESS]


def seccomp_mode(pid):
    status = proc_read(pid, "status").decode()
    return int(re.search(r"^Seccomp:\s*(\d+)", status, re.M).group(1))


def mount_namespace(pid):
    return os.readlink("/proc/%d/ns/mnt" % pid)


class SandboxTest(unittest.TestCase):
    def launch(self, s, wrapper=()):
        prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
        vonel = s.launch_vonel(prefix, wrapper=wrapper)
        s.log.wait_for(HOME_FINISHED, timeout=60)
        return vonel

    def test_the_web_content_process_is_confined_and_cannot_see_home(self):
        with harness.Session() as s:
            marker = os.path.join(s.home, "private-note.txt")
            with open(marker, "w") as f:
                f.write("secret\n")
            vonel = self.launch(s)
            line = s.log.wait_for(CONFINED)
            print(line.message, file=sys.stderr)
            logged = int(CONFINED.match(line.message).group(1))
            found = web_processes(vonel.pid)
            self.assertIn(logged, found)
            for pid in found:
                with self.subTest(pid=pid):
                    confined = mount_namespace(pid) != mount_namespace(vonel.pid) or seccomp_mode(pid) == 2
                    self.assertTrue(confined, "another mount namespace or a seccomp filter")
                    self.assertEqual(seccomp_mode(vonel.pid), 0, "Vonel itself is not filtered")
                    # Its own view of the file system, entered from outside.
                    self.assertTrue(os.path.exists(marker))
                    self.assertFalse(os.path.exists("/proc/%d/root%s" % (pid, marker)))
                    self.assertFalse(os.path.exists("/proc/%d/root%s" % (pid, os.path.expanduser("~root/.bashrc"))))
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)

    @unittest.skipUnless(private_mounts_available(), "needs a private mount namespace (unshare -m)")
    def test_where_a_sandbox_part_is_missing_or_fails_vonel_runs_and_says_so(self):
        cases = (
            ("bubblewrap that cannot make namespaces", "/usr/bin/bwrap", FAILING_BWRAP, 0o755,
             "bubblewrap cannot start here: bwrap: No permissions to creating new namespace"),
            ("xdg-dbus-proxy missing", "/usr/bin/xdg-dbus-proxy", "", 0o644,
             "/usr/bin/xdg-dbus-proxy is not installed"),
        )
        for name, path, content, mode, reason in cases:
            with self.subTest(name), harness.Session() as s:
                stand_in = s.path("stand-in")
                with open(stand_in, "w") as f:
                    f.write(content)
                os.chmod(stand_in, mode)
                vonel = self.launch(s, ["unshare", "-m", "sh", "-c", REPLACE_FILE, "sh", stand_in, path])
                line = s.log.wait_for(UNCONFINED)
                print(line.message, file=sys.stderr)
                self.assertIn(reason, line.message)
                self.assertIsNone(s.log.find(CONFINED))
                self.assertIsNone(vonel.poll(), "Vonel keeps running")
                s.terminate(vonel)
                self.assertEqual(s.wait_exit(vonel), 0)


if __name__ == "__main__":
    harness.main()
