#!/bin/sh
# The benchmark run: builds the benchmark targets if needed, optionally
# installs the peer proxies, then runs the gRPC and HTTP benchmarks.
#
#   bench/run.sh [--install-peers] [build-dir]
#
# --install-peers installs nginx, haproxy, nghttpx (nghttp2-proxy), squid,
# wrk and python3-matplotlib from the Debian archive (apt-get, as root)
# without letting the packages start their services; the benchmarks start
# their own instances with the configurations in bench/peers. The build
# directory defaults to build-bench (RelWithDebInfo). PROXY_CPU (default 1)
# and LOAD_CPUS (default 0; a taskset list such as 5-8) choose the CPUs. The
# figures also go to CSV files in bench/charts/, drawn as PNG charts there
# by bench/charts.py.
set -eu
cd "$(dirname "$0")/.."

install=no
build=build-bench
for arg in "$@"; do
  case "$arg" in
    --install-peers) install=yes ;;
    -h | --help)
      sed -n '2,14p' "$0"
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
  apt-get install -y nginx haproxy nghttp2-proxy squid wrk python3-matplotlib || { [ "$made_policy" = no ] || rm -f /usr/sbin/policy-rc.d; exit 1; }
  [ "$made_policy" = no ] || rm -f /usr/sbin/policy-rc.d
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
targets="vantrel grpc_wire_bench grpc_bench grpc_load"
if ninja -C "$build" -t targets all | grep -q '^http_bench:'; then
  targets="$targets http_bench"
fi
ninja -C "$build" -j "${JOBS:-2}" $targets

# A proxy service running beside the benchmark takes CPU from it.
for name in nginx haproxy nghttpx squid; do
  if pgrep -x "$name" >/dev/null; then
    echo "run.sh: warning: $name is running outside the benchmark (pids $(pgrep -x "$name" | tr '\n' ' '))" >&2
  fi
done
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
proxy_cpu=${PROXY_CPU:-1}
load_cpus=${LOAD_CPUS:-0}
charts=bench/charts
mkdir -p "$charts"
echo "== gRPC relay"
status=0
bench/grpc_bench.sh "$build" --proxy-cpu "$proxy_cpu" --client-cpu "$load_cpus" \
  --csv "$charts/grpc.csv" || status=$?

echo "== HTTP proxy"
bench/http_bench.sh "$build" --repeat 3 --vantrel-cpu "$proxy_cpu" \
  --client-cpu "${load_cpus%%[,-]*}" --csv "$charts/http.csv" || status=$?

echo "== four loops against one"
if [ "$(nproc)" -ge 13 ]; then
  python3 bench/scaling.py --build "$build" --csv "$charts/scaling.csv" || status=$?
else
  echo "fewer than 13 CPUs: the scaling run (bench/scaling.py) is skipped"
fi

echo "== charts"
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  /usr/bin/python3 bench/charts.py --out "$charts" "$charts"/*.csv || status=$?
else
  echo "python3-matplotlib is not installed (--install-peers installs it): no charts"
fi
exit $status
