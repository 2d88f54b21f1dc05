/*
 * Assembles the agent command group from the subcommand factories; the group itself has no run
 * handler, and the caller receives sole ownership of it.
 */
#include "agent/agent_command.hpp"

namespace quarn::agent {

std::unique_ptr<cli::Command> newAgentCommand() {
  auto group = std::make_unique<cli::Command>(
      "agent", "Agent session utilities (relay registration, wakeup listener)");
  group->addCommand(newWakeupCommand());
  group->addCommand(newRegisterCommand());
  group->addCommand(newDeregisterCommand());
  group->addCommand(newSlotInfoCommand());
  group->addCommand(newDoneCommand());
  return group;
}

} // namespace quarn::agent
