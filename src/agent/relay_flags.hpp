// The six relay flags shared by `agent wakeup`, `agent register` and
// `agent deregister`.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command.hpp"

namespace quarn::agent {

struct RelayOptions {
  std::string relay;
  std::string repo;
  std::string branch;
  std::string url;
  std::int64_t issue = 0;
  bool all = false;
};

// Adds --relay, --repo, --issue, --branch, --all and --url, in that order,
// bound to the fields of options.
void addRelayFlags(cli::Command &command, RelayOptions &options);

} // namespace quarn::agent
