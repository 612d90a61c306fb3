"""Fixed places and names the end-to-end tests share: the port, the app log, the engines."""

import os
import sys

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

# The engine's keeper, relative to an installation prefix (and to the build tree).
KEEPER_COMPONENT = os.path.join("libexec", "vonel", "vonel-keeper")

FAKE_CLICK_TARGETS = fake_engine.CLICK_TARGETS
queue_line = fake_engine.encode_queue_line

# What Vonel sets in its own environment for the libraries it runs on (GTK's theme, rendering in
# software); the programs it starts get the environment it was started with.
VONEL_OWN_VARIABLES = ("GTK_THEME", "GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE")

MARKER_VARIABLE = "VONEL_E2E_SESSION"
HELPER_START_TIMEOUT = 15.0
STOP_GRACE = 3.0
SCREEN = "1920x1080x24"  # the private Xvfb's one screen
BANNER_WIDTH = 360  # Vonel's banner windows; no other window of it is this wide

# Variables of the developer's desktop that must not reach the test session.
DESKTOP_VARIABLES = (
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


def vonel_binary():
    path = os.environ.get("VONEL_BIN") or os.path.join(REPO, "build", "bin", "vonel")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise RuntimeError("Vonel binary not found at %s (pass --bin PATH or set VONEL_BIN)" % path)
    return path
