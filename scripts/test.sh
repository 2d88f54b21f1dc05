#!/usr/bin/env bash
# Checks the formatting (scripts/format.sh --check), then builds quarn and
# runs every test: the default build and its lint (scripts/tidy.sh), then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the tests that run
# threads against each other (the dispatcher's concurrency test, the servers)
# under ThreadSanitizer. After the default build's tests, where dpkg-deb is
# there, scripts/package.sh builds and checks the Debian package. The build
# after the default one begins beside the default tests, at the lowest
# priority.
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
# The tools some tests run (a headless browser, promtool, lintian) install
# beside the format check and the first build; the tests wait for them.
# Where they can be installed (dpkg), a test that finds one missing fails
# instead of skipping.
tools_log=$(mktemp "${TMPDIR:-/tmp}/quarn-test-tools.XXXXXX")
bash scripts/install-deps.sh --test-tools >"$tools_log" 2>&1 &
tools_pid=$!
if command -v dpkg-query >/dev/null 2>&1; then
  export QUARN_REQUIRE_TEST_TOOLS=1
fi
wait_for_test_tools() {
  [[ -n $tools_pid ]] || return 0
  local status=0
  wait "$tools_pid" || status=$?
  cat "$tools_log" >&2
  rm -f "$tools_log"
  tools_pid=""
  ((status == 0)) || { echo "installing the test tools failed" >&2; return "$status"; }
}
if command -v clang-format >/dev/null 2>&1; then
  stage "format check"
  bash scripts/format.sh --check
else
  stage "clang-format: not installed, format check skipped"
fi

presets=("$@")
((${#presets[@]})) || presets=(default asan tsan)
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

# build PRESET [NICENESS]: configures PRESET's build and builds what its
# tests need (under tsan, the thread tests alone).
build() {
  local target=()
  [[ $1 == tsan ]] && target=(--target quarn_thread_tests)
  nice -n "${2:-0}" cmake --preset "$1" -DQUARN_WERROR=ON -DQUARN_UNITY_BUILD=ON >/dev/null
  nice -n "${2:-0}" cmake --build --preset "$1" -j "$jobs" "${target[@]+"${target[@]}"}"
}

# The default build's tests leave a CPU idle half the time (they wait on
# sockets and processes), so the next build starts beside them at the
# lowest priority: it takes what the tests leave and gives way to them. Its
# output is kept and shown when the build is waited for; its stage's time
# is what was left of it after the tests, its CPU time the whole build's.
# The sanitizer builds' tests keep both CPUs busy: a build beside them
# slowed them by more than it gained.
next_pid="" next_log=""
start_next_build() {
  next_log=$(mktemp "${TMPDIR:-/tmp}/quarn-test-build.XXXXXX")
  build "$1" 19 >"$next_log" 2>&1 &
  next_pid=$!
}
finish_next_build() {
  local status=0
  wait "$next_pid" || status=$?
  cat "$next_log"
  rm -f "$next_log"
  next_pid="" next_log=""
  return "$status"
}
# A run that fails or is stopped takes the build beside it down with it,
# compilers and all, so that none goes on writing into its build tree.
kill_tree() {
  local child
  if command -v pgrep >/dev/null 2>&1; then
    for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  fi
  kill "$1" 2>/dev/null || true
}
clean_up() {
  if [[ -n $tools_pid ]]; then
    kill_tree "$tools_pid"
    wait "$tools_pid" 2>/dev/null || true
    rm -f "$tools_log"
  fi
  if [[ -n $next_pid ]]; then
    kill_tree "$next_pid"
    wait "$next_pid" 2>/dev/null || true
    rm -f "$next_log"
  fi
  rm -f "$times_file"
}
trap clean_up EXIT

for ((i = 0; i < ${#presets[@]}; i++)); do
  preset=${presets[i]}
  if [[ -n $next_pid ]]; then
    stage "${preset}: configure and build (begun beside the tests)"
    finish_next_build
  else
    stage "${preset}: configure and build"
    build "$preset"
  fi
  if [[ $preset == default ]]; then
    stage "${preset}: clang-tidy"
    bash scripts/tidy.sh build
  fi
  if [[ $preset == default ]] && ((i + 1 < ${#presets[@]})); then
    start_next_build "${presets[i + 1]}"
  fi
  wait_for_test_tools
  if [[ $preset == tsan ]]; then
    # Under this build only the in-process tests that run threads against
    # each other are worth their time (tests/CMakeLists.txt names them).
    stage "${preset}: thread tests"
    ctest --preset "$preset" -j "$jobs" -L thread
  else
    stage "${preset}: test"
    ctest --preset "$preset" -j "$jobs"
  fi
  if [[ $preset == default ]] && command -v dpkg-deb >/dev/null 2>&1; then
    stage "${preset}: Debian package"
    bash scripts/package.sh
  fi
done
stage "all passed"
{
  printf '%-36s %8s %8s\n' stage time CPU
  printf '%s\n' "${stages[@]}"
  printf '%-36s %8s %8s\n' total "$(mmss $SECONDS)" "$(mmss "$cpu")"
} >&2
