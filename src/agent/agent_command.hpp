// The `agent` group: commands run inside a slot's worktree.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quarn::agent {

// The group with wakeup, register, deregister, slot-info and done, in that order.
std::unique_ptr<cli::Command> newAgentCommand();

// The group's commands, one file each.
std::unique_ptr<cli::Command> newWakeupCommand();
std::unique_ptr<cli::Command> newRegisterCommand();
std::unique_ptr<cli::Command> newDeregisterCommand();
std::unique_ptr<cli::Command> newSlotInfoCommand();
std::unique_ptr<cli::Command> newDoneCommand();

} // namespace quarn::agent
