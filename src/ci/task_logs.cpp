/*
 * Copies one task's log from the Forgejo pod to a stream by running kubectl and zstd as a
 * two-stage pipeline. The file path is worked out from the task id, and each decompressed chunk
 * goes to the stream as it arrives.
 */
#include "ci/task_logs.hpp"

#include <fmt/format.h>

#include "forgejo/token.hpp"
#include "proc/pipeline.hpp"

namespace quarn::ci {

// Task 1326 gives 1326 % 256 = 46, which is 2e in hex, so the path ends in /2e/1326.log.zst. Small
// remainders keep two digits: task 5 is under 05.
std::string taskLogPath(std::string_view logPrefix, std::string_view repo, std::int64_t taskID) {
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskID % 256, taskID);
}

Result<void> fetchTaskLogs(const TaskLogLocation &where, std::int64_t taskID, std::ostream &out) {
  const std::string path = taskLogPath(where.logPrefix, where.repo, taskID);
  // The token is ours alone: neither tool needs it, and a child's
  // environment can be read by anything running as the user.
  const auto env = proc::environmentWithout({forgejo::kTokenVariable});
  // The "--" ends kubectl's own options, so cat and the path are taken as the command to run in
  // the container.
  proc::PipelineStage cat{.launch = {.argv = {"kubectl", "exec", "-n", where.namespaceName,
                                              "deployment/" + where.deployment, "-c",
                                              where.container, "--", "cat", path},
                                     .err = proc::Output::inherit,
                                     .env = env},
                          .step = fmt::format("kubectl exec cat {}", path)};
  proc::PipelineStage unzip{
      .launch = {.argv = {"zstd", "-d", "--stdout", "-"}, .err = proc::Output::discard, .env = env},
      .step = "zstd decompress"};
  return proc::runPipeline({std::move(cat), std::move(unzip)},
                           [&out](std::string_view chunk) -> Result<void> {
                             out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                             // printRunLogs tests the same stream state afterwards to tell a dead
                             // output from a log that could not be read.
                             if (!out) return fail("writing the log: output failed");
                             return {};
                           });
}

} // namespace quarn::ci
