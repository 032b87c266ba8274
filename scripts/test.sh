#!/usr/bin/env bash
# Builds and runs every test twice: the normal build, then the ASan+UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

run() {
  local dir=$1
  shift
  echo "== build $dir"
  scripts/build.sh "$dir" "$@"
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

run build -DVANTREL_SANITIZE=OFF
# Leak checking of the test processes stays off: the in-process gRPC and curl
# fixtures keep process-lifetime state that the system libraries never free.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} \
LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run build-asan -DVANTREL_SANITIZE=ON -DVANTREL_BENCH=OFF
