// The built binary's services under hostile or careless clients, over
// loopback: `agent wakeup` and `dispatcher run` against huge bodies, idle and
// dribbling connections, random bodies, and a stop while a slot contact
// hangs. Memory is checked as a property (a bound on the peak), never as a
// timing; the speed figures live in bench/run.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/fake_slot.hpp"
#include "support/raw_http.hpp"
#include "support/recording_server.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHugeBody = 100 * 1024 * 1024;
constexpr long kPeakBoundKiB = 32 * 1024;
// A sanitizer build is several times slower, and its allocator keeps freed
// memory in quarantine: its peak says nothing about ours.
constexpr bool kSanitized = QUARN_SANITIZED;
// ctest ends a test after QUARN_TEST_TIMEOUT seconds (tests/CMakeLists.txt):
// a wait here that long would end in ctest's time-out, not in our message.
constexpr std::chrono::seconds kCtestTimeout{QUARN_TEST_TIMEOUT};

// The peak resident size of a process in KiB, where /proc tells it.
std::optional<long> peakRssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::string request(const std::string &method, const std::string &path,
                    const std::string &body = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Streams `bytes` bytes of body to path, announced by Content-Length or sent
// in chunks, while reading the reply: a server may answer early (413) and
// close. The reply's status, or 0 when none came.
int streamBody(int port, const std::string &path, std::size_t bytes, bool chunked) {
  const UniqueFd socket = testing::connectLoopback(port);
  const int fd = socket.get();
  if (fd < 0) return 0;
  std::string pending = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\n" +
                        (chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                                 : "Content-Length: " + std::to_string(bytes) + "\r\n\r\n");
  const std::string piece(256 * 1024, '7'); // a number that never ends
  std::size_t left = bytes, sent = 0;
  bool writing = true;
  std::string reply;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    if (writing && sent == pending.size()) {
      pending.clear();
      sent = 0;
      if (left == 0) {
        writing = false;
      } else {
        const std::size_t n = std::min(left, piece.size());
        if (chunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          pending = size;
        }
        pending.append(piece, 0, n);
        left -= n;
        if (chunked) pending += left == 0 ? "\r\n0\r\n\r\n" : "\r\n";
      }
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break; // closed (or reset) by the server
      reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        writing = false; // the server stopped reading; its reply may follow
      } else {
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  return reply.rfind("HTTP/1.", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// A client that has one request served on its connection, then opens the
// next and sends its head one byte at a time, never finishing it. started()
// once the server has answered on the connection and the dribble is under
// way: the server has accepted it and is reading a head.
class Dribbler {
public:
  explicit Dribbler(int port) {
    thread_ = std::thread([this, port] {
      testing::RawConnection connection(port);
      const auto served =
          connection.exchange("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s);
      if (!served || served->status != 200) return;
      const std::string head = "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
      for (std::size_t i = 0; !stop_; ++i) {
        const char c = i < head.size() ? head[i] : 'a';
        if (!connection.send(std::string_view(&c, 1))) break;
        started_ = true;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Dribbler() {
    stop_ = true;
    thread_.join();
  }
  Dribbler(const Dribbler &) = delete;
  Dribbler &operator=(const Dribbler &) = delete;
  [[nodiscard]] bool started() const { return started_; }

private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::thread thread_;
};

// Raises the soft limit on open files to at least `wanted`; false when the
// hard limit does not allow it.
bool raiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A service of the built binary, started on a free port.
struct Service {
  std::string name;
  std::unique_ptr<testing::ChildProcess> child;
  int port = 0;
  std::vector<std::string> postPaths;

  [[nodiscard]] std::optional<testing::RawReply> get(const std::string &path,
                                                     std::chrono::milliseconds timeout = 5s) const {
    return testing::rawExchange(port, request("GET", path), timeout);
  }
  // Alive and answering /healthz with 200.
  [[nodiscard]] ::testing::AssertionResult healthy() const {
    if (auto ended = child->wait(0ms)) {
      return ::testing::AssertionFailure()
             << name << " ended (" << ended->statusText() << "): " << ended->err;
    }
    const auto reply = get("/healthz");
    if (!reply) return ::testing::AssertionFailure() << name << ": no /healthz reply in 5 s";
    if (reply->status != 200) {
      return ::testing::AssertionFailure() << name << ": /healthz answered " << reply->status;
    }
    return ::testing::AssertionSuccess();
  }
};

class Hardening : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(testing::startDispatcherPeers(relay_, forgejo_, {&slot_})); }

  // `agent wakeup` in a quarn-slot-1 worktree.
  Service launchListener() {
    const std::string cwd = (dir_.path() / "w" / "quarn-slot-1").string();
    std::filesystem::create_directories(cwd);
    const int port = testing::findFreePort();
    const std::string p = std::to_string(port);
    return launch("agent wakeup", cwd, port,
                  {QUARN_BINARY, "agent", "wakeup", "--all", "--relay", relay_.url(), "--port", p,
                   "--url", "http://127.0.0.1:" + p + "/wakeup", "--dispatcher-url", relay_.url(),
                   "--log-file", (dir_.path() / "wakeups.log").string()},
                  {"/wakeup"});
  }

  Service launchDispatcher(const std::string &slotUrl) {
    const int port = testing::findFreePort();
    return launch("dispatcher run", dir_.path().string(), port,
                  {QUARN_BINARY, "dispatcher", "run", "--advertise-host", "127.0.0.1", "--port",
                   std::to_string(port), "--relay", relay_.url(), "--forgejo-url", forgejo_.url(),
                   "--forgejo-token", "tok", "--slot", "quarn-slot-1=" + slotUrl},
                  {"/wakeup", "/slot/free", "/broadcast"});
  }

  // `relay run`, taking deliveries unsigned so that what is posted to
  // /forgejo is read and translated.
  Service launchRelay() {
    const int port = testing::findFreePort();
    return launch(
        "relay run", dir_.path().string(), port,
        {QUARN_BINARY, "relay", "run", "--insecure-unsigned", "--port", std::to_string(port)},
        {"/forgejo", "/register"});
  }

  Service launch(std::string name, const std::string &cwd, int port, std::vector<std::string> argv,
                 std::vector<std::string> postPaths, std::vector<std::string> extraEnv = {}) {
    Service service{std::move(name), nullptr, port, std::move(postPaths)};
    std::vector<std::string> env = testing::childEnvironment(cwd);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto child =
        testing::ChildProcess::start({.argv = std::move(argv), .env = std::move(env), .cwd = cwd});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return service;
    service.child = std::move(*child);
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !service.child->wait(0ms)) {
      if (auto reply = service.get("/healthz", 1s); reply && reply->status == 200) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(service.healthy()) << service.child->err();
    return service;
  }

  testing::TempDir dir_;
  testing::RecordingServer relay_, forgejo_;
  testing::FakeSlot slot_{"quarn-slot-1"};
};

TEST_F(Hardening, HugeBodiesOnEveryPostEndpointKeepTheServicesUpAndSmall) {
  Service listener = launchListener();
  Service dispatcher = launchDispatcher(slot_.url());
  Service relay = launchRelay();
  ASSERT_TRUE(listener.child && dispatcher.child && relay.child);
  for (Service *service : {&listener, &dispatcher, &relay}) {
    for (const std::string &path : service->postPaths) {
      for (const bool chunked : {false, true}) {
        SCOPED_TRACE(service->name + " POST " + path + (chunked ? " chunked" : " with length"));
        const int status = streamBody(service->port, path, kHugeBody, chunked);
        // No reply at all is allowed: a server may refuse early and reset.
        EXPECT_TRUE(status == 0 || (status >= 200 && status < 500)) << status;
        ASSERT_TRUE(service->healthy());
      }
    }
    const auto peak = peakRssKiB(service->child->pid());
    if (!peak || kSanitized) continue; // no /proc here, or not our allocator
    EXPECT_LT(*peak, kPeakBoundKiB) << service->name << " peaked at " << *peak << " KiB";
  }
}

TEST_F(Hardening, IdleAndDribblingConnectionsLeaveRoomForAFreshRequest) {
  constexpr int kIdle = 1000;
  if (!raiseOpenFileLimit(kIdle * 2 + 256)) {
    GTEST_SKIP() << "the open file limit cannot be raised to " << kIdle * 2 + 256;
  }
  Service listener = launchListener();
  Service dispatcher = launchDispatcher(slot_.url());
  Service relay = launchRelay();
  ASSERT_TRUE(listener.child && dispatcher.child && relay.child);
  for (Service *service : {&listener, &dispatcher, &relay}) {
    SCOPED_TRACE(service->name);
    std::vector<std::unique_ptr<testing::IdleConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<testing::IdleConnection>(service->port));
      ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    std::vector<std::unique_ptr<Dribbler>> dribblers;
    for (int i = 0; i < 8; ++i)
      dribblers.push_back(std::make_unique<Dribbler>(service->port));
    const auto allStarted = [&] {
      return std::ranges::all_of(dribblers, [](const auto &d) { return d->started(); });
    };
    const auto deadline = Clock::now() + 10s;
    while (!allStarted() && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(allStarted()) << "the dribblers' connections were not served in 10 s";
    EXPECT_TRUE(service->healthy());
  }
}

// Bodies a careless or hostile sender might post: random bytes, JSON cut
// short, deep nesting, huge numbers, members of the wrong type, and good
// messages with a few bytes changed.
class BodyMaker {
public:
  explicit BodyMaker(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(6)) {
    case 0:
      return randomBytes(pick(2048));
    case 1: {
      const std::string sample = kSamples[pick(std::size(kSamples))];
      return sample.substr(0, pick(sample.size()));
    }
    case 2: {
      const std::size_t depth = 1 + pick(100000);
      const bool objects = pick(2) == 0;
      std::string body;
      for (std::size_t i = 0; i < depth; ++i)
        body += objects ? R"({"event":)" : "[";
      if (pick(2) == 0) body += objects ? std::string(depth, '}') : std::string(depth, ']');
      return body;
    }
    case 3:
      return R"({"event":"issue_comment","repo":"zembrook/quarn","issue":)" +
             std::string(kHugeNumbers[pick(std::size(kHugeNumbers))]) +
             R"(,"comment":"/claude go","slot":)" +
             std::string(kHugeNumbers[pick(std::size(kHugeNumbers))]) + "}";
    case 4: {
      const char *field = kFields[pick(std::size(kFields))];
      const char *value = kWrongValues[pick(std::size(kWrongValues))];
      return std::string(R"({"event":"issue_comment","repo":"zembrook/quarn","issue":7,)") +
             R"("comment":"/claude x",")" + field + "\":" + value + "}";
    }
    default: {
      std::string body = kSamples[pick(std::size(kSamples))];
      for (std::size_t flips = 1 + pick(4); flips > 0; --flips)
        body[pick(body.size())] = static_cast<char>(pick(256));
      return body;
    }
    }
  }

private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  std::string randomBytes(std::size_t n) {
    std::string s(n, '\0');
    for (char &c : s)
      c = static_cast<char>(pick(256));
    return s;
  }

  static constexpr const char *kSamples[] = {
      R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,"title":"Flaky","user":"ada","comment":"/claude fix it"})",
      R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,"comment":"/claude stop"})",
      R"({"event":"pull_request_closed","repo":"zembrook/quarn","issue":42,"status":"merged"})",
      R"({"event":"action_run","repo":"zembrook/quarn","branch":"main","status":"failure"})",
      R"({"slot":"quarn-slot-1"})",
      R"({"slot":"quarn-slot-9"})",
      R"({"event":"broadcast","message":"restart"})",
      R"({"message":"caf\u00e9 \ud83d\ude00","n":1.5e3,"list":[1,2,{"a":null}]})",
  };
  static constexpr const char *kHugeNumbers[] = {"1e999999",
                                                 "-1e400",
                                                 "123456789012345678901234567890",
                                                 "18446744073709551616",
                                                 "9223372036854775808",
                                                 "-9223372036854775809",
                                                 "1.5",
                                                 "-0",
                                                 "0.0000000000000000001e-9999"};
  static constexpr const char *kFields[] = {"event", "repo", "issue",   "title",
                                            "user",  "slot", "comment", "message"};
  static constexpr const char *kWrongValues[] = {"{}",    "[]",   "true",         "null",       "1",
                                                 "\"s\"", "-1.5", "[{\"a\":[]}]", "\"\\ud800\""};

  std::mt19937 rng_;
};

// Posts `count` bodies from the maker to one endpoint, each on a connection
// of its own; every one must get a whole reply below 500.
void postRandomBodies(const Service &service, const std::string &path, std::uint32_t seed,
                      int count) {
  SCOPED_TRACE(service.name + " POST " + path + ", seed " + std::to_string(seed));
  BodyMaker bodies(seed);
  int failures = 0;
  for (int i = 0; i < count && failures < 5; ++i) {
    const std::string body = bodies.next();
    const auto reply = testing::rawExchange(service.port, request("POST", path, body), 30s);
    if (!reply || reply->status < 200 || reply->status >= 500) {
      ++failures;
      ADD_FAILURE() << "body " << i << " (" << body.size() << " bytes, starting "
                    << ::testing::PrintToString(body.substr(0, 60))
                    << "): " << (reply ? "HTTP " + std::to_string(reply->status) : "no reply");
    }
  }
}

TEST_F(Hardening, RandomBodiesGetAClientErrorOrSuccessAndNeverBreakTheService) {
  Service listener = launchListener();
  Service dispatcher = launchDispatcher(slot_.url());
  Service relay = launchRelay();
  ASSERT_TRUE(listener.child && dispatcher.child && relay.child);
  // Every endpoint at once, as a relay and careless clients would.
  std::vector<std::thread> senders;
  for (const Service *service : {&listener, &dispatcher, &relay}) {
    for (const std::string &path : service->postPaths) {
      // The relay's readers are fuzzed on their own (fuzz_forgejo_delivery):
      // here a share of the bodies is enough to show the service stays up.
      const int count = service == &relay ? 400 : 2000;
      senders.emplace_back(
          [service, &path, count] { postRandomBodies(*service, path, 20261216, count); });
    }
  }
  for (std::thread &sender : senders)
    sender.join();
  ASSERT_TRUE(listener.healthy());
  ASSERT_TRUE(dispatcher.healthy());
  ASSERT_TRUE(relay.healthy());
  // Everything the listener kept is handed out as one JSON array.
  // Tens of MiB of kept bodies: a sanitizer build takes many times longer.
  constexpr std::chrono::seconds kPendingWait = kSanitized ? 180s : 30s;
  static_assert(kPendingWait < kCtestTimeout - 60s, "the posting before it needs time too");
  const auto pending = listener.get("/pending", kPendingWait);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, 200);
  EXPECT_EQ(pending->body.rfind("[", 0), 0u);
}

// The slot's listener never answers the dispatcher's identity check (or its
// wakeup) while the dispatcher is told to stop: the dispatcher still ends
// promptly and takes its registration off the relay.
TEST_F(Hardening, SigtermWhileASlotContactHangsEndsPromptlyAndDeregisters) {
  for (const std::string held : {"/healthz", "/wakeup"}) {
    SCOPED_TRACE("the slot holds " + held);
    relay_.clearRequests();
    testing::FakeSlot slow{"quarn-slot-1"};
    ASSERT_TRUE(slow.start());
    Service dispatcher = launchDispatcher(slow.url());
    ASSERT_TRUE(dispatcher.child);
    slow.server().hold(held);
    std::thread sender([&] {
      (void)testing::rawExchange(
          dispatcher.port,
          request(
              "POST", "/wakeup",
              R"({"event":"issue_comment","repo":"zembrook/quarn","issue":5,"comment":"/claude go"})"),
          30s);
    });
    const auto reachedSlot = [&] {
      for (const auto &r : slow.server().requests())
        if (r.path == held) return true;
      return false;
    };
    const auto deadline = Clock::now() + 10s;
    while (!reachedSlot() && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(reachedSlot());

    dispatcher.child->sendSignal(SIGTERM);
    const auto ended = dispatcher.child->wait(2s);
    slow.server().releaseHeld();
    sender.join();
    ASSERT_TRUE(ended) << "still running 2 s after SIGTERM: " << dispatcher.child->err();
    EXPECT_EQ(ended->signal, 0) << ended->err;
    bool deregistered = false;
    for (const auto &r : relay_.requests())
      deregistered = deregistered || (r.method == "DELETE" && r.path == "/register");
    EXPECT_TRUE(deregistered) << ended->err;
  }
}

} // namespace
} // namespace quarn

namespace quarn {
namespace {

// Many clients each announce a body and send it a byte now and then, never
// finishing: more of them than the connection cap. Bodies arriving for
// over 2 s give way (one address's own oldest at once, past its cap), so
// /healthz gets through well before the read time-out (30 s) would have
// freed anything.
TEST_F(Hardening, SlowBodiesFromMoreClientsThanTheCapLeaveRoomForHealthz) {
  constexpr int kSlow = 1100;
  if (!raiseOpenFileLimit(kSlow * 3 + 256)) {
    GTEST_SKIP() << "the open file limit cannot be raised to " << kSlow * 3 + 256;
  }
  Service listener = launchListener();
  Service dispatcher = launchDispatcher(slot_.url());
  Service relay = launchRelay();
  ASSERT_TRUE(listener.child && dispatcher.child && relay.child);
  std::vector<UniqueFd> slow;
  for (Service *service : {&listener, &dispatcher, &relay}) {
    const std::string path = service->postPaths.front();
    for (int i = 0; i < kSlow; ++i) {
      UniqueFd fd = testing::connectLoopback(service->port);
      ASSERT_TRUE(fd.valid()) << service->name << ": connection " << i;
      const std::string head =
          "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{";
      (void)::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
      slow.push_back(std::move(fd));
    }
  }
  // A byte every 2 s on every connection still open: each read comes well
  // within the read time-out.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (const UniqueFd &fd : slow) {
        if (stop) break;
        (void)::send(fd.get(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int i = 0; i < 20 && !stop; ++i)
        std::this_thread::sleep_for(100ms);
    }
  });
  struct Join {
    std::atomic<bool> &stop;
    std::thread &thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, trickle};
  for (Service *service : {&listener, &dispatcher, &relay}) {
    SCOPED_TRACE(service->name);
    const auto deadline = Clock::now() + 25s;
    std::optional<testing::RawReply> reply;
    while (!(reply && reply->status == 200) && Clock::now() < deadline) {
      reply = service->get("/healthz", 1s);
      if (!reply) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(reply && reply->status == 200) << "no /healthz answer while slow bodies held on";
  }
}

} // namespace
} // namespace quarn

namespace quarn {
namespace {

// The relay tokens in a text: what follows each "token=", up to a quote.
std::vector<std::string> relayTokensIn(const std::string &text) {
  std::vector<std::string> tokens;
  for (auto at = text.find("token="); at != std::string::npos; at = text.find("token=", at)) {
    at += 6;
    tokens.push_back(text.substr(at, text.find_first_of("\"&", at) - at));
  }
  return tokens;
}

// Both services with a shared key, the relay stand-in between them: every
// state-changing endpoint wants the key (query or Bearer), /healthz stays
// open, the relay delivers to the URLs with tokens it was given, the
// dispatcher reaches its slot with signed posts, and no line either service
// writes shows the key or a token.
TEST_F(Hardening, WithAKeyOnlyKeyedRequestsChangeStateAndTheKeyIsNeverShown) {
  const std::string key = "k3y-s3cret-0123456789";
  const std::string keyFile = (dir_.path() / "key").string();
  { std::ofstream(keyFile) << key << "\n"; }
  std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
  const int relayPort = testing::findFreePort();
  auto relayChild = testing::ChildProcess::start(
      {.argv = {QUARN_DEVSTACK_RELAY, "--port", std::to_string(relayPort)},
       .env = testing::childEnvironment(dir_.path().string()),
       .cwd = dir_.path().string()});
  ASSERT_TRUE(relayChild) << relayChild.error().message();
  const std::string relay = "http://127.0.0.1:" + std::to_string(relayPort);
  const auto relayGet = [&](const std::string &path) {
    return testing::rawExchange(relayPort, request("GET", path), 5s);
  };
  for (const auto deadline = Clock::now() + 20s; !relayGet("/registrations");) {
    ASSERT_LT(Clock::now(), deadline) << "the relay stand-in did not start";
    std::this_thread::sleep_for(10ms);
  }

  const std::string cwd = (dir_.path() / "w" / "quarn-slot-1").string();
  std::filesystem::create_directories(cwd);
  const int listenerPort = testing::findFreePort();
  const std::string lp = std::to_string(listenerPort);
  const std::string wakeups = (dir_.path() / "wakeups.log").string();
  const int dispatcherPort = testing::findFreePort();
  const std::string dispatcherUrl = "http://127.0.0.1:" + std::to_string(dispatcherPort);
  Service listener = launch("agent wakeup", cwd, listenerPort,
                            {QUARN_BINARY, "agent", "wakeup", "--all", "--relay", relay, "--port",
                             lp, "--url", "http://127.0.0.1:" + lp + "/wakeup", "--dispatcher-url",
                             dispatcherUrl, "--log-file", wakeups},
                            {"/wakeup"}, {"QUARN_KEY_FILE=" + keyFile});
  Service dispatcher =
      launch("dispatcher run", dir_.path().string(), dispatcherPort,
             {QUARN_BINARY, "dispatcher", "run", "--advertise-host", "127.0.0.1", "--port",
              std::to_string(dispatcherPort), "--relay", relay, "--forgejo-url", forgejo_.url(),
              "--forgejo-token", "tok", "--key-file", keyFile, "--slot",
              "quarn-slot-1=http://127.0.0.1:" + lp},
             {"/wakeup", "/slot/free", "/broadcast"});
  ASSERT_TRUE(listener.child && dispatcher.child);

  auto registrations = relayGet("/registrations");
  ASSERT_TRUE(registrations);
  // The relay holds a token of each service's run, never the key.
  EXPECT_NE(registrations->body.find("\"url\":\"http://127.0.0.1:" + lp + "/wakeup?token="),
            std::string::npos)
      << registrations->body;
  EXPECT_NE(registrations->body.find("\"url\":\"" + dispatcherUrl + "/wakeup?token="),
            std::string::npos)
      << registrations->body;
  EXPECT_EQ(registrations->body.find(key), std::string::npos) << registrations->body;
  const std::vector<std::string> tokens = relayTokensIn(registrations->body);
  EXPECT_EQ(tokens.size(), 2u) << registrations->body;

  const auto call = [](const Service &service, const std::string &method, std::string target,
                       const std::string &body, const std::string &fields = {}) {
    std::string head =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + fields +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    auto reply = testing::rawExchange(service.port, head, 10s);
    return reply ? reply->status : 0;
  };
  const struct {
    const Service *service;
    const char *method;
    const char *path;
    const char *body;
  } endpoints[] = {
      {&listener, "POST", "/wakeup", R"({"event":"note"})"},
      {&listener, "GET", "/pending", ""},
      {&dispatcher, "POST", "/wakeup", R"({"event":"push","repo":"zembrook/quarn"})"},
      {&dispatcher, "POST", "/slot/free", R"({"slot":"quarn-slot-1"})"},
      {&dispatcher, "POST", "/broadcast", R"({"message":"hello"})"},
      {&dispatcher, "GET", "/slots", ""},
      {&dispatcher, "GET", "/queue", ""},
  };
  for (const auto &e : endpoints) {
    SCOPED_TRACE(e.service->name + " " + e.method + " " + e.path);
    EXPECT_EQ(call(*e.service, e.method, e.path, e.body), 401);
    EXPECT_EQ(call(*e.service, e.method, std::string(e.path) + "?key=wrong", e.body), 401);
    EXPECT_EQ(call(*e.service, e.method, e.path, e.body, "Authorization: Bearer wrong\r\n"), 401);
    EXPECT_EQ(call(*e.service, e.method, std::string(e.path) + "?key=" + key, e.body), 200);
    EXPECT_EQ(call(*e.service, e.method, e.path, e.body, "Authorization: Bearer " + key + "\r\n"),
              200);
    // A browser is refused even with the key.
    EXPECT_EQ(call(*e.service, e.method, std::string(e.path) + "?key=" + key, e.body,
                   "Origin: https://evil.example\r\n"),
              403);
  }
  for (const Service *service : {&listener, &dispatcher}) {
    EXPECT_EQ(call(*service, "GET", "/healthz", ""), 200) << service->name;
  }

  // A /claude comment through the relay reaches the dispatcher, which hands
  // it to the slot's listener on its keyed URL.
  const std::string event =
      R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,"title":"Flaky",)"
      R"("user":"ada","comment":"/claude fix it"})";
  auto emitted = testing::rawExchange(relayPort, request("POST", "/emit", event), 20s);
  ASSERT_TRUE(emitted);
  // Every delivery the relay made was accepted (a port may hold "401").
  EXPECT_EQ(emitted->body.find(R"("status":401)"), std::string::npos) << emitted->body;
  std::string lines;
  for (const auto deadline = Clock::now() + 20s;
       lines.find("\"event\":\"dispatch\"") == std::string::npos;) {
    ASSERT_LT(Clock::now(), deadline) << "no dispatch reached the listener: " << lines;
    std::this_thread::sleep_for(20ms);
    std::ifstream in(wakeups);
    lines.assign(std::istreambuf_iterator<char>(in), {});
  }

  // The senders: agent done and dispatcher broadcast carry the key from
  // QUARN_KEY_FILE; without it the dispatcher refuses them.
  const auto withKeyEnv = [&](bool keyed) {
    std::vector<std::string> env = testing::childEnvironment(cwd);
    if (keyed) env.push_back("QUARN_KEY_FILE=" + keyFile);
    return env;
  };
  auto done = testing::runQuarn(
      {"agent", "done", "--slot", "quarn-slot-1", "--dispatcher-url", dispatcherUrl},
      withKeyEnv(true), cwd);
  EXPECT_EQ(done.exitCode, 0) << done.err;
  auto refused = testing::runQuarn(
      {"agent", "done", "--slot", "quarn-slot-1", "--dispatcher-url", dispatcherUrl},
      withKeyEnv(false), cwd);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("HTTP 401: unauthorized"), std::string::npos) << refused.err;
  auto broadcast = testing::runQuarn({"dispatcher", "broadcast", "--dispatcher-port",
                                      std::to_string(dispatcherPort), "--message", "hi"},
                                     withKeyEnv(true), cwd);
  EXPECT_EQ(broadcast.exitCode, 0) << broadcast.err;

  for (Service *service : {&listener, &dispatcher}) {
    service->child->sendSignal(SIGINT);
    auto ended = service->child->wait(30s);
    ASSERT_TRUE(ended) << service->name << " did not stop";
    SCOPED_TRACE(service->name);
    EXPECT_EQ(ended->err.find(key), std::string::npos) << ended->err;
    EXPECT_NE(ended->err.find("/wakeup?token=…"), std::string::npos) << ended->err;
    for (const std::string &token : tokens)
      EXPECT_EQ(ended->err.find(token), std::string::npos) << ended->err;
  }
  EXPECT_EQ(lines.find(key), std::string::npos) << lines;
  auto left = relayGet("/registrations");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->body, "[]\n"); // deregistration sent the URLs with tokens back
  relayChild->get()->sendSignal(SIGTERM);
}

// What another user's process gets when it takes over a slot's address:
// slot 1's listener was killed (its registration stays with the relay) and
// a squatter bound its port, answering /healthz with an empty 200 and every
// post with 200. With a key, the dispatcher's identity check finds it out
// and the /claude request goes to slot 2; a broadcast still posts to it.
// Nothing it received (the challenge, the relay's delivery to slot 1's URL,
// the signed broadcast) holds the key or opens any route of the dispatcher
// or of slot 2.
TEST_F(Hardening, WithAKeyWhoeverTakesOverASlotsAddressLearnsNothingUsable) {
  const std::string key = "squ4tt3r-pr00f-k3y";
  const std::string keyFile = (dir_.path() / "key").string();
  { std::ofstream(keyFile) << key << "\n"; }
  std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
  const int relayPort = testing::findFreePort();
  auto relayChild = testing::ChildProcess::start(
      {.argv = {QUARN_DEVSTACK_RELAY, "--port", std::to_string(relayPort)},
       .env = testing::childEnvironment(dir_.path().string()),
       .cwd = dir_.path().string()});
  ASSERT_TRUE(relayChild) << relayChild.error().message();
  const std::string relay = "http://127.0.0.1:" + std::to_string(relayPort);
  for (const auto deadline = Clock::now() + 20s;
       !testing::rawExchange(relayPort, request("GET", "/registrations"), 5s);) {
    ASSERT_LT(Clock::now(), deadline) << "the relay stand-in did not start";
    std::this_thread::sleep_for(10ms);
  }
  const int dispatcherPort = testing::findFreePort();
  const std::string dispatcherUrl = "http://127.0.0.1:" + std::to_string(dispatcherPort);
  const auto launchSlot = [&](int n, int port) {
    const std::string name = "quarn-slot-" + std::to_string(n);
    const std::string cwd = (dir_.path() / "w" / name).string();
    std::filesystem::create_directories(cwd);
    const std::string p = std::to_string(port);
    return launch(name, cwd, port,
                  {QUARN_BINARY, "agent", "wakeup", "--all", "--relay", relay, "--port", p, "--url",
                   "http://127.0.0.1:" + p + "/wakeup", "--dispatcher-url", dispatcherUrl,
                   "--log-file", (dir_.path() / (name + ".log")).string()},
                  {"/wakeup"}, {"QUARN_KEY_FILE=" + keyFile});
  };
  const int port1 = testing::findFreePort();
  const int port2 = testing::findFreePort();
  Service slot1 = launchSlot(1, port1);
  Service slot2 = launchSlot(2, port2);
  ASSERT_TRUE(slot1.child && slot2.child);
  slot1.child->sendSignal(SIGKILL);
  ASSERT_TRUE(slot1.child->wait(10s));

  // The squatter: every request it gets, as it got it.
  std::mutex mu;
  std::vector<net::ServerRequest> received;
  net::HttpServer squatter;
  for (const char *path : {"/healthz", "/wakeup", "/pending"}) {
    squatter.route(path, [&](const net::ServerRequest &req, net::ServerReply &reply) {
      std::lock_guard<std::mutex> lock(mu);
      received.push_back(req);
      reply.status = 200;
    });
  }
  Result<int> bound = fail("not bound");
  for (const auto deadline = Clock::now() + 10s; !bound && Clock::now() < deadline;) {
    bound = squatter.start("127.0.0.1", port1);
    if (!bound) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(bound) << bound.error().message();

  Service dispatcher =
      launch("dispatcher run", dir_.path().string(), dispatcherPort,
             {QUARN_BINARY, "dispatcher", "run", "--advertise-host", "127.0.0.1", "--port",
              std::to_string(dispatcherPort), "--relay", relay, "--forgejo-url", forgejo_.url(),
              "--forgejo-token", "tok", "--key-file", keyFile, "--slot",
              "quarn-slot-1=http://127.0.0.1:" + std::to_string(port1), "--slot",
              "quarn-slot-2=http://127.0.0.1:" + std::to_string(port2)},
             {"/wakeup"});
  ASSERT_TRUE(dispatcher.child);

  // A /claude comment through the relay: to the dispatcher, to slot 2 and to
  // slot 1's URL, which the squatter now answers.
  const std::string event =
      R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,"title":"Flaky",)"
      R"("user":"ada","comment":"/claude fix it"})";
  auto emitted = testing::rawExchange(relayPort, request("POST", "/emit", event), 20s);
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->body.find(R"("status":401)"), std::string::npos) << emitted->body;
  const std::string slot2Log = (dir_.path() / "quarn-slot-2.log").string();
  std::string lines;
  for (const auto deadline = Clock::now() + 20s;
       lines.find("\"event\":\"dispatch\"") == std::string::npos;) {
    ASSERT_LT(Clock::now(), deadline) << "no dispatch reached slot 2: " << lines;
    std::this_thread::sleep_for(20ms);
    std::ifstream in(slot2Log);
    lines.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(dispatcher.child->waitForOutput(
      [](const std::string &, const std::string &err) {
        return err.find("slot quarn-slot-1 identity check failed: identity unproven") !=
               std::string::npos;
      },
      10s))
      << dispatcher.child->err();
  std::vector<std::string> env = testing::childEnvironment(dir_.path().string());
  env.push_back("QUARN_KEY_FILE=" + keyFile);
  auto broadcast = testing::runQuarn({"dispatcher", "broadcast", "--dispatcher-port",
                                      std::to_string(dispatcherPort), "--message", "hi"},
                                     env, dir_.path().string());
  EXPECT_EQ(broadcast.exitCode, 0) << broadcast.err;

  std::vector<net::ServerRequest> got;
  {
    std::lock_guard<std::mutex> lock(mu);
    got = received;
  }
  squatter.stop();
  const auto count = [&](std::string_view method, std::string_view path) {
    return std::count_if(got.begin(), got.end(), [&](const net::ServerRequest &r) {
      return r.method == method && r.path == path;
    });
  };
  EXPECT_GE(count("GET", "/healthz"), 1);
  EXPECT_EQ(count("POST", "/wakeup"), 2); // the relay's delivery and the broadcast
  for (net::ServerRequest r : got) {
    SCOPED_TRACE(r.method + " " + r.path + "?" + r.query);
    std::string head = r.method + r.path + r.query;
    for (const auto &[name, value] : r.headers)
      head += name + ": " + value + "\n";
    EXPECT_EQ((head + r.body).find(key), std::string::npos) << head;
    // Sent again, as it came and to every guarded route of the others.
    for (const char *path : {"/wakeup", "/pending", "/slot/free", "/broadcast", "/slots"}) {
      std::string replay = r.method + " " + path + (r.query.empty() ? "" : "?" + r.query) +
                           " HTTP/1.1\r\nConnection: close\r\n";
      for (const auto &[name, value] : r.headers) {
        if (!equalFold(name, "Connection") && !equalFold(name, "Content-Length"))
          replay += name + ": " + value + "\r\n";
      }
      replay += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      for (const Service *service : {&dispatcher, &slot2}) {
        auto reply = testing::rawExchange(service->port, replay, 10s);
        ASSERT_TRUE(reply) << service->name << " " << path;
        EXPECT_TRUE(reply->status == 401 || reply->status == 404)
            << service->name << " " << path << " answered " << reply->status;
      }
    }
  }
  for (Service *service : {&slot2, &dispatcher}) {
    service->child->sendSignal(SIGINT);
    EXPECT_TRUE(service->child->wait(30s)) << service->name << " did not stop";
  }
  relayChild->get()->sendSignal(SIGTERM);
}

} // namespace
} // namespace quarn

namespace quarn {
namespace {

// What a web page can make the user's browser send: an Origin field and a
// simple content type. Refused on every route of both services, /healthz
// included, before any handler runs.
TEST_F(Hardening, BrowserShapedRequestsAreRefusedByBothServices) {
  Service listener = launchListener();
  Service dispatcher = launchDispatcher(slot_.url());
  ASSERT_TRUE(listener.child && dispatcher.child);
  const std::string claude =
      R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,"user":"ada",)"
      R"("comment":"/claude fix it"})";
  for (const Service *service : {&listener, &dispatcher}) {
    for (const std::string &path : service->postPaths) {
      SCOPED_TRACE(service->name + " " + path);
      const std::string body = path == "/slot/free" ? R"({"slot":"quarn-slot-1"})" : claude;
      auto reply = testing::rawExchange(service->port,
                                        "POST " + path +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                            "close\r\nOrigin: https://evil.example\r\n"
                                            "Content-Type: text/plain\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body,
                                        10s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 403);
      EXPECT_EQ(reply->body, "forbidden\n");
    }
  }
  // HTTP/1.0: the listing comes whole rather than in chunks.
  auto queue = testing::rawExchange(dispatcher.port, "GET /queue HTTP/1.0\r\n\r\n", 5s);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->body, "[]\n");
  EXPECT_TRUE(slot_.wakeups().empty()) << "a browser request reached the slot";
}

} // namespace
} // namespace quarn
