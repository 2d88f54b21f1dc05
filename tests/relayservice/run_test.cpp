// `relay run`'s start: flags checked, secrets and key read, the warning of
// an unsigned relay, and a clean stop.
#include "relayservice/run.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hmac.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

namespace quarn::relayservice {
namespace run_test {
namespace {

using namespace std::chrono_literals;

// Drives runRelay in-process, with the log, the stop and the bound port handed to the test through
// RelayRunEnvironment. runRelay blocks for as long as the relay serves, so tests that get that far
// run it in std::async and stop it by calling the callback that subscribeStop passed into stop_.
// Starts expected to be refused are called directly on the test's thread. The last test runs the
// relay twice on one state file and compares what the listener receives from the second run. A
// promise can be set and read once only, so stop_ must be replaced before a second run that
// listens.
class RunRelay : public ::testing::Test {
protected:
  void SetUp() override {
    env_.http = &net::defaultHttpClient();
    env_.listenHost = "127.0.0.1";
    env_.log = Logger([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line;
    });
    // Hands the relay's stop callback to the test through the promise. The test thread waits on
    // its future, which also tells it that the relay has come as far as subscribing. The null
    // handle means there is nothing to unsubscribe.
    env_.subscribeStop = [this](std::function<void()> onStop) -> std::shared_ptr<void> {
      stop_.set_value(std::move(onStop));
      return nullptr;
    };
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with a
    // running relay.
    options_.port = 0;
  }
  // The mode is set by chmod after the write, so the umask has no say in it. Every call uses the
  // same file name within the test's directory.
  std::string secretFile(const std::string &text, mode_t mode = 0600) {
    const auto path = dir_.write("secret", text);
    ::chmod(path.c_str(), mode);
    return path.string();
  }
  // Copies under the lock, because the relay may still be logging from its own thread.
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Runs until it listens, then stops it; the command's result.
  Result<void> runAndStop() {
    auto done = std::async(std::launch::async, [this] { return runRelay(options_, env_); });
    auto stopped = stop_.get_future();
    // Waiting on the stop alone would hang if runRelay failed before subscribing, so each 10 ms
    // turn also looks whether the run has ended and then returns its result.
    while (stopped.wait_for(10ms) != std::future_status::ready) {
      if (done.wait_for(0s) == std::future_status::ready) return done.get(); // ended at start
    }
    auto onStop = stopped.get();
    // The stop comes from a thread of its own, neither the relay's nor the test's. The join makes
    // sure the callback has returned before the wait below starts.
    std::thread(onStop).join();
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready) << "the stop hung";
    return done.get();
  }

  quarn::testing::TempDir dir_;
  RelayRunOptions options_;
  RelayRunEnvironment env_;
  std::promise<std::function<void()>> stop_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(RunRelay, RefusesToStartWithoutASecretUnlessToldTo) {
  // Called without std::async: with no secret it returns before it listens. It must also leave
  // stop_ unset, or the subscription in runAndStop below would throw on the second set_value.
  auto refused = runRelay(options_, env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "no webhook secret: set --webhook-secret-file or QUARN_WEBHOOK_SECRET_FILE "
            "(--insecure-unsigned takes deliveries without a signature)");

  options_.insecureUnsigned = true;
  EXPECT_TRUE(runAndStop());
  EXPECT_NE(log().find("relay: WARNING: --insecure-unsigned: deliveries are taken without "
                       "checking a signature"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("relay: listening on :"), std::string::npos) << log();
}

TEST_F(RunRelay, RefusesABadSecretFileOrLimitNamingIt) {
  // Mode 0640 lets the group read the file, which is enough for a refusal.
  options_.webhookSecretFile = secretFile("s3cret\n", 0640);
  auto refused = runRelay(options_, env_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(options_.webhookSecretFile), std::string::npos)
      << refused.error().message();
  // The error may name the file but not show what is in it.
  EXPECT_EQ(refused.error().message().find("s3cret"), std::string::npos);

  // The same secret with the default mode 0600, so that in the cases below the changed option is
  // the one thing left to refuse.
  options_.webhookSecretFile = secretFile("s3cret\n");
  struct Case {
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*set)(RelayRunOptions &);
    const char *message;
  };
  const Case cases[] = {
      {[](RelayRunOptions &o) { o.retryFor = 0; },
       "invalid --retry-for 0: expected 1 or more seconds"},
      {[](RelayRunOptions &o) { o.maxPending = 0; }, "invalid --max-pending 0: expected 1 or more"},
      {[](RelayRunOptions &o) { o.dropAfter = -1; },
       "invalid --drop-after -1: expected 0 (never) or more seconds"},
      {[](RelayRunOptions &o) { o.port = 70000; }, "invalid --port 70000: expected 0 to 65535"},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so one case's bad value does not carry over and get reported in
    // the next.
    RelayRunOptions options = options_;
    c.set(options);
    auto result = runRelay(options, env_);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(RunRelay, ServesWithASecretAndAKeyAndShowsNeither) {
  // Two secrets, one to a line, are accepted in one file.
  options_.webhookSecretFile = secretFile("old-secret\nnew-secret\n");
  const auto key = dir_.write("key", "the-shared-key-0123456789\n");
  ::chmod(key.c_str(), 0600);
  options_.keyFile = key.string();
  auto served = runAndStop();
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_NE(log().find("(the key is required)"), std::string::npos) << log();
  // With a secret set, the warning about unsigned deliveries must not appear.
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
  EXPECT_EQ(log().find("the-shared-key-0123456789"), std::string::npos);
}

// Forgejo's delivery of a comment, signed.
net::HttpRequest delivery(int port, const std::string &id, const std::string &text) {
  // Doubled braces are fmt's escape for literal ones; the single {} takes the text. It is put in
  // unescaped, so callers must pass text that needs no JSON escaping, such as "c1".
  const std::string body = fmt::format(R"({{
  "action": "created",
  "issue": {{"number": 4, "title": "T"}},
  "comment": {{"body": "{}", "user": {{"login": "ann"}}}},
  "repository": {{"full_name": "o/r"}}
}})",
                                       text);
  net::HttpRequest request = net::jsonPost(fmt::format("http://127.0.0.1:{}/forgejo", port), body);
  request.headers.emplace_back("X-Forgejo-Event", "issue_comment");
  request.headers.emplace_back("X-Forgejo-Delivery", id);
  // The signature covers the exact bytes of the body, so the body must not change after this.
  request.headers.emplace_back("X-Forgejo-Signature", hmacSha256Hex("s3cret", body));
  request.timeout = 10s;
  return request;
}

TEST_F(RunRelay, EventsWaitingAtAStopAreDeliveredInOrderAfterTheRestart) {
  quarn::testing::RecordingServer listener;
  // A 503 refuses each wakeup, which keeps the events waiting until the stop.
  listener.reply("/wakeup", {.status = 503});
  ASSERT_TRUE(listener.start());
  options_.webhookSecretFile = secretFile("s3cret\n");
  options_.stateFile = (dir_.path() / "relay.db").string();
  std::promise<std::uint16_t> bound;
  // With port 0 this callback is how the test learns the real port. It holds a reference to a
  // local promise that can be set once, so it is replaced before the second run.
  env_.listening = [&bound](std::uint16_t port) { bound.set_value(port); };

  auto done = std::async(std::launch::async, [this] { return runRelay(options_, env_); });
  auto boundPort = bound.get_future();
  ASSERT_EQ(boundPort.wait_for(20s), std::future_status::ready) << log();
  const int port = boundPort.get();
  auto &http = net::defaultHttpClient();
  net::HttpRequest reg =
      net::jsonPost(fmt::format("http://127.0.0.1:{}/register", port),
                    fmt::format(R"({{"repo":"o/r","url":"{}/wakeup"}})", listener.url()));
  // 201 marks a new registration; the same request after the restart gets 200.
  ASSERT_EQ(http.send(reg)->status, 201);
  for (int i = 1; i <= 3; ++i) {
    auto reply = http.send(delivery(port, fmt::format("d{}", i), fmt::format("c{}", i)));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
  }
  // One refused try is enough to show that delivery had begun before the stop.
  ASSERT_TRUE(listener.waitForRequests(1, 10s)); // tried, and refused
  std::thread(stop_.get_future().get()).join();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(done.get());

  // The listener is back; so is the relay, from its state file alone.
  listener.clearRequests();
  listener.reply("/wakeup", {.status = 200});
  // The first promise is spent: its value is set and its future taken. The new one must be in
  // place before the second run subscribes.
  stop_ = {};
  std::promise<std::uint16_t> boundAgain;
  env_.listening = [&boundAgain](std::uint16_t p) { boundAgain.set_value(p); };
  auto again = std::async(std::launch::async, [this] { return runRelay(options_, env_); });
  auto boundPortAgain = boundAgain.get_future();
  // Tells a relay that ended early, whose result is then shown, from one that hangs.
  if (boundPortAgain.wait_for(20s) != std::future_status::ready) {
    ASSERT_EQ(again.wait_for(0s), std::future_status::ready) << "hung: " << log();
    auto result = again.get();
    FAIL() << (result ? "ended" : result.error().message()) << log();
  }
  const int portAgain = boundPortAgain.get();
  ASSERT_TRUE(listener.waitForRequests(3, 15s));
  std::vector<std::string> comments;
  for (const auto &request : listener.requests())
    comments.push_back(nlohmann::json::parse(request.body).value("comment", ""));
  // Accepted as d1, d2, d3 before the stop, so c1, c2, c3 is the order they must arrive in.
  EXPECT_EQ(comments, (std::vector<std::string>{"c1", "c2", "c3"}));
  // The ids are kept too: Forgejo's redelivery of one is not delivered again.
  EXPECT_EQ(http.send(delivery(portAgain, "d2", "c2"))->body, "duplicate delivery\n");
  // The restarted relay may have another port; the body, and so the registration, is the same as
  // before.
  reg.url = fmt::format("http://127.0.0.1:{}/register", portAgain);
  auto standing = http.send(reg);
  ASSERT_TRUE(standing);
  EXPECT_EQ(standing->status, 200); // the registration stands
  std::thread(stop_.get_future().get()).join();
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  // Counted after the relay has ended, so nothing more can arrive. Exactly three shows that
  // neither the repeated d2 nor the repeated registration caused another wakeup.
  EXPECT_EQ(listener.requestCount(), 3U);
}

} // namespace
} // namespace run_test
} // namespace quarn::relayservice
