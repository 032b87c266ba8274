#!/usr/bin/env bash
# Builds and runs every test twice: the normal build (build/), then the
# ASan+UBSan build (build-asan/). Both run whatever the first gives; the status
# is a failure if either build or either run failed, and both are reported.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

declare -A outcome
run() {
  local name=$1 dir=$2
  shift 2
  echo "== build $dir"
  if ! scripts/build.sh "$dir" "$@"; then
    outcome[$name]="build failed"
    return 1
  fi
  echo "== test $dir"
  if (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300); then
    outcome[$name]="passed"
  else
    outcome[$name]="tests failed"
    return 1
  fi
}

status=0
run normal build -DVANTREL_SANITIZE=OFF -DVANTREL_TESTS=ON || status=1
# Leak checking of the test processes stays off: the in-process gRPC and curl
# fixtures keep process-lifetime state that the system libraries never free.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} \
LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run sanitizer build-asan -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON -DVANTREL_BENCH=OFF || status=1

echo "== summary"
echo "normal build (build/):             ${outcome[normal]}"
echo "ASan+UBSan build (build-asan/):    ${outcome[sanitizer]}"
exit $status
