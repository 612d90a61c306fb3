#!/usr/bin/env bash
# Tries Vonel on a fresh Debian root made with debootstrap from the same package registry as
# this machine: installs every package group, builds, runs the unit tests and the end-to-end
# first-run test (start, engine page, one alert, quit), then builds the .deb, checks it with
# lintian and installs it with apt (test_install.py). Debian 13 unless told otherwise.
#
#   scripts/debian13.sh                          Debian 13 (trixie)
#   scripts/debian13.sh --release bookworm       the same on Debian 12
#   scripts/debian13.sh --first-run [--release R]
#                                                times `bash scripts/run.sh` on the fresh root
#                                                instead, as a new user's first command
#   scripts/debian13.sh --desktop gnome|kde [--release R]
#                                                a root with GNOME Shell (or KDE Plasma), kept
#                                                as R-gnome (R-kde) and reused; builds Vonel
#                                                there and runs tests/e2e/test_gnome.py
#                                                (test_kde.py), which starts the desktop
#                                                headless itself
#
# Needs root, debootstrap and unshare. Roots live in $VONEL_ROOTS (default /var/tmp/vonel-roots):
# R-base is made once by debootstrap and kept; every run works on a new copy, R-run. Everything
# runs in private mount and PID namespaces; builds and tests also in a network namespace of
# their own (only apt reaches the registry), so the engine's port is never shared. The last line
# says how long it took.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROOTS=${VONEL_ROOTS:-/var/tmp/vonel-roots}
RELEASE=trixie
MODE=check
DESKTOP=""
ENGINE_PORT=18765
# What the desktop root adds to the run and build groups: the desktop's own packages as a
# minimal install has them (gjs is only recommended, and GNOME's notification server needs it)
# and what the desktop test uses (the harness's X tools, GObject introspection for D-Bus).
GNOME_PACKAGES=(gnome-shell gjs xwayland dbus-user-session xauth xdotool gir1.2-glib-2.0)
# KWin, plasmashell (its shell package comes with plasma-desktop) and Qt's Wayland platform.
KDE_PACKAGES=(kwin-wayland plasma-workspace plasma-desktop xwayland qtwayland5 dbus-user-session xauth xdotool
  gir1.2-glib-2.0)

while (($#)); do
  case "$1" in
    --release) RELEASE=$2; shift 2 ;;
    --first-run) MODE=first-run; shift ;;
    --desktop) MODE=desktop; DESKTOP=$2; shift 2 ;;
    *) echo "usage: $0 [--release NAME] [--first-run | --desktop gnome|kde]" >&2; exit 2 ;;
  esac
done

say() { printf 'debian13.sh: %s\n' "$*" >&2; }
case "$MODE:$DESKTOP" in
  desktop:gnome | desktop:kde | check: | first-run:) ;;
  *) echo "debian13.sh: unknown desktop '$DESKTOP' (gnome, kde)" >&2; exit 2 ;;
esac
timing_label="debian13.sh: $RELEASE $MODE${DESKTOP:+ $DESKTOP}"
source "$REPO/scripts/timing.sh"

[[ $(id -u) -eq 0 ]] || { say "needs root (debootstrap, chroot, namespaces)"; exit 2; }
for tool in debootstrap unshare chroot ip; do
  command -v "$tool" >/dev/null || { say "needs $tool (apt-get install debootstrap util-linux iproute2)"; exit 2; }
done

# This machine's Debian registry: the first URI of the main archive in apt's sources.
mirror() {
  local uri
  uri=$(grep -hoE '(https?://[^ ]+/debian)/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 | tr -d ' ')
  echo "${uri:-http://deb.debian.org/debian}"
}

# The release's main, updates and security suites, as a fresh install of it has them.
write_sources() {
  local root=$1 archive
  archive=$(mirror)
  rm -f "$root/etc/apt/sources.list"
  cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $archive
Suites: $RELEASE $RELEASE-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: ${archive%/debian}/debian-security
Suites: $RELEASE-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

make_base() {
  local base="$ROOTS/$RELEASE-base"
  [[ -x "$base/usr/bin/apt-get" ]] && return
  rm -rf "$base" "$base.partial"
  mkdir -p "$ROOTS"
  say "debootstrap $RELEASE from $(mirror) into $base"
  debootstrap --variant=minbase "$RELEASE" "$base.partial" "$(mirror)" >"$ROOTS/$RELEASE-debootstrap.log" 2>&1 ||
    { tail -n 20 "$ROOTS/$RELEASE-debootstrap.log" >&2; return 1; }
  mv "$base.partial" "$base"
}

# A new copy of the base with this work tree (tracked and new files, no build) in /src. A
# desktop root is copied once and kept, since its packages take minutes; only /src is new.
make_run_root() {
  local root=$1
  if [[ $MODE != desktop || ! -d "$root" ]]; then
    rm -rf "$root"
    cp -a "$ROOTS/$RELEASE-base" "$root"
  fi
  write_sources "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  rm -rf "$root/src"
  mkdir -p "$root/src"
  (cd "$REPO" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' | tar --null -T - -cf -) | tar -xf - -C "$root/src"
}

# Runs a command line in the root, inside the current namespaces, with a clean environment.
in_root() {
  local root=$1
  shift
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM="${TERM:-dumb}" chroot "$root" bash -c "cd /src && $*"
}

# Everything below runs in a private mount and PID namespace (see the end of the file).
inside() {
  local root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  export -f in_root

  if [[ $MODE == first-run ]]; then
    # run.sh fetches packages, so it keeps this machine's network: the engine's port must be free.
    if ss -Hltn "sport = :$ENGINE_PORT" 2>/dev/null | grep -q .; then
      say "port $ENGINE_PORT is in use on this machine; run again when it is free"
      return 1
    fi
    step "run.sh" in_root "$root" "bash scripts/run.sh </dev/null"
    in_root "$root" "dpkg-query -W -f='\${Package}\n'" >"$ROOTS/$RELEASE-first-run.packages"
    # What a user does next with the same packages: build the .deb.
    in_root "$root" "cd build && cpack >/tmp/cpack.log 2>&1 && echo \"debian13.sh: cpack after run.sh made \$(ls vonel_*.deb)\" ||
      { tail -n 20 /tmp/cpack.log; echo 'debian13.sh: cpack after run.sh failed'; }" >&2
    return
  fi

  if [[ $MODE == desktop ]]; then
    local -n extra="${DESKTOP^^}_PACKAGES"
    step packages in_root "$root" "bash scripts/deps.sh run build >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Options::=--force-unsafe-io ${extra[*]} >/dev/null"
    in_root "$root" "dpkg-query -W -f='\${Package}\n' | wc -l" | sed 's/^/debian13.sh: packages in the root: /' >&2
    # The desktop test starts its own system bus, session bus and compositor; no network.
    step "build and test" unshare --net bash -c "ip link set lo up && $(declare -f in_root) && in_root '$root' '
      set -e
      cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVONEL_QUICK_BUILD=ON -DVONEL_BUILD_TESTS=OFF >/dev/null
      cmake --build build -j\$(nproc) --target vonel >/tmp/build.log || { tail -n 40 /tmp/build.log; exit 1; }
      rm -rf /shots && mkdir /shots && VONEL_DESKTOP_SHOTS=/shots /usr/bin/python3 tests/e2e/test_$DESKTOP.py --bin build/bin/vonel
    '"
    return
  fi

  step packages in_root "$root" "bash scripts/deps.sh run build test >/dev/null"
  # No network from here on: the end-to-end tests have the engine's port to themselves.
  step "build and tests" unshare --net bash -c "ip link set lo up && $(declare -f in_root) && in_root '$root' '
    set -e
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j\$(nproc) >/tmp/build.log || { tail -n 40 /tmp/build.log; exit 1; }
    ctest --test-dir build -L unit -j\$(nproc) | tail -n 3
    /usr/bin/python3 tests/e2e/test_smoke.py --bin build/bin/vonel
    /usr/bin/python3 tests/e2e/test_install.py --bin build/bin/vonel
    cd build && cpack >/dev/null && echo \"package: \$(ls vonel_*.deb)\" && dpkg-deb -f vonel_*.deb Depends
  '"
}

if [[ "${VONEL_ROOT_INSIDE:-}" ]]; then
  root=$VONEL_ROOT_INSIDE
  unset VONEL_ROOT_INSIDE
  # Hands the steps' times to the outer run's last line, also when a step failed.
  trap 'echo "$steps" >"$root.steps"' EXIT
  inside "$root"
  exit 0
fi

step debootstrap make_base
root="$ROOTS/$RELEASE-${DESKTOP:-run}"
step copy make_run_root "$root"
status=0
mode_options=()
[[ $MODE == first-run ]] && mode_options=(--first-run)
[[ $MODE == desktop ]] && mode_options=(--desktop "$DESKTOP")
VONEL_ROOT_INSIDE=$root unshare --mount --pid --fork --propagation private bash "${BASH_SOURCE[0]}" \
  --release "$RELEASE" "${mode_options[@]}" || status=$?
if [[ -s "$root.steps" ]]; then
  steps+=", $(cat "$root.steps")"
  rm -f "$root.steps"
fi
if [[ $MODE == desktop && -d "$root/shots" ]]; then
  say "screenshots of the desktop test: $root/shots"
fi
if [[ $MODE == first-run ]]; then
  say "packages installed by run.sh: $(wc -l <"$ROOTS/$RELEASE-first-run.packages"), list in $ROOTS/$RELEASE-first-run.packages"
fi
exit "$status"
