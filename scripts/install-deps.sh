#!/usr/bin/env bash
# Installs what Zelvo needs to build, run and test on Debian 12: the Debian packages below that
# are missing (with what they depend on), Node.js 20 from the npm registry when the system's
# node is older, then the npm packages pinned in package-lock.json.
# Nothing already installed is upgraded, and a second run with nothing missing changes nothing.
# Run as root (or with sudo available).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "install-deps: $*" >&2
  exit 1
}
# Whatever else fails still says what it was.
trap 'status=$?; fail "\"$BASH_COMMAND\" failed (exit status $status); fix that and run scripts/install-deps.sh again"' ERR

command -v dpkg-query >/dev/null || fail "dpkg-query not found: this script installs Debian 12 packages"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "not root and sudo is missing: run scripts/install-deps.sh as root"
  SUDO="sudo"
fi

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libsodium-dev minisign
  libhowardhinnant-date-dev libarchive-dev libxss-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-webengine-dev libxkbcommon-dev ca-certificates
  chromium xvfb openbox xdotool x11-utils imagemagick openssl strace
  clang-16 libclang-rt-16-dev
)

# The build and the tests need Node.js 20. Debian 12 ships 18: then Node.js comes from the npm
# registry (package node-linux-<arch>, into /usr/local), which needs npm to fetch it.
NODE_VERSION=20.20.2
node_major=$(node --version 2>/dev/null | sed -n 's/^v\([0-9]*\)\..*/\1/p' || true)
bring_node=false
[ -n "$node_major" ] && [ "$node_major" -ge 20 ] || bring_node=true
if $bring_node && ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# dpkg-query exits 1 when any package named is unknown to dpkg (one never installed here), so
# only its output counts: a package is installed when it says "ii".
installed=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "${packages[@]}" 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ { printf "%s ", $2 }' || true)"
missing=()
for p in "${packages[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} Debian packages and what they need: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq ||
    fail "apt-get update failed: check the network and the sources in /etc/apt/sources.list*, then run scripts/install-deps.sh again"
  # -q (not -qq) keeps apt's list of what it installs and the size it takes.
  $SUDO apt-get install -y -q --no-install-recommends --no-upgrade "${missing[@]}" ||
    fail "apt-get could not install ${missing[*]} (its message is above); fix that and run scripts/install-deps.sh again"
fi

if $bring_node; then
  case $(uname -m) in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) fail "Node.js 20 or newer is needed, and the npm registry has no build for $(uname -m): install it by hand" ;;
  esac
  echo "install-deps: node is $(node --version 2>/dev/null || echo missing), Node.js 20 is needed:" \
       "installing Node.js $NODE_VERSION from the npm registry (node-linux-$arch) into /usr/local"
  $SUDO npm install -g --prefix /usr/local --ignore-scripts --no-audit --no-fund --loglevel=error \
    "node-linux-$arch@$NODE_VERSION" ||
    fail "npm could not install node-linux-$arch@$NODE_VERSION (its message is above): check the network and npm's registry setting, then run scripts/install-deps.sh again"
  hash -r
  [[ $(node --version 2>/dev/null) == v20.* ]] ||
    fail "Node.js $NODE_VERSION is in /usr/local/bin, but \`node\` here is $(command -v node || echo missing): put /usr/local/bin before /usr/bin on PATH"
fi

# npm ci empties node_modules first: run it only when node_modules was not installed from
# this very package-lock.json, so an unchanged tree keeps its files and their time stamps.
stamp=node_modules/.installed-package-lock.json
if ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error ||
    fail "npm ci failed (its message is above): check the network and npm's registry setting, then run scripts/install-deps.sh again"
  cp package-lock.json "$stamp"
fi
