// Reading a finished task's log out of the Forgejo pod: `kubectl exec … cat`
// of the compressed file piped into `zstd -d`.
#pragma once

#include <cstdint>
#include <ostream>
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

// Writes the decompressed log to out as zstd makes it, byte for byte and a
// chunk at a time, so a log of any size passes through bounded memory.
// kubectl's own messages go to our standard error; zstd's are dropped.
// Neither child sees FORGEJO_TOKEN. Fails with "kubectl exec cat <path>:
// <why>", "zstd decompress: <why>" or, when out stops taking bytes,
// "writing the log: output failed"; what arrived before a failure stays
// written.
[[nodiscard]] Result<void> fetchTaskLogs(const TaskLogLocation &where, std::int64_t taskID,
                                         std::ostream &out);

} // namespace quarn::ci
