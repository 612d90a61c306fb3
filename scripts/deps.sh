#!/usr/bin/env bash
# Installs every Debian 12 package Vonel needs to build, run and test.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config ccache clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcanberra-gtk3-dev
  nlohmann-json3-dev libgtest-dev
  libgtk-layer-shell-dev
  # run: the bundled engine, Chinese glyphs, and the SVG loader for Vonel's icon
  python3 fonts-wqy-microhei librsvg2-common
  # headless run and end-to-end tests
  xvfb xauth xdotool x11-utils xcompmgr dbus
  python3-gi gir1.2-gtk-3.0 gir1.2-glib-2.0 gir1.2-webkit2-4.1
  # sound check of the banner and of notifications; the alert sound itself
  alsa-utils libasound2-plugins sound-theme-freedesktop
  # real desktop parts the end-to-end tests start: window managers and notification services
  openbox mutter dunst xfce4-notifyd sway
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
