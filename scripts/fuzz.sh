#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/ and runs each for the given
# number of seconds (default 60) over its seed corpus and every input that ever crashed it.
# New inputs go to a scratch folder; a crash, a failed property or a sanitizer report is kept
# under build-fuzz/findings/ and fails the run.
#   scripts/fuzz.sh [seconds] [target ...]      targets: the names of fuzz/*.cpp
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh

seconds=${1:-60}
shift || true
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_FUZZ=ON -DZELVO_DESKTOP=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
phase "fuzz.sh: build" cmake --build "$build"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

findings="$build/findings"
mkdir -p "$findings"
failed=0
for t in "${targets[@]}"; do
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-fuzz-$t-XXXXXX")
  dirs=("$scratch" "fuzz/corpus/$t")
  [ -d "fuzz/crashes/$t" ] && dirs+=("fuzz/crashes/$t")
  log="$findings/$t.log"
  if "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$findings/$t-" "${dirs[@]}" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
    echo "fuzz $t: $runs inputs in ${seconds}s, coverage $cov, no finding"
  else
    echo "fuzz $t: FAILED, see $log"
    grep -E 'ERROR|property failed|runtime error|Test unit written' "$log" | head -5 || true
    failed=1
  fi
  rm -rf "$scratch"
done
exit $failed
