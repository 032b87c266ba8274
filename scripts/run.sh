#!/usr/bin/env bash
# Installs what running vantrel needs, builds the binary alone (no tests,
# benchmarks or fuzz replays) into build-run/ and runs it with the default
# configuration. Further arguments go to vantrel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
scripts/build.sh build-run -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF -- vantrel
exec build-run/vantrel -config deployments/envs/.env.yml "$@"
