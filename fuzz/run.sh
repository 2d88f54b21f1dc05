#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) and runs each for
# the given number of seconds (default 60). A crash stops the run and leaves
# the input in build-fuzz/fuzz/crash-*; add it to fuzz/corpus/<target>/ once
# the fault is fixed, so it stays a regression case.
#   bash fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
for target in build-fuzz/fuzz/fuzz_*; do
  name=${target##*/}
  corpus=fuzz/corpus/${name}
  work=build-fuzz/fuzz/corpus-${name}
  mkdir -p "$work"
  echo "== ${name}: ${seconds} s" >&2
  seeds=()
  [[ -d $corpus ]] && seeds=("$corpus")
  (cd build-fuzz/fuzz && "./${name}" -max_total_time="$seconds" -max_len=70000 \
     -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "../../${work}" \
     ${seeds[@]+"${seeds[@]/#/../../}"} 2>&1 | tail -n 12)
done
