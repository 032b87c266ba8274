#!/usr/bin/env bash
# Builds the gRPC relay, tunnel, forwarding, TLS listener, hostile-input and
# fault tests with ThreadSanitizer in build-tsan and runs them. Debian's gRPC,
# abseil, OpenSSL and libcurl are not instrumented: reports that lie wholly
# inside them are suppressed in scripts/tsan.supp, and reports that pass
# through gRPC are counted apart (see the end); a report without gRPC frames
# is a finding.
# Not part of scripts/test.sh (it takes long).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${TSAN_BUILD_DIR:-build-tsan}
jobs=${JOBS:-2}
tests=(grpc_relay_e2e_test grpc_connection_e2e_test http_proxy_tunnel_e2e_test http_proxy_forward_e2e_test
  http_server_tls_e2e_test http_hostile_e2e_test fault_e2e_test)

cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_TSAN=ON -DVANTREL_SANITIZE=OFF -DVANTREL_BENCH=OFF >/dev/null
ninja -C "$dir" -j"$jobs" vantrel "${tests[@]}"

# The relay's processes inherit these options; each report goes to a file of
# its own so that the run can be summed up at the end, which decides the
# outcome (the exit status of a process with reports stays that of its run).
reports=$PWD/$dir/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:halt_on_error=0:exitcode=0:second_deadlock_stack=1:report_signal_unsafe=0:log_path=$reports/report"
status=0
for t in "${tests[@]}"; do
  echo "== $t"
  "$dir/tests/e2e/$t" --gtest_brief=1 || status=1
done
shopt -s nullglob
files=("$reports"/report*)
echo "== ThreadSanitizer reports: ${#files[@]} file(s) in $reports"
[ ${#files[@]} -eq 0 ] && exit $status
# Debian's gRPC is not instrumented: the hand-offs of its completion queues
# are invisible, so every access on either side of one looks like a race. A
# report whose two access stacks hold no frame of gRPC, gpr, upb or abseil is one
# to read; the others are counted apart.
awk '
  /WARNING: ThreadSanitizer/ { if (open) done(); open = 1; grpc = 0; access = 1; title = $0; next }
  open && /^  (Location is|Thread T|Mutex M)|^SUMMARY/ { access = 0 }
  open && access && /grpc|gpr_|absl|libupb/ { grpc = 1 }
  function done() { if (grpc) with_grpc++; else { own++; print "  without gRPC frames: " title } }
  END { if (open) done(); printf "  %d report(s) with gRPC frames in their access stacks, %d without\n", with_grpc, own; exit own > 0 }
' "${files[@]}" || status=1
exit $status
