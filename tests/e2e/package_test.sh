#!/usr/bin/env bash
# Builds the Debian package with cpack, unpacks it into a scratch root (it is
# never installed on the machine running the tests), checks its files and its
# systemd unit there (systemd-analyze verify and security), then runs the
# unit's command line by hand as an unprivileged user without capabilities,
# with the packaged example configuration moved to free loopback ports, and
# asks the HTTP proxy for /ping.
#
# Usage: tests/e2e/package_test.sh <build directory>
# Exit status 77 (skipped) when a tool it needs is missing or, for the run as
# another user, when not root.
set -euo pipefail

build_dir=$(cd "${1:?usage: $0 <build directory>}" && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "running the unit's command line as another user needs root"
for tool in cpack dpkg-deb setpriv curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /tmp/vantrel-package.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- build the package -------------------------------------------------------
(cd "$build_dir" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
}
shopt -s nullglob
debs=("$work"/pkg/vantrel_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "expected one vantrel_*.deb, found: ${debs[*]:-none}"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "vantrel_${version}_${arch}.deb" ] ||
  fail "unexpected package file name $(basename "$deb")"
echo "built $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl libnghttp2 libssl libyaml-cpp; do
  case "$depends" in
    *"$lib"*) ;;
    *) fail "Depends lacks $lib: $depends" ;;
  esac
done
# The relay speaks HTTP/2 itself: gRPC's libraries are no longer needed.
case "$depends" in
  *libgrpc*) fail "Depends names gRPC's libraries: $depends" ;;
esac

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/vantrel ./etc/vantrel/vantrel.yml ./lib/systemd/system/vantrel.service \
  ./usr/share/man/man1/vantrel.1.gz ./usr/share/doc/vantrel/configuration.md; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"
done
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/vantrel/vantrel.yml "$work/control/conffiles" ||
  fail "/etc/vantrel/vantrel.yml is not a conffile"

# --- unpack it into a scratch root ----------------------------------------------
# Never onto the machine running the tests: a vantrel installed here stays
# untouched, and so does its service.
root="$work/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
[ -x "$root/usr/bin/vantrel" ] || fail "/usr/bin/vantrel is missing from the package"
gzip -dc "$root/usr/share/man/man1/vantrel.1.gz" | grep -q '^\\fB\\-config\\fR' ||
  fail "the packaged man page does not document -config"

unit="$root/lib/systemd/system/vantrel.service"
for line in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
  ProtectHome=yes CapabilityBoundingSet= Restart=on-failure UMask=0077 \
  'SystemCallFilter=@system-service' MemoryDenyWriteExecute=yes; do
  grep -qx "$line" "$unit" || fail "$unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # The unit's dependencies are the host's own targets and slices; its man:
  # link must resolve to the packaged page.
  for f in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
    [ -e "$root/lib/systemd/system/$(basename "$f")" ] || cp "$f" "$root/lib/systemd/system/"
  done
  # ExecReload's /bin/kill is the system's (procps), not the package's.
  mkdir -p "$root/bin" && cp /bin/kill "$root/bin/kill"
  MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" vantrel.service \
    >"$work/verify.log" 2>&1 || {
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify failed"
  }
  # Warnings (an unknown key, say) leave the status at 0.
  [ ! -s "$work/verify.log" ] || {
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify reported problems"
  }
  systemd-analyze security --offline=true --root="$root" vantrel.service >"$work/security.log" 2>&1 || {
    cat "$work/security.log" >&2
    fail "systemd-analyze security failed"
  }
  exposure=$(sed -n 's/.*Overall exposure level for vantrel.service: \([0-9.]*\).*/\1/p' "$work/security.log")
  [ -n "$exposure" ] || {
    cat "$work/security.log" >&2
    fail "no exposure level in systemd-analyze security's output"
  }
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || {
    grep '✗' "$work/security.log" >&2 || true
    fail "the unit's exposure level is $exposure, above 2.0"
  }
  echo "systemd-analyze: the unit verifies; exposure level $exposure"
else
  echo "systemd-analyze is not installed: the unit was not verified"
fi
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
case "$exec_start" in
  "/usr/bin/vantrel -config /etc/vantrel/vantrel.yml") ;;
  *) fail "unexpected ExecStart: $exec_start" ;;
esac
environment=$(sed -n 's/^Environment=//p' "$unit")

# --- run the unit's command line by hand ---------------------------------------
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    # Below the ephemeral range, which is busy with outgoing connections.
    p=$((20000 + RANDOM % 12000))
    port_in_use "$p" || {
      echo "$p"
      return
    }
  done
}
http_port=$(free_port)
grpc_port=$(free_port)
pprof_port=$(free_port)

# The packaged example with the listeners moved to free ports.
config="$work/vantrel.yml"
sed -e "s/^    port: 8080\$/    port: $http_port/" \
  -e "s/^    pprof_port: 6060\$/    pprof_port: $pprof_port/" \
  -e "s/^    port: 9090\$/    port: $grpc_port/" "$root/etc/vantrel/vantrel.yml" >"$config"
for moved in "port: $http_port" "port: $grpc_port" "pprof_port: $pprof_port"; do
  grep -q "$moved" "$config" || fail "could not move the example configuration's ports"
done
chmod 755 "$work"
chmod 644 "$config"

# What the unit asks of systemd, done by hand: an unprivileged user (nobody
# stands in for the dynamic one), no new privileges, no capabilities, the
# unit's environment, / as the working directory.
exec_start=${exec_start/\/etc\/vantrel\/vantrel.yml/$config}
read -r -a command <<<"${exec_start/\/usr\/bin\/vantrel/$root/usr/bin/vantrel}"
read -r -a env_assignments <<<"$environment"
(
  cd /
  exec env -i PATH=/usr/bin:/bin "${env_assignments[@]}" \
    setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --inh-caps=-all \
    --bounding-set=-all "${command[@]}"
) >"$work/stdout" 2>"$work/stderr" &
pid=$!

show_output() {
  echo "--- stdout" >&2
  cat "$work/stdout" >&2
  echo "--- stderr" >&2
  cat "$work/stderr" >&2
}

answer=""
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || {
    show_output
    fail "vantrel ended before answering /ping"
  }
  answer=$(curl -sS --max-time 2 -x "http://127.0.0.1:$http_port" \
    "http://127.0.0.1:$http_port/ping" 2>/dev/null) && break
  sleep 0.1
done
[ "$answer" = "ping ok" ] || {
  show_output
  fail "/ping through the proxy answered '$answer'"
}
status=$(curl -sS --max-time 2 -o /dev/null -w '%{http_code}' \
  "http://127.0.0.1:$http_port/health-check")
[ "$status" = 204 ] || {
  show_output
  fail "/health-check answered $status"
}
echo "vantrel as packaged answers /ping with 'ping ok' and /health-check with 204"

# The unit stops the service with SIGTERM; that is a clean stop.
sleep 0.3 # the stop signals are subscribed once the runner's wait begins
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || {
  show_output
  fail "SIGTERM ended vantrel with status $rc"
}
expected_version=""
for assignment in "${env_assignments[@]}"; do
  case "$assignment" in VERSION=*) expected_version=${assignment#VERSION=} ;; esac
done
[ "$(cat "$work/stdout")" = "version: $expected_version " ] || {
  show_output
  fail "unexpected version line"
}
echo "PASS"
