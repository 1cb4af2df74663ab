#!/usr/bin/env bash
# Installs, builds, and shows the client's usage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
build/release/cli/quorvane -h || true
