#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the sources under src/,
# from a build's compile_commands.json (default: the default build's), two
# areas at a time; fails on any finding. Where clang-tidy is not installed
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
# The files are linted an area at a time: one clang-tidy run reads every
# file of one area, included by a small file of its own, with the flags the
# build gives that area's library. A run spends most of its time on the
# declarations of the headers a file includes (Asio, the JSON library, the
# standard library), which the files of an area share: walked once per area
# instead of once per file, the lint takes a third of the time. A finding
# still names the file and line it is in.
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
units=()
{
  printf '[\n'
  separator=""
  for dir in src/*/ src/; do
    dir=${dir%/}
    area=${dir#src}
    area=${area#/}
    target=quarn${area:+_$area}
    files=()
    for file in "$dir"/*.cpp; do
      [[ -e $file ]] && files+=("$file")
    done
    ((${#files[@]})) || continue
    command=$(flags "$target")
    if [[ -z $command ]]; then
      echo "clang-tidy: no compile command for $target in $build/compile_commands.json" >&2
      exit 1
    fi
    unit="$db/${area:-main}.cpp"
    for file in "${files[@]}"; do
      printf '#include "%s/%s"\n' "$root" "$file"
    done >"$unit"
    units+=("${#files[@]} $unit")
    printf '%s{"directory": "%s", "file": "%s", "command": "%s -c %s"}\n' \
      "$separator" "$build_dir" "$unit" "$command" "$unit"
    separator=","
  done
  printf ']\n'
} >"$db/compile_commands.json"
# The largest areas first, so that the two runs end close together; a
# finding in a header that several areas include is shown once.
set +e
printf '%s\n' "${units[@]}" | sort -rn | cut -d' ' -f2- | tr '\n' '\0' |
  xargs -0 -P 2 -n 1 "$tidy" -p "$db" --config-file="$root/.clang-tidy" --quiet --extra-arg=-std=c++2b --extra-arg=-w \
    --header-filter='/(src|area-include)/.*\.(hpp|cpp)$' 2>&1 |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' |
  awk 'BEGIN { show = 1 } /^[^ ]+:[0-9]+:[0-9]+: [a-z]+: / { show = !seen[$0]++ } show'
status=${PIPESTATUS[4]}
set -e
if ((status != 0)); then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "== clang-tidy: clean" >&2
