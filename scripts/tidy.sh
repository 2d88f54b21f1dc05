#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the sources under src/,
# from a build's compile_commands.json (default: the default build's), two
# files at a time; fails on any finding. Where clang-tidy is not installed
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
db=$(mktemp -d "${TMPDIR:-/tmp}/quarn-tidy.XXXXXX")
trap 'rm -rf "$db"' EXIT
sed -E 's# -Winvalid-pch##g; s# -include [^ ]*/cmake_pch\.hxx##g' \
  "$build/compile_commands.json" >"$db/compile_commands.json"
set +e
find src -name '*.cpp' -print0 | sort -z |
  xargs -0 -P 2 -n 4 "$tidy" -p "$db" --quiet --extra-arg=-std=c++2b --extra-arg=-w 2>&1 |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$'
status=${PIPESTATUS[2]}
set -e
if ((status != 0)); then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "== clang-tidy: clean" >&2
