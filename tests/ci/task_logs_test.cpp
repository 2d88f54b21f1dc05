#include "ci/task_logs.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_kubectl.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarn::ci {
namespace {

using quarn::testing::FakeKubectl;
using quarn::testing::zstdCompress;

TEST(TaskLogPath, NamesTheShardByTheLowByte) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {1326, "/data/gitea/actions_log/zembrook/quarn/2e/1326.log.zst"},
      {5, "/data/gitea/actions_log/zembrook/quarn/05/5.log.zst"},
      {255, "/data/gitea/actions_log/zembrook/quarn/ff/255.log.zst"},
      {256, "/data/gitea/actions_log/zembrook/quarn/00/256.log.zst"},
      {4096, "/data/gitea/actions_log/zembrook/quarn/00/4096.log.zst"},
  };
  for (const auto &[id, path] : cases) {
    EXPECT_EQ(taskLogPath("/data/gitea/actions_log", "zembrook/quarn", id), path);
  }
  EXPECT_EQ(taskLogPath("/logs/", "a/b", 1), "/logs//a/b/01/1.log.zst");
}

struct TaskLogsTest : ::testing::Test {
  FakeKubectl kubectl;
  testing::ScopedEnv env;
  TaskLogLocation where{"dev", "forgejo", "forgejo-main", "/data/gitea/actions_log",
                        "zembrook/quarn"};

  void SetUp() override {
    env.set("PATH", kubectl.path());
    env.set("FAKE_POD_ROOT", kubectl.podRoot().string());
  }
  void putLog(std::int64_t id, const std::string &compressed) {
    kubectl.putFile(taskLogPath(where.logPrefix, where.repo, id), compressed);
  }
  // The log as written, or the error.
  Result<std::string> fetch(std::int64_t id) {
    std::ostringstream out;
    if (auto ok = fetchTaskLogs(where, id, out); !ok) return fail(ok.error());
    return out.str();
  }
};

TEST_F(TaskLogsTest, ReturnsTheLogByteForByte) {
  const std::string log =
      "2025-09-02T12:03:12.0000000Z go test ./...\n\tok  \xff\x01 done\r\nno newline";
  putLog(1326, zstdCompress(log));
  auto text = fetch(1326);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, log);
  EXPECT_EQ(kubectl.lastArguments(),
            "exec\n-n\ndev\ndeployment/forgejo\n-c\nforgejo-main\n--\ncat\n"
            "/data/gitea/actions_log/zembrook/quarn/2e/1326.log.zst\n");
}

TEST_F(TaskLogsTest, MultiMegabyteLogsDoNotStallThePipes) {
  std::string log;
  std::uint64_t x = 88172645463325252ull;
  while (log.size() < (6u << 20)) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17; // poorly compressible lines
    log += std::to_string(x) + " step output " + std::to_string(x * 31) + "\n";
  }
  putLog(77, zstdCompress(log));
  auto text = fetch(77);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->size(), log.size());
  EXPECT_TRUE(*text == log);
}

TEST_F(TaskLogsTest, FailuresNameTheirStep) {
  EXPECT_EQ(
      fetch(404).error().message(),
      "kubectl exec cat /data/gitea/actions_log/zembrook/quarn/94/404.log.zst: exit status 1");

  putLog(9, "plain text, not zstd\n");
  EXPECT_EQ(fetch(9).error().message(), "zstd decompress: exit status 1");

  putLog(10, zstdCompress("x"));
  env.set("PATH", kubectl.binDir().string()); // kubectl only: no zstd
  EXPECT_EQ(fetch(10).error().message(),
            "zstd decompress: exec: \"zstd\": executable file not found in $PATH");

  quarn::testing::TempDir empty;
  env.set("PATH", empty.path().string());
  EXPECT_EQ(fetch(10).error().message(),
            "kubectl exec cat /data/gitea/actions_log/zembrook/quarn/0a/10.log.zst: "
            "exec: \"kubectl\": executable file not found in $PATH");
}

} // namespace
} // namespace quarn::ci
