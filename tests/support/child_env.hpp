// The environment for a child process under test: ours, with PWD naming
// its working directory and no proxy settings (tests talk to loopback only).
#pragma once

#include <string>
#include <vector>

namespace quarn::testing {

[[nodiscard]] std::vector<std::string> childEnvironment(const std::string &cwd);

} // namespace quarn::testing
