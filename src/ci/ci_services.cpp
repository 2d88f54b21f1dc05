/*
 * Binds the ci commands' outside calls to their real implementations, and combines such a set with
 * flag values into an API client.
 */
#include "ci/ci_services.hpp"

#include "cli/timeout_flag.hpp"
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

Result<forgejoClient> newForgejoClient(const CiServices &services, std::string_view hostFlag,
                                       std::string repo, std::int64_t timeoutSeconds) {
  // The order matters: a bad --host fails before any token is looked up, and the lookup needs the
  // host without its scheme. A port, if given, stays part of the name looked up.
  QUARN_TRY(host, parseHostFlag(hostFlag));
  QUARN_TRY(token, services.resolveToken(host.host));
  // host.host is moved from only now, after the lookup has read it.
  return forgejoClient{.host = std::move(host.host),
                       .repo = std::move(repo),
                       .token = std::move(token),
                       .client = services.http,
                       .scheme = std::move(host.scheme),
                       .timeout = cli::callTimeout(timeoutSeconds)};
}

} // namespace quarn::ci
