#!/usr/bin/env bash
# Builds the core, the unit tests and zelvo-headless with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/, runs the unit and acceptance suites, and fails on
# any sanitizer report, also one from a child process that the tests did not notice. The
# sanitized zelvo-headless runs the leak check as it exits.
#
# scripts/sanitize.sh --thread does the same with ThreadSanitizer into build-tsan/: any race
# report fails it. scripts/tsan.supp silences one false report in Boost, nothing of ours.
#
# ZELVO_TEST_HEAP_ERROR=1 scripts/sanitize.sh makes every sanitized zelvo-headless read freed
# memory as it exits, which must fail the run with those reports.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh

if [ $# -gt 1 ] || { [ $# -eq 1 ] && [ "$1" != --thread ]; }; then
  echo "usage: scripts/sanitize.sh [--thread]" >&2
  exit 2
fi

reports=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-sanitizer-XXXXXX")
trap 'rm -rf "$reports"' EXIT
# Every sanitized process writes its report to a file of its own, so none is lost in a child's
# captured standard error.
if [ "${1:-}" = --thread ]; then
  name="sanitize.sh --thread"
  build=${ZELVO_TSAN_BUILD:-build-tsan}
  # GCC warns at every fence that it cannot model; scripts/tsan.supp handles the one that shows.
  flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
  link=-fsanitize=thread
  export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$PWD/scripts/tsan.supp:second_deadlock_stack=1"
else
  name="sanitize.sh"
  build=${ZELVO_ASAN_BUILD:-build-asan}
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  link=-fsanitize=address,undefined
  export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:detect_leaks=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"
fi
# Line tables (-g1) are all that the reports' stack traces read; full debug information would
# make a third of the build's time.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_DESKTOP=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" >/dev/null
phase "$name: build" cmake --build "$build" --target zelvo_tests zelvo-headless zelvo-headless-audio

# The kill test's hundred kills per file belong to the main suite; under the sanitizers a few
# kills per file show the same writes, within the runner's time limit.
export ZELVO_KILLS=${ZELVO_KILLS:-20}

status=0
phase "$name: tests" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" \
  -E '^(browser|extension|desktop|standin)/' || status=$?

if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "== sanitizer report $f"
    cat "$f"
  done
  echo "sanitizer: $(ls "$reports" | wc -l) report(s)"
  exit 1
fi
exit $status
