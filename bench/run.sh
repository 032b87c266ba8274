#!/bin/sh
# The benchmark run: builds the benchmark targets if needed, optionally
# installs the peer proxies, then runs the gRPC and HTTP benchmarks.
#
#   bench/run.sh [--install-peers] [build-dir]
#
# --install-peers installs nginx, haproxy and squid from the Debian archive
# (apt-get, as root) and makes sure none of them is left running as a
# service; the benchmarks start their own instances with the configurations
# in bench/peers. The build directory defaults to build-bench (RelWithDebInfo).
set -eu
cd "$(dirname "$0")/.."

install=no
build=build-bench
for arg in "$@"; do
  case "$arg" in
    --install-peers) install=yes ;;
    -h | --help)
      sed -n '2,10p' "$0"
      exit 0
      ;;
    -*)
      echo "run.sh: unknown option $arg" >&2
      exit 2
      ;;
    *) build=$arg ;;
  esac
done

if [ "$install" = yes ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y nginx haproxy squid
  # Package scripts may start the services; the benchmarks need their ports
  # and CPUs to themselves.
  for service in nginx haproxy squid; do
    if command -v service >/dev/null 2>&1; then
      service "$service" stop >/dev/null 2>&1 || true
    fi
  done
  for name in nginx haproxy squid; do
    if pgrep -x "$name" >/dev/null; then
      echo "run.sh: $name is running (pids $(pgrep -x "$name" | tr '\n' ' ')); stop it before benchmarking" >&2
      exit 1
    fi
  done
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
targets="vantrel grpc_wire_bench grpc_bench"
if ninja -C "$build" -t targets all | grep -q '^http_bench:'; then
  targets="$targets http_bench"
fi
ninja -C "$build" -j "${JOBS:-2}" $targets

echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
echo "== gRPC relay"
status=0
bench/grpc_bench.sh "$build" || status=$?

echo "== HTTP proxy"
if [ -x bench/http_bench.sh ]; then
  bench/http_bench.sh "$build" --repeat 3 || status=$?
else
  echo "bench/http_bench.sh is not there; the HTTP benchmark is skipped"
fi
exit $status
