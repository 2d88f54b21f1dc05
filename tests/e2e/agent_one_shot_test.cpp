// `quarn agent register`, `deregister` and `done` run as processes against
// recording fakes on loopback.
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/child_env.hpp"
#include "support/recording_server.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

class AgentOneShot : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(fake_.start()); }

  testing::QuarnRun run(std::vector<std::string> args, const std::string &cwd) {
    args.insert(args.begin(), "agent");
    return testing::runQuarn(std::move(args), testing::childEnvironment(cwd), cwd);
  }
  std::string slotDir(const std::string &name) {
    const fs::path d = dir_.path() / name / "src";
    fs::create_directories(d);
    return d.string();
  }

  testing::TempDir dir_;
  testing::RecordingServer fake_;
};

TEST_F(AgentOneShot, RegisterAndDeregisterSendOneRelayCallEach) {
  auto reg = run({"register", "--relay", fake_.url(), "--issue", "144", "--url", "http://u/wakeup"},
                 dir_.path().string());
  EXPECT_EQ(reg.exitCode, 0) << reg.err;
  EXPECT_EQ(reg.out,
            "registered: relay=" + fake_.url() + " repo=zembrook/quarn url=http://u/wakeup\n");
  auto dereg = run({"deregister", "--relay", fake_.url(), "--repo", "a/b", "--issue", "5",
                    "--branch", "main", "--url", "http://u/wakeup", "--all", "extra", "words"},
                   dir_.path().string());
  EXPECT_EQ(dereg.exitCode, 0) << dereg.err;
  EXPECT_EQ(dereg.out, "deregistered: relay=" + fake_.url() + " repo=a/b url=http://u/wakeup\n");

  const auto calls = fake_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].body, R"({"repo":"zembrook/quarn","issue":144,"url":"http://u/wakeup"})");
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].body, R"({"repo":"a/b","issue":5,"branch":"main","url":"http://u/wakeup"})");
  for (const auto &c : calls) {
    EXPECT_EQ(c.path, "/register");
    EXPECT_EQ(c.header("Content-Type"), "application/json");
  }
}

// The key, from --key-file or else QUARN_KEY_FILE, goes as a Bearer field;
// a reply that echoes it shows it masked. Without one, no Authorization.
TEST_F(AgentOneShot, RegisterAndDeregisterSendTheKeyAsABearerField) {
  const std::string cwd = dir_.path().string();
  const std::string key = "k3y-0123456789abcdef";
  const std::string keyFile = dir_.write("key", key + "\n").string();
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  const std::string otherFile = dir_.write("other", "other-k3y-0123456789\n").string();
  ASSERT_EQ(::chmod(otherFile.c_str(), 0600), 0);
  std::vector<std::string> keyed = testing::childEnvironment(cwd);
  keyed.push_back("QUARN_KEY_FILE=" + otherFile);
  const std::vector<std::string> common = {"--relay", fake_.url(), "--issue",
                                           "1",       "--url",     "http://u/wakeup"};
  const auto command = [&](const char *verb, std::vector<std::string> extra) {
    std::vector<std::string> args = {"agent", verb};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  EXPECT_EQ(testing::runQuarn(command("register", {}), keyed, cwd).exitCode, 0);
  EXPECT_EQ(testing::runQuarn(command("deregister", {"--key-file", keyFile}), keyed, cwd).exitCode,
            0);
  EXPECT_EQ(
      run({"register", "--relay", fake_.url(), "--issue", "1", "--url", "http://u/wakeup"}, cwd)
          .exitCode,
      0);
  fake_.reply("/register", {.status = 401, .body = "unauthorized: Bearer " + key});
  const auto refused = testing::runQuarn(command("register", {"--key-file", keyFile}), keyed, cwd);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("relay returned HTTP 401: unauthorized: Bearer …"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find(key), std::string::npos) << refused.err;

  const auto calls = fake_.requests();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer other-k3y-0123456789");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + key);
  EXPECT_EQ(calls[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(calls[3].header("Authorization"), "Bearer " + key);
}

TEST_F(AgentOneShot, RelayCommandFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  fake_.reply("/register", {.status = 409, .body = "already registered\n"});
  const std::vector<Case> cases = {
      {{"register", "--all", "--url", "http://u"}, "one of --issue or --branch is required"},
      {{"deregister", "--issue", "3"}, "--url is required for deregister"},
      {{"register", "--branch", "b"}, "--url is required for register"},
      {{"register", "--issue", "1", "--url", "http://u", "--relay", fake_.url()},
       "registering: relay returned HTTP 409: already registered\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    testing::expectQuietFailure(run(c.args, dir_.path().string()), c.message);
  }
  EXPECT_EQ(fake_.requestCount(), 1u);
}

TEST_F(AgentOneShot, DoneInsideASlotNamesIt) {
  auto r = run({"done", "--dispatcher-url", fake_.url()}, slotDir("quarn-slot-2"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot quarn-slot-2 marked free\n");
  EXPECT_EQ(r.err, "");
  const auto calls = fake_.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/slot/free");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].body, R"({"slot":"quarn-slot-2"})");
}

TEST_F(AgentOneShot, DoneOutsideASlot) {
  const std::string cwd = dir_.path().string();
  testing::expectQuietFailure(
      run({"done", "--dispatcher-url", fake_.url()}, cwd),
      "--slot not set and could not auto-detect from path: not inside a quarn-slot-N "
      "worktree (current path: " +
          cwd + ")");
  EXPECT_EQ(fake_.requestCount(), 0u);

  auto named = run({"done", "--slot", "slot-1", "--dispatcher-url", fake_.url() + "/"}, cwd);
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(named.out, "slot slot-1 marked free\n");
  ASSERT_EQ(fake_.requestCount(), 1u);
  EXPECT_EQ(fake_.requests()[0].path, "//slot/free");
  EXPECT_EQ(fake_.requests()[0].body, R"({"slot":"slot-1"})");
}

TEST_F(AgentOneShot, DoneReportsTheDispatchersRefusalWhole) {
  fake_.reply(
      "/slot/free",
      {.status = 404, .body = "unknown slot\n", .contentType = "text/plain; charset=utf-8"});
  testing::expectQuietFailure(
      run({"done", "--slot", "s", "--dispatcher-url", fake_.url()}, dir_.path().string()),
      "notifying dispatcher: HTTP 404: unknown slot\n");
  fake_.reply("/slot/free", {.status = 204});
  EXPECT_EQ(
      run({"done", "--slot", "s", "--dispatcher-url", fake_.url()}, dir_.path().string()).exitCode,
      0);
  const int closed = testing::findFreePort();
  const auto refused =
      run({"done", "--slot", "s", "--dispatcher-url", "http://127.0.0.1:" + std::to_string(closed)},
          dir_.path().string());
  // libcurl names the time the attempt took: "after 0 ms", or more on a busy machine.
  const std::string message =
      "notifying dispatcher: POST \"http://127.0.0.1:" + std::to_string(closed) +
      "/slot/free\": Failed to connect to 127.0.0.1 port " + std::to_string(closed) + " after ";
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err.rfind("Error: " + message, 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("\n" + message), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(" ms: Couldn't connect to server\n")) << refused.err;
}

TEST_F(AgentOneShot, DeploymentSettingsComeFromTheEnvironmentUnlessAFlagGivesThem) {
  const std::string cwd = dir_.path().string();
  std::vector<std::string> env = testing::childEnvironment(cwd);
  env.push_back("QUARN_RELAY=" + fake_.url());
  env.push_back("QUARN_REPO=team/service");
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"agent", "register", "--issue", "1", "--url", "http://u"});
    const auto r = testing::runQuarn(std::move(args), env, cwd);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  };
  run({});
  run({"--repo", "other/repo"});
  const auto calls = fake_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"repo":"team/service","issue":1,"url":"http://u"})");
  EXPECT_EQ(calls[1].body, R"({"repo":"other/repo","issue":1,"url":"http://u"})");
  // Help still shows the built-in default.
  const auto help = testing::runQuarn({"agent", "register", "--help"}, env, cwd);
  EXPECT_NE(help.out.find("(default \"zembrook/quarn\")"), std::string::npos) << help.out;
}

TEST_F(AgentOneShot, CallsToAPeerThatNeverAnswersAreBounded) {
  fake_.hold("/register");
  fake_.hold("/slot/free");
  const std::string cwd = dir_.path().string();
  const struct {
    std::vector<std::string> args;
    std::string url;
  } cases[] = {
      {{"register", "--relay", fake_.url(), "--issue", "1", "--url", "http://u", "--timeout", "1"},
       fake_.url() + "/register"},
      {{"done", "--slot", "s", "--dispatcher-url", fake_.url(), "--timeout=1"},
       fake_.url() + "/slot/free"},
  };
  for (const auto &c : cases) {
    const auto r = run(c.args, cwd);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_NE(r.err.find("\"" + c.url + "\": Operation timed out after"), std::string::npos)
        << r.err;
  }
  fake_.releaseHeld();
}

} // namespace
} // namespace quarn
