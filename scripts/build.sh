#!/usr/bin/env bash
# Builds vantrel into build/ (or the directory given) with Ninja; further
# arguments go to cmake (-DVANTREL_TESTS=OFF, ...). JOBS sets the parallelism
# (default: the CPUs this process may use). Warnings are errors here.
#   scripts/build.sh [dir] [cmake options...] [-- ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  cmake_args+=("$1")
  shift
done
[ "${1:-}" = -- ] && shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_WERROR=ON \
  "${cmake_args[@]}" >/dev/null
ninja -C "$dir" -j"${JOBS:-$(nproc)}" "$@"
