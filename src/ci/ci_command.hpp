// The `ci` group: Forgejo Actions from the terminal.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quarn::ci {

// The group with `logs` and the `workflow` group, in that order.
std::unique_ptr<cli::Command> newCiCommand();

// The group's commands, one file each.
std::unique_ptr<cli::Command> newLogsCommand();
// The group with `list` and `run <workflow-file>`, in that order.
std::unique_ptr<cli::Command> newWorkflowCommand();

} // namespace quarn::ci
