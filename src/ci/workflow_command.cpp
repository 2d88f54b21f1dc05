// `ci workflow`: list and dispatch the repository's workflows.
#include "ci/ci_command.hpp"

#include <ostream>
#include <string>

#include "ci/workflow.hpp"
#include "config/defaults.hpp"

namespace quarn::ci {
namespace {

// Examples that leave out the ref flag rely on its default, "main", set in newRunCommand; keep the
// two in step.
constexpr char kRunLong[] =
    "Trigger a workflow_dispatch event for a workflow.\n"
    "\n"
    "The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).\n"
    "\n"
    "Examples:\n"
    "  quarn ci workflow run publish-homebrew-packages.yml\n"
    "  quarn ci workflow run ci.yml --ref feat/my-branch";

// Shared by both subcommands so that their defaults agree. The flags get the addresses of host and
// repo, so the caller must pass strings that live as long as the command; both callers pass fields
// of their shared options.
void addHostRepoFlags(cli::Command &command, std::string &host, std::string &repo) {
  command.addStringFlag("host", &host, config::kDefaultForgejoHost, "Forgejo hostname");
  command.addStringFlag("repo", &repo, config::kDefaultRepo, "repo in owner/name form");
}

// The callback holds a copy of the shared_ptr, which keeps the fields behind the flags alive after
// this function returns.
std::unique_ptr<cli::Command> newListCommand() {
  auto options = std::make_shared<WorkflowOptions>();
  auto command = std::make_unique<cli::Command>("list", "List all workflows in the repo");
  addHostRepoFlags(*command, options->host, options->repo);
  // Accepted, not listed: the command's help text is fixed.
  command->addBoolFlag("json", &options->json, false, "print the workflows as one JSON array");
  // Marks the flag added last, so it must directly follow the json flag; one added in between
  // would be hidden in its place.
  command->flags().back().hidden = true;
  addCiTimeoutFlag(*command, options->timeoutSeconds);
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) {
    return runWorkflowList(*options, realCiServices(), self.out());
  });
  return command;
}

// Uses a WorkflowOptions of its own, so values parsed here never mix with those of the list
// command. It offers no json flag, and that field stays false.
std::unique_ptr<cli::Command> newRunCommand() {
  auto options = std::make_shared<WorkflowOptions>();
  auto command = std::make_unique<cli::Command>("run <workflow-file>",
                                                "Dispatch a workflow_dispatch event", kRunLong);
  addHostRepoFlags(*command, options->host, options->repo);
  command->addStringFlag("ref", &options->ref, "main",
                         "git ref (branch, tag, or SHA) to run the workflow on");
  addCiTimeoutFlag(*command, options->timeoutSeconds);
  // The callback reads args.at(0) without checking the count, so this limit must stay at one or
  // more; at() would throw on an empty list.
  command->setExactArgs(1);
  command->setRun([options](cli::Command &self, const std::vector<std::string> &args) {
    return runWorkflowRun(*options, args.at(0), realCiServices(), self.out());
  });
  return command;
}

} // namespace

// The group gets no callback of its own here; the work is done by the two subcommands, whose
// ownership passes to it.
std::unique_ptr<cli::Command> newWorkflowCommand() {
  auto group = std::make_unique<cli::Command>("workflow", "Manage Forgejo Actions workflows");
  group->addCommand(newListCommand());
  group->addCommand(newRunCommand());
  return group;
}

} // namespace quarn::ci
