// The composition root: which commands exist and in what order.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quarn::driver {

// "quarn" with the agent, ci, dispatcher, help and completion commands,
// attached in the fixed start-up order.
std::unique_ptr<cli::Command> newRootCommand();

} // namespace quarn::driver
