#!/usr/bin/env bash
# Installs the Debian 12 packages quorvane needs. Run as root. Idempotent, and silent
# when everything is already there.
#
#   bash scripts/install-deps.sh --run    # building and running the client and the relay
#   bash scripts/install-deps.sh          # (or --test) also testing, fuzzing and benchmarking
set -euo pipefail

# One package per line, so that additions merge cleanly.
run_packages=(
  build-essential
  cmake
  ninja-build
  libboost1.81-dev
  libssl-dev
  zlib1g-dev
  ca-certificates
  python3
  curl
)
test_packages=(
  pkg-config
  openssl
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  clang-14
  libclang-rt-14-dev
  libfuzzer-14-dev
  procps
  util-linux
  tinyproxy
  microsocks
  groff-base
  man-db
  lintian
  chromium
  clang-format-14
  clang-tidy-14
  shellcheck
  flake8
  eslint
  wrk
  strace
  systemd
  nginx
  haproxy
  python3-prometheus-client
)

case "${1:---test}" in
  --run) packages=("${run_packages[@]}") ;;
  --test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--run|--test]" >&2; exit 2 ;;
esac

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
# tinyproxy's, nginx's and haproxy's packages start system-wide daemons, and nginx's fails
# to install when port 80 is taken; the tests start their own instances. A policy-rc.d
# that refuses every start keeps them down during the install (unless the machine has its
# own), and they are stopped and disabled after it all the same.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
for daemon in tinyproxy nginx haproxy; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$daemon" >/dev/null 2>&1 || true; fi
  service "$daemon" stop >/dev/null 2>&1 || true
done
echo "install-deps: installed ${missing[*]}"
