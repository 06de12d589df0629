#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, acceptance, browser, extension, desktop, set-up).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh
phase "test.sh: install" scripts/install-deps.sh
phase "test.sh: configure" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "test.sh: build" cmake --build build
phase "test.sh: tests" ctest --test-dir build --output-on-failure -j "$(nproc)"
