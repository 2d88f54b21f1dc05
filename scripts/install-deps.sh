#!/usr/bin/env bash
# Installs what building, testing and the demo of quarn need, when it is missing.
# Debian/Ubuntu: apt-get. macOS: prints the Homebrew packages to install.
# With --bench: only the load and timing tools of bench/run.
# With --browser: only the headless browser of the status page's test (and
# promtool, which checks the metrics text).
# With --test-tools: the tools the tests run besides the build's: the
# headless browser, promtool, lintian, and zsh and fish for their completion
# scripts (scripts/test.sh installs them, so that no test is skipped for
# want of one).
set -euo pipefail

debs=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
      nlohmann-json3-dev libfmt-dev libboost-dev libcpp-httplib-dev libcurl4-openssl-dev
      libyaml-cpp-dev libsqlite3-dev libssl-dev zstd openssl curl iproute2 util-linux dpkg-dev file man-db
      clang-format clang-tidy)
# The linker the build uses where present (cmake/BuildSpeed.cmake).
debs+=(mold)
if [[ "${1:-}" == "--bench" ]]; then
  if [[ "$(uname -s)" == "Darwin" ]]; then
    echo "macOS: brew install wrk hyperfine nginx curl" >&2
    exit 0
  fi
  debs=(wrk hyperfine nginx curl procps)
fi
if [[ "${1:-}" == "--browser" ]]; then
  if [[ "$(uname -s)" == "Darwin" ]]; then
    echo "macOS: brew install --cask chromium; brew install prometheus" >&2
    exit 0
  fi
  debs=(chromium prometheus)
fi
if [[ "${1:-}" == "--test-tools" ]]; then
  if [[ "$(uname -s)" == "Darwin" ]]; then
    echo "macOS: brew install --cask chromium; brew install prometheus zsh fish (lintian is Debian's own)" >&2
    exit 0
  fi
  debs=(chromium prometheus lintian zsh fish)
fi

if [[ "$(uname -s)" == "Darwin" ]]; then
  missing=()
  for tool in cmake ninja pkg-config zstd openssl curl; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  echo "macOS: make sure these Homebrew packages are installed:" >&2
  # openssl@3 also gives the build its libcrypto (found under the Homebrew
  # prefix; elsewhere set OPENSSL_ROOT_DIR).
  echo "  brew install cmake ninja pkg-config googletest nlohmann-json fmt boost cpp-httplib curl yaml-cpp sqlite zstd openssl@3" >&2
  if ((${#missing[@]})); then
    echo "missing tools: ${missing[*]}" >&2
    exit 1
  fi
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "no dpkg: install the equivalents of: ${debs[*]}" >&2
  exit 0
fi

need=()
for p in "${debs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || need+=("$p")
done
((${#need[@]})) || exit 0

sudo=""
if [[ "$(id -u)" != 0 ]]; then sudo="sudo"; fi
echo "installing: ${need[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
