// The dispatcher run command's steps, with the outside world passed in.
#include "dispatcher/run.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher/dispatcher_fixture.hpp"
#include "dispatcher/state_store.hpp"
#include "net/http_server.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

namespace quarn::dispatcher::testing {
namespace {

using namespace std::chrono_literals;

// Later equals signs and commas stay in the URL. A name given twice is kept twice and in order, so
// "a" fills the first and the third entry.
TEST(ParseSlotFlags, SplitsAtTheFirstEqualsSign) {
  auto slots = parseSlotFlags({"a=http://127.0.0.1:1", "b=http://h/x?y=1,z=2", "a=http://c/"});
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[1].Name, "b");
  EXPECT_EQ((*slots)[1].URL, "http://h/x?y=1,z=2");
  EXPECT_EQ((*slots)[2].URL, "http://c/");
  // No equals sign, no name, no URL, and neither of the two. One bad flag refuses the whole list,
  // although a good one comes before it.
  for (const char *bad : {"plain", "=http://x", "name=", "="}) {
    auto r = parseSlotFlags({"ok=http://x", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("invalid --slot \"") + bad + "\": expected name=URL");
  }
  // The line break is shown as a backslash and an n, which keeps the message on one line.
  EXPECT_EQ(parseSlotFlags({"\n"}).error().message(), R"(invalid --slot "\n": expected name=URL)");
}

TEST(ForgejoTokenHost, DropsTheSchemeOnly) {
  EXPECT_EQ(forgejoTokenHost("https://forge.example"), "forge.example");
  EXPECT_EQ(forgejoTokenHost("https://forge.example:3000"), "forge.example:3000");
  EXPECT_EQ(forgejoTokenHost("http://forge.example/sub"), "forge.example/sub");
  EXPECT_EQ(forgejoTokenHost("https://http://x"), "x");
  EXPECT_EQ(forgejoTokenHost("forge.example"), "forge.example");
}

// Runs the real runDispatcher against two local recording servers, one as the relay and one as
// Forgejo. The token lookup, the LAN address, the log and the stop signal come from env_. A test
// that serves starts the run on another thread, takes the stop function out of stop_ and calls it
// to end the run.
class RunDispatcher : public ::testing::Test {
protected:
  // Leaves a complete set of options, so that a test changes only what it is about.
  void SetUp() override {
    relay_.reply("/register", {.status = 200});
    ASSERT_TRUE(relay_.start());
    forgejo_.reply("/api/v1/user", {.status = 200, .body = R"({"id":3,"login":"quarn-bot"})"});
    ASSERT_TRUE(forgejo_.start());
    env_.http = &net::defaultHttpClient();
    // Notes the host and then fails, so a start that needs the lookup ends there. An empty
    // lookedUp_ afterwards means that the lookup was not asked.
    env_.resolveToken = [this](std::string_view host) -> Result<std::string> {
      lookedUp_ = std::string(host);
      return fail("no token found; set FORGEJO_TOKEN or configure tea");
    };
    // Differs from the listen address below, so the tests can tell that the URL registered with
    // the relay is built from the LAN address.
    env_.lanIP = [] { return Result<std::string>("192.0.2.7"); };
    env_.log = log_.logger();
    env_.listenHost = "127.0.0.1";
    // The first run's stop; a test that runs again gets no other.
    env_.subscribeStop = [this](std::function<void()> onStop) -> std::shared_ptr<void> {
      // A promise takes one value and throws on a second, hence the exchange: only the first
      // subscription sets it.
      if (!stopTaken_.exchange(true)) stop_.set_value(std::move(onStop));
      return nullptr;
    };
    options_.repo = "zembrook/quarn";
    options_.relay = relay_.url();
    // Chosen before the run, as the tests need the port to build the URLs and log lines they
    // expect.
    options_.port = quarn::testing::findFreePort();
    options_.slots = {"quarn-slot-1=http://127.0.0.1:1"};
    options_.forgejoUrl = forgejo_.url();
    options_.forgejoToken = "tok";
  }

  // Whether /healthz answers within 20 s.
  [[nodiscard]] bool serving() const {
    // The server comes up on another thread, so the only way to know is to ask again. Each try has
    // its own 5 s limit, so that one hanging connection does not use up the whole wait.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    net::HttpRequest health{.method = "GET",
                            .url = "http://127.0.0.1:" + std::to_string(options_.port) + "/healthz",
                            .headers = {},
                            .body = {},
                            .timeout = 5s};
    while (!net::defaultHttpClient().send(health)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Lines of the log but the two about who may command the agents, which
  // every start writes first.
  [[nodiscard]] std::vector<std::string> linesAfterAuthors() const {
    auto lines = log_.lines();
    // Both lines must match before they are dropped. If the start writes something else, the lines
    // stay and the tests that compare by position fail.
    if (lines.size() >= 2 && lines[0].starts_with("dispatcher: /claude authors: ") &&
        lines[1].starts_with("dispatcher: the token's account is "))
      lines.erase(lines.begin(), lines.begin() + 2);
    return lines;
  }

  quarn::testing::RecordingServer relay_, forgejo_;
  RunOptions options_;
  RunEnvironment env_;
  RecordingLog log_;
  std::string lookedUp_;
  // Its future can be taken only once, so a test that serves several times brings its own promise
  // and subscribeStop.
  std::promise<std::function<void()>> stop_;
  // Atomic because the run calls subscribeStop on its own thread.
  std::atomic<bool> stopTaken_{false};
};

TEST_F(RunDispatcher, WithoutATokenTheLookupGetsTheForgejoHost) {
  // An empty token is what sends the run to the lookup.
  options_.forgejoToken.clear();
  options_.forgejoUrl = "https://forge.example:3000";
  auto r = runDispatcher(options_, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(lookedUp_, "forge.example:3000");
  // The lookup's own error stands in the middle, between the prefix and the hint that the run
  // adds.
  EXPECT_EQ(r.error().message(), "no Forgejo token: no token found; set FORGEJO_TOKEN or "
                                 "configure tea (set --forgejo-token or FORGEJO_TOKEN, or "
                                 "configure tea)");
  // With a token given, the start gets as far as the LAN address, which shows that the token is
  // settled first.
  env_.lanIP = [] { return Result<std::string>(fail("no non-loopback IPv4 address found")); };
  options_.forgejoToken = "tok";
  EXPECT_EQ(runDispatcher(options_, env_).error().message(),
            "detecting LAN IP: no non-loopback IPv4 address found");
  EXPECT_EQ(relay_.requestCount(), 0u);
}

// A state file that cannot be used ends the start before the relay hears
// of the dispatcher, with the file named.
TEST_F(RunDispatcher, AStateFileThatCannotBeUsedEndsTheStartBeforeRegistering) {
  quarn::testing::TempDir dir;
  const std::string held = (dir.path() / "held.db").string();
  // Stays open through the loop: its hold on the file is what the first case runs into.
  auto holder = StateStore::open(held);
  ASSERT_TRUE(holder) << holder.error().message();
  // A file that can be opened and read, so the refusal comes from its content.
  const std::string junk = dir.write("junk.db", std::string(4096, 'j')).string();
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {held, "state file " + held + " is in use"},
      {junk, "state file " + junk + " is not a quarn state database: file is not a database"},
  };
  // Both refusals name the file in the message, and neither start may reach the relay, which is
  // checked once at the end.
  for (const auto &c : cases) {
    options_.stateFile = c.file;
    auto r = runDispatcher(options_, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(relay_.requestCount(), 0u);
}

// The state is read back before registering, and the file stays locked
// while the dispatcher serves.
TEST_F(RunDispatcher, TheStateFileIsReadBackAtStartAndHeldWhileServing) {
  quarn::testing::TempDir dir;
  options_.stateFile = (dir.path() / "dispatcher.db").string();
  {
    // The block closes this store before the run starts; left open, it would make the run fail
    // with "is in use".
    auto store = StateStore::open(options_.stateFile);
    ASSERT_TRUE(store) << store.error().message();
    // One assignment and one queued request, which the restored-state line must report as 1 busy
    // slot and 1 queued request.
    StateChange assign{.kind = StateChange::Kind::assign,
                       .slot = "quarn-slot-1",
                       .assignment = {.issue = 42, .repo = "zembrook/quarn"}};
    StateChange queued{
        .kind = StateChange::Kind::queuePut,
        .request = {.evt = {.event = "issue_comment", .repo = "zembrook/quarn", .issue = 43},
                    .intent = "fix it",
                    .position = 1}};
    ASSERT_TRUE((*store)->apply({assign, queued}));
  }
  // runDispatcher returns only after the stop, so it runs on another thread while the test watches
  // it.
  auto done = std::async(std::launch::async, [&] { return runDispatcher(options_, env_); });
  // Waits until the run has subscribed to the stop.
  auto onStop = stop_.get_future().get();
  ASSERT_TRUE(relay_.waitForRequests(1, 10s));
  ASSERT_TRUE(serving());
  // Opening the file a second time has to fail while the dispatcher serves, which proves that the
  // lock outlasts the reading at the start.
  auto second = StateStore::open(options_.stateFile);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "state file " + options_.stateFile + " is in use");

  // The stop function gets its own thread, so that one that blocks shows up as a timeout on the
  // next line and does not block the test itself.
  std::thread watcher(onStop);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the shutdown hung";
  watcher.join();
  EXPECT_TRUE(done.get());
  const auto lines = linesAfterAuthors();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "dispatcher: restored state: 1 busy slots, 1 queued requests");
  // The file is let go once the last user of the dispatcher is gone, which
  // may be a thread the server left finishing a connection.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool reopened = false;
  // The store opened here is a temporary that is gone once the condition is evaluated, so a
  // successful try does not keep the file itself.
  while (!(reopened = static_cast<bool>(StateStore::open(options_.stateFile))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reopened) << "the file stayed locked";
}

TEST_F(RunDispatcher, AnUnknownMinimumPermissionEndsTheStartBeforeAnyNetworkActivity) {
  options_.minPermission = "maintain";
  // Without a token, a start that checked the permission too late would reach the lookup and leave
  // a host in lookedUp_. The empty log shows that the check even precedes the first line.
  options_.forgejoToken.clear();
  auto r = runDispatcher(options_, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(invalid --min-permission "maintain": expected read, write, admin or owner)");
  EXPECT_EQ(lookedUp_, "");
  EXPECT_EQ(relay_.requestCount(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RunDispatcher, ARelayThatNeverAnswersTheDeregistrationCannotHoldTheShutdown) {
  // Short, so that the held reply costs the shutdown 300 ms and the 20 s wait below is a wide
  // margin.
  env_.deregisterTimeout = 300ms;
  auto done = std::async(std::launch::async, [&] { return runDispatcher(options_, env_); });
  auto onStop = stop_.get_future().get();
  ASSERT_TRUE(relay_.waitForRequests(1, 10s));
  // The deregistration must send this same body, so the text is kept for both checks.
  const std::string registration = R"({"repo":"zembrook/quarn","url":"http://192.0.2.7:)" +
                                   std::to_string(options_.port) + R"(/wakeup"})";
  EXPECT_EQ(relay_.requests()[0].body, registration);

  ASSERT_TRUE(serving());

  // Held only after the registration was answered, so that just the DELETE is left hanging.
  relay_.hold("/register");
  std::thread watcher(onStop);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the shutdown hung";
  watcher.join();
  // Comes after the run has ended, so a late answer cannot be what let the shutdown finish.
  relay_.releaseHeld();
  auto result = done.get();
  // A failed deregistration is logged as the last line but does not make the run fail.
  EXPECT_TRUE(result) << result.error().message();
  ASSERT_EQ(relay_.requestCount(), 2u);
  EXPECT_EQ(relay_.requests()[1].method, "DELETE");
  EXPECT_EQ(relay_.requests()[1].body, registration);
  const auto lines = linesAfterAuthors();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "dispatcher: registered wildcard with relay relay=" + relay_.url() +
                          " repo=zembrook/quarn url=http://192.0.2.7:" +
                          std::to_string(options_.port) + "/wakeup");
  EXPECT_EQ(lines[1], "dispatcher: listening on :" + std::to_string(options_.port));
  EXPECT_EQ(lines[2], "dispatcher: shutting down...");
  EXPECT_TRUE(lines[3].starts_with("dispatcher: deregister failed: DELETE \"")) << lines[3];
}

// With a key, the registration and the deregistration carry it as a Bearer
// field; the URL registered carries a token of the run instead, and no
// line shows the key.
TEST_F(RunDispatcher, WithAKeyTheRelayCallsCarryItAsABearerField) {
  const std::string key = "k3y-0123456789abcdef";
  quarn::testing::TempDir dir;
  // The file ends with a line break while the header expected below has none: it is trimmed on
  // reading.
  options_.keyFile = dir.write("key", key + "\n").string();
  // Needed for the start to succeed, as a secret file that group or others can read is refused.
  ASSERT_EQ(::chmod(options_.keyFile.c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] { return runDispatcher(options_, env_); });
  auto onStop = stop_.get_future().get();
  ASSERT_TRUE(relay_.waitForRequests(1, 10s));
  ASSERT_TRUE(serving());
  std::thread(onStop).join();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the shutdown hung";
  ASSERT_TRUE(done.get());

  const auto calls = relay_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  const std::string url = "http://192.0.2.7:" + std::to_string(options_.port) + "/wakeup?token=";
  // Each call must hold the key in its header and must not hold it in its body.
  for (const auto &call : calls) {
    EXPECT_EQ(call.header("Authorization"), "Bearer " + key);
    EXPECT_NE(call.body.find(url), std::string::npos) << call.body;
    EXPECT_EQ(call.body.find(key), std::string::npos) << call.body;
  }
  // Equal bodies mean that the token in the URL is the same for both calls of a run.
  EXPECT_EQ(calls[1].body, calls[0].body);
  for (const std::string &line : log_.lines())
    EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// Secret files are read at start and refused, naming the file, when empty
// or readable by group or others; the key is refused before the token.
TEST_F(RunDispatcher, SecretFilesAreRefusedWhenEmptyOrReadableByOthers) {
  quarn::testing::TempDir dir;
  // Uses EXPECT because the lambda returns a value, and a failing ASSERT returns without one.
  const auto write = [&](const std::string &name, const std::string &content, mode_t mode) {
    const std::string path = dir.write(name, content).string();
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  // Gives the start a known place to end once the secrets are accepted, before it binds a port or
  // calls the relay.
  env_.lanIP = [] { return Result<std::string>(fail("no non-loopback IPv4 address found")); };
  options_.forgejoToken.clear();
  // The right content with the wrong mode, so only the permissions can be the reason for the
  // refusal.
  options_.forgejoTokenFile = write("token", "t0k\n", 0644);
  auto shared = runDispatcher(options_, env_);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(), "secret file " + options_.forgejoTokenFile +
                                          " is readable by group or others (mode 644); chmod "
                                          "600 it");
  // The token file is now in order and the key file holds nothing but a line break, which counts
  // as empty.
  options_.forgejoTokenFile = write("token", "t0k\n", 0600);
  options_.keyFile = write("key", "\n", 0600);
  auto empty = runDispatcher(options_, env_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "secret file " + options_.keyFile + " is empty");
  // A good token file: the lookup is never asked.
  options_.keyFile.clear();
  // Getting as far as the LAN address means that the token file was accepted.
  EXPECT_EQ(runDispatcher(options_, env_).error().message(),
            "detecting LAN IP: no non-loopback IPv4 address found");
  EXPECT_EQ(lookedUp_, "");
  EXPECT_EQ(relay_.requestCount(), 0u);
}

// The port is bound before the registration: a second dispatcher on a
// port in use fails with the listen error and the relay never hears of it.
TEST_F(RunDispatcher, APortInUseFailsBeforeTheRelayHearsOfIt) {
  // Takes the very address and port that the run will ask for. Binding is enough; the occupant
  // does not have to serve.
  net::HttpServer occupant;
  ASSERT_TRUE(occupant.bind("127.0.0.1", options_.port));
  auto r = runDispatcher(options_, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "listening on 127.0.0.1:" + std::to_string(options_.port) + ": Address already in use");
  EXPECT_EQ(relay_.requestCount(), 0u);
  EXPECT_TRUE(linesAfterAuthors().empty());
}

// Who the token is, asked of Forgejo at start: its comments are never read
// for /claude. The question is bounded in time and in the reply's size, and
// a failure is only logged: the start goes on.
TEST_F(RunDispatcher, TheTokensAccountIsAskedAtStartAndAFailureIsOnlyLogged) {
  // Short, for the silent case; a sanitizer's build needs more for the rest.
  env_.accountTimeout = QUARN_SANITIZED ? std::chrono::milliseconds(3s) : 300ms;
  const std::string failed = "dispatcher: could not ask Forgejo for the token's account: ";
  // The order of the cases matters: "known" relies on the reply from SetUp, and the later ones
  // replace that reply without putting it back.
  const struct {
    const char *name;
    std::function<void()> forgejo;
    std::string line; // the second line starts with it
  } cases[] = {
      {"known", [] {},
       "dispatcher: the token's account is quarn-bot; its comments are never read for /claude"},
      {"refused",
       [&] {
         forgejo_.reply("/api/v1/user", {.status = 401, .body = R"({"message":"bad token"})"});
       },
       failed + R"(Forgejo returned HTTP 401: {"message":"bad token"})"},
      {"no login", [&] { forgejo_.reply("/api/v1/user", {.status = 200, .body = "{}"}); },
       failed + "the reply names no account"},
      {"too long",
       [&] {
         // A login of 2 << 20, or 2,097,152, bytes in an otherwise valid reply, so that only the
         // size can make it fail.
         forgejo_.reply(
             "/api/v1/user",
             {.status = 200, .body = R"({"login":")" + std::string(2 << 20, 'a') + R"("})"});
       },
       failed},
      {"silent", [&] { forgejo_.hold("/api/v1/user"); }, failed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.forgejo();
    // The lines are checked by position from 0, so those of the case before must go.
    log_.clear();
    // A new promise for each run, as one can be set only once. The lambda refers to it, which
    // holds because the run is waited for before the iteration ends.
    std::promise<std::function<void()>> stopped;
    env_.subscribeStop = [&](std::function<void()> onStop) -> std::shared_ptr<void> {
      stopped.set_value(std::move(onStop));
      return nullptr;
    };
    auto done = std::async(std::launch::async, [&] { return runDispatcher(options_, env_); });
    auto onStop = stopped.get_future().get();
    // Also passes in the silent case, where the start first has to give up on Forgejo after
    // accountTimeout.
    ASSERT_TRUE(serving());
    std::thread(onStop).join();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the shutdown hung";
    EXPECT_TRUE(done.get());
    forgejo_.releaseHeld();
    const auto lines = log_.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "dispatcher: /claude authors: anyone who can comment");
    // Compared by its beginning, as the last two cases give only the common prefix and leave the
    // reason open.
    EXPECT_TRUE(lines[1].starts_with(c.line)) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("dispatcher: registered wildcard with relay")) << lines[2];
  }
}

// A stop that comes before the registration (here while Forgejo is asked
// who the token is) ends the start with nothing registered, exit status 0.
TEST_F(RunDispatcher, AStopBeforeRegisteringRegistersNothing) {
  forgejo_.hold("/api/v1/user");
  auto done = std::async(std::launch::async, [&] { return runDispatcher(options_, env_); });
  auto onStop = stop_.get_future().get();
  // Once Forgejo has the question, the run is known to be past the subscription and still short of
  // the registration.
  ASSERT_TRUE(forgejo_.waitForRequests(1, 10s));
  // The stop is complete before Forgejo may answer, so the start finds it already set when it goes
  // on.
  std::thread(onStop).join();
  forgejo_.releaseHeld();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the stop was lost";
  auto result = done.get();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(relay_.requestCount(), 0u);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Stands before the third line because the stop came while the question was still open; the
  // third line itself is not checked.
  EXPECT_EQ(lines[1], "dispatcher: shutting down...");
}

} // namespace
} // namespace quarn::dispatcher::testing
