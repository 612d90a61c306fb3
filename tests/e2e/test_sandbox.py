#!/usr/bin/python3
"""The page's process in WebKit's bubblewrap sandbox: found among Vonel's processes and looked at
from outside through /proc, the inspector opening beside it, and what Vonel says where the
sandbox cannot start."""

import os
import re
import subprocess
import sys
import unittest

import harness
from harness import mount_namespace, seccomp_mode, web_processes

HOME_FINISHED = "didFinish url=" + harness.BASE_URL + "/"
CONFINED = re.compile(r"^web content sandbox: on, WebKitWebProcess pid=(\d+): ")
UNCONFINED = re.compile(r"^web content sandbox: OFF, pages run with your rights: ")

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

    def test_the_inspector_opens_from_the_pages_context_menu(self):
        with harness.Session() as s:
            vonel = self.launch(s)
            pages = harness.assert_pages_sandboxed(vonel.pid)
            main = s.main_window(vonel.pid)
            s.wait_painted(main)
            geometry = s.geometry(main)
            # WebKit docks the inspector in the lower part of the view, empty page until then.
            lower = (0, geometry.height * 2 // 3, geometry.width, geometry.height // 3 - 10)
            self.assertLessEqual(len(s.window_shot(main, lower).colours(step=4)), 2)
            # An empty spot of the page: the page's own menu, whose last item is Inspect Element.
            s.click_in(main, geometry.width - 60, geometry.height - 60, button=3)
            harness.wait_until(lambda: len(s.windows(vonel.pid)) > 1, 10, what="the context menu")
            s.run(["xdotool", "key", "--delay", "100", "Up", "Return"])

            # Its own page, in a process of its own, loaded and drawn: toolbar, tabs, element tree.
            found = harness.wait_until(lambda: set(web_processes(vonel.pid)) - set(pages), 20,
                                       what="the inspector's page process")
            shot = s.wait_painted(main, lambda shot: len(shot.colours(step=4)) > 20, region=lower, timeout=30)
            # WebKit runs the inspector's own page outside the sandbox (its own process pool,
            # which the web context's setting does not reach); the inspected page stays inside.
            inspector = sorted(found)[0]
            print("inspector's page process %d: %s mount namespace, Seccomp %s; %d colours in the view's lower third"
                  % (inspector, "own" if mount_namespace(inspector) != mount_namespace(vonel.pid) else "Vonel's",
                     seccomp_mode(inspector), len(shot.colours(step=4))), file=sys.stderr)
            harness.assert_pages_sandboxed(vonel.pid, pages)
            self.assertIsNone(vonel.poll())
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
