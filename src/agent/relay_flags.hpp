// The six relay flags shared by `agent wakeup`, `agent register` and
// `agent deregister`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/timeout_flag.hpp"

namespace quarn::agent {

struct RelayOptions {
  std::string relay;
  std::string repo;
  std::string branch;
  std::string url;
  std::int64_t issue = 0;
  bool all = false;
};

// How long the agent commands wait for the relay or the dispatcher.
inline constexpr std::int64_t kDefaultCallTimeoutSeconds = 30;

// Adds --timeout (cli/timeout_flag.hpp) with the agent commands' default.
void addTimeoutFlag(cli::Command &command, std::int64_t &seconds);
using cli::callTimeout;

// Adds --relay, --repo, --issue, --branch, --all and --url, in that order,
// bound to the fields of options.
void addRelayFlags(cli::Command &command, RelayOptions &options);

} // namespace quarn::agent
