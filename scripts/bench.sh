#!/usr/bin/env bash
# Runs every benchmark and prints its figures (benchmarks never fail on a number).
set -euo pipefail
cd "$(dirname "$0")/.."
export ZELVO_HEADLESS=${ZELVO_HEADLESS:-$PWD/build/zelvo-headless}
export ZELVO_SOURCE_DIR=$PWD
for b in bench/*.mjs; do
  echo "== $b"
  node "$b"
done
for b in build/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
