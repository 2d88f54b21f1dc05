/*
 * Checks how a task's log is located and streamed out of a pod: fetchTaskLogs runs kubectl exec
 * cat, passes the output through zstd and writes the plain text to a stream. The fixture points
 * PATH at a fake kubectl and FAKE_POD_ROOT at the directory that plays the pod's file system, so
 * putLog places a file there and fetch reads it back through the same taskLogPath. The tests cover
 * exact bytes, large output, error texts, memory use and the environment the two child processes
 * receive.
 */
#include "ci/task_logs.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "proc/process.hpp"

#include "support/fake_kubectl.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarn::ci {
namespace {

using quarn::testing::FakeKubectl;
using quarn::testing::zstdCompress;

TEST(TaskLogPath, NamesTheShardByTheLowByte) {
  // The directory is the id's low byte as two lower-case hex digits: 1326 is 0x52e, so its shard
  // is 2e, while 256 and 4096 both have a zero low byte and share 00.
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
  // Invalid UTF-8, a control byte, CRLF and a missing final newline would each show up if the text
  // were converted or split into lines.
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
  // 6 MiB is far more than a pipe holds, so the children and the reader have to work at the same
  // time; waiting for one to exit before draining it would hang.
  while (log.size() < (6u << 20)) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17; // poorly compressible lines
    log += std::to_string(x) + " step output " + std::to_string(x * 31) + "\n";
  }
  putLog(77, zstdCompress(log));
  auto text = fetch(77);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->size(), log.size());
  // Compared as a bool so that a mismatch does not print megabytes of text.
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

  // With both programs missing, the kubectl step is the one reported.
  quarn::testing::TempDir empty;
  env.set("PATH", empty.path().string());
  EXPECT_EQ(fetch(10).error().message(),
            "kubectl exec cat /data/gitea/actions_log/zembrook/quarn/0a/10.log.zst: "
            "exec: \"kubectl\": executable file not found in $PATH");
}

// Counts what it is given and keeps none of it.
struct CountingBuffer : std::streambuf {
  std::uint64_t count = 0;
  bool allZero = true;

  std::streamsize xsputn(const char *s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i)
      allZero = allZero && s[i] == 0;
    count += static_cast<std::uint64_t>(n);
    return n;
  }
  // The buffer has no put area, so characters written singly arrive here and not in xsputn.
  // Returning eof would signal a failed write, hence not_eof for an eof argument.
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char byte = static_cast<char>(c);
    xsputn(&byte, 1);
    return c;
  }
};

// The peak resident size of this process so far, in bytes.
std::uint64_t peakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
#if defined(__APPLE__)
  return static_cast<std::uint64_t>(usage.ru_maxrss);
#else
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

TEST_F(TaskLogsTest, AHugeLogPassesThroughBoundedMemory) {
  // 256 MiB of zeros, a few kilobytes once compressed: held whole, it would
  // grow this process by at least that much.
  constexpr std::uint64_t kSize = 256ull << 20;
  // Joined as strings: the log path is absolute, and path's operator/ would drop the pod root.
  const auto file = kubectl.podRoot().string() + taskLogPath(where.logPrefix, where.repo, 5);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // Made by a shell pipeline, not putLog, since holding the plain text in this process would raise
  // its peak before the measurement starts. The words after the script become $0 (the size) and $1
  // (the file).
  auto made =
      proc::runProcess({.argv = {"sh", "-c", "head -c \"$0\" /dev/zero | zstd -q -c > \"$1\"",
                                 std::to_string(kSize), file}});
  ASSERT_TRUE(made && made->success()) << "cannot make the compressed log";

  CountingBuffer counted;
  std::ostream out(&counted);
  const std::uint64_t before = peakResidentBytes();
  auto ok = fetchTaskLogs(where, 5, out);
  // The peak never falls, so the difference cannot wrap below zero. The limit checked below is 256
  // / 8 = 32 MiB.
  const std::uint64_t growth = peakResidentBytes() - before;
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(counted.count, kSize);
  EXPECT_TRUE(counted.allZero);
  EXPECT_LT(growth, kSize / 8) << "the log was held in memory";
}

TEST_F(TaskLogsTest, NeitherChildSeesTheToken) {
  // A zstd in front of the real one that records its environment.
  quarn::testing::TempDir shim;
  // The shim drops its own directory, the first PATH entry, before exec; otherwise it would find
  // and start itself again.
  const auto zstd = shim.write("zstd", "#!/bin/sh\nenv > \"$(dirname \"$0\")/zstd.env\"\n"
                                       "PATH=${PATH#*:}\nexec zstd \"$@\"\n");
  std::filesystem::permissions(zstd, std::filesystem::perms::owner_all);
  env.set("PATH", shim.path().string() + ":" + kubectl.path());
  env.set("FORGEJO_TOKEN", "s3cret-token");
  putLog(1326, zstdCompress("ok\n"));

  auto text = fetch(1326);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "ok\n");
  for (const std::string &seen : {kubectl.lastEnvironment(), shim.read("zstd.env")}) {
    // Without this check an empty record would pass the two absence checks below.
    EXPECT_NE(seen.find("FAKE_POD_ROOT="), std::string::npos) << "no environment recorded";
    EXPECT_EQ(seen.find("FORGEJO_TOKEN"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("s3cret-token"), std::string::npos) << seen;
  }
}

} // namespace
} // namespace quarn::ci
