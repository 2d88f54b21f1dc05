#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the sources under src/,
# from a build's compile_commands.json (default: the default build's), in
# two runs; fails on any finding. Where clang-tidy is not installed
# (macOS without llvm) it says so and passes.
# Usage: scripts/tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

tidy=""
for candidate in clang-tidy clang-tidy-14 clang-tidy-15 clang-tidy-16 clang-tidy-17; do
  if command -v "$candidate" >/dev/null 2>&1; then
    tidy=$candidate
    break
  fi
done
if [[ -z $tidy ]]; then
  echo "== clang-tidy: not installed, lint skipped (Debian: apt-get install clang-tidy; macOS: brew install llvm)" >&2
  exit 0
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "clang-tidy: no $build/compile_commands.json; configure the build first" >&2
  exit 1
fi

# The build's flags come from g++ (-std=c++23, which clang 14 calls c++2b;
# warnings are the compiler's business, not the lint's), without its
# precompiled header, which is GCC's: clang reads the headers themselves.
#
# The files are linted in one clang-tidy run per CPU (two), each reading
# about half of the files at once, included by a small file of its own,
# with the flags the build gives the driver, which sees every area (keeping
# areas apart is the build's and the include check's business). A run
# spends most of its time on the declarations of the headers the files
# include (Asio, the JSON library, the standard library): walked once per
# run instead of once per file, the lint takes a seventh of the CPU time. A
# finding still names the file and line it is in. As in the build's unity
# batches, files read together must not give a name two meanings in one
# unnamed namespace.
runs=2
db=$(mktemp -d "${TMPDIR:-/tmp}/quarn-tidy.XXXXXX")
trap 'rm -rf "$db"' EXIT
root=$PWD
build_dir=$(cd "$build" && pwd)
# flags TARGET: the compile command of one of TARGET's files (or of its
# unity files, in a build made with QUARN_UNITY_BUILD), with the source
# left for the caller to name after "-c".
flags() {
  awk -v target="-o CMakeFiles/$1.dir/" \
    'index($0, target) && !index($0, "cmake_pch.hxx.cxx") && !found { found = 1; print }' \
    "$build/compile_commands.json" |
    sed -E 's#^ *"command": "##; s#",?$##; s# -Winvalid-pch##g;
            s# -include [^ ]*/cmake_pch\.hxx##g; s# -c [^ ]*$##'
}
command=$(flags quarn_driver)
if [[ -z $command ]]; then
  echo "clang-tidy: no compile command for quarn_driver in $build/compile_commands.json" >&2
  exit 1
fi
# Each area (src/main.cpp counts as one), largest first, goes to the run
# with the fewest files so far.
units=() sizes=()
for ((run = 0; run < runs; run++)); do
  units+=("$db/part$run.cpp")
  sizes+=(0)
  : >"$db/part$run.cpp"
done
while read -r count dir; do
  smallest=0
  for ((run = 1; run < runs; run++)); do
    if ((sizes[run] < sizes[smallest])); then smallest=$run; fi
  done
  for file in "$dir"*.cpp; do
    printf '#include "%s/%s"\n' "$root" "$file"
  done >>"${units[smallest]}"
  sizes[smallest]=$((sizes[smallest] + count))
done < <(for dir in src/*/ src/; do
  set -- "$dir"*.cpp
  if [[ -e $1 ]]; then echo "$# $dir"; fi
done | sort -rn)
{
  printf '['
  separator=""
  for unit in "${units[@]}"; do
    printf '%s{"directory": "%s", "file": "%s", "command": "%s -c %s"}\n' \
      "$separator" "$build_dir" "$unit" "$command" "$unit"
    separator=","
  done
  printf ']\n'
} >"$db/compile_commands.json"
# A finding in a header that both runs include is shown once.
set +e
printf '%s\0' "${units[@]}" |
  xargs -0 -P "$runs" -n 1 "$tidy" -p "$db" --config-file="$root/.clang-tidy" --quiet --extra-arg=-std=c++2b --extra-arg=-w \
    --header-filter='/(src|area-include)/.*\.(hpp|cpp)$' 2>&1 |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' |
  awk 'BEGIN { show = 1 } /^[^ ]+:[0-9]+:[0-9]+: [a-z]+: / { show = !seen[$0]++ } show'
status=${PIPESTATUS[1]}
set -e
if ((status != 0)); then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "== clang-tidy: clean" >&2
