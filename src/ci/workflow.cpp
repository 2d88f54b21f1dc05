/*
 * Lists the repository's workflow files or dispatches one of them, through a client built anew for
 * each call. Both functions return failures with a prefix naming the step and print only after the
 * server request has succeeded.
 */
#include "ci/workflow.hpp"

#include "core/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ci/forgejo_client.hpp"
#include "ci/tables.hpp"
#include "core/quote.hpp"

namespace quarn::ci {

Result<void> runWorkflowList(const WorkflowOptions &options, const CiServices &services,
                             std::ostream &out) {
  QUARN_TRY(client, newForgejoClient(services, options.host, options.repo, options.timeoutSeconds));
  auto files = client.listWorkflows();
  if (!files) return failWrapped("listing workflows", files.error());
  // Tested before the empty case, so a repository without workflows gives [] in JSON and not the
  // sentence meant for people.
  if (options.json) {
    OrderedJson list = OrderedJson::array();
    for (const workflowFile &file : *files)
      list.push_back(workflowJson(file));
    out << writeJson(list) << '\n';
    return {};
  }
  if (files->empty()) {
    out << "no workflows found\n";
    return {};
  }
  printWorkflows(*files, out);
  return {};
}

Result<void> runWorkflowRun(const WorkflowOptions &options, std::string_view workflowFile,
                            const CiServices &services, std::ostream &out) {
  QUARN_TRY(client, newForgejoClient(services, options.host, options.repo, options.timeoutSeconds));
  if (auto ok = client.dispatchWorkflow(workflowFile, options.ref); !ok) {
    return failWrapped("dispatching workflow", ok.error());
  }
  // Reports that the request was accepted, not how the run went: nothing here waits for it.
  out << fmt::format("Dispatched {} on ref {}\n", workflowFile, quote(options.ref));
  return {};
}

} // namespace quarn::ci
