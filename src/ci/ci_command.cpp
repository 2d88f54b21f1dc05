#include "ci/ci_command.hpp"

namespace quarn::ci {

std::unique_ptr<cli::Command> newCiCommand() {
  auto group = std::make_unique<cli::Command>("ci", "Interact with Forgejo Actions CI");
  group->addCommand(newLogsCommand());
  group->addCommand(newWorkflowCommand());
  return group;
}

} // namespace quarn::ci
