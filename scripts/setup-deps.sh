#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when any is missing.
set -euo pipefail
packages=(build-essential cmake git pkg-config ccache
          libboost1.81-dev libssl-dev libsqlite3-dev libusb-1.0-0-dev
          nlohmann-json3-dev libcli11-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev sqlite3 wrk
          libsystemd-dev lintian libqrencode-dev libmosquitto-dev mosquitto mosquitto-clients
          libjs-chart.js chromium clang-format debootstrap)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
