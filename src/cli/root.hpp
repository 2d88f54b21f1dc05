// The root command and the whole tree below it.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quarn::cli {

// "quarn" with the agent, ci (with workflow), dispatcher, help and completion
// commands, attached in the fixed start-up order.
std::unique_ptr<Command> newRootCommand();

} // namespace quarn::cli
