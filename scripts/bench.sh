#!/usr/bin/env bash
# Builds the release preset and runs the whole benchmark (a few minutes): the client
# alone, then the relay and the client end to end. The table goes to standard output,
# progress lines to standard error. Arguments are passed to the driver, e.g. --quick,
# --scenario small,fanout, --scenario relay, --runs 5 (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/bench/driver/quorvane-bench --client build/release/cli/quorvane \
  --relay build/release/relay/quorvane-relay "$@"
