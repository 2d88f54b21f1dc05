#include "proc/pipeline.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "proc/spawn.hpp"

namespace quarn::proc {
namespace {

void killAll(const std::vector<pid_t> &pids) {
  for (const pid_t pid : pids)
    ::kill(pid, SIGKILL);
}

std::vector<ProcessResult> reapAll(const std::vector<pid_t> &pids) {
  std::vector<ProcessResult> results;
  results.reserve(pids.size());
  for (const pid_t pid : pids)
    results.push_back(reapChild(pid));
  return results;
}

// The first stage that failed on its own account.
Result<void> firstFailure(const std::vector<PipelineStage> &stages,
                          const std::vector<ProcessResult> &results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].success()) continue;
    bool laterFailed = false;
    for (std::size_t j = i + 1; j < results.size(); ++j)
      laterFailed = laterFailed || !results[j].success();
    if (results[i].signal == SIGPIPE && laterFailed) continue;
    return failWrapped(stages[i].step, Error(results[i].statusText()));
  }
  return {};
}

struct StartedStage {
  pid_t pid;
  UniqueFd output; // the read end of the pipe the stage writes into
};

// Starts a stage reading `in` and writing into a new pipe.
Result<StartedStage> startStage(const PipelineStage &stage, const std::string &program, int in) {
  QUARN_TRY(pipe, makePipe());
  const int err = stage.launch.err == Output::inherit ? kSharedStream : kNullStream;
  QUARN_TRY(pid, spawnProgram(program, stage.launch, in, pipe.write.get(), err));
  return StartedStage{pid, std::move(pipe.read)};
}

// Hands everything that arrives on fd to the sink, a chunk at a time.
Result<void> drainInto(int fd, const ChunkSink &sink) {
  const auto buffer = std::make_unique<char[]>(kPipelineChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kPipelineChunk);
    if (n > 0) {
      if (auto ok = sink(std::string_view(buffer.get(), static_cast<std::size_t>(n))); !ok) {
        return ok;
      }
      continue;
    }
    if (n == 0) return {};
    if (errno != EINTR) return fail("reading a pipeline's output: {}", std::strerror(errno));
  }
}

} // namespace

Result<void> runPipeline(const std::vector<PipelineStage> &stages, const ChunkSink &sink) {
  if (stages.empty()) return fail("exec: no program given");
  ignoreBrokenPipes();
  std::vector<std::string> programs;
  for (const PipelineStage &stage : stages) {
    if (stage.launch.argv.empty()) return failWrapped(stage.step, Error("exec: no program given"));
    auto program = lookPath(stage.launch.argv[0], stage.launch.env);
    if (!program) return failWrapped(stage.step, program.error());
    programs.push_back(std::move(*program));
  }

  std::vector<pid_t> pids;
  UniqueFd upstream; // what the next stage reads; the first reads /dev/null
  for (std::size_t i = 0; i < stages.size(); ++i) {
    auto started =
        startStage(stages[i], programs[i], upstream.valid() ? upstream.get() : kNullStream);
    if (!started) {
      upstream.reset();
      killAll(pids);
      reapAll(pids);
      return failWrapped(stages[i].step, started.error());
    }
    pids.push_back(started->pid);
    upstream = std::move(started->output);
  }

  auto drained = drainInto(upstream.get(), sink);
  // A stage still writing now gets a broken pipe; one that ignores it is
  // killed when nobody wants the rest.
  upstream.reset();
  if (!drained) killAll(pids);
  const auto results = reapAll(pids);
  if (!drained) return drained;
  return firstFailure(stages, results);
}

} // namespace quarn::proc
