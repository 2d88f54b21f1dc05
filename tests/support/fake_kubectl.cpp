/*
 * Stands in for kubectl with a shell script that serves files from a local directory as if from a
 * pod. It saves its arguments and environment beside that directory, where the tests read them
 * back. A separate helper compresses text with the zstd program.
 */
#include "support/fake_kubectl.hpp"

#include <cstdlib>
#include <stdexcept>

#include "proc/process.hpp"

namespace quarn::testing {
namespace {

// Accepts exactly nine arguments: exec -n X deployment/Y -c Z -- cat PATH. The path is appended to
// the pod root, so it should start with a slash.
constexpr const char *kScript = R"(#!/bin/sh
PATH=/usr/bin:/bin:$PATH
root="${FAKE_POD_ROOT:?FAKE_POD_ROOT not set}"
printf '%s\n' "$@" > "$root/../kubectl.args"
env > "$root/../kubectl.env"
if [ $# -ne 9 ] || [ "$1" != exec ] || [ "$2" != -n ] || [ "$5" != -c ] || [ "$7" != -- ] || [ "$8" != cat ]; then
  echo "fake kubectl: unexpected arguments: $*" >&2
  exit 2
fi
case "$4" in deployment/*) ;; *) echo "fake kubectl: bad target $4" >&2; exit 2 ;; esac
if ! cat -- "$root$9"; then
  echo "command terminated with exit code 1" >&2
  exit 1
fi
)";

} // namespace

FakeKubectl::FakeKubectl() {
  const auto script = dir_.write("bin/kubectl", kScript);
  // The script needs the execute bit to be run through PATH.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(podRoot());
}

std::string FakeKubectl::path() const {
  const char *current = std::getenv("PATH");
  // The script's directory comes first, so it wins over an installed kubectl.
  return binDir().string() + ":" + (current ? current : "/usr/bin:/bin");
}

std::string FakeKubectl::podRootVariable() const { return "FAKE_POD_ROOT=" + podRoot().string(); }

void FakeKubectl::putFile(const std::string &podPath, const std::string &content) const {
  dir_.write("pod" + podPath, content);
}

std::string FakeKubectl::lastArguments() const { return dir_.read("kubectl.args"); }

std::string FakeKubectl::lastEnvironment() const { return dir_.read("kubectl.env"); }

std::string zstdCompress(const std::string &text) {
  auto r = quarn::proc::runProcess({.argv = {"zstd", "-q", "-c", "-"}, .input = text});
  if (!r || !r->success()) throw std::runtime_error("zstd failed");
  return r->out;
}

} // namespace quarn::testing
