#!/bin/sh
# Runs the gRPC benchmarks from a build directory (default build-bench): the
# payload check micro-benchmark, then the relay against a direct run, nginx,
# HAProxy and nghttpx (those that are installed), each proxy pinned to CPU 1
# and the client and gateway to CPU 0. Further arguments go to grpc_bench, e.g.
# `bench/grpc_bench.sh build-bench --repeat 1 --client-cpu 5-8 --csv out.csv`.
set -eu
build=${1:-build-bench}
[ $# -gt 0 ] && shift
"$build/bench/grpc_wire_bench" --benchmark_min_time=0.5
"$build/bench/grpc_bench" --seconds 3 --inflight 64 --repeat 3 --proxy-cpu 1 --client-cpu 0 \
  --streams 1000 --stream-mib 256 "$@"
