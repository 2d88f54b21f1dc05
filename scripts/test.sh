#!/usr/bin/env bash
# Builds quarn and runs every test: the default build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build.
# Usage: scripts/test.sh [default|asan|tsan ...]   (default: "default asan")
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("$@")
((${#presets[@]})) || presets=(default asan)
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

for preset in "${presets[@]}"; do
  echo "== ${preset}: configure and build" >&2
  cmake --preset "$preset" -DQUARN_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: test" >&2
  ctest --preset "$preset" -j "$jobs"
done
