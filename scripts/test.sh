#!/usr/bin/env bash
# Checks the formatting (scripts/format.sh --check), then builds quarn and
# runs every test: the default build and its lint (scripts/tidy.sh), then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the unit tests
# (the dispatcher's concurrency test among them) under ThreadSanitizer. After
# the default build's tests, where dpkg-deb is there, scripts/package.sh builds
# and checks the Debian package.
# Usage: scripts/test.sh [default|asan|tsan ...]   (default: "default asan tsan")
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if command -v clang-format >/dev/null 2>&1; then
  echo "== format check" >&2
  bash scripts/format.sh --check
else
  echo "== clang-format: not installed, format check skipped" >&2
fi

presets=("$@")
((${#presets[@]})) || presets=(default asan tsan)
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

for preset in "${presets[@]}"; do
  echo "== ${preset}: configure and build" >&2
  cmake --preset "$preset" -DQUARN_WERROR=ON >/dev/null
  if [[ $preset == tsan ]]; then
    # The end-to-end tests run the binary as a process; under this build
    # only the in-process tests are worth their time.
    cmake --build --preset "$preset" -j "$jobs" --target quarn_tests
    echo "== ${preset}: unit tests" >&2
    ctest --preset "$preset" -j "$jobs" -L unit
  else
    cmake --build --preset "$preset" -j "$jobs"
    if [[ $preset == default ]]; then
      echo "== ${preset}: clang-tidy" >&2
      bash scripts/tidy.sh build
    fi
    echo "== ${preset}: test" >&2
    ctest --preset "$preset" -j "$jobs"
    if [[ $preset == default ]] && command -v dpkg-deb >/dev/null 2>&1; then
      echo "== ${preset}: Debian package" >&2
      bash scripts/package.sh
    fi
  fi
done
