#!/usr/bin/env bash
# Installs what the arm64 cross build and its emulated test run need, when any is missing:
# the arm64 architecture in dpkg, the cross compiler, the libraries as :arm64 and qemu-user.
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(crossbuild-essential-arm64 qemu-user
          libboost1.81-dev:arm64 libssl-dev:arm64 libsqlite3-dev:arm64 libusb-1.0-0-dev:arm64
          libgtest-dev:arm64 libgmock-dev:arm64 libsystemd-dev:arm64 libqrencode-dev:arm64
          libmosquitto-dev:arm64 zlib1g-dev:arm64)
update=false
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  update=true
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  update=true
fi
if $update; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
