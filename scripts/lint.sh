#!/usr/bin/env bash
# Checks the house style as CI does, every language with its linter: shellcheck over the
# shell scripts, flake8 over the Python (.flake8), ESLint over the inspector's script
# (relay/inspector/.eslintrc.json), and over every C++ file the layout of .clang-format,
# the naming rules clang-tidy misses (scripts/check-names.py, tried first on its fixture),
# which folders include which (scripts/check-layers.sh) and the checks of .clang-tidy.
# Runs them all, then exits non-zero if any found something.
# Needs the release build's compile commands (the test command builds it first).
set -euo pipefail
cd "$(dirname "$0")/.."

failed=()

echo "== shell (shellcheck)"
git ls-files -z -- '*.sh' .ci/run | xargs -0 shellcheck || failed+=(shellcheck)

echo "== Python (flake8)"
git ls-files -z -- '*.py' | xargs -0 flake8 || failed+=(flake8)

echo "== JavaScript (eslint)"
# Debian's ESLint keeps its modules where only Debian's own Node.js looks by default; the
# plain "unix" output needs none of the optional ones.
git ls-files -z -- '*.js' | NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}" xargs -0 eslint -f unix ||
  failed+=(eslint)

echo "== C++ format"
if ! bash scripts/cxx-files.sh | xargs clang-format-14 --dry-run -Werror; then
  echo "lint: run bash scripts/format.sh to fix the layout" >&2
  failed+=(clang-format)
fi

echo "== C++ naming (scripts/check-names.py)"
# The checker must find exactly the fixture's two faults before its verdict on the tree counts.
if ! diff -u tests/lint/naming_fixture.expected <(python3 scripts/check-names.py tests/lint/naming_fixture.cpp); then
  echo "lint: scripts/check-names.py no longer finds exactly the faults of tests/lint/naming_fixture.cpp" >&2
  failed+=(check-names-fixture)
fi
mapfile -t cxx_files < <(bash scripts/cxx-files.sh)
python3 scripts/check-names.py "${cxx_files[@]}" || failed+=(check-names)

echo "== C++ layers (scripts/check-layers.sh)"
bash scripts/check-layers.sh || failed+=(check-layers)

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
run-clang-tidy-14 -p build/lint -j "$(nproc)" -quiet "^$root/(core|cli|relay|bench|fuzz|tests/unit|tests/micro)/" \
  > build/lint/tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/lint/tidy.log | sort -u >&2
  echo "lint: clang-tidy findings above" >&2
  failed+=(clang-tidy)
}

if [ ${#failed[@]} -ne 0 ]; then
  echo "lint: findings from ${failed[*]}" >&2
  exit 1
fi
echo "lint: no findings"
