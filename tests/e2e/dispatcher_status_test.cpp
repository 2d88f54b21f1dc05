// `quarn dispatcher status` and `quarn doctor` as users run them.
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/recording_server.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace {

// The pieces join into one line of JSON without a final newline. The times fix the age shown in
// the table: started at 18:00 with 3600 seconds of uptime makes it 19:00 for the dispatcher, and a
// slot assigned at 18:55 has been busy for 5m, whatever the test machine's clock says.
constexpr char kStatus[] =
    R"({"counters":{},"events":[],"queue":[],)"
    R"("slots":[{"assigned_at":"2026-12-16T18:55:00Z","intent":"fix it","issue":12,"last_failure":null,)"
    R"("name":"slot-1","repo":"o/r","state":"busy","title":"Fix the login page","url":"http://127.0.0.1:19999","user":"ada"}],)"
    R"("started_at":"2026-12-16T18:00:00Z","uptime_seconds":3600,"version":"1.2.3"})";

TEST(DispatcherStatusCommand, PrintsPlainTablesIntoAPipe) {
  testing::RecordingServer dispatcher;
  dispatcher.reply("/status", {.status = 200, .body = std::string(kStatus) + "\n"});
  ASSERT_TRUE(dispatcher.start());
  // Neither NO_COLOR nor COLUMNS: a pipe gets no colour and 80 columns.
  auto env = proc::environmentWithout({"NO_COLOR", "COLUMNS", "QUARN_DISPATCHER_URL"});
  env.push_back("QUARN_DISPATCHER_URL=" + dispatcher.url());
  const auto run = testing::runQuarn({"dispatcher", "status"}, env);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Columns are as wide as their longest cell plus two spaces, and the empty queue is reported as
  // a sentence instead of a table with no rows.
  EXPECT_EQ(run.out, "SLOT    STATE  ISSUE  SINCE  USER  TITLE               INTENT\n"
                     "slot-1  busy   #12    5m     ada   Fix the login page  fix it\n"
                     "\n"
                     "No queued requests.\n");
}

TEST(DispatcherStatusCommand, ADispatcherThatDoesNotAnswerIsNamed) {
  // Nothing listens on a port just found free, so the connection is refused at once.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::findFreePort());
  const auto run = testing::runQuarn({"dispatcher", "status", "--dispatcher-url", url});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  // The leading newline requires the message at the start of a later line; a copy following
  // "Error: " on the first line would not match.
  EXPECT_NE(run.err.find("\ndispatcher at " + url + " does not answer: "), std::string::npos)
      << run.err;
}

// The key file comes from QUARN_KEY_FILE when --key-file is not given, and
// the key goes in the Authorization field, never in the URL.
TEST(DispatcherStatusCommand, TakesTheKeyFileFromTheEnvironment) {
  testing::RecordingServer dispatcher;
  dispatcher.reply("/status", {.status = 200, .body = kStatus});
  ASSERT_TRUE(dispatcher.start());
  testing::TempDir dir;
  const auto keyFile = dir.write("key", "3nv-k3y-0123456789\n");
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  // Inherited values are removed first, so the key file can only be the one set here.
  auto env = proc::environmentWithout({"QUARN_KEY_FILE", "QUARN_DISPATCHER_URL"});
  env.push_back("QUARN_KEY_FILE=" + keyFile.string());
  const auto run = testing::runQuarn(
      {"dispatcher", "status", "--json", "--dispatcher-url", dispatcher.url()}, env);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // With --json the answer is passed on byte for byte: the body sent has no final newline and none
  // is added.
  EXPECT_EQ(run.out, kStatus);
  ASSERT_EQ(dispatcher.requestCount(), 1u);
  // The newline that ends the key file is not sent as part of the key.
  EXPECT_EQ(dispatcher.requests().at(0).header("Authorization"), "Bearer 3nv-k3y-0123456789");
  EXPECT_EQ(dispatcher.requests().at(0).query, "");
}

} // namespace
} // namespace quarn
