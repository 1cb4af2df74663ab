#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and runs every
# test twice (optimised, and under AddressSanitizer + UndefinedBehaviorSanitizer with
# leak checking), the relay's tests under ThreadSanitizer (its event loops run on
# threads of their own), then runs each fuzz target for a short fixed time.
# FUZZ_SECONDS (default 20) sets the time per fuzz target; 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
jobs=$(nproc)
passed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs one preset's tests; set -e and pipefail end the script on any failure.
run_tests() {
  ctest --preset "$1" -j "$jobs" "${@:2}" | tee "$log"
  passed=$((passed + $(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$')))
}

echo "== release build and tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
run_tests release

echo "== house style (shellcheck, flake8, eslint, clang-format, naming, clang-tidy)"
bash scripts/lint.sh

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests asan

echo "== ThreadSanitizer build and the relay's tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_tests tsan -R "$(bash scripts/relay-tests.sh)"

fuzz_seconds=${FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzzing, ${fuzz_seconds}s per target"
  bash scripts/fuzz.sh "$fuzz_seconds"
fi

echo "tests: $passed passed, 0 failed"
