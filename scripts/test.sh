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
# Each stage's banner says how long the run has taken so far; at the end a
# table gives each stage's time and the CPU time (user + system) of what it
# ran, which says more than the time alone on a machine others also use.
stages=() stage_started=0 stage_cpu=0 stage_name=""
times_file=$(mktemp "${TMPDIR:-/tmp}/quarn-test-times.XXXXXX")
trap 'rm -f "$times_file"' EXIT
# cpu: the CPU time of the finished children so far, in whole seconds. Not
# called in $(...): a subshell's `times` knows only its own children.
measure_cpu() {
  times >"$times_file"
  cpu=$(awk 'END { s = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] }
                   printf "%d", s }' "$times_file")
}
mmss() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
stage() {
  measure_cpu
  if [[ -n $stage_name ]]; then
    stages+=("$(printf '%-36s %8s %8s' "$stage_name" "$(mmss $((SECONDS - stage_started)))" \
      "$(mmss $((cpu - stage_cpu)))")")
  fi
  stage_name=$1 stage_started=$SECONDS stage_cpu=$cpu
  printf '== %s (%s in)\n' "$1" "$(mmss $SECONDS)" >&2
}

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
  cmake --preset "$preset" -DQUARN_WERROR=ON -DQUARN_UNITY_BUILD=ON >/dev/null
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
{
  printf '%-36s %8s %8s\n' stage time CPU
  printf '%s\n' "${stages[@]}"
  printf '%-36s %8s %8s\n' total "$(mmss $SECONDS)" "$(mmss "$cpu")"
} >&2
