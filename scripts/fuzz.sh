#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/ and runs each for the given
# number of seconds (default 60) over its corpus (fuzz/corpus/<target>) and every input that
# ever crashed it (fuzz/crashes/<target>). New inputs go to a scratch folder; a crash, a failed
# property or a sanitizer report is kept under build-fuzz/findings/ and fails the run.
# With --merge, a run without finding then rewrites the target's corpus as what libFuzzer's
# -merge=1 keeps of the corpus and the run's new inputs: the fewest inputs with the same
# coverage, so the corpus grows only with inputs that reach new code.
#   scripts/fuzz.sh [--merge] [seconds] [target ...]      targets: the names of fuzz/*.cpp
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh

merge=0
if [ "${1:-}" = --merge ]; then
  merge=1
  shift
fi
seconds=${1:-60}
shift || true
build=build-fuzz
# Line tables are all that a finding's stack trace reads.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_FUZZ=ON -DZELVO_DESKTOP=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" >/dev/null
phase "fuzz.sh: build" cmake --build "$build"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

findings="$build/findings"
mkdir -p "$findings"

# One target's pass; its report goes to $findings/<target>.result, printed in order at the end.
fuzz_one() {
  local t=$1 scratch dirs log runs cov merged
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-fuzz-$t-XXXXXX")
  mkdir -p "fuzz/corpus/$t"
  dirs=("$scratch" "fuzz/corpus/$t")
  [ -d "fuzz/crashes/$t" ] && dirs+=("fuzz/crashes/$t")
  log="$findings/$t.log"
  # -close_fd_mask=3: the application's own log lines stay out; libFuzzer's and the
  # sanitizers' reports (a failed property's among them) still reach the log.
  if "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/$t-" "${dirs[@]}" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
    echo "fuzz $t: $runs inputs in ${seconds}s, coverage $cov, no finding"
    if [ $merge = 1 ]; then
      merged=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-fuzz-merged-$t-XXXXXX")
      if "$build/fuzz_$t" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=3 \
           "$merged" "fuzz/corpus/$t" "$scratch" >"$findings/$t-merge.log" 2>&1; then
        rm -rf "fuzz/corpus/$t"
        mv "$merged" "fuzz/corpus/$t"
        chmod 755 "fuzz/corpus/$t"
        echo "  corpus of $t: $(ls "fuzz/corpus/$t" | wc -l) inputs after the merge"
      else
        echo "fuzz $t: merge FAILED, see $findings/$t-merge.log"
        rm -rf "$merged" "$scratch"
        return 1
      fi
    fi
  else
    echo "fuzz $t: FAILED, see $log"
    grep -E 'ERROR|property failed|runtime error|Test unit written' "$log" | head -5 || true
    rm -rf "$scratch"
    return 1
  fi
  rm -rf "$scratch"
}

# As many targets at once as there are cores, each on one; every target still gets its seconds.
jobs=$(nproc)
running=0
for t in "${targets[@]}"; do
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$findings/$t.status"
  (status=0; fuzz_one "$t" >"$findings/$t.result" 2>&1 || status=$?; echo $status >"$findings/$t.status") &
  running=$((running + 1))
done
wait
failed=0
for t in "${targets[@]}"; do
  cat "$findings/$t.result"
  [ "$(cat "$findings/$t.status" 2>/dev/null)" = 0 ] || failed=1
done
exit $failed
