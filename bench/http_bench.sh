#!/bin/sh
# Runs the HTTP proxy benchmark from a build directory (default build-bench):
# direct, vantrel and (when /usr/sbin/squid exists) squid, the proxy pinned to
# CPU 1, the load generator and the origin to CPU 0.
#
# Usage: bench/http_bench.sh [build-dir] [--install-peers] [http_bench flags...]
#   --install-peers  install squid with apt-get if it is missing
#   --repeat N       repetitions (default 3); other flags go to http_bench
set -eu
build=${1:-build-bench}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
squid=/usr/sbin/squid

install=0
args=""
for a in "$@"; do
  if [ "$a" = --install-peers ]; then install=1; else args="$args $a"; fi
done
if [ ! -x "$squid" ] && [ "$install" = 1 ]; then
  # Keep the package from starting its own service: invoke-rc.d asks
  # policy-rc.d, and 101 means "not allowed".
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y squid
  [ "$made_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
  # Whatever the packaging did, no squid but ours may run during the benchmark.
  if command -v service >/dev/null 2>&1; then service squid stop >/dev/null 2>&1 || true; fi
fi

dir=$(mktemp -d /tmp/http-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT INT TERM
peer_args=""
if [ -x "$squid" ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # squid drops root for its own user, which must write its log and pid file.
  if id proxy >/dev/null 2>&1; then chown proxy "$dir"; fi
  chmod 755 "$dir"
  sed -e "s|@PORT@|$port|g" -e "s|@DIR@|$dir|g" "$here/peers/squid.conf" >"$dir/squid.conf"
  "$squid" -k parse -f "$dir/squid.conf" >"$dir/parse.log" 2>&1 || {
    cat "$dir/parse.log"
    exit 1
  }
  peer_args="--squid $squid --squid-conf $dir/squid.conf --squid-port $port"
else
  echo "squid not found ($squid): running without it (--install-peers installs it)" >&2
fi

ulimit -n 20000 2>/dev/null || true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
status=0
# shellcheck disable=SC2086
"$build/bench/http/http_bench" --vantrel-cpu 1 --client-cpu 0 $peer_args $args || status=$?
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit $status
