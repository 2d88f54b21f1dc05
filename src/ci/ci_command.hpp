// The `ci` group: Forgejo Actions from the terminal.
#pragma once

#include <cstdint>
#include <memory>

#include "cli/command.hpp"

namespace quarn::ci {

// The group with `logs` and the `workflow` group, in that order.
std::unique_ptr<cli::Command> newCiCommand();

// The group's commands, one file each.
std::unique_ptr<cli::Command> newLogsCommand();
// The group with `list` and `run <workflow-file>`, in that order.
std::unique_ptr<cli::Command> newWorkflowCommand();

// --timeout on every ci command: seconds to wait for each Forgejo API call,
// 0 (the default) for no limit.
void addCiTimeoutFlag(cli::Command &command, std::int64_t &seconds);

} // namespace quarn::ci
