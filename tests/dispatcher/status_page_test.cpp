#include "dispatcher/status_page.hpp"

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
    R"({"counters":{},"events":[{"issue":12,"kind":"request","outcome":"dispatched to slot-1",)"
    R"("repo":"o/r","time":"2026-12-16T18:55:00Z","user":"<script>document.body.dataset.pwned=2</script>"}],)"
    R"("queue":[{"intent":"<b>bold</b> & <i>more</i>","issue":7,"position":1,"queued_at":"2026-12-16T18:58:00Z","repo":"o/r","user":"bob"}],)"
    R"("slots":[{"assigned_at":"2026-12-16T18:55:00Z","intent":"fix it","issue":12,"last_failure":null,)"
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

// The page in a real browser against a loopback dispatcher whose /status
// carries markup in every text.
TEST(StatusPage, ShowsHostileTextAsTextInABrowser) {
  quarn::testing::RecordingServer dispatcher;
  dispatcher.handle("/", [](const quarn::testing::RecordedRequest &) {
    net::ServerReply reply;
    replyStatusPage(reply);
    return reply;
  });
  dispatcher.reply("/status", {.status = 200,
                               .body = std::string(kHostileStatus) + "\n",
                               .contentType = "application/json"});
  ASSERT_TRUE(dispatcher.start());
  // Chromium dumps the DOM once its virtual time runs out; on a loaded
  // machine that can come before the page's first fetch of /status has
  // been answered. The fact waited for is the page showing that state, so
  // a dump without it is taken again, a few times at most.
  std::string dom;
  for (int attempt = 0; attempt < 4; ++attempt) {
    quarn::testing::TempDir profile;
    const proc::ProcessSpec browser{
        .argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile.path().string(),
                 "--virtual-time-budget=5000", "--dump-dom", dispatcher.url() + "/?key=K%26y"}};
    auto child = quarn::testing::ChildProcess::start(browser);
    if (!child) {
      QUARN_SKIP_WITHOUT_TOOL(
          "no headless browser (scripts/install-deps.sh --browser installs chromium): "
          << child.error().message());
    }
    // A script that ran alert() would hold the browser open: that is a
    // failure too, and the child is killed when it goes.
    const auto run = (*child)->wait(std::chrono::seconds(60));
    ASSERT_TRUE(run) << "the browser did not finish: a dialog opened by a script?\n"
                     << (*child)->err();
    ASSERT_TRUE(run->success()) << run->statusText() << "\n" << (*child)->err();
    dom = (*child)->out();
    if (dom.find("dispatched to slot-1") != std::string::npos) break;
  }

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

} // namespace
} // namespace quarn::dispatcher
