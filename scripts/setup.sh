#!/usr/bin/env bash
# Installs the Debian 12 packages vantrel needs.
#   scripts/setup.sh        everything: building, testing, the package test, benchmarks' build
#   scripts/setup.sh run    only what building and running vantrel itself needs
#   scripts/setup.sh package  that, and what `cpack -G DEB` calls (the container build)
# Idempotent and non-interactive; run as root (or with sudo available).
set -euo pipefail

# Building and running vantrel.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev libcrypt-dev
  libyaml-cpp-dev nlohmann-json3-dev libtoml11-dev libinih-dev libgcc-12-dev zlib1g-dev
  ca-certificates
)
# What cpack's Debian generator calls: file, and dpkg-shlibdeps for Depends.
package_packages=(file dpkg-dev)
# The tests and micro-benchmarks (gRPC C++ callers and gateways, GoogleTest),
# the tools the end-to-end tests call, and what the package test runs besides
# cpack: systemd-analyze comes with systemd and checks the unit's man: link
# with man-db.
test_packages=(
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl procps iproute2 util-linux
  man-db systemd
)

case "${1:-all}" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [run|package|all]" >&2
    exit 2
    ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "setup: installing packages needs root (or sudo): ${packages[*]}" >&2
    exit 1
  }
  sudo="sudo"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
# apt's own progress goes to a log, shown only when it fails.
log=$(mktemp /tmp/vantrel-setup.XXXXXX)
if ! { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; } \
  >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "setup: apt-get failed (log: $log)" >&2
  exit 1
fi
rm -f "$log"
echo "setup: done"
