// `quarn relay run` as a process: SIGTERM and SIGINT end it cleanly, its
// state file folded and closed, and the next start takes up the
// registrations and waiting events the file holds.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hmac.hpp"
#include "net/http_client.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace relay_run_test {
namespace {

using namespace std::chrono_literals;

class RelayProcess : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    secret_ = dir_.write("secret", "s3cret\n").string();
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
    stateFile_ = (dir_.path() / "relay.db").string();
  }
  std::unique_ptr<testing::ChildProcess> start(int port) {
    auto child = testing::ChildProcess::start(
        {.argv = {QUARN_BINARY, "relay", "run", "--port", std::to_string(port),
                  "--webhook-secret-file", secret_, "--state-file", stateFile_},
         .env = testing::childEnvironment(dir_.path().string()),
         .cwd = dir_.path().string()});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return nullptr;
    EXPECT_TRUE((*child)->waitForOutput(
        [](const std::string &, const std::string &err) {
          return err.find("relay: listening on :") != std::string::npos;
        },
        20s))
        << (*child)->err();
    return std::move(*child);
  }

  testing::TempDir dir_;
  std::string secret_;
  std::string stateFile_;
};

TEST_P(RelayProcess, StopsCleanlyAndTheNextStartTakesUpWhatTheFileHolds) {
  testing::RecordingServer listener;
  listener.reply("/wakeup", {.status = 503});
  ASSERT_TRUE(listener.start());
  const int port = testing::findFreePort();
  auto relay = start(port);
  ASSERT_TRUE(relay);
  auto &http = net::defaultHttpClient();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto registered = http.send(net::jsonPost(
      base + "/register", R"({"repo":"o/r","url":")" + listener.url() + R"(/wakeup"})"));
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 201);
  const std::string body = R"({
  "action": "created",
  "issue": {"number": 9, "title": "T"},
  "comment": {"body": "kept", "user": {"login": "ann"}},
  "repository": {"full_name": "o/r"}
})";
  net::HttpRequest delivery = net::jsonPost(base + "/forgejo", body);
  delivery.headers = {{"Content-Type", "application/json"},
                      {"X-Forgejo-Event", "issue_comment"},
                      {"X-Forgejo-Delivery", "e2e-1"},
                      {"X-Forgejo-Signature", hmacSha256Hex("s3cret", body)}};
  auto answered = http.send(delivery);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200) << answered->body;

  relay->sendSignal(GetParam());
  auto ended = relay->wait(20s);
  ASSERT_TRUE(ended) << "no end after the signal: " << relay->err();
  EXPECT_EQ(ended->exitCode, 0) << relay->err();
  EXPECT_NE(relay->err().find("relay: shutting down...\n"), std::string::npos) << relay->err();
  EXPECT_FALSE(std::filesystem::exists(stateFile_ + "-wal"));

  listener.reply("/wakeup", {.status = 200});
  listener.clearRequests();
  auto again = start(port);
  ASSERT_TRUE(again);
  EXPECT_NE(again->err().find(fmt::format(
                "relay: state file {}: 1 registration(s), 1 event(s) waiting\n", stateFile_)),
            std::string::npos)
      << again->err();
  ASSERT_TRUE(listener.waitForRequests(1, 15s));
  EXPECT_NE(listener.requests().at(0).body.find(R"("comment":"kept")"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayProcess, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return std::string(param.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

} // namespace
} // namespace relay_run_test
} // namespace quarn
