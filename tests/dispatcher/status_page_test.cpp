#include "dispatcher/status_page.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/child_process.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tools.hpp"

namespace quarn::dispatcher {
namespace {

// Titles, users and intents as anyone who can comment may write them. The
// second one marks the page if its handler ever runs.
constexpr char kHostileStatus[] =
    R"({"counters":{"claude_requests":3,"refused":1},"events":[{"issue":12,"kind":"request","outcome":"dispatched to slot-1",)"
    R"("repo":"o/r","time":"2026-12-16T18:55:00Z","user":"<script>document.body.dataset.pwned=2</script>"}],)"
    R"("forgejo_url":"https://git.team.test",)"
    R"("queue":[{"intent":"<b>bold</b> & <i>more</i>","issue":7,"position":1,"queued_at":"2026-12-16T18:58:00Z","repo":"o/r","user":"bob"}],)"
    R"("slots":[{"assigned_at":"2026-12-16T18:55:00Z","intent":"fix it <u>now</u>","issue":12,"last_failure":null,)"
    R"("name":"slot-1","repo":"o/r","state":"busy","title":"<img src=x onerror=alert(1)>",)"
    R"("url":"http://127.0.0.1:19999","user":"<img src=y onerror=\"document.body.dataset.pwned=1\">"},)"
    R"({"assigned_at":null,"intent":null,"issue":null,"last_failure":{"reason":"healthz unreachable","time":"2026-12-16T18:59:00Z"},)"
    R"("name":"slot-2","repo":null,"state":"down","title":null,"url":"http://127.0.0.1:20000","user":null}],)"
    R"("started_at":"2026-12-16T18:00:00Z","uptime_seconds":3600,"version":"1.2.3"})";

TEST(StatusPage, IsSelfContained) {
  const std::string_view page = statusPageHtml();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  for (const char *outside : {"http://", "https://", "src=", "@import", "innerHTML",
                              "insertAdjacentHTML", "document.write", "outerHTML"}) {
    EXPECT_EQ(page.find(outside), std::string_view::npos) << outside;
  }
  net::ServerReply reply;
  replyStatusPage(reply);
  EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
  bool policy = false, referrer = false;
  for (const auto &[name, value] : reply.headers) {
    if (name == "Content-Security-Policy")
      policy = value.find("connect-src 'self'") != std::string::npos;
    if (name == "Referrer-Policy") referrer = value == "no-referrer";
  }
  EXPECT_TRUE(policy);
  EXPECT_TRUE(referrer);
}

// The DOM of the page in headless chromium, opened at pathAndQuery of a
// loopback dispatcher whose /status gives the reply; nullopt (with the
// reason in *skip) when there is no browser. Chromium dumps the DOM once
// its virtual time runs out; on a loaded machine that can come before the
// page has shown what its first fetch of /status brought. The fact waited
// for is the DOM holding shownOnceFetched, so a dump without it is taken
// again, a few times at most.
std::optional<std::string> pageInBrowser(const net::ServerReply &status,
                                         const std::string &pathAndQuery,
                                         quarn::testing::RecordingServer &dispatcher,
                                         std::string_view shownOnceFetched, std::string *skip) {
  dispatcher.handle("/", [](const quarn::testing::RecordedRequest &) {
    net::ServerReply reply;
    replyStatusPage(reply);
    return reply;
  });
  dispatcher.reply("/status", status);
  EXPECT_TRUE(dispatcher.start());
  std::string dom;
  for (int attempt = 0; attempt < 4; ++attempt) {
    quarn::testing::TempDir profile;
    const proc::ProcessSpec browser{
        .argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile.path().string(),
                 "--virtual-time-budget=5000", "--dump-dom", dispatcher.url() + pathAndQuery}};
    auto child = quarn::testing::ChildProcess::start(browser);
    if (!child) {
      *skip = "no headless browser (scripts/install-deps.sh --browser installs chromium): " +
              child.error().message();
      return std::nullopt;
    }
    // A script that ran alert() would hold the browser open: that is a
    // failure too, and the child is killed when it goes.
    const auto run = (*child)->wait(std::chrono::seconds(60));
    EXPECT_TRUE(run) << "the browser did not finish: a dialog opened by a script?\n"
                     << (*child)->err();
    if (!run) return "";
    EXPECT_TRUE(run->success()) << run->statusText() << "\n" << (*child)->err();
    dom = (*child)->out();
    if (dom.find(shownOnceFetched) != std::string::npos) break;
  }
  return dom;
}

// The page in a real browser against a loopback dispatcher whose /status
// carries markup in every text.
TEST(StatusPage, ShowsHostileTextAsTextInABrowser) {
  quarn::testing::RecordingServer dispatcher;
  std::string skip;
  const auto shown = pageInBrowser({.status = 200,
                                    .body = std::string(kHostileStatus) + "\n",
                                    .contentType = "application/json"},
                                   "/?key=K%26y", dispatcher, "dispatched to slot-1", &skip);
  if (!shown) QUARN_SKIP_WITHOUT_TOOL(skip);
  const std::string &dom = *shown;

  // Each text shows as text: escaped in the serialised DOM, no element made.
  EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << dom;
  EXPECT_NE(dom.find("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;i&gt;more&lt;/i&gt;"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("&lt;script&gt;document.body.dataset.pwned=2&lt;/script&gt;"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("data-pwned"), std::string::npos) << "a handler ran:\n" << dom;
  // The rest of the state is there.
  EXPECT_NE(dom.find("dispatched to slot-1"), std::string::npos) << dom;
  EXPECT_NE(dom.find(">down<"), std::string::npos) << dom;
  EXPECT_NE(dom.find("healthz unreachable"), std::string::npos) << dom;
  // The busy slot's intent, issues linked to Forgejo, times as ages with the
  // local time on hover, and the counters with what a restart does to them.
  EXPECT_NE(dom.find("fix it &lt;u&gt;now&lt;/u&gt;"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(href="https://git.team.test/o/r/issues/12")"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(href="https://git.team.test/o/r/issues/7")"), std::string::npos) << dom;
  EXPECT_NE(dom.find("1h ago</span>"), std::string::npos) << "started an hour before\n" << dom;
  EXPECT_NE(dom.find(R"(title="2026-12-16 )"), std::string::npos) << dom;
  EXPECT_NE(dom.find("start again from zero at every restart"), std::string::npos) << dom;

  // The page's own requests carry the key it was opened with.
  bool askedWithKey = false;
  for (const auto &request : dispatcher.requests()) {
    if (request.path == "/status") {
      EXPECT_EQ(request.query, "key=K%26y");
      askedWithKey = true;
    }
  }
  EXPECT_TRUE(askedWithKey);
}

// A keyed dispatcher opened without its key: the page says how to open it,
// and shows nothing else.
TEST(StatusPage, SaysHowToGiveTheKeyWhenStatusIsRefused) {
  quarn::testing::RecordingServer dispatcher;
  std::string skip;
  net::ServerReply refused;
  net::replyText(refused, 401, "unauthorized");
  const auto shown =
      pageInBrowser(refused, "/", dispatcher, "This dispatcher needs its key.", &skip);
  if (!shown) QUARN_SKIP_WITHOUT_TOOL(skip);
  const std::string &dom = *shown;
  EXPECT_NE(dom.find("This dispatcher needs its key."), std::string::npos) << dom;
  EXPECT_NE(dom.find("/?key=…"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Authorization: Bearer"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<div id="locked">)"), std::string::npos) << "shown\n" << dom;
  EXPECT_NE(dom.find(R"(<div id="state" hidden="">)"), std::string::npos) << "hidden\n" << dom;
  EXPECT_NE(dom.find(R"(<div id="error"></div>)"), std::string::npos) << "no error\n" << dom;
}

} // namespace
} // namespace quarn::dispatcher
