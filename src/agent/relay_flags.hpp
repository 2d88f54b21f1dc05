// The six relay flags shared by `agent wakeup`, `agent register` and
// `agent deregister`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// How long the agent commands wait for the relay or the dispatcher.
inline constexpr std::int64_t kDefaultCallTimeoutSeconds = 30;

// Adds --timeout (seconds; 0 waits without a bound), bound to seconds. It
// stays out of help and completion, which list the commands' fixed flags.
void addTimeoutFlag(cli::Command &command, std::int64_t &seconds);

// The bound for a call, from --timeout: none for 0 or less.
[[nodiscard]] std::optional<std::chrono::milliseconds> callTimeout(std::int64_t seconds);

// Adds --relay, --repo, --issue, --branch, --all and --url, in that order,
// bound to the fields of options.
void addRelayFlags(cli::Command &command, RelayOptions &options);

} // namespace quarn::agent
