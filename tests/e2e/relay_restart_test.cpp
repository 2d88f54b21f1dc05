// `quarn relay run` restarted on its state file with an event still waiting
// for a listener that is down: the restored event is tried again at once,
// and a stop signal still ends the relay cleanly (no thread started before
// the stop signals are taken may receive one).
#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "devstack/forgejo_shapes.hpp"
#include "devstack/forgejo_webhook.hpp"
#include "net/http_client.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace quarn::e2e {
namespace relay_restart_test {
namespace {

using namespace std::chrono_literals;

// Owns the relay's process; a null process means it could not be started, which callers assert on
// before using it.
struct Relay {
  std::unique_ptr<testing::ChildProcess> process;
  std::string url;
};

// Called with the same flags for both runs. It returns once the relay reports that it is
// listening, so requests can follow at once; if that line does not come in time, the failure is
// recorded and the running process is still returned.
Relay startRelay(const std::vector<std::string> &flags, const std::string &cwd) {
  std::vector<std::string> argv = {QUARN_BINARY, "relay", "run"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto started =
      testing::ChildProcess::start({.argv = argv, .env = testing::childEnvironment(cwd)});
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return {};
  Relay relay{std::move(*started), ""};
  EXPECT_TRUE(relay.process->waitForOutput(
      [](const std::string &, const std::string &err) {
        return err.find("relay: listening on :") != std::string::npos;
      },
      20s))
      << relay.process->err();
  return relay;
}

// Empty only when no reply came at all. A reply with an error status is handed back as it is, so
// the caller checks the status.
std::optional<net::HttpResponse> post(const std::string &url, net::Headers headers,
                                      std::string body) {
  auto reply = net::defaultHttpClient().send({.method = "POST",
                                              .url = url,
                                              .headers = std::move(headers),
                                              .body = std::move(body),
                                              .timeout = 20s});
  // gtest evaluates the streamed message only when the expectation fails, so error() is read only
  // when there is no reply.
  EXPECT_TRUE(reply) << reply.error().message();
  if (!reply) return std::nullopt;
  return *reply;
}

TEST(RelayRestart, AWaitingEventIsKeptAndTheRestartedRelayStillStopsCleanly) {
  testing::TempDir dir;
  const auto secretFile = dir.write("webhook.secret", "s3cret\n");
  ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
  // The port and the state file are fixed once, so the second relay takes up the first one's
  // address and its saved state.
  const int port = testing::findFreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Nothing is started on this port, so delivery to it fails and the event stays waiting across
  // the restart.
  const std::string deadListener = "http://127.0.0.1:" + std::to_string(testing::findFreePort());
  const std::vector<std::string> flags = {"--port",
                                          std::to_string(port),
                                          "--webhook-secret-file",
                                          secretFile.string(),
                                          "--state-file",
                                          (dir.path() / "relay.db").string()};
  net::initHttpClient();

  auto first = startRelay(flags, dir.path().string());
  ASSERT_TRUE(first.process);
  // The registration names a repo but no issue or branch, so the comment on issue 42 below falls
  // under it.
  auto registered = post(base + "/register", {{"Content-Type", "application/json"}},
                         R"({"repo":"zembrook/quarn","url":")" + deadListener + R"(/wakeup"})");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 201) << registered->body;
  const devstack::WebhookDelivery delivery{
      "issue_comment", "issue_comment",
      devstack::issueCommentPayload({.number = 42, .title = "Fix flaky test"},
                                    {.id = 5071, .number = 42, .body = "/claude fix it"})};
  // The headers are made from the same delivery whose body is sent, and with the text written to
  // the secret file, less its newline. Change the secret in both places or in neither.
  auto taken =
      post(base + "/forgejo",
           devstack::webhookHeaders(delivery, "1b4e28ba-2fa1-41d2-883f-0016d3cca427", "s3cret"),
           delivery.body);
  ASSERT_TRUE(taken);
  // A 200 means the relay took the event, not that the listener got it.
  EXPECT_EQ(taken->status, 200) << taken->body;
  first.process->sendSignal(SIGTERM);
  // The first relay must be gone before the second starts, since both use the same port and state
  // file.
  const auto firstEnd = first.process->wait(20s);
  ASSERT_TRUE(firstEnd);
  EXPECT_TRUE(firstEnd->success()) << firstEnd->statusText() << first.process->err();

  auto second = startRelay(flags, dir.path().string());
  ASSERT_TRUE(second.process);
  // Checked without waiting, so the test relies on the relay printing these counts before its
  // "listening on" line, the one startRelay() waits for.
  EXPECT_NE(second.process->err().find("1 registration(s), 1 event(s) waiting"), std::string::npos)
      << second.process->err();
  // The restored event is tried again, and fails: the listener is down.
  EXPECT_TRUE(second.process->waitForOutput(
      [](const std::string &, const std::string &err) {
        return err.find("retrying in") != std::string::npos;
      },
      20s))
      << second.process->err();
  // The first relay was stopped with SIGTERM, so SIGINT here covers the other stop signal. It is
  // sent after "retrying in" has appeared, when the restored event has already failed once and is
  // due for another try.
  second.process->sendSignal(SIGINT);
  const auto secondEnd = second.process->wait(20s);
  ASSERT_TRUE(secondEnd);
  EXPECT_TRUE(secondEnd->success()) << secondEnd->statusText() << second.process->err();
  // Checked besides the exit status, to show that the relay went through its own shutdown.
  EXPECT_NE(second.process->err().find("relay: shutting down..."), std::string::npos)
      << second.process->err();
}

} // namespace
} // namespace relay_restart_test
} // namespace quarn::e2e
