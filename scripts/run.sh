#!/usr/bin/env bash
# Builds Vonel and runs it with the bundled engine.
#
# With a display ($DISPLAY set) Vonel simply runs. Without one it runs on a
# private Xvfb and D-Bus session, a screenshot of its window is saved to
# <build>/vonel-screenshot.png and the path is printed; then it keeps running
# until Ctrl-C, or stops at once when VONEL_RUN_ONCE=1 or stdin is not a
# terminal (CI). Vonel and Xvfb are always stopped on exit.
#
# VONEL_BUILD_DIR overrides the build directory (default: build/).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VONEL_BUILD_DIR:-$ROOT/build}"
BIN="$BUILD_DIR/bin/vonel"
APP_LOG=/tmp/vonel_app.log
HOME_URL=http://127.0.0.1:18765
SCREEN=1920x1080x24
WAIT_FOR_PAGE_SECONDS=90
# Read by the exit traps, so they live outside the functions.
vonel_pid=""
xvfb_pid=""
workdir=""

say() { printf 'run.sh: %s\n' "$*" >&2; }

# ---------------------------------------------------------------- headless
# Runs inside dbus-run-session with DISPLAY pointing at our Xvfb.
run_headless_inner() {
  local shot="$BUILD_DIR/vonel-screenshot.png"
  local log_start
  log_start=$(stat -c %s "$APP_LOG" 2>/dev/null || echo 0)

  stop_vonel() {
    if [[ -n "$vonel_pid" ]] && kill -0 "$vonel_pid" 2>/dev/null; then
      kill -TERM "$vonel_pid" 2>/dev/null || true
      for _ in $(seq 100); do
        kill -0 "$vonel_pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$vonel_pid" 2>/dev/null || true
    fi
    [[ -z "$vonel_pid" ]] || wait "$vonel_pid" 2>/dev/null || true
    vonel_pid=""
  }
  trap stop_vonel EXIT
  trap 'exit 130' INT TERM HUP

  appended_log() { tail -c +"$((log_start + 1))" "$APP_LOG" 2>/dev/null || true; }

  "$BIN" "$@" &
  vonel_pid=$!
  say "Vonel started (pid $vonel_pid, display $DISPLAY)"

  # Wait for the home page, or for the status page that replaces it.
  local outcome="" waited=0
  while ((waited < WAIT_FOR_PAGE_SECONDS * 10)); do
    if ! kill -0 "$vonel_pid" 2>/dev/null; then
      say "Vonel exited before its window was ready; log of this run:"
      appended_log >&2
      wait "$vonel_pid" || return $?
      return 1
    fi
    local text
    text=$(appended_log)
    if grep -qF "didFinish url=$HOME_URL" <<<"$text"; then
      outcome=loaded
      break
    fi
    if grep -qE "waitForServer timed out|didFail|startLocalServer failed" <<<"$text"; then
      outcome=failed
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  case "$outcome" in
    loaded) say "home page loaded" ;;
    failed) say "the engine's page did not load; the screenshot shows Vonel's status page" ;;
    *)
      if grep -qF "loading $HOME_URL" <<<"$(appended_log)"; then
        say "home page requested but not finished after ${WAIT_FOR_PAGE_SECONDS}s"
      else
        say "no home page after ${WAIT_FOR_PAGE_SECONDS}s"
      fi
      ;;
  esac

  /usr/bin/python3 - "$vonel_pid" "$shot" <<'PY'
# Polls Vonel's window until its content is painted and stable, then saves it.
import re
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk

pid, out = sys.argv[1], sys.argv[2]
MENU_BAR_ALLOWANCE = 60  # px at the top that may be painted before the page
TIMEOUT = 30.0


def main_window():
    """Geometry of the largest viewable top-level window of the process."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    best = None
    for wid in re.findall(r"^\s+(0x[0-9a-f]+)\s", tree, re.M):
        owner = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], capture_output=True, text=True).stdout
        if owner.strip().split(" = ")[-1] != pid:
            continue
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" not in info:
            continue
        values = [int(re.search(r"^\s*%s:\s*(-?\d+)" % label, info, re.M).group(1))
                  for label in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
        if best is None or values[2] * values[3] > best[2] * best[3]:
            best = values
    return best


def content_painted(pixbuf):
    """True when the area below the menu bar is not one flat colour."""
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    width, height = pixbuf.get_width(), pixbuf.get_height()
    data = pixbuf.get_pixels()
    first = data[MENU_BAR_ALLOWANCE * stride:MENU_BAR_ALLOWANCE * stride + channels]
    flat_row = first * width
    for y in range(MENU_BAR_ALLOWANCE, height):
        if data[y * stride:y * stride + width * channels] != flat_row:
            return True
    return False


root = Gdk.get_default_root_window()
deadline = time.monotonic() + TIMEOUT
previous = last = None
while time.monotonic() < deadline:
    geometry = main_window()
    if geometry:
        x, y, w, h = geometry
        x0, y0 = max(0, x), max(0, y)
        w, h = min(root.get_width(), x + w) - x0, min(root.get_height(), y + h) - y0
        last = Gdk.pixbuf_get_from_window(root, x0, y0, w, h)
        if last is not None and h > MENU_BAR_ALLOWANCE and content_painted(last):
            pixels = last.get_pixels()
            if pixels == previous:  # two equal captures in a row: painting is done
                break
            previous = pixels
    time.sleep(0.2)
else:
    print("run.sh: window not fully painted after %.0fs; saving what is there" % TIMEOUT, file=sys.stderr)
if last is None:
    sys.exit("run.sh: no window of Vonel to capture")
last.savev(out, "png", [], [])
PY
  echo "$shot"

  if [[ "${VONEL_RUN_ONCE:-0}" == 1 ]]; then
    say "stopping Vonel"
    stop_vonel
    return 0
  fi
  say "Vonel keeps running on the virtual display; press Ctrl-C to stop it"
  local status=0
  wait "$vonel_pid" || status=$?
  vonel_pid=""
  return "$status"
}

run_headless() {
  workdir=$(mktemp -d /tmp/vonel-run.XXXXXX)
  stop_xvfb() {
    if [[ -n "$xvfb_pid" ]]; then
      kill -TERM "$xvfb_pid" 2>/dev/null || true
      wait "$xvfb_pid" 2>/dev/null || true
      xvfb_pid=""
    fi
    [[ -z "$workdir" ]] || rm -rf "$workdir"
  }
  trap 'exit 130' INT TERM HUP

  # Xvfb picks a free display itself and writes its number to fd 3.
  Xvfb -displayfd 3 -screen 0 "$SCREEN" -nolisten tcp -noreset \
    3>"$workdir/display" >"$workdir/xvfb.log" 2>&1 </dev/null &
  xvfb_pid=$!
  for _ in $(seq 150); do
    [[ -s "$workdir/display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -s "$workdir/display" ]]; then
    say "Xvfb did not start:"
    cat "$workdir/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$workdir/display")"
  export DISPLAY
  # Nothing to assist on a virtual screen; keeps the accessibility bus away.
  export NO_AT_BRIDGE=1

  local once=0
  if [[ "${VONEL_RUN_ONCE:-0}" == 1 || ! -t 0 ]]; then
    once=1
  fi
  local status=0
  VONEL_RUN_INNER=1 VONEL_RUN_ONCE=$once dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@" || status=$?
  return "$status"
}

if [[ "${VONEL_RUN_INNER:-0}" == 1 ]]; then
  unset VONEL_RUN_INNER
  run_headless_inner "$@"
  exit $?
fi

# ------------------------------------------------------------ build and run
# The last line says how long the whole command and its steps took.
timing_label="run.sh:"
timing_quiet_statuses=130
before_report() { [[ -z "$(type -t stop_xvfb)" ]] || stop_xvfb; }
source "$ROOT/scripts/timing.sh"

# Running needs no test tools: only the run and build groups are installed here.
step packages bash "$ROOT/scripts/deps.sh" run build
# A new build directory is configured for a quick first build: optimised without debug
# information, in batches of sources, and without the tests (their framework comes with
# scripts/test.sh). A directory that scripts/test.sh configured keeps its settings.
configure=()
[[ -f "$BUILD_DIR/CMakeCache.txt" ]] ||
  configure=(-DCMAKE_BUILD_TYPE=Release -DVONEL_QUICK_BUILD=ON -DVONEL_BUILD_TESTS=OFF)
step configure cmake -S "$ROOT" -B "$BUILD_DIR" "${configure[@]}" >/dev/null
step build cmake --build "$BUILD_DIR" -j"$(nproc)" --target vonel

if [[ -n "${DISPLAY:-}" ]]; then
  "$BIN" "$@"
  exit $?
fi
say "no display: running Vonel on a virtual screen"
run_headless "$@"
