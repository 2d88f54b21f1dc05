#include "driver/root.hpp"

#include "agent/agent_command.hpp"
#include "ci/ci_command.hpp"
#include "cli/completion.hpp"
#include "cli/help.hpp"
#include "config/version.hpp"
#include "dispatcher/dispatcher_command.hpp"

namespace quarn::driver {

std::unique_ptr<cli::Command> newRootCommand() {
  auto root = std::make_unique<cli::Command>("quarn", "DRAV quarn monorepo toolkit");
  root->setVersion(config::kVersion);
  root->addCommand(agent::newAgentCommand());
  root->addCommand(ci::newCiCommand());
  root->addCommand(dispatcher::newDispatcherCommand());
  // The parser's own commands come after the three groups.
  root->addCommand(cli::newHelpCommand());
  root->addCommand(cli::newCompletionCommand());
  return root;
}

} // namespace quarn::driver
