/*
 * Starts real programs with runProcess, which returns when the child has ended, and with
 * ChildProcess, which runs beside the test. The tests keep two kinds of failure apart: a program
 * that can't be started gives a failed result, while one that ran and exited non-zero gives a good
 * result holding its status. The lookup test also changes the working directory, which the whole
 * test process shares, and restores it through a scope guard.
 */
#include "proc/process.hpp"

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quarn::proc {
namespace {

using namespace std::chrono_literals;

TEST(Process, FeedsAndCapturesLargeStreamsAtOnce) {
  // 8 MiB through cat: the child blocks on a full stdout pipe unless we read
  // while we write.
  std::string input;
  // The lines are numbered, so a lost, repeated or swapped piece of the stream shows up in the
  // comparison.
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

  // A non-zero exit is still a good result with both streams captured; checkExit is what turns the
  // status into an error.
  auto r = runProcess({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(checkExit(*r).error().message(), "exit status 3");
}

// Runs a test from another working directory and comes back.
class ScopedWorkingDirectory {
public:
  // The old directory is saved before the change, since saved_ is initialised ahead of the
  // constructor's body.
  explicit ScopedWorkingDirectory(const std::filesystem::path &dir)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(saved_); }
  // A copy would restore the directory a second time, perhaps after later code had changed it.
  ScopedWorkingDirectory(const ScopedWorkingDirectory &) = delete;
  ScopedWorkingDirectory &operator=(const ScopedWorkingDirectory &) = delete;

private:
  std::filesystem::path saved_;
};

TEST(Process, PathLookupSkipsEmptyAndRelativeEntries) {
  // Whoever can write to the working directory must not choose our kubectl.
  quarn::testing::TempDir dir;
  // The script inherits the PATH under test, so it sets its own to find dirname and touch. It
  // leaves its mark next to itself, which tells which of the two copies ran.
  const std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\ntouch \"$(dirname \"$0\")/ran\"\n";
  for (const char *name : {"kubectl", "bin/kubectl"}) {
    std::filesystem::permissions(dir.write(name, script), std::filesystem::perms::owner_all);
  }
  // Declared after dir, so it is destroyed first: the process has left the temporary directory
  // before that is cleaned up.
  ScopedWorkingDirectory here(dir.path());
  // An empty entry traditionally means the working directory, so \"::bin:\" names it three times
  // besides the relative bin. The last case has an absolute entry followed by an empty one.
  for (const std::string path : {"", ":", ".", "bin", "::bin:", "./bin", "/nonexistent:"}) {
    auto r = runProcess({.argv = {"kubectl"}, .env = std::vector<std::string>{"PATH=" + path}});
    ASSERT_FALSE(r) << "PATH=" << path;
    EXPECT_EQ(r.error().message(), "exec: \"kubectl\": executable file not found in $PATH (its "
                                   "empty and relative entries are not searched)");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bin/ran"));

  const std::string absolute = (dir.path() / "bin").string();
  // The same bin/kubectl is found once its directory is given as an absolute path, even behind an
  // empty entry. The search thus follows the PATH given to the child.
  auto found =
      runProcess({.argv = {"kubectl"}, .env = std::vector<std::string>{"PATH=:" + absolute}});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->success());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "bin/ran"));
}

TEST(Process, UsesGivenEnvironmentAndDirectory) {
  auto r = runProcess({.argv = {"sh", "-c", "echo \"$GREETING\"; pwd"},
                       .env = std::vector<std::string>{"GREETING=hi", "PATH=/usr/bin:/bin"},
                       .cwd = "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hi\n/\n");
}

TEST(Process, ChildRunsAlongsideAndEndsOnSignal) {
  // exec makes sleep take over the shell's process, so the signal later ends the child itself and
  // not a parent shell.
  auto child = testing::ChildProcess::start({.argv = {"sh", "-c", "echo ready; exec sleep 30"}});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->waitForOutput([](auto &out, auto &) { return out == "ready\n"; }, 10s));
  // A wait that runs out of time gives an empty result and leaves the child running, so it can be
  // waited for again below.
  EXPECT_FALSE((*child)->wait(0ms));
  (*child)->sendSignal(SIGTERM);
  auto result = (*child)->wait(10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->signal, SIGTERM);
  EXPECT_EQ(result->statusText(), "signal: terminated");
}

} // namespace
} // namespace quarn::proc
