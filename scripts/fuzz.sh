#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan+UBSan) and runs each for a fixed time,
# starting from its checked-in seeds. Usage: scripts/fuzz.sh [seconds per target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in "${targets[@]}"; do
  seeds="fuzz/corpus/${target%_fuzz}"
  corpus="$work/$target"
  mkdir -p "$corpus"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  log="$work/$target.log"
  # fuzz/<name>.dict, where there is one, names the tokens worth trying.
  dictionary=()
  [ -f "fuzz/${target%_fuzz}.dict" ] && dictionary=(-dict="fuzz/${target%_fuzz}.dict")
  if "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      "${dictionary[@]}" -artifact_prefix="$work/$target-" "$corpus" >"$log" 2>&1; then
    # libFuzzer's last line; a "#..." earlier in the log may be a dictionary entry.
    echo "fuzz $target: $(grep -Eo '^Done [0-9]+ runs' "$log" | tail -1 | grep -Eo '[0-9]+') runs in ${seconds}s, no crash"
  else
    echo "fuzz $target: FAILED"
    tail -40 "$log"
    status=1
  fi
done
exit $status
