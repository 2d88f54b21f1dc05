// `quarn agent wakeup` run as a process against a recording relay and
// dispatcher on loopback.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/interfaces.hpp"
#include "proc/process.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class AgentWakeup : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.start());
    ASSERT_TRUE(dispatcher_.start());
    port_ = testing::findFreePort();
    ASSERT_GT(port_, 19998) << "slot numbers start at 1";
  }
  void TearDown() override {
    if (!defaultLog_.empty()) fs::remove(defaultLog_);
  }

  // A worktree directory whose slot number maps to the free port.
  std::string slotName() const { return "quarn-slot-" + std::to_string(port_ - 19998); }
  std::string slotDir() {
    const fs::path d = dir_.path() / "w" / slotName();
    fs::create_directories(d);
    return d.string();
  }
  std::string port() const { return std::to_string(port_); }

  void launch(std::vector<std::string> args, const std::string &cwd) {
    args.insert(args.begin(), {QUARN_BINARY, "agent", "wakeup"});
    auto child = testing::ChildProcess::start(
        {.argv = args, .env = testing::childEnvironment(cwd), .cwd = cwd});
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
  }
  // The ready line, then the port answering.
  void waitServing() {
    ASSERT_TRUE(child_->waitForOutput(
        [](const std::string &, const std::string &err) {
          return err.find("wakeup listener ready on :") != std::string::npos;
        },
        20s))
        << child_->err();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!send("GET", "/healthz")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << child_->err();
      std::this_thread::sleep_for(5ms);
    }
  }
  Result<net::HttpResponse> send(std::string method, std::string_view path, std::string body = {}) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + port() + std::string(path);
    r.body = std::move(body);
    r.timeout = 10s;
    return net::defaultHttpClient().send(r);
  }
  std::string sendOk(std::string method, std::string_view path, std::string body = {}) {
    auto reply = send(std::move(method), path, std::move(body));
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? std::to_string(reply->status) + " " + reply->body : "";
  }
  proc::ProcessResult finish() {
    auto result = child_->wait(60s);
    EXPECT_TRUE(result) << "still running: " << child_->err();
    return result ? *result : proc::ProcessResult{};
  }

  testing::TempDir dir_;
  testing::RecordingServer relay_, dispatcher_;
  int port_ = 0;
  std::string defaultLog_;
  std::unique_ptr<testing::ChildProcess> child_;
};

TEST_F(AgentWakeup, AFullRunInASlotFromStartToSigint) {
  auto lan = net::lanIP();
  if (!lan) GTEST_SKIP() << "this machine has no LAN address: " << lan.error().message();
  defaultLog_ = "/tmp/wakeup-" + slotName() + ".log";
  { std::ofstream(defaultLog_) << "WAKEUP from an earlier run\n"; }

  launch({"--all", "--relay", relay_.url(), "--dispatcher-url", dispatcher_.url()}, slotDir());
  waitServing();
  EXPECT_EQ(sendOk("GET", "/healthz"), "200 {\"slot\":\"" + slotName() + "\",\"status\":\"ok\"}\n");
  EXPECT_EQ(sendOk("POST", "/wakeup", R"({"event":"dispatch","issue":42})"), "200 ");
  EXPECT_EQ(sendOk("POST", "/wakeup", "{\n  \"event\": \"stop\",\n  \"issue\": 42\n}"), "200 ");
  EXPECT_EQ(sendOk("POST", "/wakeup", ""), "200 ");
  EXPECT_EQ(sendOk("POST", "/wakeup", "not <json>"), "200 ");
  EXPECT_EQ(sendOk("GET", "/pending"),
            "200 [{\"event\":\"dispatch\",\"issue\":42},{\"event\":\"stop\",\"issue\":42},\"\","
            "\"not \\u003cjson\\u003e\"]\n");
  EXPECT_EQ(sendOk("GET", "/pending"), "200 []\n");

  child_->sendSignal(SIGINT);
  const auto result = finish();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  const std::string url = "http://" + *lan + ":" + port() + "/wakeup";
  EXPECT_EQ(result.err, "logging to " + defaultLog_ + "\n" + "registered: relay=" + relay_.url() +
                            " repo=zembrook/quarn url=" + url + "\n" +
                            "wakeup listener ready on :" + port() + "\n" +
                            "shutting down...\n"
                            "deregistered\n"
                            "notified dispatcher: slot=" +
                            slotName() + " free\n");
  EXPECT_EQ(readFile(defaultLog_), "WAKEUP from an earlier run\n"
                                   "WAKEUP {\"event\":\"dispatch\",\"issue\":42}\n"
                                   "WAKEUP {\n  \"event\": \"stop\",\n  \"issue\": 42\n}\n"
                                   "WAKEUP \n"
                                   "WAKEUP not <json>\n");
  const auto calls = relay_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  for (const auto &call : calls) {
    EXPECT_EQ(call.path, "/register");
    EXPECT_EQ(call.header("Content-Type"), "application/json");
    EXPECT_EQ(call.body, R"({"repo":"zembrook/quarn","url":")" + url + "\"}");
  }
  const auto notices = dispatcher_.requests();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].method, "POST");
  EXPECT_EQ(notices[0].path, "/slot/free");
  EXPECT_EQ(notices[0].header("Content-Type"), "application/json");
  // It names the issue of the last dispatch received.
  EXPECT_EQ(notices[0].body, "{\"issue\":42,\"slot\":\"" + slotName() + "\"}");
}

TEST_F(AgentWakeup, NoLogFileMeansStandardOutputAndTheFilterPicksLines) {
  launch({"--issue", "7", "--log-file", "", "--events", "dispatch, action_run", "--url",
          "http://192.0.2.1:1/wakeup", "--relay", relay_.url(), "--dispatcher-url",
          dispatcher_.url()},
         slotDir());
  waitServing();
  EXPECT_EQ(sendOk("POST", "/wakeup", R"({"event":"stop"})"), "200 ");
  EXPECT_EQ(sendOk("POST", "/wakeup", R"({"event":"dispatch"})"), "200 ");
  EXPECT_EQ(sendOk("POST", "/wakeup", "[]"), "200 ");
  EXPECT_EQ(sendOk("GET", "/wakeup"), "405 method not allowed\n");
  EXPECT_EQ(sendOk("POST", "/pending"), "405 method not allowed\n");
  EXPECT_EQ(sendOk("GET", "/wakeup/"), "404 404 page not found\n");
  EXPECT_EQ(sendOk("GET", "/"), "404 404 page not found\n");
  EXPECT_EQ(sendOk("GET", "/pending"), "200 [{\"event\":\"stop\"},{\"event\":\"dispatch\"},[]]\n");

  child_->sendSignal(SIGTERM);
  const auto result = finish();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "WAKEUP {\"event\":\"dispatch\"}\n");
  EXPECT_EQ(result.err, "registered: relay=" + relay_.url() +
                            " repo=zembrook/quarn url=http://192.0.2.1:1/wakeup\n"
                            "event filter: action_run,dispatch\n"
                            "wakeup listener ready on :" +
                            port() +
                            "\n"
                            "shutting down...\n"
                            "deregistered\n"
                            "notified dispatcher: slot=" +
                            slotName() + " free\n");
  EXPECT_EQ(relay_.requests().at(0).body,
            R"({"repo":"zembrook/quarn","issue":7,"url":"http://192.0.2.1:1/wakeup"})");
}

TEST_F(AgentWakeup, OutsideASlotThereIsNoNameAndNoNotice) {
  launch({"--branch", "feat/x", "--port", port(), "--url", "http://h/wakeup", "--relay",
          relay_.url(), "--dispatcher-url", dispatcher_.url(), "--log-file",
          (dir_.path() / "w.log").string()},
         dir_.path().string());
  waitServing();
  EXPECT_EQ(sendOk("GET", "/healthz"), "200 ");
  child_->sendSignal(SIGINT);
  const auto result = finish();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err,
            "logging to " + (dir_.path() / "w.log").string() + "\n" +
                "registered: relay=" + relay_.url() + " repo=zembrook/quarn url=http://h/wakeup\n" +
                "wakeup listener ready on :" + port() + "\n" + "shutting down...\nderegistered\n");
  EXPECT_EQ(relay_.requests().at(1).body,
            R"({"repo":"zembrook/quarn","branch":"feat/x","url":"http://h/wakeup"})");
  EXPECT_EQ(dispatcher_.requestCount(), 0u);
}

TEST_F(AgentWakeup, APortInUseExits1WithoutRegistering) {
  net::HttpServer squatter;
  ASSERT_TRUE(squatter.bind("0.0.0.0", port_));
  launch({"--all", "--url", "http://h/wakeup", "--relay", relay_.url(), "--dispatcher-url",
          dispatcher_.url()},
         slotDir());
  const auto result = finish();
  EXPECT_EQ(result.exitCode, 1);
  const std::string error = "listening on 0.0.0.0:" + port() + ": Address already in use";
  defaultLog_ = "/tmp/wakeup-" + slotName() + ".log";
  EXPECT_TRUE(result.err.starts_with("logging to " + defaultLog_ + "\nError: " + error + "\n"))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("\n" + error + "\n")) << result.err;
  EXPECT_EQ(relay_.requestCount(), 0u);
  EXPECT_EQ(dispatcher_.requestCount(), 0u);
}

TEST_F(AgentWakeup, ASecondSignalDuringShutdownIsAbsorbed) {
  launch({"--all", "--port", port(), "--slot", "s1", "--url", "http://h/wakeup", "--relay",
          relay_.url(), "--dispatcher-url", dispatcher_.url(), "--log-file",
          (dir_.path() / "w.log").string()},
         dir_.path().string());
  waitServing();
  relay_.hold("/register"); // the deregistration waits until released
  child_->sendSignal(SIGINT);
  ASSERT_TRUE(relay_.waitForRequests(2, 20s));
  child_->sendSignal(SIGINT);
  child_->sendSignal(SIGTERM);
  EXPECT_FALSE(child_->wait(300ms)) << "a second signal ended the process";
  relay_.releaseHeld();
  const auto result = finish();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.signal, 0);
  EXPECT_TRUE(
      result.err.ends_with("wakeup listener ready on :" + port() +
                           "\nshutting down...\nderegistered\nnotified dispatcher: slot=s1 free\n"))
      << result.err;
}

// A stop that comes while the relay is still answering the registration
// is kept: once registered, the listener serves no more, deregisters with
// the same body, reports the slot free and exits 0. A second signal in the
// meantime is absorbed.
TEST_F(AgentWakeup, AStopWhileRegisteringUndoesTheRegistration) {
  relay_.hold("/register");
  const std::string log = (dir_.path() / "w.log").string();
  launch({"--all", "--port", port(), "--slot", "s1", "--url", "http://h/wakeup", "--relay",
          relay_.url(), "--dispatcher-url", dispatcher_.url(), "--log-file", log},
         dir_.path().string());
  ASSERT_TRUE(relay_.waitForRequests(1, 20s)) << child_->err();
  child_->sendSignal(SIGINT);
  ASSERT_TRUE(child_->waitForOutput(
      [](const std::string &, const std::string &err) {
        return err.find("shutting down...\n") != std::string::npos;
      },
      20s))
      << child_->err();
  child_->sendSignal(SIGTERM);
  EXPECT_FALSE(child_->wait(300ms)) << "a second signal ended the process";
  relay_.releaseHeld();
  const auto result = finish();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.err, "logging to " + log +
                            "\nshutting down...\nregistered: relay=" + relay_.url() +
                            " repo=zembrook/quarn url=http://h/wakeup\nderegistered\n"
                            "notified dispatcher: slot=s1 free\n");
  const auto calls = relay_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].body, calls[0].body);
  EXPECT_EQ(dispatcher_.requestCount(), 1u);
}

TEST_F(AgentWakeup, NothingToWatchFailsBeforeAnythingHappens) {
  launch({"--relay", relay_.url()}, slotDir());
  const auto result = finish();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error: one of --issue, --branch, or --all is required\n", 0), 0u);
  EXPECT_EQ(relay_.requestCount(), 0u);
}

} // namespace
} // namespace quarn
