// The dispatcher's HTTP link to slots with a shared key, against real keyed
// wakeup listeners and against a process that has taken over a slot's
// address.
#include <atomic>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "agent/wakeup_listener.hpp"
#include "core/hmac.hpp"
#include "core/text.hpp"
#include "engine/dispatcher.hpp"
#include "support/raw_http.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace quarn::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "sh4red-k3y/+0123456789";

// A keyed listener of a slot, on loopback, writing its lines to a file.
class KeyedListener {
public:
  KeyedListener(const quarn::testing::TempDir &dir, const std::string &slot, const std::string &key)
      : log_((dir.path() / (slot + ".log")).string()) {
    auto out = agent::LineOutput::openAppend(log_);
    EXPECT_TRUE(out);
    listener_ = std::make_unique<agent::WakeupListener>(
        agent::WakeupListenerConfig{.slot = slot, .key = key}, *out, [](std::string_view) {});
    net::ServerOptions options;
    agent::guardWithKey(options, key, slot, "relay-token-of-" + slot);
    server_ = std::make_unique<net::HttpServer>(options);
    listener_->addRoutes(*server_);
    auto port = server_->start("127.0.0.1", 0);
    EXPECT_TRUE(port);
    port_ = port ? *port : 0;
  }
  ~KeyedListener() {
    server_->stop();
    server_->waitIdle(std::chrono::steady_clock::now() + 10s);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string lines() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

private:
  std::string log_;
  std::unique_ptr<agent::WakeupListener> listener_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
};

// The request as it arrived, sent again to another port.
std::string replayed(const quarn::testing::RecordedRequest &r) {
  std::string text = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) +
                     " HTTP/1.1\r\nConnection: close\r\n";
  for (const auto &[name, value] : r.headers) {
    if (equalFold(name, "Connection") || equalFold(name, "Content-Length")) continue;
    text += name + ": " + value + "\r\n";
  }
  return text + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
}

bool holdsTheKey(const quarn::testing::RecordedRequest &r) {
  std::string all = r.method + r.path + r.query + r.body;
  for (const auto &[name, value] : r.headers)
    all += name + value;
  return all.find(kKey) != std::string::npos ||
         all.find("sh4red-k3y%2F%2B") != std::string::npos; // as a query would carry it
}

class KeyedSlotLink : public ::testing::Test {
protected:
  std::shared_ptr<SlotLink> link_ = httpSlotLink(net::defaultHttpClient(), 5s, std::string(kKey));
  quarn::testing::TempDir dir_;
};

TEST_F(KeyedSlotLink, TheRealListenerProvesItselfAndTakesSignedPosts) {
  KeyedListener slot1(dir_, "quarn-slot-1", std::string(kKey));
  const SlotConfig config{"quarn-slot-1", slot1.url()};
  EXPECT_TRUE(link_->verifySlotIdentity(config));
  ASSERT_TRUE(link_->postToSlot(config, R"({"event":"dispatch","issue":42})"));
  EXPECT_EQ(slot1.lines(), "WAKEUP {\"event\":\"dispatch\",\"issue\":42}\n");
}

// A listener with another key (or another name behind the same key) can
// neither pass the check nor take a post.
TEST_F(KeyedSlotLink, AListenerWithoutTheKeyForThatSlotIsRefusedBothWays) {
  KeyedListener otherKey(dir_, "quarn-slot-1", "another-key-0123456789");
  const SlotConfig config{"quarn-slot-1", otherKey.url()};
  auto identity = link_->verifySlotIdentity(config);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(),
            R"(identity unproven: the listener for "quarn-slot-1" does not prove the key)");
  EXPECT_EQ(contactProblemName(identity.error().problem), "identity_unproven");
  auto post = link_->postToSlot(config, R"({"event":"x"})");
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), "slot returned HTTP 401: unauthorized");
  EXPECT_EQ(otherKey.lines(), "");
}

// Slot 1's listener is gone and another user's process holds its address,
// answering /healthz with an empty 200 and taking whatever is posted. It
// fails the identity check, and what it gets (the check, a post as a
// broadcast sends one) holds no key and opens no route of slot 2 or of a
// keyed dispatcher.
TEST_F(KeyedSlotLink, WhatASquatterOfASlotsAddressGetsIsGoodForNothing) {
  quarn::testing::RecordingServer squatter;
  ASSERT_TRUE(squatter.start());
  const SlotConfig slot1{"quarn-slot-1", squatter.url()};
  auto identity = link_->verifySlotIdentity(slot1);
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().message().starts_with("identity unproven: "))
      << identity.error().message();
  ASSERT_TRUE(link_->postToSlot(slot1, R"({"event":"broadcast","message":"hi"})"));
  ASSERT_TRUE(squatter.waitForRequests(2, 5s));

  KeyedListener slot2(dir_, "quarn-slot-2", std::string(kKey));
  // The dispatcher's server: the key, and its own relay token on /wakeup.
  net::ServerOptions dispatcherOptions;
  dispatcherOptions.key = std::string(kKey);
  dispatcherOptions.relayToken = "dispatcher-relay-token";
  dispatcherOptions.relayPaths = {"/wakeup"};
  net::HttpServer dispatcher(dispatcherOptions);
  std::atomic<int> reached{0};
  for (const char *path : {"/wakeup", "/slot/free", "/broadcast", "/slots", "/queue"})
    dispatcher.route(path,
                     [&reached](const net::ServerRequest &, net::ServerReply &) { ++reached; });
  auto dispatcherPort = dispatcher.start("127.0.0.1", 0);
  ASSERT_TRUE(dispatcherPort);

  const auto requests = squatter.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (quarn::testing::RecordedRequest r : requests) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_FALSE(holdsTheKey(r));
    // Turned to every guarded route of the other services.
    for (const char *path : {"/wakeup", "/pending", "/slot/free", "/broadcast", "/slots"}) {
      r.path = path;
      for (const int port : {slot2.port(), *dispatcherPort}) {
        auto reply = quarn::testing::rawExchange(port, replayed(r), 5s);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->status == 401 || reply->status == 404) << port << " " << reply->status;
      }
    }
  }
  EXPECT_EQ(slot2.lines(), "");
  dispatcher.stop();
  dispatcher.waitIdle(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(reached, 0);
}

} // namespace
} // namespace quarn::dispatcher
