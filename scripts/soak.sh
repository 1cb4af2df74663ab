#!/usr/bin/env bash
# Soak run: builds the client and the relay (release preset) when they are missing or out
# of date, then runs scripts/soak.py with the arguments given, e.g. --requests 50000,
# --in-flight 128, --seconds 600 (see --help). By default 200,000 requests, a few minutes.
# SOAK_SKIP_BUILD=1 skips installing and building.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SOAK_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target quorvane quorvane-relay
fi
exec python3 scripts/soak.py "$@"
