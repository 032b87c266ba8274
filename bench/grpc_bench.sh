#!/bin/sh
# Runs the gRPC relay benchmarks from a build directory (default build-bench):
# the payload check micro-benchmark, then the relay against a direct run with
# vantrel pinned to CPU 1 and the client and gateway to CPU 0.
set -eu
build=${1:-build-bench}
"$build/bench/grpc_wire_bench" --benchmark_min_time=0.5
"$build/bench/grpc_bench" --seconds 3 --threads 8 --vantrel-cpu 1 --client-cpu 0 \
  --streams 1000 --stream-mib 256
