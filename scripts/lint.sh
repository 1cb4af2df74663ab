#!/usr/bin/env bash
# Checks the house style as CI does: the layout of .clang-format and the checks of
# .clang-tidy (naming among them) over every C++ file. Exits non-zero on a finding.
# Needs the release build's compile commands (the test command builds it first).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== format"
if ! bash scripts/cxx-files.sh | xargs clang-format-14 --dry-run -Werror; then
  echo "lint: run bash scripts/format.sh to fix the layout" >&2
  exit 1
fi

echo "== clang-tidy"
cmake --preset release >/dev/null
cmake --preset fuzz >/dev/null  # the fuzz targets' compile commands (clang-14)
# One compilation database with every file: the release build's and the fuzz targets'.
python3 - <<'PY'
import json, os
release = json.load(open('build/release/compile_commands.json'))
fuzz = json.load(open('build/fuzz/compile_commands.json'))
seen = {entry['file'] for entry in release}
entries = release + [e for e in fuzz if '/fuzz/' in e['file'] and e['file'] not in seen]
# Asio's and Beast's compiled sources hold none of the project's code.
entries = [e for e in entries if not e['file'].endswith('asio_impl.cpp')]
os.makedirs('build/lint', exist_ok=True)
json.dump(entries, open('build/lint/compile_commands.json', 'w'))
PY
root=$(pwd)
run-clang-tidy-14 -p build/lint -j "$(nproc)" -quiet "^$root/(cli|relay|bench|fuzz|tests/unit)/" \
  > build/lint/tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/lint/tidy.log | sort -u >&2
  echo "lint: clang-tidy findings above" >&2
  exit 1
}
echo "lint: no findings"
