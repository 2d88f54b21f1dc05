// Reading a finished task's log out of the Forgejo pod: `kubectl exec … cat`
// of the compressed file, then `zstd -d`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::ci {

// Where the logs live: the pod (namespace, deployment, container), the log
// directory inside it, and the repository as "owner/name".
struct TaskLogLocation {
  std::string namespaceName;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  std::string repo;
};

// <logPrefix>/<repo>/<taskID mod 256 as %02x>/<taskID>.log.zst
[[nodiscard]] std::string taskLogPath(std::string_view logPrefix, std::string_view repo,
                                      std::int64_t taskID);

// The whole decompressed log, exactly as zstd writes it. kubectl's own
// messages go to our standard error; zstd's are dropped. Fails with
// "kubectl exec cat <path>: <why>" or "zstd decompress: <why>".
[[nodiscard]] Result<std::string> fetchTaskLogs(const TaskLogLocation &where, std::int64_t taskID);

} // namespace quarn::ci
