// The dispatcher's HTTP interface, served on loopback, byte for byte.
#include <gtest/gtest.h>

#include "dispatcher/dispatcher_fixture.hpp"
#include "dispatcher/status_json.hpp"
#include "dispatcher/status_page.hpp"
#include "proc/process.hpp"
#include "support/raw_http.hpp"
#include "support/test_tools.hpp"

namespace quarn::dispatcher::testing {
namespace {

using namespace std::chrono_literals;

// Runs the dispatcher behind a real HTTP server on loopback and talks to it through the default
// HTTP client, so routing, status, headers and body are checked as a caller sees them. A test sets
// up its slots first, with makeSlots() or configs_, then calls serve(), since serve() builds the
// dispatcher; send(), claude() and expectText() work only after that. The fake slots, log and
// commenter of DispatcherTest show what a request caused.
class EndpointsTest : public DispatcherTest {
protected:
  // ASSERT_TRUE returns from serve() alone: if the server can't start, the test goes on with port_
  // still 0 and its requests fail.
  void serve() {
    makeDispatcher();
    server_ = std::make_unique<net::HttpServer>(dispatcherServerOptions());
    // The Router is a temporary, gone at the end of this statement. The routes it sets up must
    // therefore stand without it, and they are in place before start() lets requests in.
    Router(*server_, dispatcher_);
    // Port 0 makes the system pick a free port, so test processes running side by side don't
    // collide.
    auto port = server_->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }
  // Pending dispatcher work is settled before the server stops. server_ is null in a test that
  // never called serve().
  void TearDown() override {
    settle();
    if (server_) server_->stop();
  }
  // A request that gets no reply records a failure and yields a default response, so callers can
  // inspect the result without a check of their own.
  net::HttpResponse send(const std::string &method, const std::string &path,
                         std::string body = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.timeout = 20s;
    auto reply = net::defaultHttpClient().send(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : net::HttpResponse{};
  }
  // A /claude comment by ada on zembrook/quarn, posted to /wakeup.
  net::HttpResponse claude(int issue, const std::string &intent, const std::string &title = "T") {
    // title and intent are pasted into the JSON unescaped, so a quote, backslash or newline in
    // them would break the body. An empty intent leaves "/claude " with its trailing space.
    return send("POST", "/wakeup",
                R"({"event":"issue_comment","repo":"zembrook/quarn","issue":)" +
                    std::to_string(issue) + R"(,"title":")" + title +
                    R"(","user":"ada","comment":"/claude )" + intent + R"("})");
  }
  static void expectText(const net::HttpResponse &r, int status, const std::string &text) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, text + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }

  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
};

TEST_F(EndpointsTest, AFreshServiceListsItsSlotsAndAnEmptyQueue) {
  // Configured out of order on purpose: the listing sorts names as strings, so slot-10 comes
  // between slot-1 and slot-2.
  configs_ = {{"slot-2", "http://127.0.0.1:20000"},
              {"slot-10", "http://127.0.0.1:20008"},
              {"slot-1", "http://127.0.0.1:19999"}};
  serve();
  const auto slots = send("GET", "/slots");
  EXPECT_EQ(slots.status, 200);
  EXPECT_EQ(slots.header("Content-Type"), "application/json");
  // A slot without an assignment still has assigned_at, written as the first instant of year 1 in
  // UTC.
  const std::string zero = R"("status":"free","assigned_at":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(slots.body,
            R"({"queue_length":0,"slots":{)"
            R"("slot-1":{"Config":{"Name":"slot-1","URL":"http://127.0.0.1:19999"},)" +
                zero +
                R"(,"slot-10":{"Config":{"Name":"slot-10","URL":"http://127.0.0.1:20008"},)" +
                zero + R"(,"slot-2":{"Config":{"Name":"slot-2","URL":"http://127.0.0.1:20000"},)" +
                zero + "}}\n");
  const auto queue = send("GET", "/queue");
  EXPECT_EQ(queue.body, "[]\n");
  EXPECT_EQ(queue.header("Content-Type"), "application/json");
}

TEST_F(EndpointsTest, MethodsPathsAndHealth) {
  makeSlots(1);
  serve();
  // Health answers these three methods alike, with an empty body.
  for (const char *method : {"GET", "POST", "DELETE"}) {
    const auto r = send(method, "/healthz", "{}");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "") << method;
  }
  expectText(send("GET", "/wakeup"), 405, "method not allowed");
  expectText(send("GET", "/slot/free"), 405, "method not allowed");
  expectText(send("PUT", "/slots", "{}"), 405, "method not allowed");
  expectText(send("POST", "/queue", "{}"), 405, "method not allowed");
  expectText(send("GET", "/broadcast"), 405, "method not allowed");
  expectText(send("POST", "/status", "{}"), 405, "method not allowed");
  expectText(send("POST", "/metrics", "{}"), 405, "method not allowed");
  expectText(send("POST", "/", "{}"), 405, "method not allowed");
  // HEAD is refused on a path that serves GET, not answered as a GET without its body.
  const auto head = quarn::testing::rawExchange(
      port_, "HEAD /slots HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  // Paths match exactly: a trailing slash is not dropped, and "/slot", the start of "/slot/free",
  // is unknown.
  for (const char *path : {"/slots/", "/status/", "/index.html", "/slot"}) {
    expectText(send("GET", path), 404, "404 page not found");
  }
  // The refused requests left the slot unassigned.
  EXPECT_EQ(slot(1).status, "free");
}

TEST_F(EndpointsTest, WakeupAnswersAfterHandlingAndRefusesWhatItCannotRead) {
  makeSlots(1);
  serve();
  // Well-formed JSON with a field of the wrong type, here issue as a string, is refused like text
  // that doesn't parse.
  expectText(send("POST", "/wakeup", R"({"event":"issue_comment","issue":"3"})"), 400,
             "invalid JSON");
  expectText(send("POST", "/wakeup", "not json"), 400, "invalid JSON");
  // The body is cut after 64 KiB, so a longer event never parses.
  const std::string longComment(70000, 'x');
  // 70000 characters pass the 65536-byte limit, so the cut falls inside the comment string and the
  // closing quote and brace are lost.
  expectText(send("POST", "/wakeup",
                  R"({"event":"issue_comment","repo":"a/b","issue":1,"comment":"/claude )" +
                      longComment + R"("})"),
             400, "invalid JSON");
  EXPECT_TRUE(log_.lines().empty());

  // title and user may be absent; the request is still dispatched.
  auto r =
      send("POST", "/wakeup",
           R"({"event":"issue_comment","repo":"zembrook/quarn","issue":5,"comment":"/claude go"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // Answered only after the dispatch and its comment.
  EXPECT_EQ(slot(1).assignment.value().issue, 5);
  EXPECT_EQ(commenter_->comments().size(), 1u);

  // Four events follow that are answered 200 without a dispatch, but only three log lines are
  // expected: a comment without the command passes silently. Event names are case-sensitive, and a
  // missing event is reported as "".
  log_.clear();
  EXPECT_EQ(send("POST", "/wakeup",
                 R"({"event":"issue_comment","repo":"a/b","issue":1,"comment":"no command"})")
                .status,
            200);
  EXPECT_EQ(send("POST", "/wakeup", R"({"event":"Issue_Comment","comment":"/claude x"})").status,
            200);
  EXPECT_EQ(send("POST", "/wakeup",
                 R"({"event":"action_run","repo":"a/b","branch":"main","status":"success"})")
                .status,
            200);
  EXPECT_EQ(send("POST", "/wakeup", "{}").status, 200);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "dispatcher: ignoring event type \"Issue_Comment\"",
                "dispatcher: action_run event repo=a/b branch=main status=success (no action)",
                "dispatcher: ignoring event type \"\""}));
  EXPECT_EQ(commenter_->comments().size(), 1u);
}

TEST_F(EndpointsTest, AQueueListingAndAFreeNoticeForOtherWorkOnTheWire) {
  // With a single slot, issue 1 takes it and issues 2, 3 and 4 must queue.
  makeSlots(1);
  serve();
  EXPECT_EQ(claude(1, "a").status, 200);
  EXPECT_EQ(claude(2, "b").status, 200);
  // The command's text on the next line, markup, and no text at all.
  EXPECT_EQ(send("POST", "/wakeup",
                 R"({"event":"issue_comment","repo":"zembrook/quarn","issue":3,"title":"T",)"
                 R"("user":"ada","comment":"Please:\n/claude\n  fix <b> & go\nthanks"})")
                .status,
            200);
  EXPECT_EQ(claude(4, "").status, 200);
  const auto queue = send("GET", "/queue");
  EXPECT_EQ(queue.status, 200);
  EXPECT_EQ(queue.header("Content-Type"), "application/json");
  EXPECT_EQ(queue.body,
            R"([{"evt":{"event":"issue_comment","repo":"zembrook/quarn","issue":2,"title":"T",)"
            R"("user":"ada","comment":"/claude b"},"intent":"b"},)"
            R"({"evt":{"event":"issue_comment","repo":"zembrook/quarn","issue":3,"title":"T",)"
            R"("user":"ada","comment":"Please:\n/claude\n  fix \u003cb\u003e \u0026 go\nthanks"},)"
            R"("intent":"fix \u003cb\u003e \u0026 go"},)"
            R"({"evt":{"event":"issue_comment","repo":"zembrook/quarn","issue":4,"title":"T",)"
            R"x("user":"ada","comment":"/claude "},"intent":"(no specific instructions)"}])x"
            "\n");
  // A free notice naming issue 7 must not release a slot working on issue 1.
  expectText(send("POST", "/slot/free", R"({"slot":"quarn-slot-1","issue":7})"), 409,
             "slot is busy on another issue");
  EXPECT_EQ(slot(1).assignment.value().issue, 1);
  expectText(send("POST", "/slot/free", R"({"slot":"quarn-slot-1","issue":true})"), 400,
             "invalid issue");
}

// /status, /metrics and the page of a dispatcher with a busy slot and a
// queued request.
TEST_F(EndpointsTest, StatusMetricsAndThePage) {
  makeSlots(1);
  serve();
  EXPECT_EQ(claude(1, "a", "T<1>").status, 200);
  EXPECT_EQ(claude(2, "b", "T<2>").status, 200);
  // An event that leads to no dispatch still counts in relay_events.
  EXPECT_EQ(send("POST", "/wakeup", R"({"event":"push","repo":"zembrook/quarn"})").status, 200);

  const auto status = send("GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  // Parsing the reply back compares values, so the escaped title must come out as "T<1>" again.
  auto read = readStatusReply(status.body);
  ASSERT_TRUE(read) << read.error().message() << "\n" << status.body;
  ASSERT_EQ(read->slots.size(), 1u);
  EXPECT_EQ(read->slots[0].name, "quarn-slot-1");
  EXPECT_EQ(read->slots[0].url, fake(1).url());
  ASSERT_TRUE(read->slots[0].assignment);
  EXPECT_EQ(read->slots[0].assignment->issue, 1);
  EXPECT_EQ(read->slots[0].assignment->title, "T<1>");
  EXPECT_EQ(read->slots[0].assignment->intent, "a");
  ASSERT_EQ(read->queue.size(), 1u);
  EXPECT_EQ(read->queue[0].evt.issue, 2);
  EXPECT_EQ(read->queue[0].evt.user, "ada");
  // Two comments and one push give relay_events 2 and 1. Issue 1 found the slot free and counts as
  // a "new" dispatch; issue 2 counts as queued, so claude_requests is 2.
  for (const char *part :
       {R"("counters":{"claude_requests":2,"comment_failures":0,)"
        R"("dispatches":{"drain":0,"follow_up":0,"new":1},"queued":1,"refused":0,)"
        R"("relay_events":{"issue_comment":2,"push":1},"slot_contact_failures":{},"stops":0})",
        R"({"issue":2,"kind":"request","outcome":"queued","repo":"zembrook/quarn","time":")",
        R"("outcome":"dispatched to quarn-slot-1")", R"("version":"")"}) {
    EXPECT_NE(status.body.find(part), std::string::npos) << part << "\n" << status.body;
  }

  const auto metrics = send("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), kMetricsContentType);
  // The newline in each entry pins the whole value; without it "1" would also match "10".
  for (const char *line :
       {"quarn_dispatcher_relay_events_total{type=\"push\"} 1\n",
        "quarn_dispatcher_dispatches_total{kind=\"new\"} 1\n", "quarn_dispatcher_queued_total 1\n",
        "quarn_dispatcher_slots{state=\"busy\"} 1\n", "quarn_dispatcher_queue_length 1\n",
        "quarn_dispatcher_acceptance_seconds_count 1\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
  // promtool reads the metrics from standard input. check is empty when it can't be run; otherwise
  // even a lint remark fails the test, since no output is allowed.
  auto check = proc::runProcess({.argv = {"promtool", "check", "metrics"}, .input = metrics.body});
  if (check) {
    EXPECT_TRUE(check->success()) << check->out << check->err << "\n" << metrics.body;
    EXPECT_EQ(check->out + check->err, "") << metrics.body;
  }

  const auto page = send("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // statusPageHtml() is given no dispatcher state, so the page must be the same with a busy slot
  // and a queue.
  EXPECT_EQ(page.body, statusPageHtml());
  // The skip comes last so that the page is checked even without promtool.
  if (!check) {
    QUARN_SKIP_WITHOUT_TOOL(
        "promtool is not installed (Debian package prometheus): " << check.error().message());
  }
}

TEST_F(EndpointsTest, SlotFreeChecksItsBodyAndName) {
  makeSlots(1);
  serve();
  // Unlike /wakeup, unparsable JSON gets the same answer here as a missing, empty or mistyped
  // name.
  for (const char *bad : {R"({"slot":""})", "{}", "not json", R"({"slot":1})"}) {
    expectText(send("POST", "/slot/free", bad), 400, "slot is required");
  }
  expectText(send("POST", "/slot/free"), 400, "slot is required");
  expectText(send("POST", "/slot/free", R"({"slot":"slot-1"})"), 404, "unknown slot");
  EXPECT_TRUE(log_.lines().empty());
  // issue is optional and unknown keys are ignored.
  const auto ok = send("POST", "/slot/free", R"({"slot":"quarn-slot-1","extra":true})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  settle();
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"dispatcher: slot quarn-slot-1 marked free"});
}

TEST_F(EndpointsTest, BroadcastReachesEverySlotAndCountsFailures) {
  makeSlots(3);
  // A fourth slot on loopback port 1, where no server is expected, supplies the one failure.
  configs_.push_back({"quarn-slot-4", "http://127.0.0.1:1"});
  serve();
  // Makes one slot busy; sent must still be 3. The log is cleared so that only broadcast lines
  // remain.
  dispatcher_->dispatchIssue(commentEvent(1, ""), "busy slots get it too");
  log_.clear();
  const auto r = send("POST", "/broadcast", R"({"message":"restart <now> & go","n":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"failed\":1,\"sent\":3}\n");
  // The body is parsed and written anew for the slots: "event":"broadcast" is added when absent,
  // keys are sorted and markup is escaped.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(fake(i).wakeups().back(),
              R"({"event":"broadcast","message":"restart \u003cnow\u003e \u0026 go","n":1})");
  }
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, as the rest is the connection error's own text.
  EXPECT_TRUE(lines[0].starts_with("dispatcher: broadcast to slot quarn-slot-4 failed: "))
      << lines[0];
  EXPECT_EQ(lines[1], "dispatcher: broadcast sent=3 failed=1");

  // An event key already present is kept, even when empty. Sorting reaches nested objects, while
  // array order stays.
  send("POST", "/broadcast", R"({"event":"","message":"m","x":[1.5,{"b":2,"a":null}]})");
  EXPECT_EQ(fake(1).wakeups().back(), R"({"event":"","message":"m","x":[1.5,{"a":null,"b":2}]})");
  // The message must be a JSON object; arrays, numbers and null are refused although they parse.
  for (const char *bad : {"[]", "3", "null", "{", ""}) {
    expectText(send("POST", "/broadcast", bad), 400, "invalid JSON");
  }
  expectText(send("POST", "/broadcast", R"({"message":")" + std::string(70000, 'm') + R"("})"), 400,
             "invalid JSON");
}

// TZ belongs to the whole process, so it is put back at the end. The EXPECT checks don't return
// early, which lets the restore run after a failure.
TEST(AssignedAt, RFC3339WithTrimmedFractionAndLocalOffset) {
  const char *old = std::getenv("TZ");
  // Copied because setenv() may invalidate the pointer from getenv(). Later old serves only to
  // tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  const auto at = [](long long seconds, long long nanos) {
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
  };
  setenv("TZ", "UTC", 1);
  // tzset() makes the C library take up the changed TZ.
  tzset();
  EXPECT_EQ(formatAssignedAt(std::nullopt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatAssignedAt(at(1796000000, 0)), "2026-11-30T00:53:20Z");
  // 120000000 ns is .120000000, trimmed to .12; a zero fraction is dropped along with its point.
  EXPECT_EQ(formatAssignedAt(at(1796000000, 120000000)), "2026-11-30T00:53:20.12Z");
  // POSIX TZ offsets count westward, so -5:30 lies east of UTC: 00:53:20 becomes 06:23:20+05:30.
  // The 1000 ns give .000001, leading zeros kept.
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  EXPECT_EQ(formatAssignedAt(at(1796000000, 1000)), "2026-11-30T06:23:20.000001+05:30");
  setenv("TZ", "ABC+3", 1);
  tzset();
  // Three hours west of UTC, 00:53:20 falls on the previous day at 21:53:20.
  EXPECT_EQ(formatAssignedAt(at(1796000000, 0)), "2026-11-29T21:53:20-03:00");
  // The value for no assignment stays in UTC whatever the local zone.
  EXPECT_EQ(formatAssignedAt(std::nullopt), "0001-01-01T00:00:00Z");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

} // namespace
} // namespace quarn::dispatcher::testing
