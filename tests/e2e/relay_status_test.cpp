// `quarn relay status` as users run it: the relay and the key file from the
// environment, plain text into a pipe.
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/recording_server.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace relay_status_test {
namespace {

constexpr char kStatus[] =
    R"({"version":"1.2.3","started":"2026-12-16T18:00:00Z","waiting":0,"counters":{},)"
    R"("registrations":[{"repo":"o/r","issue":0,"branch":"","url":"http://127.0.0.1:19999/wakeup",)"
    R"("waiting":0,"sending":false,"lastDelivered":null,"lastFailure":null,"lastError":""}],)"
    R"("deliveries":[]})";

TEST(RelayStatusCommand, TakesTheRelayAndTheKeyFileFromTheEnvironment) {
  testing::RecordingServer relay;
  relay.reply("/status", {.status = 200, .body = std::string(kStatus) + "\n"});
  ASSERT_TRUE(relay.start());
  testing::TempDir dir;
  const auto keyFile = dir.write("key", "3nv-k3y-0123456789\n");
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  auto env = proc::environmentWithout({"QUARN_KEY_FILE", "QUARN_RELAY", "NO_COLOR", "COLUMNS"});
  env.push_back("QUARN_KEY_FILE=" + keyFile.string());
  env.push_back("QUARN_RELAY=" + relay.url());

  const auto json = testing::runQuarn({"relay", "status", "--json"}, env);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, std::string(kStatus) + "\n");
  ASSERT_EQ(relay.requestCount(), 1u);
  EXPECT_EQ(relay.requests().at(0).path, "/status");
  EXPECT_EQ(relay.requests().at(0).query, "");
  EXPECT_EQ(relay.requests().at(0).header("Authorization"), "Bearer 3nv-k3y-0123456789");

  // A pipe gets no colour and 80 columns.
  const auto table = testing::runQuarn({"relay", "status"}, env);
  EXPECT_EQ(table.exitCode, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_TRUE(table.out.starts_with("version 1.2.3  started 2026-12-16T18:00:00Z (")) << table.out;
  EXPECT_NE(table.out.find(
                "\n\nREPO  FOR  WAITING  DELIVERED  FAILED  URL                            ERROR\n"
                "o/r   all  0        -          -       http://127.0.0.1:19999/wakeup\n"
                "\nNo deliveries yet.\n"),
            std::string::npos)
      << table.out;
}

} // namespace
} // namespace relay_status_test
} // namespace quarn
