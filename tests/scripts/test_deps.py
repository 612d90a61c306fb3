#!/usr/bin/python3
"""The package groups of scripts/deps.sh: scripts/run.sh installs what building and running
need and nothing that only the tests use; scripts/test.sh installs every group."""

import os
import re
import shutil
import subprocess
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPS = os.path.join(REPO, "scripts", "deps.sh")
# Installed for the tests only: the desktop parts they start, their tools and frameworks.
TEST_ONLY = (
    "openbox", "mutter", "sway", "dunst", "xfce4-notifyd",
    "xdotool", "xcompmgr", "alsa-utils", "libgtest-dev", "lintian", "clang-format",
)
# Whatever provides these is a test desktop's part, whichever name it has.
TEST_ONLY_ROLES = ("x-window-manager", "notification-daemon")
DEPENDS_FIELDS = ("--no-recommends", "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces",
                  "--no-enhances")


def groups_installed_by(script):
    """The groups a script passes to deps.sh."""
    with open(os.path.join(REPO, "scripts", script), encoding="utf-8") as f:
        calls = re.findall(r"scripts/deps\.sh\"?((?:[ \t]+[a-z]+)+)[ \t]*$", f.read(), re.M)
    if len(calls) != 1:
        raise AssertionError("%s calls deps.sh %d times: %r" % (script, len(calls), calls))
    return calls[0].split()


def packages(*groups):
    listed = subprocess.run(["bash", DEPS, "--list", *groups], capture_output=True, text=True, check=True).stdout
    # An entry "a|b" is either package.
    return {name for line in listed.split() for name in line.split("|")}


def apt_knows(*names):
    """The names among these that apt can install."""
    if not shutil.which("apt-cache"):
        return set()
    policy = subprocess.run(["apt-cache", "policy", *names], capture_output=True, text=True).stdout
    return set(re.findall(r"^(\S+):\n\s+Installed: .*\n\s+Candidate: (?!\(none\))", policy, re.M))


def providers(role):
    shown = subprocess.run(["apt-cache", "showpkg", role], capture_output=True, text=True).stdout
    return set(re.findall(r"^(\S+) \S+ \(", shown.partition("Reverse Provides:")[2], re.M))


class PackageGroupsTest(unittest.TestCase):
    def test_run_installs_no_test_only_package(self):
        run_groups = groups_installed_by("run.sh")
        self.assertNotIn("test", run_groups)
        run_set = packages(*run_groups)
        self.assertEqual(sorted(run_set & set(TEST_ONLY)), [])
        # The list above names real entries of the test group, so it still means something.
        self.assertEqual(sorted(set(TEST_ONLY) - packages("test")), [])

    def test_test_installs_every_group(self):
        self.assertEqual(packages(*groups_installed_by("test.sh")), packages())
        self.assertEqual(packages(), packages("run") | packages("build") | packages("test"))

    def test_unknown_group_is_refused(self):
        result = subprocess.run(["bash", DEPS, "--list", "run", "desktop"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("unknown group 'desktop'", result.stderr)
        self.assertEqual(result.stdout, "")

    @unittest.skipUnless(apt_knows("libgtk-3-dev"), "needs apt-cache with Debian's package lists")
    def test_what_run_pulls_in_has_no_window_manager_or_notification_service(self):
        # Everything apt installs for run.sh: its packages and their dependencies, recursively.
        names = sorted(apt_knows(*packages(*groups_installed_by("run.sh"))))
        closure = subprocess.run(["apt-cache", "depends", "--recurse", *DEPENDS_FIELDS, *names],
                                 capture_output=True, text=True, check=True).stdout
        pulled = set(re.findall(r"^(\S+)$", closure, re.M))
        self.assertGreater(len(pulled), len(names))
        self.assertEqual(sorted(pulled & set(TEST_ONLY)), [])
        for role in TEST_ONLY_ROLES:
            with self.subTest(role=role):
                found = providers(role)
                self.assertTrue(found, "apt knows no %s" % role)
                self.assertEqual(sorted(pulled & found), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
