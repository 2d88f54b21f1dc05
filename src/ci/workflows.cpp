/*
 * Lists a repository's workflow files and starts one of them on a given ref through the Forgejo
 * API, handing a failed call's error on to the caller.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ci/forgejo_client.hpp"

namespace quarn::ci {

Result<std::vector<workflowFile>> forgejoClient::listWorkflows() const {
  std::vector<workflowFile> files;
  if (auto ok = get(fmt::format("repos/{}/contents/.forgejo/workflows", repo), files); !ok) {
    return fail(ok.error());
  }
  return files;
}

Result<void> forgejoClient::dispatchWorkflow(std::string_view workflowFile,
                                             std::string_view ref) const {
  std::string body = "{\"ref\":";
  appendJsonString(body, ref);
  body += '}';
  auto reply = api().postJson(
      fmt::format("repos/{}/actions/workflows/{}/dispatches", repo, workflowFile), std::move(body));
  // The reply's content is not passed on; the caller learns only whether the call succeeded.
  if (!reply) return fail(reply.error());
  return {};
}

} // namespace quarn::ci
