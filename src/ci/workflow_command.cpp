#include "ci/workflow_command.hpp"

#include <string>

#include "cli/defaults.hpp"

namespace quarn::ci {
namespace {

struct WorkflowListOptions {
  std::string host;
  std::string repo;
};

struct WorkflowRunOptions {
  std::string host;
  std::string repo;
  std::string ref;
};

constexpr char kRunLong[] =
    "Trigger a workflow_dispatch event for a workflow.\n"
    "\n"
    "The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).\n"
    "\n"
    "Examples:\n"
    "  quarn ci workflow run publish-homebrew-packages.yml\n"
    "  quarn ci workflow run ci.yml --ref feat/my-branch";

void addHostRepoFlags(cli::Command& command, std::string& host, std::string& repo) {
  command.addStringFlag("host", &host, cli::kDefaultForgejoHost, "Forgejo hostname");
  command.addStringFlag("repo", &repo, cli::kDefaultRepo, "repo in owner/name form");
}

std::unique_ptr<cli::Command> newListCommand() {
  auto options = std::make_shared<WorkflowListOptions>();
  auto command = std::make_unique<cli::Command>("list", "List all workflows in the repo");
  addHostRepoFlags(*command, options->host, options->repo);
  command->setRun([options](cli::Command& self, const std::vector<std::string>& args) {
    return cli::notImplemented(self, args);
  });
  return command;
}

std::unique_ptr<cli::Command> newRunCommand() {
  auto options = std::make_shared<WorkflowRunOptions>();
  auto command = std::make_unique<cli::Command>(
      "run <workflow-file>", "Dispatch a workflow_dispatch event", kRunLong);
  addHostRepoFlags(*command, options->host, options->repo);
  command->addStringFlag("ref", &options->ref, "main",
                         "git ref (branch, tag, or SHA) to run the workflow on");
  command->setExactArgs(1);
  command->setRun([options](cli::Command& self, const std::vector<std::string>& args) {
    return cli::notImplemented(self, args);
  });
  return command;
}

} // namespace

std::unique_ptr<cli::Command> newWorkflowCommand() {
  auto group = std::make_unique<cli::Command>("workflow", "Manage Forgejo Actions workflows");
  group->addCommand(newListCommand());
  group->addCommand(newRunCommand());
  return group;
}

} // namespace quarn::ci
