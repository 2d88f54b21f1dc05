// The environment for a child process under test: ours, with PWD naming
// its working directory, no proxy settings (tests talk to loopback only) and
// no QUARN_ settings (tests give the ones they test).
#pragma once

#include <string>
#include <vector>

namespace quarn::testing {

[[nodiscard]] std::vector<std::string> childEnvironment(const std::string &cwd);

} // namespace quarn::testing
