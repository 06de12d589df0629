#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, acceptance, browser, extension, desktop, set-up).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh
# After a failed step: what to do next, and the step's exit status.
next() {
  local status=$1
  shift
  echo "test.sh: $*" >&2
  exit "$status"
}
phase "test.sh: install" scripts/install-deps.sh ||
  next $? "the install step failed; its last message above says what to fix. Then run scripts/test.sh again."
phase "test.sh: configure" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
  next $? "CMake could not configure build/; its error above names what is missing. Run scripts/install-deps.sh (or remove build/ when another CMake or generator made it), then scripts/test.sh again."
phase "test.sh: build" cmake --build build ||
  next $? "the build failed; the first error above says where. Fix it and run scripts/test.sh again: only what changed is compiled again."
phase "test.sh: tests" ctest --test-dir build --output-on-failure -j "$(nproc)" ||
  next $? "some tests failed: ctest lists them above, after their output. Run one again alone with \`ctest --test-dir build -R NAME --output-on-failure\`, or all again with scripts/test.sh."
