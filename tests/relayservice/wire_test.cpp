// The relay service on the wire: a real HttpServer on 127.0.0.1 with the
// relay's routes and server options over a relayd::Relay, posting to
// listeners that are loopback recording servers.
#include "relayservice/endpoints.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/hmac.hpp"
#include "net/http_client.hpp"
#include "support/raw_http.hpp"
#include "support/recording_server.hpp"
#include "support/slow_bodies.hpp"

namespace quarn::relayservice {
namespace wire_test {
namespace {

using namespace std::chrono_literals;
using testing::RecordingServer;

constexpr char kSecret[] = "webhook-secret";
constexpr char kKey[] = "relay-key";

// Waits, polling, until the condition holds; false when it did not in time.
template <typename F> bool waitFor(F condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A comment on an issue of o/r as Forgejo sends it (the members the relay
// reads, and some it does not), followed by `padding` blanks.
std::string commentPayload(std::int64_t issue, std::string_view comment = "ping",
                           std::size_t padding = 0) {
  return R"({
  "action": "created",
  "issue": {"number": )" +
         std::to_string(issue) + R"(, "title": "t", "state": "open"},
  "comment": {"id": 7, "body": ")" +
         std::string(comment) + R"(", "user": {"login": "ada"}},
  "repository": {"full_name": "o/r", "private": false},
  "sender": {"login": "ada"}
})" + std::string(padding, ' ');
}

class RelayWire : public ::testing::Test {
protected:
  // The relay with the webhook's secret, and its server on a free port;
  // `adjust` changes the server options the relay would use.
  void start(const std::string &key = {},
             const std::function<void(net::ServerOptions &)> &adjust = {}) {
    key_ = key;
    relayd::RelayOptions options{.secrets = {kSecret}, .version = "9.9.9"};
    // A hanging listener's post is ended by its test, never by a time-out.
    relay_ = relayd::Relay::create(std::move(options),
                                   {.sender = relayd::httpSender(net::defaultHttpClient(), 60s)});
    relay_->start();
    net::ServerOptions serverOptions = relayServerOptions(key, Logger(Logger::Writer{}));
    if (adjust) adjust(serverOptions);
    server_ = std::make_unique<net::HttpServer>(serverOptions);
    RelayRouter(*server_, relay_);
    auto port = server_->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  net::HttpResponse send(net::HttpRequest request) const {
    request.timeout = 10s;
    auto reply = net::defaultHttpClient().send(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : net::HttpResponse{};
  }
  // POST /forgejo with the delivery headers, signed with the secret unless a
  // signature is given; the key rides along when there is one.
  net::HttpResponse deliver(const std::string &payload, const std::string &id,
                            std::optional<std::string> signature = {}) const {
    net::HttpRequest request = net::jsonPost(url("/forgejo"), payload);
    request.headers.emplace_back("X-Forgejo-Event", "issue_comment");
    request.headers.emplace_back("X-Forgejo-Delivery", id);
    request.headers.emplace_back("X-Forgejo-Signature",
                                 signature.value_or(hmacSha256Hex(kSecret, payload)));
    return send(request);
  }
  net::HttpResponse registerListener(const std::string &listenerUrl) const {
    net::HttpRequest request =
        net::jsonPost(url("/register"), R"({"repo":"o/r","url":")" + listenerUrl + R"("})");
    if (!key_.empty()) request.headers.emplace_back("Authorization", "Bearer " + key_);
    return send(request);
  }

  std::string key_;
  std::shared_ptr<relayd::Relay> relay_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
};

// With a key every route but /healthz and /forgejo needs it, as a bearer
// token or in the query; /forgejo is guarded by the signature instead.
TEST_F(RelayWire, TheKeyGuardsEveryRouteButHealthzAndForgejo) {
  start(kKey);
  const std::string registration = R"({"repo":"o/r","url":"http://127.0.0.1:9/wakeup"})";
  struct Case {
    const char *method;
    const char *path;
    std::string body;
  };
  const std::vector<Case> guarded = {{"POST", "/register", registration},
                                     {"DELETE", "/register", registration},
                                     {"GET", "/registrations", ""},
                                     {"GET", "/status", ""},
                                     {"GET", "/metrics", ""}};
  enum class Carry { none, wrongKey, bearer, query };
  for (const Carry carry : {Carry::none, Carry::wrongKey, Carry::bearer, Carry::query}) {
    for (const Case &c : guarded) {
      constexpr const char *kCarried[] = {"nothing", "a wrong key", "the key as a bearer token",
                                          "the key in the query"};
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " carrying " +
                   kCarried[static_cast<int>(carry)]);
      net::HttpRequest request;
      request.method = c.method;
      request.url = url(c.path);
      request.body = c.body;
      if (!c.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
      if (carry == Carry::wrongKey) request.headers.emplace_back("Authorization", "Bearer nope");
      if (carry == Carry::bearer) request.headers.emplace_back("Authorization", "Bearer relay-key");
      if (carry == Carry::query) request.url += "?key=relay-key";
      const net::HttpResponse reply = send(request);
      if (carry == Carry::none || carry == Carry::wrongKey) {
        EXPECT_EQ(reply.status, 401) << reply.body;
        EXPECT_EQ(reply.body, "unauthorized\n");
      } else {
        EXPECT_NE(reply.status, 401) << reply.body;
        EXPECT_LT(reply.status, 300) << reply.body;
      }
    }
  }
  net::HttpRequest healthz;
  healthz.method = "GET";
  healthz.url = url("/healthz");
  const net::HttpResponse health = send(healthz);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"service":"quarn-relay","status":"ok","version":"9.9.9"})"
                         "\n");
  const std::string payload = commentPayload(4);
  EXPECT_EQ(deliver(payload, "d-good").status, 200);
  const net::HttpResponse forged = deliver(payload, "d-bad", hmacSha256Hex("guess", payload));
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, "invalid signature\n");
}

// Up to 5 MiB a delivery is read whole (its signature covers every byte);
// one byte more is refused before the relay sees it.
TEST_F(RelayWire, DeliveriesAreReadUpToFiveMiB) {
  start();
  const std::string head = commentPayload(5);
  const std::string atLimit = commentPayload(5, "ping", relayd::kMaxDeliveryBytes - head.size());
  ASSERT_EQ(atLimit.size(), 5u * 1024 * 1024);
  const net::HttpResponse read = deliver(atLimit, "d-limit");
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, "queued for 0 listener(s)\n");
  // Refused on its head, without waiting for the body.
  testing::RawConnection over(port_);
  ASSERT_TRUE(over.send("POST /forgejo HTTP/1.1\r\nHost: x\r\nX-Forgejo-Event: issue_comment\r\n"
                        "Content-Length: " +
                        std::to_string(atLimit.size() + 1) + "\r\n\r\n" + head));
  auto end = over.readUntilClosed(10s);
  ASSERT_TRUE(end) << "the relay waited for the body";
  EXPECT_TRUE(end->starts_with("HTTP/1.1 413 ")) << *end;
  EXPECT_TRUE(end->ends_with("request body too large\n")) << *end;
  EXPECT_EQ(relay_->status().counters.received, 1u);
}

// The issue numbers of what a listener received, in order.
std::vector<std::int64_t> issuesReceived(const RecordingServer &listener) {
  std::vector<std::int64_t> issues;
  for (const auto &request : listener.requests()) {
    const auto event = nlohmann::json::parse(request.body, nullptr, false);
    issues.push_back(event.is_object() ? event.value("issue", std::int64_t{0}) : 0);
  }
  return issues;
}

// Several posters deliver at once, each its own numbered sequence, one
// delivery after another's reply: every listener gets every event once,
// and each poster's in the order it sent them.
TEST_F(RelayWire, EachListenerGetsEveryPostersEventsOnceAndInOrder) {
  start();
  RecordingServer first, second;
  ASSERT_TRUE(first.start() && second.start());
  ASSERT_EQ(registerListener(first.url() + "/wakeup").status, 201);
  ASSERT_EQ(registerListener(second.url() + "/wakeup").status, 201);
  constexpr int kPosters = 4, kEach = 25;
  std::vector<std::thread> posters;
  for (int p = 1; p <= kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int n = 1; n <= kEach; ++n) {
        const std::string id = std::to_string(p) + "-" + std::to_string(n);
        EXPECT_EQ(deliver(commentPayload(p * 1000 + n), id).status, 200) << id;
      }
    });
  }
  for (std::thread &poster : posters)
    poster.join();
  for (const RecordingServer *listener : {&first, &second}) {
    ASSERT_TRUE(listener->waitForRequests(kPosters * kEach, 20s))
        << listener->requestCount() << " of " << kPosters * kEach;
    std::map<std::int64_t, int> seen;
    std::map<std::int64_t, std::int64_t> lastOfPoster;
    for (const std::int64_t issue : issuesReceived(*listener)) {
      ++seen[issue];
      std::int64_t &last = lastOfPoster[issue / 1000];
      EXPECT_GT(issue % 1000, last)
          << "#" << issue << " came after #" << issue / 1000 * 1000 + last;
      last = issue % 1000;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPosters * kEach));
    for (const auto &[issue, count] : seen)
      EXPECT_EQ(count, 1) << "#" << issue;
  }
}

// A listener that takes the connection and never answers holds up only its
// own queue: the working one beside it gets every event meanwhile, and the
// hanging one has only its first post under way.
TEST_F(RelayWire, AHangingListenerDoesNotHoldUpAWorkingOne) {
  start();
  RecordingServer hanging, working;
  hanging.hold("/wakeup");
  ASSERT_TRUE(hanging.start() && working.start());
  ASSERT_EQ(registerListener(hanging.url() + "/wakeup").status, 201);
  ASSERT_EQ(registerListener(working.url() + "/wakeup").status, 201);
  constexpr int kEvents = 20;
  for (int n = 1; n <= kEvents; ++n)
    ASSERT_EQ(deliver(commentPayload(n), "h-" + std::to_string(n)).status, 200);
  ASSERT_TRUE(working.waitForRequests(kEvents, 20s)) << working.requestCount();
  std::vector<std::int64_t> expected;
  for (int n = 1; n <= kEvents; ++n)
    expected.push_back(n);
  EXPECT_EQ(issuesReceived(working), expected);
  ASSERT_TRUE(hanging.waitForRequests(1, 20s));
  EXPECT_EQ(hanging.requestCount(), 1u);
  EXPECT_TRUE(waitFor([&] {
    for (const relayd::RegistrationStatus &r : relay_->status().registrations) {
      if (r.registration.url == hanging.url() + "/wakeup") return r.waiting == kEvents && r.sending;
    }
    return false;
  }));
  hanging.releaseHeld(); // the post under way ends now, not at its time-out
}

// Many clients trickle bodies to /forgejo (open past the key), more of them
// than the connection cap, and reconnect whenever closed: /healthz is still
// answered. Scaled down from 1,100 clients against the cap of 1,024 to 48
// against 32, with a grace of 200 ms before one gives way.
TEST_F(RelayWire, SlowBodiesToForgejoDoNotLockOutHealthz) {
  start(kKey, [](net::ServerOptions &options) {
    options.maxConnections = 32;
    options.maxConnectionsPerPeer = 0; // every client is 127.0.0.1: the cap alone
    options.giveWayAfter = 200ms;
    options.readTimeout = 120s;
    options.bodyTimeout = 120s;
    options.headTimeout = 120s;
    options.keepAliveTimeout = 120s;
  });
  testing::SlowBodies attack(
      port_, 48, "POST /forgejo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{");
  ASSERT_TRUE(waitFor([&] { return attack.connects() >= 48; }, 10s));
  int answered = 0;
  constexpr int kProbes = 20;
  for (int i = 0; i < kProbes; ++i) {
    auto probe = testing::rawExchange(
        port_, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s);
    if (probe && probe->status == 200) ++answered;
  }
  EXPECT_GE(answered, kProbes * 9 / 10);
  EXPECT_GT(attack.connects(), 48) << "no client was ever closed: no attack took place";
  EXPECT_EQ(relay_->status().counters.received, 0u);
}

} // namespace
} // namespace wire_test
} // namespace quarn::relayservice
