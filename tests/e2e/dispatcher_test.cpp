// `quarn dispatcher run` and `dispatcher broadcast` run as processes against
// a recording relay, a recording Forgejo and fake slots on loopback.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "proc/process.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/fake_slot.hpp"
#include "support/recording_server.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Our environment without FORGEJO_TOKEN and with HOME in a fresh directory,
// so no token is found unless a test gives one.
std::vector<std::string> isolatedEnvironment(const std::string &home) {
  std::vector<std::string> env;
  for (const std::string &e : testing::childEnvironment(home)) {
    // HOME is dropped here and added once after the loop, so the child does not see two entries.
    // XDG_CONFIG_HOME must go too, since it could lead a configuration lookup out of the fresh
    // directory.
    if (e.starts_with("FORGEJO_TOKEN=") || e.starts_with("HOME=") ||
        e.starts_with("XDG_CONFIG_HOME="))
      continue;
    env.push_back(e);
  }
  env.push_back("HOME=" + home);
  return env;
}

// Log lines without their date and time.
std::vector<std::string> logLines(const std::string &err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    const auto end = err.find('\n', start);
    // On a last line without a newline, end is npos and the count is still huge after subtracting
    // start; substr then stops at the end of the text.
    const std::string line = err.substr(start, end - start);
    // The stamp is 20 characters: 10 for the date, a space, 8 for the time and another space.
    // Lines of 20 characters or fewer are kept whole, as there would be nothing left of them.
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
    // Needed for the loop to end: npos + 1 wraps round to 0, and the scan would start again from
    // the first line.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The run with the two lines every start logs first (who may command the
// agents, whose the token is) taken off its standard error, after checking
// them.
testing::QuarnRun withoutAuthorLines(testing::QuarnRun run) {
  const auto lines = logLines(run.err);
  EXPECT_GE(lines.size(), 2u) << run.err;
  // EXPECT only records a failure, and ASSERT cannot be used in a function that returns a value,
  // so this return protects the two index accesses below.
  if (lines.size() < 2) return run;
  EXPECT_EQ(lines[0], "dispatcher: /claude authors: anyone who can comment");
  EXPECT_EQ(
      lines[1],
      "dispatcher: the token's account is quarn-bot; its comments are never read for /claude");
  for (int i = 0; i < 2; ++i)
    run.err.erase(0, run.err.find('\n') + 1);
  return run;
}

// Surrounds one dispatcher process with a recording relay, a recording Forgejo and two fake slots,
// made afresh for each test. A test either calls run() for a command that ends by itself, or
// launch() for a service that it then talks to with get() and post() and ends with stop().
class DispatcherRun : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(testing::startDispatcherPeers(relay_, forgejo_, {&slot1_, &slot2_}));
    // The number is only chosen here, not reserved; the dispatcher binds it when it starts.
    port_ = testing::findFreePort();
  }

  // Holds the options only. launch() puts the program and subcommand in front, and a test may
  // append more options, such as a key file.
  std::vector<std::string> runArgs() const {
    return {"--advertise-host", "127.0.0.1",
            "--port",           std::to_string(port_),
            "--relay",          relay_.url(),
            "--forgejo-url",    forgejo_.url(),
            "--forgejo-token",  "tok-123",
            "--slot",           "quarn-slot-1=" + slot1_.url(),
            "--slot",           "quarn-slot-2=" + slot2_.url()};
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Blocks until the command has ended. A dispatcher that started successfully would keep serving,
  // so "run" is passed here only by tests in which start-up must fail.
  testing::QuarnRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "dispatcher");
    const std::string home = dir_.path().string();
    return testing::runQuarn(std::move(args), isolatedEnvironment(home), home);
  }
  // Returns once the service answers on its port, so that callers can send requests straight away.
  void launch(std::vector<std::string> args) {
    args.insert(args.begin(), {QUARN_BINARY, "dispatcher", "run"});
    const std::string home = dir_.path().string();
    auto child =
        testing::ChildProcess::start({.argv = args, .env = isolatedEnvironment(home), .cwd = home});
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Any HTTP answer ends the wait, whatever its status; only a failed exchange, such as a
    // refused connection, is tried again. The deadline turns a dispatcher that never starts into a
    // failure that shows its log.
    while (!get("/healthz")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << child_->err();
      std::this_thread::sleep_for(10ms);
    }
  }
  Result<net::HttpResponse> get(const std::string &path) {
    net::HttpRequest r{
        .method = "GET", .url = base() + path, .headers = {}, .body = {}, .timeout = 10s};
    return net::defaultHttpClient().send(r);
  }
  // If no answer comes, the failure is recorded and an empty response returned, so the caller's
  // own check of the status can still run.
  net::HttpResponse post(const std::string &path, std::string body) {
    net::HttpRequest r = net::jsonPost(base() + path, std::move(body));
    r.timeout = 20s;
    auto reply = net::defaultHttpClient().send(r);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : net::HttpResponse{};
  }
  // Sends SIGINT, as Ctrl-C does, and allows 30 seconds for the shutdown. The result carries the
  // exit code and the complete log; a default one is returned if the process is still running.
  proc::ProcessResult stop() {
    child_->sendSignal(SIGINT);
    auto result = child_->wait(30s);
    EXPECT_TRUE(result) << "still running: " << child_->err();
    return result ? *result : proc::ProcessResult{};
  }

  testing::TempDir dir_;
  testing::RecordingServer relay_, forgejo_;
  testing::FakeSlot slot1_{"quarn-slot-1"}, slot2_{"quarn-slot-2"};
  int port_ = 0;
  // Declared last and therefore destroyed first: the child handle goes while the servers and the
  // home directory it uses still exist.
  std::unique_ptr<testing::ChildProcess> child_;
};

TEST_F(DispatcherRun, StartUpFailuresComeBeforeAnyNetworkActivity) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The options are checked by form alone: "a=b" passes as a slot although b is no web address,
  // which lets the later cases reach the token and permission checks. In the third case the first
  // slot is valid, and the message must quote the second.
  const std::vector<Case> cases = {
      {{"--forgejo-token", "t"}, "at least one --slot is required"},
      {{"--slot", "noequals"}, R"(invalid --slot "noequals": expected name=URL)"},
      {{"--slot", "a=http://x", "--slot", "=http://x"},
       R"(invalid --slot "=http://x": expected name=URL)"},
      {{"--slot", "a="}, R"(invalid --slot "a=": expected name=URL)"},
      {{"--slot", "a=b", "--forgejo-url", "https://127.0.0.1:1"},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
       "--forgejo-token or FORGEJO_TOKEN, or configure tea)"},
      {{"--slot", "a=b", "--forgejo-token", "t", "--min-permission", "none"},
       R"(invalid --min-permission "none": expected read, write, admin or owner)"},
  };
  for (const Case &c : cases) {
    // Each case names the recording relay, so that a registration sent too early would be counted.
    std::vector<std::string> args = {"run", "--relay", relay_.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    testing::expectQuietFailure(run(args), c.message);
  }
  const std::string home = dir_.path().string();
  auto env = isolatedEnvironment(home);
  // The capital letter is enough for a refusal, so the names are compared with case. The message
  // speaks of --min-permission even though the value came from the environment.
  env.push_back("QUARN_MIN_PERMISSION=Write");
  testing::expectQuietFailure(testing::runQuarn({"dispatcher", "run", "--relay", relay_.url(),
                                                 "--slot", "a=b", "--forgejo-token", "t"},
                                                env, home),
                              R"(invalid --min-permission "Write": expected read, write, admin )"
                              R"(or owner)");
  // Covers all seven runs above: the six cases and the one with the environment variable.
  EXPECT_EQ(relay_.requestCount(), 0u);
}

TEST_F(DispatcherRun, RelayRefusalAndABusyPortThatLeavesTheRelayUntouched) {
  // The relay's status and body must both appear in the error, including the body's own newline.
  relay_.reply("/register", {.status = 500, .body = "boom\n"});
  auto refused =
      run({"run", "--advertise-host", "127.0.0.1", "--relay", relay_.url(), "--forgejo-url",
           forgejo_.url(), "--forgejo-token", "t", "--slot", "a=http://127.0.0.1:1"});
  testing::expectQuietFailure(withoutAuthorLines(refused),
                              "registering with relay: relay returned HTTP 500: boom\n");

  // The relay would now accept a registration, so a dispatcher that contacted it before binding
  // its port would raise the count checked at the end.
  relay_.reply("/register", {.status = 200});
  testing::RecordingServer occupant;
  ASSERT_TRUE(occupant.start());
  auto busy =
      withoutAuthorLines(run({"run", "--advertise-host", "127.0.0.1", "--relay", relay_.url(),
                              "--forgejo-url", forgejo_.url(), "--forgejo-token", "t", "--slot",
                              "a=http://127.0.0.1:1", "--port", std::to_string(occupant.port())}));
  EXPECT_EQ(busy.exitCode, 1);
  // The port is bound first: a dispatcher that cannot have it fails with
  // the listen error and leaves the relay as it was.
  const std::string error =
      "listening on 0.0.0.0:" + std::to_string(occupant.port()) + ": Address already in use";
  // The error is expected twice: after "Error: " on the first line, and alone as the last line.
  EXPECT_TRUE(busy.err.starts_with("Error: " + error + "\n")) << busy.err;
  EXPECT_TRUE(busy.err.ends_with("\n" + error + "\n")) << busy.err;
  EXPECT_EQ(relay_.requestCount(), 1u); // the refused registration above only
}

TEST_F(DispatcherRun, ServesTheRoadAndDeregistersWithTheSameBodyOnSigint) {
  launch(runArgs());
  // Kept as one string because the body must be identical when registering and when deregistering;
  // the relay is asked to remove exactly what it was given.
  const std::string registration = R"({"repo":"zembrook/quarn","url":"http://127.0.0.1:)" +
                                   std::to_string(port_) + R"(/wakeup"})";
  ASSERT_EQ(relay_.requestCount(), 1u);
  EXPECT_EQ(relay_.requests()[0].method, "POST");
  EXPECT_EQ(relay_.requests()[0].path, "/register");
  EXPECT_EQ(relay_.requests()[0].body, registration);

  auto reply = post("/wakeup", R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,)"
                               R"("title":"Flaky","user":"ada","comment":"/claude fix <it>"})");
  EXPECT_EQ(reply.status, 200);
  // Either slot may be chosen, so both are read and exactly one wakeup is required between them.
  // The name of the chosen one is then used in the checks of the comment, the release and the log.
  const auto wakeups1 = slot1_.wakeups(), wakeups2 = slot2_.wakeups();
  ASSERT_EQ(wakeups1.size() + wakeups2.size(), 1u);
  const std::string picked = wakeups1.empty() ? "quarn-slot-2" : "quarn-slot-1";
  EXPECT_EQ(wakeups1.empty() ? wakeups2[0] : wakeups1[0],
            R"({"dispatcher_url":"http://127.0.0.1:)" + std::to_string(port_) +
                R"(","event":"dispatch","intent":"fix \u003cit\u003e","issue":42,)"
                R"("repo":"zembrook/quarn","title":"Flaky","user":"ada"})");
  ASSERT_EQ(forgejo_.requestCount(), 2u); // who the token is, at start; the comment
  const auto comment = forgejo_.requests()[1];
  EXPECT_EQ(comment.path, "/api/v1/repos/zembrook/quarn/issues/42/comments");
  EXPECT_EQ(comment.header("Authorization"), "token tok-123");
  EXPECT_EQ(comment.body, R"({"body":"Picked up by **)" + picked +
                              R"(** — I'll get started on: fix \u003cit\u003e"})");

  auto slots = get("/slots");
  ASSERT_TRUE(slots);
  // The searched text stops at the opening quote of assigned_at, since the time itself differs
  // from run to run.
  EXPECT_NE(
      slots->body.find(
          R"("status":"busy","assigned_issue":42,"assigned_repo":"zembrook/quarn","assigned_at":")"),
      std::string::npos)
      << slots->body;
  // Frees the slot that was picked, which also produces the "marked free" line looked for in the
  // log.
  EXPECT_EQ(post("/slot/free", R"({"slot":")" + picked + R"("})").status, 200);
  EXPECT_EQ(get("/queue")->body, "[]\n");

  const auto result = stop();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Read only after the process has ended, when the DELETE sent during shutdown has been recorded.
  const auto calls = relay_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].body, registration);
  const auto lines = logLines(result.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "dispatcher: /claude authors: anyone who can comment");
  EXPECT_EQ(
      lines[1],
      "dispatcher: the token's account is quarn-bot; its comments are never read for /claude");
  EXPECT_EQ(lines[2], "dispatcher: registered wildcard with relay relay=" + relay_.url() +
                          " repo=zembrook/quarn url=http://127.0.0.1:" + std::to_string(port_) +
                          "/wakeup");
  // Searched for by content and not by index, because only the first three lines have a fixed
  // place here.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dispatcher: shutting down..."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dispatcher: slot " + picked + " marked free"),
            lines.end());
  EXPECT_EQ(result.err.find("tok-123"), std::string::npos) << "the token is never logged";
}

// With a key: `dispatcher status` reads the running service's /status and
// shows two busy slots and a queued request; /metrics counts the same.
TEST_F(DispatcherRun, StatusAndMetricsOfARunningDispatcher) {
  const std::string key = "st4tus-k3y-0123456789";
  const std::string keyFile = (dir_.path() / "key").string();
  { std::ofstream(keyFile) << key << "\n"; }
  // Leaves the key file readable and writable by its owner only, mode 0600.
  std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
  auto args = runArgs();
  args.insert(args.end(), {"--key-file", keyFile});
  // Both slots are told the key before the dispatcher, which gets the same key from the file, can
  // contact them.
  slot1_.proveKey(key);
  slot2_.proveKey(key);
  launch(args);
  // Three requests for two slots: two of them make the slots busy and the third, #44, has to wait
  // in the queue. The status table and the counters below are checked against exactly this state.
  for (int issue = 42; issue <= 44; ++issue) {
    const auto reply =
        post("/wakeup?key=" + key,
             R"({"event":"issue_comment","repo":"zembrook/quarn","issue":)" +
                 std::to_string(issue) + R"(,"title":"Title )" + std::to_string(issue) +
                 R"(","user":"ada","comment":"/claude do )" + std::to_string(issue) + R"("})");
    EXPECT_EQ(reply.status, 200) << issue;
  }

  const auto status = run({"status", "--dispatcher-url", base(), "--key-file", keyFile});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  // A pipe: plain text, 80 columns; the slots take #42 and #43 in either order.
  EXPECT_NE(status.out.find("SLOT          STATE  ISSUE  SINCE  USER  TITLE     INTENT\n"),
            std::string::npos)
      << status.out;
  for (const char *slotName : {"quarn-slot-1", "quarn-slot-2"}) {
    // Ends after "#4" so that it matches whichever of the two issues this slot took; the titles
    // below show that both 42 and 43 are present.
    const auto line = status.out.find(std::string(slotName) + "  busy   #4");
    EXPECT_NE(line, std::string::npos) << slotName << "\n" << status.out;
  }
  EXPECT_NE(status.out.find("Title 42"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Title 43"), std::string::npos) << status.out;
  // The newline and the 1 tie #44 to the first row of the queue table, not to a slot's row.
  EXPECT_NE(status.out.find("\n1  #44"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("ada   do 44\n"), std::string::npos) << status.out;

  EXPECT_EQ(get("/metrics")->status, 401) << "the key guards /metrics";
  const auto metrics = get("/metrics?key=" + key);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The numbers follow from the three wakeups: 3 events and 3 requests, 2 of them dispatched and 1
  // queued, none refused. The busy-since value is a Unix time, so only its first digit is
  // compared; it stays 1 up to 1999999999, in the year 2033.
  for (const char *line :
       {"quarn_dispatcher_relay_events_total{type=\"issue_comment\"} 3\n",
        "quarn_dispatcher_claude_requests_total 3\n",
        "quarn_dispatcher_dispatches_total{kind=\"new\"} 2\n", "quarn_dispatcher_queued_total 1\n",
        "quarn_dispatcher_slots{state=\"busy\"} 2\n", "quarn_dispatcher_queue_length 1\n",
        "quarn_dispatcher_acceptance_seconds_count 2\n",
        "quarn_dispatcher_refused_total{reason=\"queue_full\"} 0\n",
        "quarn_dispatcher_slot_busy_since_seconds{slot=\"quarn-slot-1\"} 1"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  // The page is open (it asks for the key itself); /status is not.
  for (const std::string &path : std::vector<std::string>{"/", "/?key=" + key}) {
    const auto page = get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(get("/status")->status, 401);
  const auto withKey = get("/status?key=" + key);
  EXPECT_NE(withKey->body.find(R"("forgejo_url":")"), std::string::npos) << withKey->body;
  EXPECT_EQ(stop().exitCode, 0);
}

// The slots take 8 seconds to answer while the process may take only 4 to end, so a shutdown that
// waited for the slot contact would fail the test.
TEST_F(DispatcherRun, ShutdownIsPromptWhileASlotContactHoldsTheLockAndAFailedDeregisterIsLogged) {
  relay_.reply("/register", {.status = 200});
  launch(runArgs());
  // Changed only after start-up: the registration was answered with 200, and the same path now
  // gives the deregistration a 503.
  relay_.reply("/register", {.status = 503, .body = "relay down"});
  slot1_.setDelay(8s);
  slot2_.setDelay(8s);
  // The wakeup blocks while the slot delays its answer, so it is sent from a second thread and the
  // signals from this one. Its result is ignored because the shutdown may cut the connection.
  std::thread request([&] {
    net::HttpRequest r =
        net::jsonPost(base() + "/wakeup",
                      R"({"event":"issue_comment","repo":"a/b","issue":1,"comment":"/claude x"})");
    r.timeout = 20s;
    (void)net::defaultHttpClient().send(r);
  });
  ASSERT_TRUE(slot1_.server().waitForRequests(1, 10s) || slot2_.server().waitForRequests(1, 10s));
  child_->sendSignal(SIGINT);
  child_->sendSignal(SIGINT); // a second signal is absorbed
  auto result = child_->wait(4s);
  // Joined before the result is asserted: leaving the test with a joinable thread would end the
  // whole test program through std::terminate.
  request.join();
  ASSERT_TRUE(result) << "still running while a slot contact held the lock: " << child_->err();
  EXPECT_EQ(result->exitCode, 0) << result->err;
  // Zero means that the process ended by itself and was not killed by either SIGINT.
  EXPECT_EQ(result->signal, 0);
  const auto lines = logLines(result->err);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: deregister failed: relay returned HTTP 503: relay down"),
            lines.end())
      << result->err;
}

// SIGTERM while the relay has not yet answered the registration (a service
// manager's stop at start-up) is kept: once the relay answers, the
// registration is undone with the same body and the exit status is 0.
TEST_F(DispatcherRun, ASigtermWhileRegisteringDeregistersAndExitsZero) {
  // The relay records the registration but withholds its answer until releaseHeld(), which keeps
  // the dispatcher in the middle of registering for as long as the test needs.
  relay_.hold("/register");
  auto args = runArgs();
  // Started by hand because launch() returns only after /healthz has answered, whereas this test
  // has to act while the registration is still pending.
  args.insert(args.begin(), {QUARN_BINARY, "dispatcher", "run"});
  const std::string home = dir_.path().string();
  auto child =
      testing::ChildProcess::start({.argv = args, .env = isolatedEnvironment(home), .cwd = home});
  ASSERT_TRUE(child) << child.error().message();
  child_ = std::move(*child);
  // The signal must come after the registration has been sent; earlier it would test a different
  // moment of the start.
  ASSERT_TRUE(relay_.waitForRequests(1, 20s)) << child_->err();
  child_->sendSignal(SIGTERM);
  // The shutdown line has to appear while the relay is still silent, which shows that the signal
  // was noticed during the wait. Only then is the answer released.
  ASSERT_TRUE(child_->waitForOutput(
      [](const std::string &, const std::string &err) {
        return err.find("dispatcher: shutting down...\n") != std::string::npos;
      },
      20s))
      << child_->err();
  relay_.releaseHeld();
  auto result = child_->wait(30s);
  ASSERT_TRUE(result) << "still running: " << child_->err();
  EXPECT_EQ(result->exitCode, 0) << result->err;
  EXPECT_EQ(result->signal, 0);
  const auto calls = relay_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].body, calls[0].body);
  // The whole log is compared, so the order counts: "shutting down" stands before "registered"
  // because the relay's answer came after the signal.
  EXPECT_EQ(
      logLines(result->err),
      (std::vector<std::string>{
          "dispatcher: /claude authors: anyone who can comment",
          "dispatcher: the token's account is quarn-bot; its comments are never read for "
          "/claude",
          "dispatcher: shutting down...",
          "dispatcher: registered wildcard with relay relay=" + relay_.url() +
              " repo=zembrook/quarn url=http://127.0.0.1:" + std::to_string(port_) + "/wakeup"}));
}

// The token's own account is asked of Forgejo at start; its comments are
// never read for /claude, so its acknowledgements (which quote the intent)
// start nothing.
TEST_F(DispatcherRun, TheTokensOwnCommentsAreNeverReadForClaude) {
  launch(runArgs());
  EXPECT_EQ(forgejo_.requests().at(0).path, "/api/v1/user");
  EXPECT_EQ(forgejo_.requests().at(0).header("Authorization"), "token tok-123");
  // Forgets the account lookup made at start, so that the count of 0 below speaks only of the
  // wakeup.
  forgejo_.clearRequests();
  // The account is written Quarn-Bot here and quarn-bot in the start-up log, so the match must
  // ignore case. The text does contain "/claude go", so only its author keeps it from starting
  // work.
  auto reply = post("/wakeup", R"({"event":"issue_comment","repo":"zembrook/quarn","issue":7,)"
                               R"("user":"Quarn-Bot","comment":"Picked up: /claude go"})");
  // An ignored comment is still acknowledged with 200; that nothing was started shows in the slots
  // and in Forgejo.
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(slot1_.wakeups().empty());
  EXPECT_TRUE(slot2_.wakeups().empty());
  EXPECT_EQ(forgejo_.requestCount(), 0u);
  EXPECT_EQ(stop().exitCode, 0);
}

TEST_F(DispatcherRun, BroadcastGoesThroughTheLocalDispatcher) {
  launch(runArgs());
  auto sent = run(
      {"broadcast", "--dispatcher-port", std::to_string(port_), "--message", "restart <now> & go"});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  // One slot contacted counts as one sent, so two slots give 2.
  EXPECT_EQ(sent.out, "{\"failed\":0,\"sent\":2}\n");
  EXPECT_EQ(sent.err, "");
  EXPECT_EQ(slot1_.wakeups().back(),
            R"({"event":"broadcast","message":"restart \u003cnow\u003e \u0026 go"})");
  // An event given as an empty string is kept empty and is not replaced by the default
  // "broadcast"; the omitted message is sent as an empty string. The other slot is checked this
  // time, so each of them is looked at once.
  auto custom = run({"broadcast", "--dispatcher-port", std::to_string(port_), "--event", ""});
  EXPECT_EQ(custom.exitCode, 0) << custom.err;
  EXPECT_EQ(slot2_.wakeups().back(), R"({"event":"","message":""})");
  stop();
}

TEST_F(DispatcherRun, BroadcastFailures) {
  const int closed = testing::findFreePort();
  auto refused = run({"broadcast", "--dispatcher-port", std::to_string(closed)});
  EXPECT_EQ(refused.exitCode, 1);
  // rfind with position 0 can match only at the very start, so this compares a prefix. The
  // system's own wording of the connection error follows it and is left open.
  EXPECT_EQ(refused.err.rfind("Error: posting to dispatcher: POST \"http://127.0.0.1:" +
                                  std::to_string(closed) + "/broadcast\": ",
                              0),
            0u)
      << refused.err;

  testing::RecordingServer other;
  other.reply("/broadcast", {.status = 405, .body = "method not allowed\n"});
  ASSERT_TRUE(other.start());
  testing::expectQuietFailure(run({"broadcast", "--dispatcher-port", std::to_string(other.port())}),
                              "dispatcher returned HTTP 405: method not allowed");
  // With neither option given, the event defaults to "broadcast" and the message to an empty text.
  EXPECT_EQ(other.requests()[0].body, R"({"event":"broadcast","message":""})");
  // A 200 with no body counts as success, and the output is then a bare newline.
  other.reply("/broadcast", {.status = 200});
  auto empty = run({"broadcast", "--dispatcher-port", std::to_string(other.port())});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "\n");
}

// The LAN address is found inside a network namespace made for the test: a
// veth pair with 10.200.0.1, and a relay stand-in on the namespace's own
// loopback. Without an address there, start-up fails.
TEST(DispatcherRunLan, RegistersTheLanAddressFoundInANetworkNamespace) {
  // Making a network namespace needs rights that not every machine grants, so a trial run with
  // "true" decides whether the test can be carried out at all.
  auto probe = proc::runProcess({.argv = {"unshare", "-n", "true"}});
  if (!probe || !probe->success()) {
    GTEST_SKIP() << "network namespaces cannot be made here (unshare -n failed)";
  }
  // A new namespace has only a loopback interface, so there is no LAN address to find. The run has
  // to fail instead of registering an address that other machines cannot reach.
  const auto noLan = testing::quarnRunOf(
      proc::runProcess({.argv = {"unshare", "-n", QUARN_BINARY, "dispatcher", "run",
                                 "--forgejo-token", "t", "--slot", "a=http://127.0.0.1:1"}}));
  EXPECT_EQ(noLan.exitCode, 1);
  EXPECT_TRUE(noLan.err.ends_with("\ndetecting LAN IP: no non-loopback IPv4 address found\n"))
      << noLan.err;

  // The loopback is brought up first because it is down in a new namespace. The loops wait up to
  // 100 x 0.05 = 5 seconds for the relay and 200 x 0.05 = 10 seconds for the dispatcher's
  // "listening on". Other output is redirected, so standard output holds only the relay's
  // registrations. Under set -e, "wait $d" also makes a dispatcher that exits with an error fail
  // the script.
  const std::string script = std::string(R"(
set -e
ip link set lo up
ip link add qv0 type veth peer name qv1
ip addr add 10.200.0.1/24 dev qv0
ip link set qv0 up; ip link set qv1 up
")") + QUARN_DEVSTACK_RELAY + R"(" --port 18555 >/dev/null 2>&1 &
relay=$!
for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18555/registrations && break; sleep 0.05; done
")" + QUARN_BINARY + R"(" dispatcher run --relay http://127.0.0.1:18555 --forgejo-token t \
  --forgejo-url http://127.0.0.1:1 --port 18556 --slot a=http://127.0.0.1:1 2>"$1/err" &
d=$!
for i in $(seq 200); do grep -q "listening on" "$1/err" && break; sleep 0.05; done
curl -s http://127.0.0.1:18555/registrations
kill -INT $d; wait $d; kill $relay
)";
  testing::TempDir dir;
  // After the script, bash takes "ns" as $0 and the directory as $1, which is where the
  // dispatcher's log is written.
  auto inside = proc::runProcess(
      {.argv = {"unshare", "-n", "bash", "-c", script, "ns", dir.path().string()}});
  ASSERT_TRUE(inside);
  // Only a refusal by the system skips the test; any other failure of the script is reported below
  // with its standard error.
  if (!inside->success() && inside->err.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "no veth pairs here: " << inside->err;
  }
  EXPECT_TRUE(inside->success()) << inside->err;
  EXPECT_NE(inside->out.find("http://10.200.0.1:18556/wakeup"), std::string::npos) << inside->out;
  // The loopback address must not have been registered for the dispatcher's port, neither instead
  // of the LAN address nor beside it.
  EXPECT_EQ(inside->out.find("127.0.0.1:18556"), std::string::npos) << inside->out;
}

} // namespace
} // namespace quarn
