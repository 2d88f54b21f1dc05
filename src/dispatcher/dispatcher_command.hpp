// The `dispatcher` group: the service that routes /claude requests to slots.
#pragma once

#include <memory>

#include "cli/command.hpp"
#include "dispatcher/run.hpp"

namespace quarn::dispatcher {

// The group with `run`, `broadcast` and `status`, in that order.
std::unique_ptr<cli::Command> newDispatcherCommand();

std::unique_ptr<cli::Command> newRunCommand();

// The flags of `dispatcher run`, bound to options; `doctor` takes them too.
void addRunFlags(cli::Command &command, RunOptions &options);

// `quarn doctor`, attached to the root.
std::unique_ptr<cli::Command> newDoctorCommand();

} // namespace quarn::dispatcher
