/*
 * Builds the `ci` command group and gives the --timeout flag of its commands one shared default
 * and help text.
 */
#include "ci/ci_command.hpp"

#include "cli/timeout_flag.hpp"

namespace quarn::ci {

std::unique_ptr<cli::Command> newCiCommand() {
  auto group = std::make_unique<cli::Command>("ci", "Interact with Forgejo Actions CI");
  group->addCommand(newLogsCommand());
  group->addCommand(newWorkflowCommand());
  return group;
}

// Parsing comes after this returns, so seconds must still exist then.
void addCiTimeoutFlag(cli::Command &command, std::int64_t &seconds) {
  cli::addTimeoutFlag(command, seconds, 0,
                      "seconds to wait for each Forgejo API call (0: no limit)");
}

} // namespace quarn::ci
