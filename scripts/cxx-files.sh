#!/usr/bin/env bash
# Lists the project's C++ files, one a line: what the formatter and the linter cover.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -- 'core/*.cpp' 'core/*.hpp' 'cli/*.cpp' 'cli/*.hpp' 'relay/*.cpp' 'relay/*.hpp' 'bench/*.cpp' 'bench/*.hpp' \
  'fuzz/*.cpp' 'fuzz/*.hpp' 'tests/unit/*.cpp' 'tests/unit/*.hpp' 'tests/micro/*.cpp' 'tests/micro/*.hpp'
