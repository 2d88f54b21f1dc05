#include "proc/process.hpp"

#include <csignal>

#include <gtest/gtest.h>

namespace quarn::proc {
namespace {

using namespace std::chrono_literals;

TEST(Process, FeedsAndCapturesLargeStreamsAtOnce) {
  // 8 MiB through cat: the child blocks on a full stdout pipe unless we read
  // while we write.
  std::string input;
  for (int i = 0; input.size() < (8u << 20); ++i)
    input += "line " + std::to_string(i) + "\n";
  auto r = runProcess({.argv = {"cat"}, .input = input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, input);
}

TEST(Process, ReportsStartFailuresAndExitStatus) {
  auto missing = runProcess({.argv = {"quarn-no-such-tool"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"quarn-no-such-tool\": executable file not found in $PATH");

  auto r = runProcess({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(checkExit(*r).error().message(), "exit status 3");
}

TEST(Process, UsesGivenEnvironmentAndDirectory) {
  auto r = runProcess({.argv = {"sh", "-c", "echo \"$GREETING\"; pwd"},
                       .env = std::vector<std::string>{"GREETING=hi", "PATH=/usr/bin:/bin"},
                       .cwd = "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hi\n/\n");
}

TEST(Process, ChildRunsAlongsideAndEndsOnSignal) {
  auto child = ChildProcess::start({.argv = {"sh", "-c", "echo ready; exec sleep 30"}});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->waitForOutput([](auto &out, auto &) { return out == "ready\n"; }, 10s));
  EXPECT_FALSE((*child)->wait(0ms));
  (*child)->sendSignal(SIGTERM);
  auto result = (*child)->wait(10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->signal, SIGTERM);
  EXPECT_EQ(result->statusText(), "signal: terminated");
}

} // namespace
} // namespace quarn::proc
