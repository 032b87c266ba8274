#!/usr/bin/env bash
# Soak run of vantrel on loopback (bench/soak/soak.cc): thousands of tunnels,
# hundreds of gRPC streams and HTTP requests in flight with random
# cancellations, every byte checked, descriptors and memory checked at the end.
#
#   bench/soak.sh [-t SECONDS] [driver flags: --tunnels N --streams N --requests N]
#
# BUILD_DIR (default build) is configured if needed; JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
seconds=180
while getopts t: opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [driver flags]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ -f "$build/build.ninja" ] || cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" -j"${JOBS:-2}" vantrel soak
exec "$build/bench/soak/soak" --seconds "$seconds" "$@"
