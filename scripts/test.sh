#!/usr/bin/env bash
# Command two: sets the machine up, checks that the plug-in builds against LSF's API alone, builds the plain,
# AddressSanitizer/UBSan and ThreadSanitizer configurations, and runs every test in the first two, and the job,
# status-thread, grid-runner, socket and process-launcher tests in the third.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-lsf-api.sh
jobs=$(nproc)
for config in plain asan tsan; do
  scripts/build.sh "$config"
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
status=0
for dir in build build-asan build-tsan; do
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 || status=1
done
exit $status
