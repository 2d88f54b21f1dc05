/*
 * Starts the quarn binary, folds the process result into a QuarnRun and checks failure reports
 * against it.
 */
#include "support/run_quarn.hpp"

#include <gtest/gtest.h>

namespace quarn::testing {

QuarnRun runQuarn(std::vector<std::string> args, std::optional<std::vector<std::string>> env,
                  const std::string &cwd) {
  args.insert(args.begin(), QUARN_BINARY);
  return quarnRunOf(proc::runProcess({.argv = args, .env = std::move(env), .cwd = cwd}));
}

QuarnRun quarnRunOf(const Result<proc::ProcessResult> &result) {
  if (!result) return {-1, "", result.error().message()};
  // A run ended by signal 9 gives 128 + 9 = 137; with no signal the exit code passes through.
  return {result->signal ? 128 + result->signal : result->exitCode, result->out, result->err};
}

void expectFailure(const QuarnRun &run, const std::string &message, const std::string &before) {
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err.rfind(before + "Error: " + message + "\n", 0), 0u) << run.err;
  // The leading newline demands the message on a line of its own, so the "Error: " line alone
  // cannot satisfy this.
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

void expectQuietFailure(const QuarnRun &run, const std::string &message) {
  expectFailure(run, message);
  EXPECT_EQ(run.out, "");
}

} // namespace quarn::testing
