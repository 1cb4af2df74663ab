#!/usr/bin/env bash
# Prints a ctest regular expression for the end-to-end tests that start the relay (the
# benchmark's smoke test aside: the sanitizer builds have no benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."
names=$(grep -l "start_relay\|RELAY_BIN" tests/e2e/test_*.py | xargs -n1 basename | sed 's/\.py$//' |
  grep -v '^test_bench_smoke$' | paste -sd '|')
echo "^e2e\.($names)\$"
