#!/usr/bin/env bash
# Installs what Zelvo needs to build, run and test on Debian 12: the Debian packages below that
# are missing (with what they depend on), then the npm packages pinned in package-lock.json.
# Nothing already installed is upgraded, and a second run with nothing missing changes nothing.
# Run as root (or with sudo available).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libsodium-dev minisign
  libhowardhinnant-date-dev libarchive-dev libxss-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-webengine-dev libxkbcommon-dev
  chromium xvfb openbox xdotool x11-utils imagemagick
  clang-16 libclang-rt-16-dev
)
# Node 20 may already come from elsewhere; Debian's own packages otherwise.
command -v node >/dev/null || packages+=(nodejs npm)

installed=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "${packages[@]}" 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ { printf "%s ", $2 }')"
missing=()
for p in "${packages[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} Debian packages and what they need: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # -q (not -qq) keeps apt's list of what it installs and the size it takes.
  $SUDO apt-get install -y -q --no-install-recommends --no-upgrade "${missing[@]}"
fi

# npm ci empties node_modules first: run it only when node_modules was not installed from
# this very package-lock.json, so an unchanged tree keeps its files and their time stamps.
stamp=node_modules/.installed-package-lock.json
if ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
