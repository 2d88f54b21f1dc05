// The `relay` command group: `relay run` (the service) and `relay status`.
#pragma once

#include <memory>

#include "cli/command.hpp"
#include "relayservice/run.hpp"

namespace quarn::relayservice {

void addRelayRunFlags(cli::Command &command, RelayRunOptions &options);
[[nodiscard]] std::unique_ptr<cli::Command> newRelayCommand();

} // namespace quarn::relayservice
