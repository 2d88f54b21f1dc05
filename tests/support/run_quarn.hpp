// Runs the built quarn as a process, the one way every end-to-end test
// does, and checks the command shell's report of a failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "proc/process.hpp"

namespace quarn::testing {

// What a run gave: the exit status as a shell reports it (128 + N when
// signal N ended it; -1 when it could not start, the reason in err) and
// both output streams.
struct QuarnRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// quarn <args...> with that environment (ours when none) in that directory
// (ours when empty).
[[nodiscard]] QuarnRun runQuarn(std::vector<std::string> args,
                                std::optional<std::vector<std::string>> env = std::nullopt,
                                const std::string &cwd = {});

// A finished process as a QuarnRun: for runs that wrap quarn in another
// program.
[[nodiscard]] QuarnRun quarnRunOf(const Result<proc::ProcessResult> &result);

// The command shell's report of a failure: exit status 1, "Error: <message>"
// first (after `before`, what the command itself wrote to standard error
// first), then the usage, and the bare message again as the last line.
void expectFailure(const QuarnRun &run, const std::string &message, const std::string &before = "");
// The same, with nothing on standard output.
void expectQuietFailure(const QuarnRun &run, const std::string &message);

} // namespace quarn::testing
