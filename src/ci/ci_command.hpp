// The `ci` group: Forgejo Actions from the terminal.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quarn::ci {

// The group with `logs`; the `workflow` group is attached to it later.
std::unique_ptr<cli::Command> newCiCommand();

std::unique_ptr<cli::Command> newLogsCommand();

} // namespace quarn::ci
