#include <fmt/format.h>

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
  std::string url = fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches", host,
                                repo, workflowFile);
  std::string body = "{\"ref\":";
  appendJsonString(body, ref);
  body += '}';
  QUARN_TRY(response, client->send(newPostRequest(std::move(url), token, std::move(body))));
  if (response.status >= 400) return fail("HTTP {}: {}", response.status, response.body);
  return {};
}

} // namespace quarn::ci
