#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Gradovik need.
# Only what is missing is installed; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  qt6-base-dev qt6-charts-dev qt6-translations-l10n libgl-dev
  clang libclang-rt-14-dev llvm
  xvfb xauth x11-apps imagemagick fonts-dejavu-core
  curl wrk digitemp owserver ow-shell chromium chromium-driver procps python3 python3-prometheus-client
  dbus dunst xdotool
  libsystemd-dev systemd
  libmosquitto-dev libssl-dev mosquitto mosquitto-clients
  libsodium-dev
  libcurl4-openssl-dev python3-aiosmtpd openssl
  file librsvg2-bin desktop-file-utils appstream lintian man-db logrotate
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
