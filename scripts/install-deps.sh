#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, fuzzing and benchmarking quorvane need.
# Run as root. Idempotent, and silent when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev zlib1g-dev ca-certificates openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  python3 curl procps util-linux
  tinyproxy microsocks
  wrk strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# tinyproxy's package starts a system-wide daemon; the tests start their own instances.
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now tinyproxy >/dev/null 2>&1 || true; fi
service tinyproxy stop >/dev/null 2>&1 || true
echo "install-deps: installed ${missing[*]}"
