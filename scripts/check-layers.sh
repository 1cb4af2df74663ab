#!/usr/bin/env bash
# Checks which folders include which: the programs build on core/ and never on each
# other, and core/ builds on nothing of theirs. Prints each include that breaks a rule
# and exits non-zero when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder of the including file, then the include prefixes it may not use
rules=(
  "core/ cli/ relay/ bench/ tests/"
  "cli/ relay/ bench/ tests/"
  "relay/ cli/ bench/ tests/"
  "bench/ cli/ relay/ tests/"
)
found=0
for rule in "${rules[@]}"; do
  read -r folder forbidden <<<"$rule"
  for prefix in $forbidden; do
    while IFS= read -r line; do
      echo "$line: $folder may not include $prefix" >&2
      found=1
    done < <(git grep -n -E "^#include \"$prefix" -- "$folder" || true)
  done
done
exit "$found"
