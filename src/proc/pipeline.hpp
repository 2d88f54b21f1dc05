// Children joined by pipes, as a shell's `a | b` would join them, with the
// last one's output handed on in fixed-size chunks as it arrives: however
// much flows through, this process holds one chunk at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "proc/process.hpp"

namespace quarn::proc {

// The most bytes handed to the sink at once.
inline constexpr std::size_t kPipelineChunk = 64 * 1024;

struct PipelineStage {
  // argv, env, cwd and err are used (err: inherit, or else /dev/null); the
  // first stage reads /dev/null, each other one the stage before it.
  ProcessSpec launch;
  // What this stage's failures are reported under: "<step>: exit status 1".
  std::string step;
};

// Takes each chunk of the last stage's output; an error stops the pipeline.
using ChunkSink = std::function<Result<void>(std::string_view chunk)>;

// Runs the stages side by side until all have ended. Every program is looked
// up before any starts. The error, when there is one, is the sink's, else
// that of the first stage (in order) that failed to start, exited non-zero or
// was killed; a stage killed by a broken pipe does not count when a later
// stage failed, since that stage stopped reading. After a sink error the
// stages still running are killed.
[[nodiscard]] Result<void> runPipeline(const std::vector<PipelineStage> &stages,
                                       const ChunkSink &sink);

} // namespace quarn::proc
