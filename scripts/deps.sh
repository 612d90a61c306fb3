#!/usr/bin/env bash
# Installs the Debian packages Vonel needs, by group (Debian 12 and 13 alike):
#
#   deps.sh run build         what scripts/run.sh installs: build Vonel and run it
#   deps.sh run build test    what scripts/test.sh installs: also every test's tools
#   deps.sh                   every group
#   deps.sh --list GROUP...   print the packages of those groups, one a line; install nothing
#
# Idempotent and quiet when everything is there. An entry "a|b" takes the first of the two
# that apt knows, for packages whose name differs between releases.
set -euo pipefail

# Running Vonel once it is built. Its libraries come with the build group's -dev packages.
RUN=(
  # the bundled engine, Chinese glyphs, the SVG loader for Vonel's icon, the alert sound
  python3 fonts-wqy-microhei librsvg2-common sound-theme-freedesktop
  # run.sh without a display: a virtual screen, a session bus, and the screenshot of the
  # window (xwininfo and xprop find it, GDK captures it)
  xvfb dbus x11-utils python3-gi gir1.2-gtk-3.0
  # the sandbox of the web content process (WebKit runs it under bubblewrap)
  bubblewrap xdg-dbus-proxy
)

# Building Vonel, and its .deb with cpack (dpkg-shlibdeps comes with build-essential, and
# CPack's Debian generator runs `file` on every installed file).
BUILD=(
  build-essential cmake pkg-config ccache file
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcanberra-gtk3-dev
  nlohmann-json3-dev libgtk-layer-shell-dev
)

# Testing: unit tests, end-to-end tests, the package check, formatting.
TEST=(
  libgtest-dev clang-format lintian appstream
  xauth xdotool xcompmgr gir1.2-glib-2.0 gir1.2-webkit2-4.1
  # the accessibility bus and its client library, for the application-name check
  at-spi2-core gir1.2-atspi-2.0
  # sound check of the banner and of notifications
  alsa-utils libasound2-plugins
  # real desktop parts the end-to-end tests start: window managers and notification services
  openbox mutter dunst xfce4-notifyd sway
)

ALL_GROUPS=(run build test)

die() {
  echo "deps.sh: $*" >&2
  exit 2
}

# Prints the entries of the named groups.
group_entries() {
  local group
  for group in "$@"; do
    case "$group" in
      run) printf '%s\n' "${RUN[@]}" ;;
      build) printf '%s\n' "${BUILD[@]}" ;;
      test) printf '%s\n' "${TEST[@]}" ;;
    esac
  done
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# The first alternative of an "a|b" entry that apt has, or the first one when none is known.
pick_alternative() {
  local name
  for name in ${1//|/ }; do
    if [[ -n "$(apt-cache show --no-all-versions "$name" 2>/dev/null | head -n 1)" ]]; then
      echo "$name"
      return
    fi
  done
  echo "${1%%|*}"
}

list_only=0
if [[ "${1:-}" == --list ]]; then
  list_only=1
  shift
fi
groups=("$@")
((${#groups[@]})) || groups=("${ALL_GROUPS[@]}")
for group in "${groups[@]}"; do
  [[ " ${ALL_GROUPS[*]} " == *" $group "* ]] || die "unknown group '$group' (groups: ${ALL_GROUPS[*]})"
done
mapfile -t entries < <(group_entries "${groups[@]}" | awk '!seen[$0]++')

if ((list_only)); then
  printf '%s\n' "${entries[@]}"
  exit 0
fi

missing=()
for entry in "${entries[@]}"; do
  satisfied=0
  for name in ${entry//|/ }; do
    if installed "$name"; then
      satisfied=1
      break
    fi
  done
  ((satisfied)) || missing+=("$entry")
done
((${#missing[@]})) || exit 0

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
packages=()
for entry in "${missing[@]}"; do
  packages+=("$(pick_alternative "$entry")")
done
echo "deps.sh: installing ${packages[*]}" >&2
# dpkg unpacks without an fsync per file, which a first install spends much of its time on; a
# power loss during the install can then leave those packages' files incomplete.
# VONEL_APT_SAFE_IO=1 keeps dpkg's safe default.
unsafe_io=(-o DPkg::Options::=--force-unsafe-io)
[[ "${VONEL_APT_SAFE_IO:-0}" == 1 ]] && unsafe_io=()
$SUDO apt-get install -y -qq --no-install-recommends "${unsafe_io[@]}" "${packages[@]}" >/dev/null
