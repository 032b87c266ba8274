#!/usr/bin/env bash
# Compares two vantrel binaries on the HTTP benchmark by interleaving them:
# A, B, A, B... each a fresh `http_bench.sh --repeat 1 --paths vantrel` run
# with the same phases. This machine's figures drift by a quarter from run to
# run, and both binaries drift alike when their runs alternate; comparing one
# batch of A against a later batch of B would compare the drift instead.
#
# Usage: bench/ab.sh OLD NEW [--rounds N] [--build DIR] [http_bench flags...]
#   OLD, NEW     vantrel binaries (copy them aside first: a rebuild replaces
#                build/vantrel)
#   --rounds N   pairs of runs (default 3)
#   --build DIR  where http_bench is built (default build)
#   other flags go to http_bench.sh, e.g. --phases s or --phases g
# Prints one line per scenario and run: round, binary, then http_bench's own
# line (cpu/op is the proxy's CPU per request or tunnel).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
old=$1 new=$2
shift 2
rounds=3 build=build args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
for binary in "$old" "$new"; do
  [ -x "$binary" ] || { echo "ab: $binary is not an executable" >&2; exit 2; }
done
status=0
for round in $(seq 1 "$rounds"); do
  for side in old new; do
    binary=$old
    [ "$side" = new ] && binary=$new
    # Let the previous run's sockets and processes settle.
    sleep 3
    out=$(bench/http_bench.sh "$build" --repeat 1 --paths vantrel --vantrel "$binary" \
      "${args[@]}" 2>&1) || status=1
    grep -E '^  [a-z0-9_]+ +vantrel ' <<<"$out" | sed "s/^ */$round $side /" | tr -s ' ' || true
  done
done
exit $status
