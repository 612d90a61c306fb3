"""What the GNOME Shell and KDE Plasma tests share: the ways Vonel runs on a Wayland desktop,
the window that takes the focus from it, and the prefix the desktop finds Vonel's entry in."""
import os

import harness

APP_ID = "app.vonel.Vonel"
GRANTED = "UNUserNotificationCenter auth granted=true err=none"
PAGE_LOADED = "didFinish url=%s/" % harness.BASE_URL
# Through the desktop's XWayland, as a session starts Vonel (it prefers X11), and natively.
WAYS = ("XWayland", "native Wayland")
FOCUS_SECONDS = 10
COVER_TITLE = "cover"
# A plain GTK window on the same display that takes the focus from Vonel.
COVER_SCRIPT = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title=%r)
window.set_default_size(1600, 900)
window.connect("destroy", Gtk.main_quit)
window.show_all()
window.present()
Gtk.main()
""" % COVER_TITLE


def slug(way):
    return way.replace(" ", "-").lower()


def shots_dir(s):
    return os.environ.get("VONEL_DESKTOP_SHOTS") or s.tmp


def data_dirs(prefix):
    # The desktop and Vonel both find Vonel's desktop entry and icons in the prefix.
    return os.path.join(prefix, "share") + ":/usr/local/share:/usr/share"


def wayland_env(prefix, wayland_name):
    # Native Wayland: no X display to fall back to.
    return {"DISPLAY": None, "GDK_BACKEND": None, "WAYLAND_DISPLAY": wayland_name, "XDG_DATA_DIRS": data_dirs(prefix)}


def installed_prefix(s):
    build = os.path.dirname(os.path.dirname(harness.vonel_binary()))
    files = {"share/applications/%s.desktop" % APP_ID: os.path.join(build, "share/applications/%s.desktop" % APP_ID)}
    for size in (48, 128, 256):
        relative = "share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID)
        files[relative] = os.path.join(build, relative)
    return s.make_prefix(engine=harness.FAKE_ENGINE, extra_files=files)


def launch_cover(s, wayland_name):
    s.launch_program([harness.PYTHON, "-c", COVER_SCRIPT], "cover.out",
                     {"DISPLAY": None, "GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": wayland_name})
