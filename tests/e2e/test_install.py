#!/usr/bin/python3
"""The Debian package: built by CPack from the build under test, installed with apt, started
as `vonel` from PATH, removed again."""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import harness  # noqa: E402

PACKAGE = "vonel"
APP_ID = "app.vonel.Vonel"
INSTALL_PREFIX = "/usr"
DESKTOP_FILE = "/usr/share/applications/%s.desktop" % APP_ID
ICON_FILE = "/usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID
RASTER_ICON_FILES = tuple("/usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID) for n in (48, 128, 256))
METAINFO_FILE = "/usr/share/metainfo/%s.metainfo.xml" % APP_ID
ENGINE_DIR = "/usr/share/vonel/backend"
KEEPER = "/usr/libexec/vonel/vonel-keeper"
INSTALLED_FILES = ("/usr/bin/vonel", KEEPER, ENGINE_DIR + "/server.py", DESKTOP_FILE, ICON_FILE, METAINFO_FILE, *RASTER_ICON_FILES)
RUNTIME_DEPENDS = ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libcanberra-gtk3-0", "python3")
CJK_FONTS = ("fonts-noto-cjk", "fonts-wqy-microhei")
DOC_FILES = ("/usr/share/doc/vonel/copyright", "/usr/share/doc/vonel/changelog.gz", "/usr/share/man/man1/vonel.1.gz")
EXECUTABLES = ("./usr/bin/vonel", "." + KEEPER, "./usr/share/vonel/backend/server.py")
# Warnings the package keeps, each named with its reason in the README; errors never pass.
# AppStream 1.0 (Debian 13) asks for a homepage, which Vonel does not have; lintian passes that on
# as its own warning, and the metainfo check below pins that nothing else is behind it.
ACCEPTED_APPSTREAM_WARNINGS = frozenset({"url-homepage-missing"})
ACCEPTED_LINTIAN_WARNINGS = frozenset({"appstream-metadata-validation-failed"})
APPSTREAM_TAG = re.compile(r"^([EW]): \S+: (\S+)", re.M)
LINTIAN_TAG = re.compile(r"^([EW]): %s(?: \S+)?: (\S+)(.*)$" % PACKAGE, re.M)
LINTIAN_SECONDS = 300
STARTED_LINE = re.compile(r"^started bundled server pid=(\d+) dir=(\S*)")
HOME_FINISHED = "didFinish url=" + harness.BASE_URL
# apt may wait for another apt or dpkg run on the machine to finish.
APT_LOCK_SECONDS = 600
APT_SECONDS = APT_LOCK_SECONDS + 300
CPACK_SECONDS = 300


def build_dir():
    # The binary under test is <build>/bin/vonel.
    return os.path.dirname(os.path.dirname(harness.vonel_binary()))


def tools_missing():
    return [tool for tool in ("apt-get", "dpkg", "dpkg-deb", "dpkg-query", "cpack") if not shutil.which(tool)]


def package_installed(name):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
    return result.returncode == 0 and result.stdout.endswith(" installed")


def run(args, timeout, cwd=None):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    result = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode, result.stdout, result.stderr))
    return result.stdout


def apt_get(*args, cwd=None):
    return run(["apt-get", "-y", "-o", "DPkg::Lock::Timeout=%d" % APT_LOCK_SECONDS, *args], APT_SECONDS, cwd)


@unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
@unittest.skipIf(tools_missing(), "needs apt-get, dpkg and cpack: %s missing" % ", ".join(tools_missing()))
class InstalledPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The package is machine-wide: the lock of the end-to-end tests is held from install to
        # removal, so a second run of this file cannot remove it under the first.
        cls.lock = os.open(harness.LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        cls.addClassCleanup(os.close, cls.lock)
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        if package_installed(PACKAGE):
            raise unittest.SkipTest("a %s package is installed already; leaving it alone" % PACKAGE)
        if shutil.which("vonel"):
            raise unittest.SkipTest("another vonel is on PATH (%s); it would shadow the package" % shutil.which("vonel"))
        config = os.path.join(build_dir(), "CPackConfig.cmake")
        if not os.path.exists(config):
            raise unittest.SkipTest("%s is missing: configure the build with CMake first" % config)
        cls.work = tempfile.mkdtemp(prefix="vonel-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        # apt reads a local package as its own unprivileged user.
        os.chmod(cls.work, 0o755)
        run(["cpack", "--config", config, "-B", cls.work], CPACK_SECONDS)
        packages = glob.glob(os.path.join(cls.work, "vonel_*.deb"))
        if len(packages) != 1:
            raise AssertionError("cpack made %r" % packages)
        cls.deb = packages[0]
        cls.addClassCleanup(cls.remove_package)
        apt_get("install", "./" + os.path.basename(cls.deb), cwd=cls.work)

    @classmethod
    def remove_package(cls):
        if package_installed(PACKAGE):
            apt_get("remove", PACKAGE)
        if os.path.exists("/usr/bin/vonel"):
            raise AssertionError("/usr/bin/vonel is still there after removing the package")

    def test_package_asks_for_runtime_libraries_and_a_cjk_font(self):
        fields = run(["dpkg-deb", "-f", self.deb, "Depends", "Recommends", "Maintainer", "Description"], 30)
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        names = [re.sub(r"\s*\(.*\)", "", alternative).strip() for alternative in re.split(r"[,|]", depends)]
        # Debian 13 renamed some libraries for 64-bit time (libgtk-3-0t64).
        names += [name[: -len("t64")] for name in names if name.endswith("t64")]
        for needed in RUNTIME_DEPENDS:
            self.assertIn(needed, names)
        self.assertEqual([name for name in names if name.endswith("-dev")], [])
        recommends = re.search(r"^Recommends: (.*)$", fields, re.M).group(1)
        self.assertTrue(any(font in recommends for font in CJK_FONTS), recommends)
        self.assertRegex(fields, r"(?m)^Maintainer: .+ <.+@.+>$")

    def test_lintian_finds_no_error_and_no_unlisted_warning(self):
        self.assertTrue(shutil.which("lintian"), "lintian is missing: bash scripts/deps.sh test")
        result = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb], capture_output=True, text=True,
                                timeout=LINTIAN_SECONDS)
        found = LINTIAN_TAG.findall(result.stdout)
        self.assertEqual([tag for tag in found if tag[0] == "E" or tag[1] not in ACCEPTED_LINTIAN_WARNINGS], [],
                         result.stdout + result.stderr)
        # 1 means tags at error level (asserted above with their text); anything else, lintian failed.
        self.assertIn(result.returncode, (0, 1), result.stderr)

    def test_archive_is_owned_by_root_with_plain_modes(self):
        entries = run(["dpkg-deb", "--contents", self.deb], 30).splitlines()
        self.assertTrue(entries)
        for line in entries:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                if mode.startswith("d") or path in EXECUTABLES:
                    self.assertEqual(mode[1:], "rwxr-xr-x")
                else:
                    self.assertEqual(mode, "-rw-r--r--")

    def test_installs_program_engine_desktop_entry_icon_and_metainfo(self):
        listed = run(["dpkg", "-L", PACKAGE], 30).split("\n")
        for path in INSTALLED_FILES + DOC_FILES:
            self.assertIn(path, listed)
            self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(os.access("/usr/bin/vonel", os.X_OK))
        self.assertTrue(os.access(KEEPER, os.X_OK))

        entry = Gio.DesktopAppInfo.new_from_filename(DESKTOP_FILE)
        self.assertIsNotNone(entry, "the desktop file does not parse")
        self.assertEqual(entry.get_string("Type"), "Application")
        self.assertEqual(entry.get_string("Name"), "Vonel")
        self.assertEqual(entry.get_commandline(), "vonel")
        self.assertTrue(entry.get_boolean("StartupNotify"))
        # The window's WM_CLASS class, so docks group the window with its launcher; checked live below.
        self.assertEqual(entry.get_startup_wm_class(), "Vonel")
        self.assertEqual(entry.get_string("Icon"), APP_ID)
        self.assertEqual(entry.get_categories(), "Office;Finance;")
        keys = GLib.KeyFile()
        keys.load_from_file(DESKTOP_FILE, GLib.KeyFileFlags.KEEP_TRANSLATIONS)
        for key in ("Name", "Comment"):
            chinese = keys.get_locale_string("Desktop Entry", key, "zh_CN")
            self.assertRegex(chinese, r"[\u4e00-\u9fff]", key)
        self.assertRegex(keys.get_string("Desktop Entry", "Comment"), r"^[ -~]+$")

        with open(METAINFO_FILE, encoding="utf-8") as f:
            metainfo = f.read()
        self.assertIn("<id>%s</id>" % APP_ID, metainfo)
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, metainfo)
        if shutil.which("appstreamcli"):
            result = subprocess.run(["appstreamcli", "validate", "--no-net", METAINFO_FILE], capture_output=True,
                                    text=True, timeout=60)
            found = APPSTREAM_TAG.findall(result.stdout)
            self.assertEqual([tag for tag in found if tag[0] == "E" or tag[1] not in ACCEPTED_APPSTREAM_WARNINGS], [],
                             result.stdout + result.stderr)
            self.assertIn("Validation", result.stdout, result.stderr)

    def test_vonel_from_path_starts_the_installed_engine_and_shows_its_page(self):
        harness.free_port_check(harness.PORT)
        with harness.Session(lock=False) as s:
            self.assertEqual(shutil.which("vonel", path=s.env.get("PATH")), "/usr/bin/vonel")
            vonel = s.launch_program(["vonel"], "vonel-installed.out")
            launching = s.log.wait_for("Vonel.app launching...")
            started = s.log.wait_for(STARTED_LINE, timeout=30, after=launching.index)
            # Found the way the built tree finds it: next to the executable's prefix.
            self.assertEqual(STARTED_LINE.match(started.message).group(2), ENGINE_DIR)
            engine_pid = int(STARTED_LINE.match(started.message).group(1))
            self.assertIn(ENGINE_DIR + "/server.py", harness.command_line(engine_pid))
            s.log.wait_for(HOME_FINISHED, timeout=60, after=started.index)

            window = s.main_window(vonel.pid)
            self.assertEqual(s.xprop(window, "WM_CLASS"), 'WM_CLASS(STRING) = "vonel", "Vonel"')
            self.assertEqual(s.xprop(window, "_NET_WM_NAME"), '_NET_WM_NAME(UTF8_STRING) = "Vonel"')
            self.assertIn('"%s"' % APP_ID, s.xprop(window, "_GTK_APPLICATION_ID"))

            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_no_process(ENGINE_DIR + "/server.py")


if __name__ == "__main__":
    harness.main()
