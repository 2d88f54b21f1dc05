/*
 * Drives `runWakeup` from start to stop and checks what it prints, logs and sends. The fixture
 * supplies options and an environment whose HTTP peers are local recording servers, so a test can
 * read back the calls the relay and dispatcher received. A typical test adjusts the options, calls
 * `start()`, waits in `waitServing()`, posts messages, then calls `triggerStop()` and `finish()`
 * before it compares results. Tests of early failures call `runWakeup` directly and expect an
 * error back. The run's thread and the test share the captured error text and the stop callback,
 * both guarded by one mutex.
 */
#include "agent/wakeup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "support/raw_http.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace quarn::agent {
namespace {

using namespace std::chrono_literals;

// Runs runWakeup on a thread against a recording relay and dispatcher, with
// a stop the test triggers in place of SIGINT.
class WakeupRun : public ::testing::Test {
public:
  void SetUp() override {
    ASSERT_TRUE(relay_.start());
    ASSERT_TRUE(dispatcher_.start());
    // Chosen once per test, so calling `configure()` again keeps the same port.
    port_ = testing::findFreePort();
    configure();
  }
  // Puts the options, the environment and the relay's replies back to a working baseline, so table
  // tests can call it before each case. Captured error text, the stored stop callback and requests
  // already recorded are left as they are.
  void configure() {
    options_ = WakeupOptions{};
    env_ = WakeupEnvironment{};
    relay_.setDefaultReply({});
    relay_.reply("/register", {});
    options_.relay.relay = relay_.url();
    options_.relay.repo = "zembrook/quarn";
    options_.relay.all = true;
    options_.port = port_;
    options_.portGiven = true;
    options_.logFile = (dir_.path() / "wakeup.log").string();
    options_.logFileGiven = true;
    options_.dispatcherUrl = dispatcher_.url();

    env_.http = &net::defaultHttpClient();
    // Reads `slotFromPath_` when called, so a test can set it after `configure()`. An empty name
    // plays the part of a path outside any worktree.
    env_.currentSlot = [this]() -> Result<slot::SlotInfo> {
      if (slotFromPath_.name.empty())
        return fail("not inside a quarn-slot-N worktree (current path: /x)");
      return slotFromPath_;
    };
    // A documentation-range address that differs from `listenHost`, so the checks can tell the
    // advertised address from the one the listener binds to.
    env_.lanIP = [] { return Result<std::string>("192.0.2.10"); };
    // Runs on the thread of the run while the test may be reading or waiting, hence the lock and
    // the wake-up for `waitForErr()`.
    env_.printErr = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      err_ += text;
      changed_.notify_all();
    };
    // Stores the callback for `triggerStop()` and wakes it if it is already waiting. The returned
    // handle's int carries no data; the handle exists for its deleter, which blocks on `stopMu_`.
    env_.subscribeStop = [this](std::function<void()> onStop) -> std::shared_ptr<void> {
      std::lock_guard<std::mutex> lock(mu_);
      onStop_ = std::move(onStop);
      changed_.notify_all();
      // Like the real subscription, dropping it waits for a stop in progress.
      return std::shared_ptr<void>(new int(0), [this](void *p) {
        std::lock_guard<std::mutex> stopping(stopMu_);
        delete static_cast<int *>(p);
      });
    };
    env_.listenHost = "127.0.0.1";
  }

  void start() {
    // `std::launch::async` forces a real thread. A deferred task would not run until `get()`, so
    // the listener would never come up while the test waits for it.
    run_ = std::async(std::launch::async, [this] { return runWakeup(options_, env_); });
  }
  // Waits until standard error holds text.
  bool waitForErr(std::string_view text) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return err_.find(text) != std::string::npos; });
  }
  // Waits until the listener answers.
  bool waitServing() {
    // Polls because connections fail until the listener is up; a failed send just means another
    // try after 5 ms. If `runWakeup` ended early, this uses up the whole deadline and returns
    // false, which is why callers print `err()` on failure.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (send("GET", "/healthz")) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  Result<net::HttpResponse> send(std::string method, std::string_view path, std::string body = {}) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    r.body = std::move(body);
    r.timeout = 5s;
    return net::defaultHttpClient().send(r);
  }
  // Waits up to 10 s for the run to subscribe, then delivers the stop and returns once the
  // callback has returned. A failed assertion here leaves only this function, so the test goes on
  // to `finish()`.
  void triggerStop() {
    std::function<void()> stop;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return static_cast<bool>(onStop_); }));
      // Copied so that `mu_` is released before the call: `printErr` takes `mu_` too, and a stop
      // that printed, or waited for a thread that prints, would deadlock.
      stop = onStop_;
    }
    std::thread([&] { // as the signal thread would
      // While this is held, the run cannot finish dropping its subscription, so the callback's
      // state outlives the call.
      std::lock_guard<std::mutex> stopping(stopMu_);
      stop();
    })
        .join();
  }
  // Turns a hung run into an error after 30 s rather than blocking in `get()`. `get()` empties the
  // future, so call this once for each `start()`.
  Result<void> finish() {
    if (run_.wait_for(30s) != std::future_status::ready) return fail("runWakeup did not end");
    return run_.get();
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  testing::TempDir dir_;
  testing::RecordingServer relay_, dispatcher_;
  int port_ = 0;
  slot::SlotInfo slotFromPath_;
  WakeupOptions options_;
  WakeupEnvironment env_;
  std::future<Result<void>> run_;
  // Guards `err_` and `onStop_`; `changed_` is notified when either is set.
  std::mutex mu_;
  std::condition_variable changed_;
  std::string err_;
  std::function<void()> onStop_;
  std::mutex stopMu_; // held while a stop runs
};

TEST_F(WakeupRun, RegistersServesAndOnStopDeregistersAndReportsFree) {
  options_.slot = "quarn-slot-2";
  options_.slotGiven = true;
  options_.relay.issue = 144;
  options_.relay.all = false;
  start();
  ASSERT_TRUE(waitServing()) << err();
  // The free notice names the issue of the last dispatch message.
  ASSERT_TRUE(send("POST", "/wakeup", "{\"event\":\"dispatch\",\"issue\":41}"));
  ASSERT_TRUE(send("POST", "/wakeup", "{\"event\":\"dispatch\",\"issue\":42}"));
  // Not a dispatch, so the free notice must still name issue 42, not 43.
  ASSERT_TRUE(send("POST", "/wakeup", "{\"event\":\"stop\",\"issue\":43}"));
  triggerStop();
  ASSERT_TRUE(finish());

  const std::string url = "http://192.0.2.10:" + std::to_string(port_) + "/wakeup";
  // Comparing the whole text also fixes the order: registration is reported before the ready line,
  // and deregistration before the dispatcher is notified.
  EXPECT_EQ(err(),
            "logging to " + options_.logFile + "\n" + "registered: relay=" + relay_.url() +
                " repo=zembrook/quarn url=" + url + "\n" +
                "wakeup listener ready on :" + std::to_string(port_) + "\n" +
                "shutting down...\nderegistered\nnotified dispatcher: slot=quarn-slot-2 free\n");
  const auto calls = relay_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  // The DELETE must carry the same body as the POST, so it names exactly the registration that was
  // made.
  for (const auto &c : calls) {
    EXPECT_EQ(c.path, "/register");
    EXPECT_EQ(c.body, R"({"repo":"zembrook/quarn","issue":144,"url":")" + url + "\"}");
    EXPECT_EQ(c.header("Authorization"), std::nullopt) << "no key, no Authorization";
  }
  const auto notices = dispatcher_.requests();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].path, "/slot/free");
  EXPECT_EQ(notices[0].body, R"({"issue":42,"slot":"quarn-slot-2"})");
  // Each message body is logged verbatim behind `WAKEUP `, one per line, in order of arrival.
  EXPECT_EQ(dir_.read("wakeup.log"), "WAKEUP {\"event\":\"dispatch\",\"issue\":41}\n"
                                     "WAKEUP {\"event\":\"dispatch\",\"issue\":42}\n"
                                     "WAKEUP {\"event\":\"stop\",\"issue\":43}\n");
  EXPECT_FALSE(send("GET", "/healthz")) << "still serving after the stop";
}

// With a key, the registration and the deregistration carry it as a Bearer
// field; the URL registered carries a token of the run instead, shown as
// "token=…", and no line shows the key.
TEST_F(WakeupRun, WithAKeyTheRelayCallsCarryItAsABearerField) {
  const std::string key = "k3y-0123456789abcdef";
  // The file ends in a newline that the expected header lacks, so the key must be trimmed when
  // read.
  options_.keyFile = dir_.write("key", key + "\n").string();
  ASSERT_EQ(::chmod(options_.keyFile.c_str(), 0600), 0);
  start();
  ASSERT_TRUE(waitServing()) << err();
  triggerStop();
  ASSERT_TRUE(finish());

  const auto calls = relay_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  const std::string url = "http://192.0.2.10:" + std::to_string(port_) + "/wakeup";
  for (const auto &call : calls) {
    EXPECT_EQ(call.header("Authorization"), "Bearer " + key);
    // The token differs from the key and is unknown to the test, so only the text leading up to it
    // is matched.
    EXPECT_NE(call.body.find(url + "?token="), std::string::npos) << call.body;
    EXPECT_EQ(call.body.find(key), std::string::npos) << call.body;
  }
  // The line must end right after the ellipsis, which shows that no part of the token is printed.
  EXPECT_NE(err().find("url=" + url + "?token=…\n"), std::string::npos) << err();
  EXPECT_EQ(err().find(key), std::string::npos) << err();
}

// Any web page can make the user's browser send these; the browser adds
// Origin, which the relay, the dispatcher and our clients never send.
TEST_F(WakeupRun, RequestsFromBrowsersAreRefusedOnEveryPathAndMethod) {
  // Makes the 200-byte bodies below exceed the limit, so the 403 they expect shows that the Origin
  // check wins over the size check.
  env_.maxBodyBytes = 100;
  start();
  ASSERT_TRUE(waitServing()) << err();
  const std::string big(200, 'x');
  // One chunk in HTTP chunked framing: c8 is hexadecimal for the 200 bytes of `big`, and the
  // zero-length chunk ends the body.
  const std::string chunkedBig = "c8\r\n" + big + "\r\n0\r\n\r\n";
  const char *head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  struct Case {
    std::string requestLine, headers, body;
  };
  // Beyond a plain POST, the rows cover a null origin with no length, oversized bodies with
  // declared and chunked length, a preflight, a lower-case field name, and a path outside those
  // the other tests use.
  for (const Case &c : {
           Case{"POST /wakeup",
                "Origin: https://pages.example\r\nContent-Type: text/plain\r\n"
                "Content-Length: 16\r\n",
                "{\"event\":\"stop\"}"},
           Case{"POST /wakeup", "Origin: null\r\n", ""}, // no length: answered at once
           Case{"POST /wakeup", "Origin: https://pages.example\r\nContent-Length: 200\r\n", big},
           Case{"POST /wakeup", "Origin: https://pages.example\r\nTransfer-Encoding: chunked\r\n",
                chunkedBig},
           Case{"OPTIONS /wakeup",
                "Origin: https://pages.example\r\nAccess-Control-Request-Method: POST\r\n", ""},
           Case{"GET /pending", "origin: https://pages.example\r\n", ""},
           Case{"GET /healthz", "Origin: https://pages.example\r\n", ""},
           Case{"DELETE /elsewhere", "Origin: https://pages.example\r\n", ""},
       }) {
    SCOPED_TRACE(c.requestLine + " " + c.headers);
    auto reply =
        testing::rawExchange(port_, c.requestLine + head + c.headers + "\r\n" + c.body, 10s);
    // Moves on to the next row instead of asserting, since leaving the test here would skip the
    // stop and leave the listener running.
    if (!reply) {
      ADD_FAILURE() << "no reply";
      continue;
    }
    EXPECT_EQ(reply->status, 403);
    EXPECT_NE(reply->head.find("\r\nContent-Type: text/plain; charset=utf-8"), std::string::npos)
        << reply->head;
    EXPECT_EQ(reply->body, "forbidden\n");
  }
  // Still empty after the refused POSTs, so none of them was queued.
  auto pending = send("GET", "/pending");
  EXPECT_EQ(pending ? pending->body : "", "[]\n");
  EXPECT_TRUE(send("POST", "/wakeup", "{}")); // without Origin, as the relay sends it
  triggerStop();
  ASSERT_TRUE(finish());
  // Only the request without Origin reached the log; the refused ones left no line.
  EXPECT_EQ(dir_.read("wakeup.log"), "WAKEUP {}\n");
}

TEST_F(WakeupRun, FlagsNotGivenComeFromTheWorktreePath) {
  slotFromPath_ = {"quarn-slot-7", port_};
  struct Case {
    bool slotGiven, portGiven;
    const char *slot;
    std::int64_t port; // 0: the path's port
    const char *healthz;
  };
  for (const Case &c :
       {Case{false, false, "", 0, "{\"slot\":\"quarn-slot-7\",\"status\":\"ok\"}\n"},
        Case{true, false, "s9", 0, "{\"slot\":\"s9\",\"status\":\"ok\"}\n"},
        Case{false, true, "", 0, "{\"slot\":\"quarn-slot-7\",\"status\":\"ok\"}\n"},
        Case{true, true, "", 0, ""}}) {
    SCOPED_TRACE(::testing::Message() << c.slotGiven << c.portGiven);
    options_.slot = c.slot;
    options_.slotGiven = c.slotGiven;
    options_.portGiven = c.portGiven;
    // When the port flag is not given, 19999 is a decoy. `waitServing()` polls `port_`, so a run
    // that wrongly used the option's value would time out.
    options_.port = c.portGiven ? port_ : 19999;
    options_.dispatcherUrl = "";
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Otherwise `triggerStop()` could find the previous row's callback and call it instead of
      // waiting for the new subscription. The old error text goes too, so the check for a notice
      // sees this row alone.
      onStop_ = nullptr;
      err_.clear();
    }
    start();
    ASSERT_TRUE(waitServing()) << err();
    auto health = send("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, c.healthz);
    triggerStop();
    ASSERT_TRUE(finish());
    EXPECT_EQ(err().find("notified"), std::string::npos); // --dispatcher-url ""
  }
}

TEST_F(WakeupRun, TheDefaultLogFileIsNamedAfterTheSlot) {
  // The process id keeps test processes running at the same time from sharing one file in `/tmp`.
  const std::string slot = "quarn-slot-test-" + std::to_string(::getpid());
  const std::string path = "/tmp/wakeup-" + slot + ".log";
  // An earlier process with the same id may have left a file, and the content is compared as a
  // whole below.
  std::filesystem::remove(path);
  options_.slot = slot;
  options_.slotGiven = true;
  options_.logFile = "";
  options_.logFileGiven = false;
  // Stray spaces and a repeated name: the filter line below must show them reduced to
  // `action_run,dispatch`.
  options_.events = " action_run, dispatch ,dispatch";
  start();
  ASSERT_TRUE(waitServing()) << err();
  ASSERT_TRUE(send("POST", "/wakeup", R"({"event":"dispatch"})"));
  // Outside the filter: the request still gets a reply, but the log must not contain it.
  ASSERT_TRUE(send("POST", "/wakeup", R"({"event":"stop"})"));
  triggerStop();
  ASSERT_TRUE(finish());
  // `rfind` with position 0 can match only at the start, so this checks that the text begins with
  // the log line.
  EXPECT_EQ(err().rfind("logging to " + path + "\n", 0), 0u) << err();
  EXPECT_NE(err().find("\nevent filter: action_run,dispatch\nwakeup listener ready"),
            std::string::npos);
  std::string content;
  {
    std::FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256];
    // The expected content is 28 bytes, so 256 is ample; a longer file would be cut short but
    // still compare unequal.
    content.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  EXPECT_EQ(content, "WAKEUP {\"event\":\"dispatch\"}\n");
  std::filesystem::remove(path);
}

TEST_F(WakeupRun, FailuresBeforeServing) {
  struct Case {
    const char *name;
    // Spoils one setting of the fresh baseline, so the error can be traced to that change.
    std::function<void(WakeupRun &)> setUp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing to watch", [](WakeupRun &t) { t.options_.relay.all = false; },
       "one of --issue, --branch, or --all is required"},
      {"log file", [](WakeupRun &t) { t.options_.logFile = "/nonexistent/dir/w.log"; },
       "opening log file /nonexistent/dir/w.log: open /nonexistent/dir/w.log: No such file or "
       "directory"},
      {"no address",
       [](WakeupRun &t) {
         t.env_.lanIP = [] {
           return Result<std::string>(fail("no non-loopback IPv4 address found"));
         };
       },
       "auto-detecting LAN IP: no non-loopback IPv4 address found"},
      {"relay refuses",
       [](WakeupRun &t) { t.relay_.reply("/register", {.status = 500, .body = "boom\n"}); },
       "registering with relay: relay returned HTTP 500: boom\n"},
  };
  for (const auto &c : cases) {
    // Undoes the previous case's change, including any reply set on the relay.
    configure();
    c.setUp(*this);
    // Called on the test's own thread, with no stop arranged, because each case must return before
    // serving. A case that got as far as serving would block here.
    auto r = runWakeup(options_, env_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// The port is bound before the registration: a listener that cannot have
// it registers nothing, so the relay never sends this slot's events to
// whichever listener holds the port.
TEST_F(WakeupRun, APortInUseFailsBeforeAnyRegistration) {
  // Holds the port until the end of the test, so the bind inside `runWakeup` must fail.
  net::HttpServer squatter;
  ASSERT_TRUE(squatter.bind("127.0.0.1", port_));
  configure();
  options_.relay.url = "http://given/wakeup";
  auto r = runWakeup(options_, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "listening on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
  // The log file is opened before the bind, so its line is the only output.
  EXPECT_EQ(err(), "logging to " + options_.logFile + "\n");
  EXPECT_EQ(relay_.requestCount(), 0u);
  EXPECT_EQ(dispatcher_.requestCount(), 0u);
}

TEST_F(WakeupRun, PeersThatNeverAnswerAtShutdownAreWaitedForOnlySoLong) {
  options_.slot = "s1";
  options_.slotGiven = true;
  // Short, so that two calls that time out one after the other do not slow the test much.
  env_.shutdownCallTimeout = 300ms;
  start();
  ASSERT_TRUE(waitServing()) << err();
  // Held only once the listener is serving: registration posts to this same path, so an earlier
  // hold would stall the start instead of the shutdown.
  relay_.hold("/register");
  dispatcher_.hold("/slot/free");
  triggerStop();
  // The run still succeeds: at shutdown, a peer that does not answer leads to a warning, not an
  // error.
  ASSERT_TRUE(finish());
  const std::string text = err();
  // The match stops before the elapsed time, which varies from run to run.
  EXPECT_NE(text.find("shutting down...\nwarning: deregister failed: DELETE \"" + relay_.url() +
                      "/register\": Operation timed out after "),
            std::string::npos)
      << text;
  // The dispatcher is still tried after the deregistration has failed.
  EXPECT_NE(text.find("\nwarning: dispatcher notify failed: POST \"" + dispatcher_.url() +
                      "/slot/free\": Operation timed out after "),
            std::string::npos)
      << text;
}

} // namespace
} // namespace quarn::agent
