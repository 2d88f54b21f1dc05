// `relay run`'s start: flags checked, secrets and key read, the warning of
// an unsigned relay, and a clean stop.
#include "relayservice/run.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <sys/stat.h>

namespace quarn::relayservice {
namespace {

using namespace std::chrono_literals;

class RunRelay : public ::testing::Test {
protected:
  void SetUp() override {
    env_.http = &net::defaultHttpClient();
    env_.listenHost = "127.0.0.1";
    env_.log = Logger([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line;
    });
    env_.subscribeStop = [this](std::function<void()> onStop) -> std::shared_ptr<void> {
      stop_.set_value(std::move(onStop));
      return nullptr;
    };
    options_.port = 0;
  }
  std::string secretFile(const std::string &text, mode_t mode = 0600) {
    const auto path = dir_.write("secret", text);
    ::chmod(path.c_str(), mode);
    return path.string();
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Runs until it listens, then stops it; the command's result.
  Result<void> runAndStop() {
    auto done = std::async(std::launch::async, [this] { return runRelay(options_, env_); });
    auto stopped = stop_.get_future();
    while (stopped.wait_for(10ms) != std::future_status::ready) {
      if (done.wait_for(0s) == std::future_status::ready) return done.get(); // ended at start
    }
    auto onStop = stopped.get();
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
  options_.webhookSecretFile = secretFile("s3cret\n", 0640);
  auto refused = runRelay(options_, env_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(options_.webhookSecretFile), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("s3cret"), std::string::npos);

  options_.webhookSecretFile = secretFile("s3cret\n");
  struct Case {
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
    RelayRunOptions options = options_;
    c.set(options);
    auto result = runRelay(options, env_);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(RunRelay, ServesWithASecretAndAKeyAndShowsNeither) {
  options_.webhookSecretFile = secretFile("old-secret\nnew-secret\n");
  const auto key = dir_.write("key", "the-shared-key-0123456789\n");
  ::chmod(key.c_str(), 0600);
  options_.keyFile = key.string();
  auto served = runAndStop();
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_NE(log().find("(the key is required)"), std::string::npos) << log();
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
  EXPECT_EQ(log().find("the-shared-key-0123456789"), std::string::npos);
}

} // namespace
} // namespace quarn::relayservice
