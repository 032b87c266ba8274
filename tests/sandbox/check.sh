#!/usr/bin/env bash
# Starts the packaged systemd unit, sandbox and all, in a booted Debian 12
# container and checks that vantrel does its work under it: a gRPC call
# relayed over mutual TLS, forwarding and a CONNECT tunnel through the mutual
# TLS HTTP proxy, /ping, a client without a certificate refused, the
# diagnostics pages, and the unit's exposure level as systemd rates it there.
#
#   tests/sandbox/check.sh ROOT
#
# ROOT is a Debian 12 root holding this source tree built with its tests at
# /src/vantrel/build, as `scripts/fresh-check.sh --keep --root ROOT` leaves it.
# The container is booted with systemd-nspawn -b; a one-shot unit runs this
# script again inside (--inside) and powers the container off. Needs root.
# Exit status: 0 passed, 1 a check failed, 2 something it needs is missing,
# 3 the container did not boot (or never ran the check).
set -euo pipefail

result=/var/tmp/vantrel-sandbox-check.log

inside() {
  local src=/src/vantrel build=/src/vantrel/build dir=/etc/vantrel/sandbox
  exec >"$result" 2>&1
  fail() {
    echo "FAIL: $*"
    journalctl -u vantrel -o cat --no-pager | tail -n 20 || true
    exit 1
  }
  echo "== the package"
  rm -rf /var/tmp/sandbox-pkg
  (cd "$build" && cpack -G DEB -B /var/tmp/sandbox-pkg >/dev/null) || fail "cpack failed"
  # A second run in the same root replaces the configuration it wrote the first time.
  dpkg -i --force-confnew /var/tmp/sandbox-pkg/vantrel_*.deb >/dev/null || fail "dpkg -i failed"

  echo "== peers: a gRPC gateway, an HTTP origin, TLS material"
  mkdir -p "$dir"
  chmod 755 "$dir"
  rm -f "$dir/peers.env"
  "$build/tests/sandbox/vantrel_sandbox_peers" serve "$dir" &
  for _ in $(seq 1 100); do [ -f "$dir/peers.env" ] && break; sleep 0.1; done
  [ -f "$dir/peers.env" ] || fail "the peers did not start"
  # shellcheck disable=SC1091
  . "$dir/peers.env"

  cat >/etc/vantrel/vantrel.yml <<EOF
env: sandbox
server:
  http:
    port: 18443
    pprof_port: 16060
    tls: {enabled: true, cert: $dir/server.crt, key: $dir/server.key, ca: $dir/ca.crt}
  grpc:
    port: 19443
    start_timeout: 1s
    tls: {enabled: true, cert: $dir/server.crt, key: $dir/server.key, ca: $dir/ca.crt}
client:
  grpc:
    grpc_gateway:
      addresses: ["127.0.0.1:$GATEWAY_PORT"]
logger: {level: info, encoding: json, applicationName: vantrel}
EOF
  echo "== the unit"
  systemctl start vantrel || fail "systemctl start vantrel failed"
  local up=no
  for _ in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/18443) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/19443) 2>/dev/null; then
      up=yes
      break
    fi
    sleep 0.1
  done
  [ "$up" = yes ] || fail "vantrel's listeners did not open"
  systemctl show vantrel -p ActiveState -p SubState -p User -p MainPID

  local tls=(--proxy https://127.0.0.1:18443 --proxy-cacert "$dir/ca.crt"
    --proxy-cert "$dir/client.crt" --proxy-key "$dir/client.key" -sS --max-time 10)
  local body
  body=$(curl "${tls[@]}" http://127.0.0.1:18443/ping) || fail "/ping failed"
  [ "$body" = "ping ok" ] || fail "/ping answered '$body'"
  echo "/ping through the mutual-TLS proxy: ping ok"
  body=$(curl "${tls[@]}" "http://127.0.0.1:$ORIGIN_PORT/forwarded") || fail "forwarding failed"
  [ "$body" = "origin ok" ] || fail "forwarding answered '$body'"
  echo "forwarding through the mutual-TLS proxy: origin ok"
  body=$(curl "${tls[@]}" --proxytunnel "http://127.0.0.1:$ORIGIN_PORT/tunnelled") || fail "the tunnel failed"
  [ "$body" = "origin ok" ] || fail "the tunnel answered '$body'"
  echo "CONNECT tunnel through the mutual-TLS proxy: origin ok"
  if curl --proxy https://127.0.0.1:18443 --proxy-cacert "$dir/ca.crt" -sS --max-time 10 \
    "http://127.0.0.1:$ORIGIN_PORT/" >/dev/null 2>&1; then
    fail "a client without a certificate was served"
  fi
  echo "a client without a certificate: refused"
  "$build/tests/sandbox/vantrel_sandbox_peers" call 127.0.0.1:19443 "$dir" || fail "the gRPC call failed"
  local code
  code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:16060/debug/requests) ||
    fail "the diagnostics listener did not answer"
  [ "$code" = 200 ] || fail "/debug/requests answered $code"
  echo "diagnostics page /debug/requests: 200"
  curl -sS --max-time 10 http://127.0.0.1:16060/metrics | grep -q '^vantrel_grpc_calls_total{code="OK"} 1$' ||
    fail "/metrics does not count the relayed call"
  echo "/metrics counts the relayed call"

  systemctl reload vantrel || fail "systemctl reload vantrel failed"
  sleep 0.5
  systemctl is-active -q vantrel || fail "the service is no longer active"
  "$build/tests/sandbox/vantrel_sandbox_peers" call 127.0.0.1:19443 "$dir" >/dev/null ||
    fail "the gRPC call after a reload failed"
  echo "systemctl reload vantrel: still serving"
  systemd-analyze security vantrel.service >/var/tmp/security.txt 2>&1 || true
  grep 'Overall exposure level' /var/tmp/security.txt || fail "systemd-analyze security gave no level"
  systemctl stop vantrel
  systemctl show vantrel -p Result -p ExecMainStatus
  echo "PASS"
}

if [ "${1:-}" = --inside ]; then
  inside
  exit
fi

root=$(cd "${1:?usage: $0 ROOT}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "sandbox check: needs root" >&2; exit 2; }
[ -x "$root/src/vantrel/build/tests/sandbox/vantrel_sandbox_peers" ] ||
  { echo "sandbox check: $root/src/vantrel/build holds no test build" >&2; exit 2; }
[ -x "$root/lib/systemd/systemd" ] || { echo "sandbox check: no systemd in $root" >&2; exit 2; }
command -v systemd-nspawn >/dev/null || { echo "sandbox check: systemd-nspawn is not installed" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
install -m 0755 "$here/check.sh" "$root/usr/local/sbin/vantrel-sandbox-check"
cat >"$root/etc/systemd/system/vantrel-sandbox-check.service" <<'EOF'
[Unit]
Description=vantrel sandbox check
After=network.target
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/vantrel-sandbox-check --inside
TimeoutStartSec=240
[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/vantrel-sandbox-check.service \
  "$root/etc/systemd/system/multi-user.target.wants/vantrel-sandbox-check.service"
rm -f "$root$result"
timeout 300 systemd-nspawn -q -b --register=no --keep-unit --private-network -D "$root" --console=pipe \
  >/dev/null 2>&1 || true
rm -f "$root/etc/systemd/system/multi-user.target.wants/vantrel-sandbox-check.service"
[ -f "$root$result" ] || { echo "sandbox check: the container did not boot or did not run the check" >&2; exit 3; }
cat "$root$result"
tail -n 1 "$root$result" | grep -qx PASS
