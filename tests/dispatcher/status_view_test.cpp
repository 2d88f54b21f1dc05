/*
 * Checks how a status reply becomes terminal text, first through rendering alone and then through
 * the whole status command. Rendering tests pass JSON through readStatusReply before comparing the
 * text, so they depend on parsing as well as on layout. Command tests run against a scripted HTTP
 * double that records requests, and look at what was sent, what reached the output stream and
 * which error came back. Ages need no clock, because the present is worked out from the reply's
 * own start time and uptime.
 */
#include "status/status_view.hpp"

#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "net/headers.hpp"
#include "status/status_command.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

namespace quarn::dispatcher {
namespace {

using namespace std::chrono_literals;

// What a dispatcher with three slots and one queued request answers, an
// hour after it started: slot-1 took issue 12 five minutes ago, slot-2 did
// not answer, bob's request waits since two minutes.
constexpr char kFixture[] =
    R"({"counters":{},"events":[],)"
    R"("queue":[{"intent":"add a test\u001b[31m","issue":7,"position":1,"queued_at":"2026-12-16T18:58:00Z","repo":"o/r","user":"bob"}],)"
    R"("slots":[{"assigned_at":"2026-12-16T18:55:00Z","intent":"fix it","issue":12,"last_failure":null,)"
    R"("name":"slot-1","repo":"o/r","state":"busy","title":"Fix the login page\u001b[2J when the session has expired",)"
    R"("url":"http://127.0.0.1:19999","user":"ada"},)"
    R"({"assigned_at":null,"intent":null,"issue":null,"last_failure":{"reason":"healthz unreachable","time":"2026-12-16T18:59:00Z"},)"
    R"("name":"slot-2","repo":null,"state":"down","title":null,"url":"http://127.0.0.1:20000","user":null},)"
    R"({"assigned_at":null,"intent":null,"issue":null,"last_failure":null,"name":"slot-3","repo":null,)"
    R"("state":"free","title":null,"url":"http://127.0.0.1:20001","user":null}],)"
    R"("started_at":"2026-12-16T18:00:00Z","uptime_seconds":3600,"version":"1.2.3"})";

// For the fixture the present is 18:00:00 plus 3600 s, so 19:00:00, which makes the ages 5m and
// 2m. An unreadable body fails the test and renders as an empty string instead of dereferencing a
// result that holds no status.
std::string rendered(const StatusViewOptions &options, const std::string &body = kFixture) {
  auto status = readStatusReply(body);
  EXPECT_TRUE(status) << status.error().message();
  return status ? renderStatus(*status, options) : "";
}

TEST(StatusView, Tables) {
  // The escape character in the fixture's title turns into one U+FFFD, while the harmless rest of
  // the sequence stays as plain text.
  const std::string title = "Fix the login page\uFFFD[2J when the session has expired";
  const std::string gap(48, ' '); // TITLE's 51 characters and two, less its heading
  struct Case {
    const char *name;
    StatusViewOptions options;
    std::string expected;
  };
  // Slot columns up to USER take 35 characters with gaps. At width 60 that leaves 25, less a gap
  // of 2: the intent needs 6, so the title gets 17. At 55 there are 18 to share and neither text
  // fits in 9, so both are cut to 9, ellipsis included. At 20 the two columns go, but the others
  // stay whole even past the width. In colour, padding follows the reset code, so columns line up
  // by visible text. Rows without a title end with no trailing spaces.
  const Case cases[] = {
      {"plain, wide enough for everything",
       {.color = false, .width = 100},
       "SLOT    STATE  ISSUE  SINCE  USER  TITLE" + gap + "INTENT\n" +
           "slot-1  busy   #12    5m     ada   " + title + "  fix it\n" +
           "slot-2  down   -      -      -\n"
           "slot-3  free   -      -      -\n"
           "\n"
           "#  ISSUE  WAITING  USER  INTENT\n"
           "1  #7     2m       bob   add a test\uFFFD[31m\n"},
      {"narrower: the intent fits its share, the title takes the rest",
       {.color = false, .width = 60},
       "SLOT    STATE  ISSUE  SINCE  USER  TITLE              INTENT\n"
       "slot-1  busy   #12    5m     ada   Fix the login pa…  fix it\n"
       "slot-2  down   -      -      -\n"
       "slot-3  free   -      -      -\n"
       "\n"
       "#  ISSUE  WAITING  USER  INTENT\n"
       "1  #7     2m       bob   add a test\uFFFD[31m\n"},
      {"both cut when neither fits its half",
       {.color = false, .width = 55},
       "SLOT    STATE  ISSUE  SINCE  USER  TITLE      INTENT\n"
       "slot-1  busy   #12    5m     ada   Fix the …  fix it <…\n"
       "slot-2  down   -      -      -\n"
       "slot-3  free   -      -      -\n"
       "\n"
       "#  ISSUE  WAITING  USER  INTENT\n"
       "1  #7     2m       bob   add a test\uFFFD[31m\n"},
      {"too narrow for any title or intent",
       {.color = false, .width = 20},
       "SLOT    STATE  ISSUE  SINCE  USER\n"
       "slot-1  busy   #12    5m     ada\n"
       "slot-2  down   -      -      -\n"
       "slot-3  free   -      -      -\n"
       "\n"
       "#  ISSUE  WAITING  USER\n"
       "1  #7     2m       bob\n"},
      {"colour",
       {.color = true, .width = 100},
       "\x1b[1mSLOT\x1b[0m    \x1b[1mSTATE\x1b[0m  \x1b[1mISSUE\x1b[0m  \x1b[1mSINCE\x1b[0m  "
       "\x1b[1mUSER\x1b[0m  \x1b[1mTITLE\x1b[0m" +
           gap + "\x1b[1mINTENT\x1b[0m\n" + "slot-1  \x1b[33mbusy\x1b[0m   #12    5m     ada   " +
           title + "  fix it\n" +
           "slot-2  \x1b[31mdown\x1b[0m   -      -      -\n"
           "slot-3  \x1b[32mfree\x1b[0m   -      -      -\n"
           "\n"
           "\x1b[1m#\x1b[0m  \x1b[1mISSUE\x1b[0m  \x1b[1mWAITING\x1b[0m  \x1b[1mUSER\x1b[0m  "
           "\x1b[1mINTENT\x1b[0m\n"
           "1  #7     2m       bob   add a test\uFFFD[31m\n"},
  };
  for (const Case &c : cases) {
    std::string body = kFixture;
    // The third case's intent is longer than its share.
    if (std::string_view(c.name).starts_with("both")) {
      // The count 17 is the length of the text searched for, so the two must change together. If
      // the fixture lost that text, find would give npos and replace would throw.
      body.replace(body.find(R"("intent":"fix it")"), 17, R"("intent":"fix it <now> please")");
    }
    EXPECT_EQ(rendered(c.options, body), c.expected) << c.name;
  }
}

// A user name cannot widen the table past its 24 characters.
TEST(StatusView, LongUserNamesAreCut) {
  std::string body = kFixture;
  // Of the 40 letters 23 remain, and the ellipsis makes 24. The cut applies although a width of
  // 200 has room for the whole name.
  body.replace(body.find(R"("user":"bob")"), 12, R"("user":")" + std::string(40, 'u') + "\"");
  const std::string out = rendered({.width = 200}, body);
  EXPECT_NE(out.find(std::string(23, 'u') + "…  add a test"), std::string::npos) << out;
}

TEST(StatusView, EmptyQueueAndCleanedSlotNames) {
  // This body leaves out counters, events, version and the slot's assignment fields, and must
  // still be read. The bell character in the slot name becomes U+FFFD, and a sentence takes the
  // place of the queue table.
  const std::string body = R"({"queue":[],"slots":[{"name":"s\u0007x","state":"free","url":"u"}],)"
                           R"("started_at":"2026-12-16T18:00:00Z","uptime_seconds":5})";
  EXPECT_EQ(rendered({.width = 80}, body), "SLOT  STATE  ISSUE  SINCE  USER  TITLE  INTENT\n"
                                           "s\uFFFDx   free   -      -      -\n"
                                           "\n"
                                           "No queued requests.\n");
}

TEST(StatusView, Ages) {
  // A negative age, as when a time lies ahead of now, shows as zero. The rest keep one unit and
  // drop the remainder: 3599 s is 59m, not 1h.
  EXPECT_EQ(formatAge(-5s), "0s");
  EXPECT_EQ(formatAge(59s), "59s");
  EXPECT_EQ(formatAge(60s), "1m");
  EXPECT_EQ(formatAge(3599s), "59m");
  EXPECT_EQ(formatAge(3600s), "1h");
  EXPECT_EQ(formatAge(86399s), "23h");
  EXPECT_EQ(formatAge(3 * 86400s), "3d");
}

// The command in-process against a scripted dispatcher.
class StatusCommand : public ::testing::Test {
protected:
  static constexpr char kUrl[] = "http://dispatcher.test:18081";

  // Runs the command once with a fixed width, so the layout does not hang on the terminal. No
  // pauseOrStop is set, which is why the watch test builds its own environment.
  Result<void> run(StatusOptions options) {
    StatusEnvironment env;
    env.http = &http_;
    env.view.width = 100;
    return runStatus(options, env, out_);
  }
  std::string keyFile(mode_t mode) {
    const auto path = dir_.write("key", "s3cr&t/+=0123456789\n");
    // chmod sets the exact mode whatever the umask, which the permission checks rely on.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path.string();
  }
  quarn::testing::ScriptedHttp http_;
  quarn::testing::TempDir dir_;
  std::ostringstream out_;
};

TEST_F(StatusCommand, JsonPrintsTheReplyAsItCame) {
  http_.answer(std::string(kUrl) + "/status", 200, std::string(kFixture) + "\n");
  // The slash at the end of the given URL must not be doubled in the request, which is expected at
  // a single /status.
  ASSERT_TRUE(run({.dispatcherUrl = std::string(kUrl) + "/", .json = true}));
  EXPECT_EQ(out_.str(), std::string(kFixture) + "\n");
  ASSERT_EQ(http_.requests.size(), 1u);
  const net::HttpRequest &sent = http_.requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, std::string(kUrl) + "/status");
  EXPECT_EQ(sent.timeout, std::chrono::milliseconds(10s));
  EXPECT_EQ(sent.maxBodyBytes, kMaxStatusReplyBytes);
}

// In a header, not in the URL: errors show the URL.
TEST_F(StatusCommand, SendsTheKeyOfTheKeyFile) {
  http_.answer(std::string(kUrl) + "/status", 200, kFixture);
  ASSERT_TRUE(run({.dispatcherUrl = kUrl, .timeoutSeconds = 0, .keyFile = keyFile(0600)}));
  ASSERT_EQ(http_.requests.size(), 1u);
  EXPECT_EQ(http_.requests[0].url, std::string(kUrl) + "/status");
  // The newline that ends the key file is gone, and the key's special characters go out as they
  // are, with no URL escaping.
  EXPECT_EQ(net::findHeader(http_.requests[0].headers, "Authorization"),
            "Bearer s3cr&t/+=0123456789");
  EXPECT_EQ(http_.requests[0].timeout, std::nullopt) << "--timeout 0 waits without a bound";
  EXPECT_TRUE(out_.str().starts_with("SLOT")) << out_.str();
}

// The key is read as every command reads one: a key file others may read,
// or none at all, stops the command before anything is sent.
TEST_F(StatusCommand, RefusesAKeyFileItShouldNotTrust) {
  http_.answer(std::string(kUrl) + "/status", 200, kFixture);
  const std::string groupReadable = keyFile(0640);
  auto refused = run({.dispatcherUrl = kUrl, .keyFile = groupReadable});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "secret file " + groupReadable +
                " is readable by group or others (mode 640); chmod 600 it");

  auto missing = run({.dispatcherUrl = kUrl, .keyFile = "/nonexistent/key"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading secret file /nonexistent/key: No such file or directory");
  // One check covers both refusals above, since they share the same recorder.
  EXPECT_TRUE(http_.requests.empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(StatusCommand, FailuresNameTheUrl) {
  http_.answer(std::string(kUrl) + "/status", 401, "key required\n");
  auto refused = run({.dispatcherUrl = kUrl});
  ASSERT_FALSE(refused);
  // The reply's body is quoted without its final newline.
  EXPECT_EQ(refused.error().message(),
            std::string("dispatcher at ") + kUrl + " returned HTTP 401: key required");

  const std::string gone = "http://gone.test:18081";
  http_.breakUrl(gone + "/status");
  auto silent = run({.dispatcherUrl = gone + "/"});
  ASSERT_FALSE(silent);
  // Only the start of the message is compared, and it names the URL without the trailing slash
  // that was given.
  EXPECT_TRUE(silent.error().message().starts_with("dispatcher at " + gone + " does not answer: "))
      << silent.error().message();
}

TEST_F(StatusCommand, WatchRedrawsUntilStopped) {
  http_.answer(std::string(kUrl) + "/status", 200, kFixture);
  StatusEnvironment env;
  env.http = &http_;
  int pauses = 0;
  env.pauseOrStop = [&pauses](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, kWatchInterval);
    // Returns false twice and then true. Three requests for three pauses mean that each round
    // fetches before it pauses, and that nothing is fetched after the stop.
    return ++pauses == 3;
  };
  ASSERT_TRUE(runStatus({.dispatcherUrl = kUrl, .watch = true}, env, out_));
  EXPECT_EQ(http_.requests.size(), 3u);
  EXPECT_EQ(pauses, 3);
}

} // namespace
} // namespace quarn::dispatcher
