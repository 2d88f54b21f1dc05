#include "ci/task_logs.hpp"

#include <fmt/format.h>

#include "proc/process.hpp"

namespace quarn::ci {

std::string taskLogPath(std::string_view logPrefix, std::string_view repo, std::int64_t taskID) {
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskID % 256, taskID);
}

Result<std::string> fetchTaskLogs(const TaskLogLocation &where, std::int64_t taskID) {
  const std::string path = taskLogPath(where.logPrefix, where.repo, taskID);
  proc::ProcessSpec cat;
  cat.argv = {"kubectl",
              "exec",
              "-n",
              where.namespaceName,
              "deployment/" + where.deployment,
              "-c",
              where.container,
              "--",
              "cat",
              path};
  cat.out = proc::Output::capture;
  cat.err = proc::Output::inherit;
  auto compressed = proc::runProcess(cat);
  if (!compressed) return failWrapped(fmt::format("kubectl exec cat {}", path), compressed.error());
  if (auto ok = proc::checkExit(*compressed); !ok) {
    return failWrapped(fmt::format("kubectl exec cat {}", path), ok.error());
  }

  proc::ProcessSpec unzip;
  unzip.argv = {"zstd", "-d", "--stdout", "-"};
  unzip.input = std::move(compressed->out);
  unzip.out = proc::Output::capture;
  unzip.err = proc::Output::capture;
  auto plain = proc::runProcess(unzip);
  if (!plain) return failWrapped("zstd decompress", plain.error());
  if (auto ok = proc::checkExit(*plain); !ok) return failWrapped("zstd decompress", ok.error());
  return std::move(plain->out);
}

} // namespace quarn::ci
