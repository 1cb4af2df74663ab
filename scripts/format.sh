#!/usr/bin/env bash
# Formats every C++ file in place with the tree's .clang-format (clang-format-14).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/cxx-files.sh | xargs clang-format-14 -i
