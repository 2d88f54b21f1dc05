// The `dispatcher` group: the service that routes /claude requests to slots.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quarn::dispatcher {

// The group with `run`, `broadcast` and `status`, in that order.
std::unique_ptr<cli::Command> newDispatcherCommand();

std::unique_ptr<cli::Command> newRunCommand();
std::unique_ptr<cli::Command> newBroadcastCommand();
std::unique_ptr<cli::Command> newStatusCommand();

} // namespace quarn::dispatcher
