#include "ci/ci_services.hpp"

#include "forgejo/token.hpp"

namespace quarn::ci {

CiServices realCiServices() {
  CiServices services;
  services.http = &net::defaultHttpClient();
  services.resolveToken = [](std::string_view host) { return forgejo::resolveToken(host); };
  services.fetchTaskLogs = [](const TaskLogLocation &where, std::int64_t taskID,
                              std::ostream &out) { return fetchTaskLogs(where, taskID, out); };
  return services;
}

} // namespace quarn::ci
