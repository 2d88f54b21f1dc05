#include "cli/root.hpp"

#include "agent/agent_command.hpp"
#include "ci/ci_command.hpp"
#include "ci/workflow_command.hpp"
#include "cli/completion.hpp"
#include "cli/help.hpp"
#include "dispatcher/dispatcher_command.hpp"

namespace quarn::cli {
namespace {

// The workflow group goes under the first top-level command whose usage line
// is exactly "ci", or under the root when there is none.
void attachWorkflowGroup(Command &root) {
  auto workflow = ci::newWorkflowCommand();
  for (const auto &child : root.commands()) {
    if (child->use() == "ci") {
      child->addCommand(std::move(workflow));
      return;
    }
  }
  root.addCommand(std::move(workflow));
}

} // namespace

std::unique_ptr<Command> newRootCommand() {
  auto root = std::make_unique<Command>("quarn", "DRAV quarn monorepo toolkit");
  root->addCommand(agent::newAgentCommand());
  root->addCommand(ci::newCiCommand());
  attachWorkflowGroup(*root);
  root->addCommand(dispatcher::newDispatcherCommand());
  // The parser's own commands come after the four groups.
  root->addCommand(newHelpCommand());
  root->addCommand(newCompletionCommand());
  return root;
}

} // namespace quarn::cli
