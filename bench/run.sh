#!/bin/sh
# The benchmark run: builds the benchmark targets if needed, optionally
# installs the peer proxies, then runs the gRPC and HTTP benchmarks.
#
#   bench/run.sh [--install-peers] [build-dir]
#
# --install-peers installs nginx, haproxy and squid from the Debian archive
# (apt-get, as root) without letting the packages start their services; the
# benchmarks start their own instances with the configurations in
# bench/peers. The build directory defaults to build-bench (RelWithDebInfo).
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
  # Keep the packages from starting their services: invoke-rc.d asks
  # policy-rc.d, and 101 means "not allowed". The benchmarks need the ports
  # and CPUs to themselves.
  made_policy=no
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=yes
  fi
  apt-get update
  apt-get install -y nginx haproxy squid || { [ "$made_policy" = no ] || rm -f /usr/sbin/policy-rc.d; exit 1; }
  [ "$made_policy" = no ] || rm -f /usr/sbin/policy-rc.d
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
targets="vantrel grpc_wire_bench grpc_bench"
if ninja -C "$build" -t targets all | grep -q '^http_bench:'; then
  targets="$targets http_bench"
fi
ninja -C "$build" -j "${JOBS:-2}" $targets

# A proxy service running beside the benchmark takes CPU from it.
for name in nginx haproxy squid; do
  if pgrep -x "$name" >/dev/null; then
    echo "run.sh: warning: $name is running outside the benchmark (pids $(pgrep -x "$name" | tr '\n' ' '))" >&2
  fi
done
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
