#!/usr/bin/env bash
# Takes the README's pictures of the inspector, docs/inspector.png (an endpoint's list) and
# docs/inspector-exchange.png (one exchange), with headless Debian chromium: the browser
# test's screenshot case, run against the release build's relay, client and a local server,
# all on loopback.
#
#   bash scripts/screenshot.sh     # after: cmake --preset release && cmake --build --preset release
#
# Environment: QUORVANE_BIN and QUORVANE_RELAY_BIN name the binaries (default: build/release/...).
set -euo pipefail
cd "$(dirname "$0")/.."
export QUORVANE_BIN=${QUORVANE_BIN:-build/release/cli/quorvane}
export QUORVANE_RELAY_BIN=${QUORVANE_RELAY_BIN:-build/release/relay/quorvane-relay}
for binary in "$QUORVANE_BIN" "$QUORVANE_RELAY_BIN"; do
  [ -x "$binary" ] || { echo "screenshot: no binary at $binary (build the release preset first)" >&2; exit 1; }
done
QUORVANE_BIN=$(realpath "$QUORVANE_BIN") QUORVANE_RELAY_BIN=$(realpath "$QUORVANE_RELAY_BIN") \
  INSPECTOR_SCREENSHOTS=$(pwd)/docs PYTHONPATH=tests PYTHONDONTWRITEBYTECODE=1 \
  python3 -m unittest -v e2e.test_browser.InspectorPicturesTest
ls -l docs/inspector.png docs/inspector-exchange.png
