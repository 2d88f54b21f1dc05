// `ci logs`: runs, tasks and task logs of Forgejo Actions.
#include <ostream>
#include <string>

#include "ci/ci_command.hpp"
#include "ci/logs.hpp"
#include "config/defaults.hpp"

namespace quarn::ci {
namespace {

// The json flag is left out of this text because it is hidden below. Adjacent literals join into
// one string, so each line needs its own \n.
constexpr char kLogsLong[] =
    "View CI run and task logs from Forgejo Actions.\n"
    "\n"
    "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
    "kubectl context must have access to the Forgejo pod.\n"
    "\n"
    "Examples:\n"
    "  quarn ci logs --pr 42              # list runs for a PR\n"
    "  quarn ci logs --branch feat/foo    # list push-event runs for a branch\n"
    "  quarn ci logs --run 862            # list tasks for run 862\n"
    "  quarn ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
    "  quarn ci logs --task 1326 --logs   # print logs for a specific task";

} // namespace

// Ties each flag to a field of one LogsOptions. The flags are given raw pointers into it and the
// callback reads it after this function has returned, so it lives in a shared_ptr whose copy in
// the lambda keeps it alive.
std::unique_ptr<cli::Command> newLogsCommand() {
  auto options = std::make_shared<LogsOptions>();
  auto command =
      std::make_unique<cli::Command>("logs", "View Forgejo Actions run/task logs", kLogsLong);
  command->addStringFlag("host", &options->host, config::kDefaultForgejoHost, "Forgejo hostname");
  command->addStringFlag("repo", &options->repo, config::kDefaultRepo, "repo in owner/name form");
  command->addStringFlag("namespace", &options->namespaceName, "dev",
                         "Kubernetes namespace of the Forgejo pod");
  command->addStringFlag("deployment", &options->deployment, "forgejo",
                         "Deployment name for kubectl exec");
  command->addStringFlag("container", &options->container, "forgejo",
                         "Container name inside the pod");
  command->addStringFlag("log-prefix", &options->logPrefix, "/data/gitea/actions_log",
                         "path prefix in pod where action logs are stored");
  // The defaults of pr, run and task must stay 0, which runCiLogs reads as "not given"; any other
  // value would choose a path the user did not ask for.
  command->addIntFlag("pr", &options->pr, 0, "PR number");
  // The default is empty and not "main": with pr set, only an empty branch makes runCiLogs look up
  // the head branch. The fallback to "main" comes later, in printRunList.
  command->addStringFlag("branch", &options->branch, "", "branch name (push-event runs only)");
  command->addIntFlag("run", &options->run, 0, "run index (user-visible number)",
                      cli::FlagType::integer64);
  command->addIntFlag("task", &options->task, 0, "task (job) ID", cli::FlagType::integer64);
  // Has an effect only beside task or run; the lists of runs ignore it.
  command->addBoolFlag("logs", &options->logs, false, "fetch and print logs for selected task(s)");
  // Accepted, not listed: the command's help text is fixed.
  command->addBoolFlag("json", &options->json, false, "print runs and tasks as one JSON document");
  // back() is the flag added just above, so nothing may be added between the two lines.
  command->flags().back().hidden = true;
  addCiTimeoutFlag(*command, options->timeoutSeconds);
  // The options are read when the callback runs, not while the command is being built, so they
  // hold the values given by the user.
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) {
    return runCiLogs(*options, realCiServices(), self.out(), self.err());
  });
  return command;
}

} // namespace quarn::ci
