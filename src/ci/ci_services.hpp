// What the ci commands reach outside the process: the HTTP client, the token
// lookup and the task-log reader. Tests replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "ci/forgejo_client.hpp"
#include "ci/task_logs.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace quarn::ci {

struct CiServices {
  net::HttpClient *http = nullptr;
  std::function<Result<std::string>(std::string_view host)> resolveToken;
  std::function<Result<void>(const TaskLogLocation &, std::int64_t taskID, std::ostream &out)>
      fetchTaskLogs;
};

// libcurl, FORGEJO_TOKEN and the tea config, kubectl and zstd.
[[nodiscard]] CiServices realCiServices();

// The client of the --host, --repo and --timeout flags: the host taken
// apart (parseHostFlag), then the token of its host name resolved.
[[nodiscard]] Result<forgejoClient> newForgejoClient(const CiServices &services,
                                                     std::string_view hostFlag, std::string repo,
                                                     std::int64_t timeoutSeconds);

} // namespace quarn::ci
