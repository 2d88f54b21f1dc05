// The `ci workflow` group: list and dispatch the repository's workflows.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quarn::ci {

// The group with `list` and `run <workflow-file>`, in that order.
std::unique_ptr<cli::Command> newWorkflowCommand();

} // namespace quarn::ci
