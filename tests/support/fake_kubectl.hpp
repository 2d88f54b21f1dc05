// A stand-in for kubectl, put first on PATH by tests: it accepts only
// `exec -n NS deployment/D -c C -- cat PATH`, writes its arguments (one a
// line) to <dir>/kubectl.args and its environment to <dir>/kubectl.env, and prints <dir>/pod/PATH,
// failing like kubectl when that file is missing. zstd stays the real one.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace quarn::testing {

class FakeKubectl {
public:
  FakeKubectl();

  // The directory to put first on PATH.
  [[nodiscard]] std::filesystem::path binDir() const { return dir_.path() / "bin"; }
  // PATH with binDir() in front of the current one.
  [[nodiscard]] std::string path() const;
  // FAKE_POD_ROOT=<dir>/pod, the variable the script reads.
  [[nodiscard]] std::string podRootVariable() const;
  [[nodiscard]] std::filesystem::path podRoot() const { return dir_.path() / "pod"; }
  // Places a file inside the pretend pod (podPath is absolute there).
  void putFile(const std::string &podPath, const std::string &content) const;
  // The arguments of the last call, one a line; "" before any call.
  [[nodiscard]] std::string lastArguments() const;
  // The environment of the last call as `env` prints it; "" before any call.
  [[nodiscard]] std::string lastEnvironment() const;

private:
  TempDir dir_;
};

// The bytes that `zstd -q -c` makes of text.
std::string zstdCompress(const std::string &text);

} // namespace quarn::testing
