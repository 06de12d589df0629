#!/usr/bin/env bash
# Installs everything Zelvo needs to build, run and test on Debian 12: apt packages, then the
# npm packages pinned in package-lock.json. Run as root (or with sudo available).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libsodium-dev minisign
  libhowardhinnant-date-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-webengine-dev
  chromium xvfb openbox xdotool x11-utils imagemagick
  clang-16 libclang-rt-16-dev
)
# Node 20 may already come from elsewhere; Debian's own packages otherwise.
command -v node >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

npm ci --no-audit --no-fund --loglevel=error
