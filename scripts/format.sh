#!/usr/bin/env bash
# Formats the C++ sources with clang-format; --check only reports.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(find src tests devstack tools bench -name '*.cpp' -o -name '*.hpp')
if [[ "${1:-}" == "--check" ]]; then
  exec clang-format --dry-run --Werror $files
fi
clang-format -i $files
