// The relay's /status JSON, its terminal view and `relay status` against a
// scripted relay.
#include "relayservice/status_command.hpp"

#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "net/headers.hpp"
#include "relayservice/status_json.hpp"
#include "relayservice/status_view.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

namespace quarn::relayservice {
namespace status_test {
namespace {

using namespace std::chrono_literals;
using relayd::DeliveryOutcome;

// Checks the relay's status from its JSON to the terminal, with one fixture as the thread through
// it. kFixture is read into a RelayStatus, written back to the same text, and rendered as tables;
// the command tests serve that same text from a scripted HTTP client and expect kTables on the
// output stream. Ages depend on the current time and line breaks on the width, so both are passed
// in, and kTables holds only for 19:00:00Z and 120 columns. Times in the tests go through this
// helper, which dereferences the parse result at once and so needs valid RFC 3339 text.
relayd::WallClock::time_point at(const char *text) { return *parseRfc3339(text); }

// A relay an hour after its start: a listener on issue 12, and the
// dispatcher's wildcard registration, down for half a minute with three
// events waiting; three of Forgejo's deliveries, newest first.
constexpr char kFixture[] =
    R"({"version":"1.2.3","started":"2026-12-16T18:00:00Z","waiting":3,)"
    R"("counters":{"received":12,"accepted":9,"ignored":1,"duplicates":1,"invalidSignatures":1,)"
    R"("badRequests":0,"unavailable":0,"delivered":15,"retried":2,"dropped":0,"removed":0},)"
    R"("registrations":[{"repo":"o/r","issue":12,"branch":"","url":"http://127.0.0.1:19999/wakeup?key=…",)"
    R"("waiting":0,"sending":false,"lastDelivered":"2026-12-16T18:55:00Z","lastFailure":null,"lastError":""},)"
    R"({"repo":"o/r","issue":0,"branch":"","url":"http://10.0.0.5:18081/wakeup","waiting":3,"sending":true,)"
    R"("lastDelivered":"2026-12-16T18:30:00Z","lastFailure":"2026-12-16T18:59:30Z",)"
    R"("lastError":"connect: Connection refused"}],)"
    R"("deliveries":[{"at":"2026-12-16T18:59:00Z","id":"6f1c2a9e","event":"issue_comment",)"
    R"("outcome":"accepted","listeners":2,"detail":""},)"
    R"({"at":"2026-12-16T18:58:00Z","id":"51d0b7c4","event":"push","outcome":"ignored","listeners":0,)"
    R"("detail":"event push is not passed on"},)"
    R"({"at":"2026-12-16T18:40:00Z","id":"","event":"issue_comment","outcome":"invalid signature",)"
    R"("listeners":0,"detail":"no secret matches"}]})";

// What kFixture looks like at 19:00:00Z: a delivery at 18:55:00 shows as 5m, one at 18:30:00 as
// 30m, the failure at 18:59:30 as 30s, and a null time as "-". Issue 0 is shown as "all". Rows
// whose last cells are empty end without trailing blanks. The seven counters of the second line
// take 101 columns, so they stay on one line here.
const std::string kTables =
    "version 1.2.3  started 2026-12-16T18:00:00Z (1h ago)  waiting 3\n"
    "received 12  accepted 9  ignored 1  duplicates 1  invalid signatures 1  bad requests 0  "
    "unavailable 0\n"
    "delivered 15  retried 2  dropped 0  listeners removed 0\n"
    "\n"
    "REPO  FOR  WAITING  DELIVERED  FAILED  URL                                  ERROR\n"
    "o/r   #12  0        5m         -       http://127.0.0.1:19999/wakeup?key=…\n"
    "o/r   all  3        30m        30s     http://10.0.0.5:18081/wakeup         connect: "
    "Connection refused\n"
    "\n"
    "AGE  EVENT          OUTCOME            LISTENERS  ID        DETAIL\n"
    "1m   issue_comment  accepted           2          6f1c2a9e\n"
    "2m   push           ignored            0          51d0b7c4  event push is not passed on\n"
    "20m  issue_comment  invalid signature  0                    no secret matches\n";

// Uses EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. On a
// failed read the caller gets an empty status and its own checks fail in turn.
relayd::RelayStatus fixture() {
  auto status = readRelayStatus(kFixture);
  EXPECT_TRUE(status) << status.error().message();
  return status ? *status : relayd::RelayStatus{};
}

TEST(RelayStatusJson, ReadsBackWhatItWrites) {
  const relayd::RelayStatus status = fixture();
  // Compares the whole text, so the order of members, null for an absent time and the already
  // masked key must all survive reading and writing.
  EXPECT_EQ(writeRelayStatus(status), kFixture);
  EXPECT_EQ(status.version, "1.2.3");
  EXPECT_EQ(status.started, at("2026-12-16T18:00:00Z"));
  EXPECT_EQ(status.waiting, 3u);
  EXPECT_EQ(status.counters.invalidSignatures, 1u);
  EXPECT_EQ(status.counters.delivered, 15u);
  ASSERT_EQ(status.registrations.size(), 2u);
  EXPECT_EQ(status.registrations[0].registration.issue, 12);
  // A JSON null reads as no time at all, not as the epoch.
  EXPECT_EQ(status.registrations[0].lastFailure, std::nullopt);
  EXPECT_TRUE(status.registrations[1].sending);
  EXPECT_EQ(status.registrations[1].lastFailure, at("2026-12-16T18:59:30Z"));
  ASSERT_EQ(status.deliveries.size(), 3u);
  EXPECT_EQ(status.deliveries[2].outcome, DeliveryOutcome::invalidSignature);
  EXPECT_EQ(status.deliveries[1].detail, "event push is not passed on");
}

// The key and the token a listener registered with never leave the relay;
// the fraction of a second is not written.
TEST(RelayStatusJson, MasksKeysAndWritesWholeSeconds) {
  relayd::RelayStatus status;
  // The .75 is there to be lost: the text written below has 18:00:00Z.
  status.started = at("2026-12-16T18:00:00.75Z");
  relayd::RegistrationStatus r;
  r.registration = {.repo = "o/r",
                    .issue = 0,
                    .branch = "main",
                    .url = "http://h:1/wakeup?token=t0k3n&key=s3cr3t-s3cr3t-s3cr3t"};
  status.registrations.push_back(r);
  // One delivery for each outcome listed, so that every one of these names is written and read
  // back.
  for (DeliveryOutcome outcome : {DeliveryOutcome::accepted, DeliveryOutcome::ignored,
                                  DeliveryOutcome::duplicate, DeliveryOutcome::invalidSignature,
                                  DeliveryOutcome::badRequest, DeliveryOutcome::unavailable}) {
    status.deliveries.push_back({.at = status.started, .outcome = outcome});
  }
  const std::string body = writeRelayStatus(status);
  EXPECT_EQ(body.find("s3cr3t"), std::string::npos) << body;
  EXPECT_EQ(body.find("t0k3n"), std::string::npos) << body;
  // The writer escapes '&' as every body of ours does.
  EXPECT_NE(body.find(R"("url":"http://h:1/wakeup?token=…\u0026key=…")"), std::string::npos)
      << body;
  // The seconds end at "00Z", without the fraction.
  EXPECT_NE(body.find(R"("started":"2026-12-16T18:00:00Z")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("outcome":"invalid signature")"), std::string::npos) << body;
  auto back = readRelayStatus(body);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->deliveries.size(), status.deliveries.size());
  for (std::size_t i = 0; i < status.deliveries.size(); ++i)
    EXPECT_EQ(back->deliveries[i].outcome, status.deliveries[i].outcome) << i;
  // Writing is stable: a masked URL and a time cut to whole seconds come out the same the second
  // time.
  EXPECT_EQ(writeRelayStatus(*back), body);
}

TEST(RelayStatusJson, TakesUnknownAndMissingMembers) {
  // "uptime", "new" and "colour" are names the reader does not know and passes over, whatever
  // their type. Members left out, such as "version", keep their defaults, and a null list reads as
  // an empty one. Only "started" is required, as the next test shows.
  auto status = readRelayStatus(
      R"({"started":"2026-12-16T18:00:00Z","uptime":5,"counters":{"received":1,"new":{}},)"
      R"("registrations":[{"repo":"o/r","url":"http://h:1/w","colour":"blue"}],"deliveries":null})");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->counters.received, 1u);
  ASSERT_EQ(status->registrations.size(), 1u);
  EXPECT_EQ(status->registrations[0].registration.url, "http://h:1/w");
  // An absent time reads the same as a null one.
  EXPECT_EQ(status->registrations[0].lastDelivered, std::nullopt);
  EXPECT_TRUE(status->deliveries.empty());
}

TEST(RelayStatusJson, RefusalsNameTheMember) {
  const std::string started = R"("started":"2026-12-16T18:00:00Z")";
  std::string manyDeliveries = "{" + started + R"(,"deliveries":[)";
  // The <= makes one entry more than the limit: i runs from 0 to 200, which is 201 entries, and
  // the error below speaks of more than 200.
  for (std::size_t i = 0; i <= relayd::kLastDeliveries; ++i)
    manyDeliveries += std::string(i > 0 ? "," : "") + R"({"outcome":"ignored"})";
  manyDeliveries += "]}";
  struct Case {
    std::string body;
    std::string error;
  };
  // Each level adds its own prefix to the error, and entries count from 1: the url 7 sits in the
  // second registration and is reported as entry 2. In the raw string, "lost\n" holds a JSON
  // escape that decodes to a real newline; the message must show it escaped again, so that the
  // error stays on one line.
  const Case cases[] = {
      {"[]", "reading /status: cannot read array as an object"},
      {R"({"version":"1"})", "reading /status: member \"started\": missing"},
      {R"({"started":"yesterday"})", "reading /status: member \"started\": not an RFC 3339 time"},
      {"{" + started + R"(,"waiting":"3"})",
       "reading /status: member \"waiting\": cannot read string as a count"},
      {"{" + started + R"(,"counters":{"received":-1}})",
       "reading /status: member \"counters\": member \"received\": cannot read a negative "
       "number as a count"},
      {"{" + started + R"(,"registrations":[{"url":"http://h:1/w"},{"url":7}]})",
       "reading /status: member \"registrations\": entry 2: member \"url\": cannot read number "
       "as a string"},
      {"{" + started + R"(,"registrations":{}})",
       "reading /status: member \"registrations\": cannot read object as an array"},
      {"{" + started + R"(,"deliveries":[{"outcome":"lost\n"}]})",
       "reading /status: member \"deliveries\": entry 1: member \"outcome\": unknown outcome "
       "\"lost\\n\""},
      {"{" + started + R"(,"deliveries":[{"outcome":"accepted","at":"then"}]})",
       "reading /status: member \"deliveries\": entry 1: member \"at\": not an RFC 3339 time"},
      {manyDeliveries, "reading /status: member \"deliveries\": more than 200 entries"},
  };
  for (const Case &c : cases) {
    auto status = readRelayStatus(c.body);
    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error().message(), c.error);
  }
}

TEST(RelayStatusView, NarrowAndColoured) {
  const relayd::RelayStatus status = fixture();
  const auto now = at("2026-12-16T19:00:00Z");
  // Counters wrap between items, never inside one. The first four take 48 of the 50 columns and
  // "invalid signatures 1" would need 22 more, so it starts a new line; there "unavailable 0"
  // would end at column 51 and moves on as well. In the first table URL and ERROR are cut with "…"
  // until the widest row is exactly 50. The second table leaves out ID and DETAIL, since the
  // columns before them already take 48.
  EXPECT_EQ(renderRelayStatus(status, {.width = 50, .now = now}),
            "version 1.2.3  started 2026-12-16T18:00:00Z (1h ago)  waiting 3\n"
            "received 12  accepted 9  ignored 1  duplicates 1\n"
            "invalid signatures 1  bad requests 0\n"
            "unavailable 0\n"
            "delivered 15  retried 2  dropped 0\n"
            "listeners removed 0\n"
            "\n"
            "REPO  FOR  WAITING  DELIVERED  FAILED  URL   ERROR\n"
            "o/r   #12  0        5m         -       htt…\n"
            "o/r   all  3        30m        30s     htt…  conn…\n"
            "\n"
            "AGE  EVENT          OUTCOME            LISTENERS\n"
            "1m   issue_comment  accepted           2\n"
            "2m   push           ignored            0\n"
            "20m  issue_comment  invalid signature  0\n");
  // A width of 200 leaves every cell uncut, so each colour sequence encloses the full text
  // searched for below.
  const std::string coloured = renderRelayStatus(status, {.color = true, .width = 200, .now = now});
  EXPECT_NE(coloured.find("\x1b[1mREPO\x1b[0m"), std::string::npos) << coloured;
  // Red, because this listener's last failure at 18:59:30 is later than its last delivery at
  // 18:30:00.
  EXPECT_NE(coloured.find("\x1b[31m30s\x1b[0m"), std::string::npos) << "a listener failing now";
  EXPECT_NE(coloured.find("\x1b[32maccepted\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[31minvalid signature\x1b[0m"), std::string::npos) << coloured;
}

// Texts from the relay cannot drive the terminal; the table shows the newest
// deliveries and says where the rest are.
TEST(RelayStatusView, CleansTextsAndShowsTheNewestDeliveries) {
  relayd::RelayStatus status;
  status.started = at("2026-12-16T18:00:00Z");
  // ESC [2J would clear the screen. Only the ESC byte is replaced, by U+FFFD; the rest is harmless
  // as plain text and stays readable.
  status.version = "1\x1b[2J";
  // The branch ends in BEL, another control character. With an issue and a branch both set, the
  // FOR column joins them as "#7, fix".
  status.registrations.push_back(
      {.registration = {.repo = "o/r", .issue = 7, .branch = "fix\x07", .url = "http://h:1/w"}});
  // Twelve deliveries with ids 0 to 11, the newest first as the relay lists them, so the table
  // should hold 0 to 9 and leave out 10 and 11.
  for (int i = 0; i < 12; ++i)
    status.deliveries.push_back({.at = status.started, .id = std::to_string(i), .event = "push"});
  const std::string out = renderRelayStatus(status, {.width = 100, .now = status.started});
  EXPECT_TRUE(out.starts_with("version 1\uFFFD[2J  started")) << out;
  EXPECT_NE(out.find("o/r   #7, fix\uFFFD  0"), std::string::npos) << out;
  // No delivery has a detail, so the id is the last text on its row and the newline follows it
  // directly. Matching the newline and the blanks before it keeps digits elsewhere in the output
  // from counting.
  EXPECT_NE(out.find("  9\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("  10\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("The newest 10 of 12 deliveries; --json shows them all.\n")) << out;

  // Both lists empty: each table gives way to a sentence instead of a lone header.
  const std::string empty = renderRelayStatus({.started = status.started}, {.now = status.started});
  EXPECT_TRUE(empty.ends_with("\n\nNo registrations.\n\nNo deliveries yet.\n")) << empty;
}

// The command in-process against a scripted relay.
class RelayStatusCommand : public ::testing::Test {
protected:
  // The .test domain is reserved and does not resolve, and the requests go to the scripted client
  // in any case.
  static constexpr char kUrl[] = "http://relay.test:18080";

  // The width of 120 and the time of 19:00:00Z are the ones kTables was written for. Output
  // gathers in out_ over all runs of a test, so a test with several runs sees their sum.
  Result<void> run(RelayStatusOptions options) {
    RelayStatusEnvironment env;
    env.http = &http_;
    env.view.width = 120;
    env.now = [] { return at("2026-12-16T19:00:00Z"); };
    return runRelayStatus(options, env, out_);
  }
  std::string keyFile() {
    // The characters &, /, + and = have a meaning in URLs, so a key sent in a query would need
    // escaping. The newline ends the line in the file and is not part of the key.
    const auto path = dir_.write("key", "s3cr&t/+=0123456789\n");
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path.string();
  }
  quarn::testing::ScriptedHttp http_;
  quarn::testing::TempDir dir_;
  std::ostringstream out_;
};

TEST_F(RelayStatusCommand, PrintsTheTables) {
  http_.answer(std::string(kUrl) + "/status", 200, kFixture);
  // The trailing slash must not double: the request below goes to kUrl + "/status".
  ASSERT_TRUE(run({.relayUrl = std::string(kUrl) + "/", .timeoutSeconds = 0}));
  EXPECT_EQ(out_.str(), kTables);
  ASSERT_EQ(http_.requests.size(), 1u);
  const net::HttpRequest &sent = http_.requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, std::string(kUrl) + "/status");
  // Without a key file no Authorization header is sent at all, not even an empty one.
  EXPECT_EQ(net::findHeader(sent.headers, "Authorization"), std::nullopt);
  EXPECT_EQ(sent.timeout, std::nullopt) << "--timeout 0 waits without a bound";
  // The reply is read up to a fixed size, so whatever answers at that address cannot make the
  // command read on without end.
  EXPECT_EQ(sent.maxBodyBytes, kMaxRelayStatusBytes);
}

// The reply as it came; the key in a header, not in the URL (errors show
// the URL).
TEST_F(RelayStatusCommand, JsonPrintsTheReplyAsItCameAndSendsTheKey) {
  // The added newline makes the reply differ from what the writer would produce. Finding it in the
  // output shows that the body is passed through, not parsed and written again.
  http_.answer(std::string(kUrl) + "/status", 200, std::string(kFixture) + "\n");
  ASSERT_TRUE(run({.relayUrl = kUrl, .json = true, .keyFile = keyFile()}));
  EXPECT_EQ(out_.str(), std::string(kFixture) + "\n");
  ASSERT_EQ(http_.requests.size(), 1u);
  EXPECT_EQ(http_.requests[0].url, std::string(kUrl) + "/status");
  EXPECT_EQ(net::findHeader(http_.requests[0].headers, "Authorization"),
            "Bearer s3cr&t/+=0123456789");
  // No timeout was given in the options, so this is the default of ten seconds.
  EXPECT_EQ(http_.requests[0].timeout, std::chrono::milliseconds(10s));
}

TEST_F(RelayStatusCommand, FailuresNameTheRelay) {
  // The reply's trailing newline must not end up in the error, which is compared whole below.
  http_.answer(std::string(kUrl) + "/status", 401, "key required\n");
  auto refused = run({.relayUrl = kUrl});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            std::string("relay at ") + kUrl + " returned HTTP 401: key required");

  const std::string gone = "http://gone.test:18080";
  // This URL fails without any HTTP status, which gives a different error from a relay that
  // answers with a refusal.
  http_.breakUrl(gone + "/status");
  auto silent = run({.relayUrl = gone + "/"});
  ASSERT_FALSE(silent);
  // Only the start is compared, since the rest is the client's own text. The relay is named
  // without the slash it was given with.
  EXPECT_TRUE(silent.error().message().starts_with("relay at " + gone + " does not answer: "))
      << silent.error().message();

  // Something else on the port: a page, not the relay's JSON.
  const std::string other = "http://other.test:18080";
  http_.answer(other + "/status", 200, "<html>it works</html>");
  auto page = run({.relayUrl = other});
  ASSERT_FALSE(page);
  // A 200 is not enough: the body must also parse, and the error comes from the same reader as in
  // the JSON tests.
  EXPECT_TRUE(page.error().message().starts_with("reading /status: ")) << page.error().message();
  // After three failed runs the output is still empty; errors come back in the result for the
  // caller to show.
  EXPECT_EQ(out_.str(), "");
}

// A frame for each turn, an error shown in its place, until the stop.
TEST_F(RelayStatusCommand, WatchRedrawsUntilStopped) {
  http_.answer(std::string(kUrl) + "/status", 200, kFixture);
  // Built here and not through run(), because that helper sets no pauseOrStop.
  RelayStatusEnvironment env;
  env.http = &http_;
  env.view.width = 120;
  env.now = [] { return at("2026-12-16T19:00:00Z"); };
  int pauses = 0;
  // Called after each frame, with true meaning stop. The first pause makes the second frame a 503,
  // the second brings the fixture back for the third frame, and the third stops the watch: three
  // requests for three pauses.
  env.pauseOrStop = [&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, kRelayWatchInterval);
    if (++pauses == 1) http_.answer(std::string(kUrl) + "/status", 503, "busy");
    if (pauses == 2) http_.answer(std::string(kUrl) + "/status", 200, kFixture);
    return pauses == 3;
  };
  // The watch succeeds although its second frame was an error; a failed poll is shown and does not
  // end it.
  ASSERT_TRUE(runRelayStatus({.relayUrl = kUrl, .watch = true}, env, out_));
  EXPECT_EQ(http_.requests.size(), 3u);
  // A blank line follows each frame, the error's too. The third frame equals the first, so nothing
  // of the error is left behind.
  EXPECT_EQ(out_.str(),
            kTables + "\n" + "relay at " + kUrl + " returned HTTP 503: busy\n\n" + kTables + "\n");
}

} // namespace
} // namespace status_test
} // namespace quarn::relayservice
