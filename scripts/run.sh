#!/usr/bin/env bash
# Sets up, builds and starts the desktop application, printing each phase's time: a first start
# installs and compiles for a long while before the window shows.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh
phase "run.sh: install" scripts/install-deps.sh
phase "run.sh: configure" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "run.sh: build" cmake --build build
echo "== run.sh: starting build/zelvo"
exec build/zelvo
