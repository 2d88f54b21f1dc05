/*
 * Picks one of three outputs from the flags: the raw log of one task, the tasks or logs of one
 * run, or a list of runs for a branch or pull request. runCiLogs builds the client before anything
 * else, then tests task, run and pr in that order and hands over to a helper. A failure to list
 * runs or tasks goes back to the caller with a prefix naming the step, while a log that cannot be
 * read within a run is reported on err and the loop goes on.
 */
#include "ci/logs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ci/forgejo_client.hpp"
#include "ci/tables.hpp"
#include "core/json.hpp"

namespace quarn::ci {
namespace {

TaskLogLocation logLocation(const LogsOptions &options) {
  return {options.namespaceName, options.deployment, options.container, options.logPrefix,
          options.repo};
}

// A failed fetch does not fail the whole run: the result is success even if no log could be read,
// unless out itself has stopped working.
Result<void> printRunLogs(const LogsOptions &options, const CiServices &services,
                          const std::vector<ciTask> &tasks, std::ostream &out, std::ostream &err) {
  for (const ciTask &task : tasks) {
    out << fmt::format("=== Task {}: {} [{}] ===\n", task.id, displayText(task.name),
                       displayText(task.status));
    // kubectl writes its complaints straight to our standard error: keep
    // them after the header they belong to.
    out.flush();
    auto written = services.fetchTaskLogs(logLocation(options), task.id, out);
    if (!written) {
      // With our output gone the other tasks cannot be shown either.
      if (!out) return fail(written.error());
      // Part of the log may already be in out, so it is flushed first. Otherwise the message on
      // err could appear ahead of text written before it when both go to one terminal.
      out.flush();
      err << fmt::format("  error fetching logs: {}\n", written.error().message());
      err.flush();
      continue;
    }
    out << '\n';
  }
  return {};
}

Result<void> printRun(const LogsOptions &options, const forgejoClient &client, std::ostream &out,
                      std::ostream &err, const CiServices &services) {
  auto tasks = client.tasksForRun(options.run);
  if (!tasks) return failWrapped("fetching tasks", tasks.error());
  // With json and no logs an empty list is still a valid answer, so the code goes on and prints
  // "tasks" as []. With both flags set, logs wins and this plain sentence is printed.
  if (tasks->empty() && !(options.json && !options.logs)) {
    out << fmt::format("no tasks found for run {}\n", options.run);
    return {};
  }
  if (options.logs) return printRunLogs(options, services, *tasks, out, err);
  if (options.json) {
    OrderedJson doc = OrderedJson::object();
    auto run = client.runByIndex(options.run);
    // The tasks are already in hand, so a failed lookup of the run gives "run": null instead of an
    // error.
    doc["run"] = run ? runJson(*run) : OrderedJson();
    doc["tasks"] = OrderedJson::array();
    for (const ciTask &task : *tasks)
      doc["tasks"].push_back(taskJson(task));
    out << writeJson(doc) << '\n';
    return {};
  }
  // The header is a courtesy: without it the task table still stands.
  if (auto run = client.runByIndex(options.run)) {
    out << fmt::format("Run {}: {} [{}] {}\n\n", run->indexInRepo, displayText(run->status),
                       displayText(run->prettyRef), displayText(run->title));
  }
  printTaskList(*tasks, out);
  out << fmt::format(
      "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n",
      options.run);
  return {};
}

Result<void> printRunList(const LogsOptions &options, const forgejoClient &client,
                          const std::string &branch, std::ostream &out) {
  Result<std::vector<workflowRun>> runs;
  if (options.pr > 0) {
    if (!options.json) {
      // Written before the query, so it stays even if fetching the runs fails. In JSON mode it
      // would spoil the document.
      out << fmt::format("PR #{} → branch: {}\n\n", options.pr, displayText(branch));
    }
    runs = client.runsForPR(options.pr, branch);
  } else {
    runs = client.runsForBranch(branch.empty() ? "main" : branch);
  }
  if (!runs) return failWrapped("fetching runs", runs.error());
  if (options.json) {
    OrderedJson doc = OrderedJson::object();
    if (options.pr > 0) doc["pr"] = options.pr;
    // Repeats the fallback used for the query when no pr is given; change both together, or the
    // document names another branch than the one asked for.
    doc["branch"] = branch.empty() ? std::string("main") : branch;
    doc["runs"] = OrderedJson::array();
    for (const workflowRun &run : *runs)
      doc["runs"].push_back(runJson(run));
    out << writeJson(doc) << '\n';
    return {};
  }
  // Only the table form gets here: with json an empty list has already been printed as "runs": [].
  if (runs->empty()) {
    out << "no runs found\n";
    return {};
  }
  printRuns(*runs, out);
  out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return {};
}

} // namespace

Result<void> runCiLogs(const LogsOptions &options, const CiServices &services, std::ostream &out,
                       std::ostream &err) {
  QUARN_TRY(client, newForgejoClient(services, options.host, options.repo, options.timeoutSeconds));

  // A task without logs is not handled here and falls through to the run, pr and branch choices
  // below.
  if (options.task != 0 && options.logs) {
    // Raw: logs carry their colours on purpose.
    return services.fetchTaskLogs(logLocation(options), options.task, out);
  }

  std::string branch = options.branch;
  // A branch given together with pr is taken as the branch of the pull request, which saves this
  // lookup.
  if (options.pr > 0 && branch.empty()) {
    auto head = client.prBranch(options.pr);
    if (!head) return failWrapped("fetching PR", head.error());
    branch = std::move(*head);
  }

  if (options.run != 0) return printRun(options, client, out, err, services);
  return printRunList(options, client, branch, out);
}

} // namespace quarn::ci
