#!/usr/bin/env bash
# Checks the formatting (scripts/format.sh --check), then builds quarn and
# runs every test: the default build and its lint (scripts/tidy.sh), then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the tests that run
# threads against each other (the dispatcher's concurrency test, the servers)
# under ThreadSanitizer. After the default build's tests, where dpkg-deb is
# there, scripts/package.sh builds and checks the Debian package.
# Usage: scripts/test.sh [default|asan|tsan ...]   (default: "default asan tsan")
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage's banner says how long the run has taken so far.
stage() { printf '== %s (%dm%02ds in)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)) >&2; }

bash scripts/install-deps.sh
if command -v clang-format >/dev/null 2>&1; then
  stage "format check"
  bash scripts/format.sh --check
else
  stage "clang-format: not installed, format check skipped"
fi

presets=("$@")
((${#presets[@]})) || presets=(default asan tsan)
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

for preset in "${presets[@]}"; do
  stage "${preset}: configure and build"
  cmake --preset "$preset" -DQUARN_WERROR=ON >/dev/null
  if [[ $preset == tsan ]]; then
    # Under this build only the in-process tests that run threads against
    # each other are worth their time (tests/CMakeLists.txt names them).
    cmake --build --preset "$preset" -j "$jobs" --target quarn_thread_tests
    stage "${preset}: thread tests"
    ctest --preset "$preset" -j "$jobs" -L thread
  else
    cmake --build --preset "$preset" -j "$jobs"
    if [[ $preset == default ]]; then
      stage "${preset}: clang-tidy"
      bash scripts/tidy.sh build
    fi
    stage "${preset}: test"
    ctest --preset "$preset" -j "$jobs"
    if [[ $preset == default ]] && command -v dpkg-deb >/dev/null 2>&1; then
      stage "${preset}: Debian package"
      bash scripts/package.sh
    fi
  fi
done
stage "all passed"
