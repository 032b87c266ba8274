#!/usr/bin/env bash
# Installs the packages, builds vantrel and runs it with the default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/vantrel -config deployments/envs/.env.yml "$@"
