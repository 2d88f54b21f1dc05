#!/usr/bin/env bash
# Installs what is missing and builds what runs and installs: build/quarn,
# its manual pages and completions, and the demo's stand-ins
# (build/quarn-devstack-relay, build/quarn-devstack-forgejo); not the tests
# (scripts/test.sh builds those).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" \
  --target quarn quarn_manpages quarn_completions quarn-devstack-relay quarn-devstack-forgejo
