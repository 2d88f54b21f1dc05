/*
 * Checks how calls on the client become HTTP requests and how replies become values or error
 * messages, with scripted replies in place of a network. A test registers replies under their full
 * URLs, calls the client, then compares the result and the list of recorded requests. A URL
 * without a reply answers 404 with kNotFoundBody, so a wrongly built URL shows up as an error. The
 * paging and pull request tests also pin which requests are made and in what order. The last test
 * covers the parsing of the host flag and needs no client.
 */
#include "ci/forgejo_client.hpp"

#include <gtest/gtest.h>

#include "devstack/forgejo_shapes.hpp"
#include "support/scripted_http.hpp"

namespace quarn::ci {
namespace {

using quarn::devstack::RunShape;
using quarn::devstack::TaskShape;
using testing::ScriptedHttp;

// Ends in a slash, so the paths handed to url() start without one. The fixture gives the client
// only host and port; https is what it must put in front by itself.
constexpr const char *kApi = "https://forge.test:8443/api/v1/repos/zembrook/quarn/";

// http is declared before client because the client is built with its address, and members are
// constructed in the order of declaration. Each test gets a fresh fixture, so replies and recorded
// requests do not leak from one test to the next.
struct ForgejoClientTest : ::testing::Test {
  ScriptedHttp http;
  forgejoClient client{"forge.test:8443", "zembrook/quarn", "s3cret", &http};
  static std::string url(const std::string &path) { return kApi + path; }
};

TEST_F(ForgejoClientTest, GetSendsTokenAndAcceptAndDecodesLeniently) {
  // The text after the JSON value must not fail the call: decoding takes the first value and
  // ignores what follows. The reply is not used up either, as it serves both calls below.
  http.answer(url("pulls/7"), 200, quarn::devstack::pullBody(7, "feat/x") + "\ntrailing junk");
  prResponse pr;
  ASSERT_TRUE(client.get("repos/zembrook/quarn/pulls/7", pr));
  EXPECT_EQ(pr.head.ref, "feat/x");
  ASSERT_TRUE(client.get("/repos/zembrook/quarn/pulls/7", pr)) << "one leading slash is dropped";
  ASSERT_EQ(http.requests.size(), 2u);
  for (const auto &request : http.requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, url("pulls/7"));
    EXPECT_EQ(request.headers,
              (net::Headers{{"Authorization", "token s3cret"}, {"Accept", "application/json"}}));
    EXPECT_EQ(request.body, "");
  }

  // The whole head object is absent here, not just its ref, and the call still succeeds.
  http.answer(url("pulls/8"), 200, R"({"number":8})");
  prResponse empty;
  ASSERT_TRUE(client.get("repos/zembrook/quarn/pulls/8", empty));
  EXPECT_EQ(empty.head.ref, "") << "absent keys stay empty";
}

// A reply is read up to 64 MiB, and an error quotes at most the first KiB of
// a body: a misbehaving server cannot fill the memory or the terminal.
TEST_F(ForgejoClientTest, RepliesAreBoundedAndErrorsQuoteTheFirstKiB) {
  const std::string page(5000, 'p');
  http.answer(url("pulls/9"), 502, page);
  prResponse pr;
  // Of the 5000 bytes the first 1024 are quoted, and the suffix gives the full size. The 404 below
  // is shorter than the limit, so it is quoted whole and has no suffix.
  EXPECT_EQ(client.get("repos/zembrook/quarn/pulls/9", pr).error().message(),
            "HTTP 502: " + page.substr(0, 1024) + "... (5000 bytes in all)");
  EXPECT_EQ(client.dispatchWorkflow("ci.yml", "main").error().message(),
            "HTTP 404: " + std::string(testing::kNotFoundBody));
  // Covers the GET and the dispatch POST alike. The cast makes the product a size_t computation:
  // 64 * 1024 * 1024 is 67108864 bytes.
  for (const auto &request : http.requests)
    EXPECT_EQ(request.maxBodyBytes, std::size_t{64} * 1024 * 1024) << request.url;
}

TEST_F(ForgejoClientTest, GetErrorsCarryStatusAndWholeBody) {
  const std::string denied =
      R"({"message":"token does not have at least one of required scope(s): [read:repository]","url":"https://forge.test/api/swagger"})";
  http.answer(url("pulls/1"), 403, denied);
  // The body is quoted untrimmed: the message has three spaces after the colon, one from the
  // prefix and two from the body, and keeps the line end.
  http.answer(url("pulls/2"), 500, "  not json at all \n");
  // A value of the wrong type fails the call although the status is 200. The error names the path
  // to it from the outside in, head and then ref.
  http.answer(url("pulls/3"), 200, R"({"head":{"ref":42}})");
  http.answer(url("pulls/4"), 200, "<html>");
  // A transport failure has no status to report, so its message carries the method and the URL
  // instead.
  http.breakUrl(url("pulls/5"));
  prResponse pr;
  EXPECT_EQ(client.get("repos/zembrook/quarn/pulls/1", pr).error().message(),
            "HTTP 403: " + denied);
  EXPECT_EQ(client.get("repos/zembrook/quarn/pulls/2", pr).error().message(),
            "HTTP 500:   not json at all \n");
  EXPECT_EQ(client.get("repos/zembrook/quarn/pulls/3", pr).error().message(),
            "member \"head\": member \"ref\": cannot read number as a string");
  EXPECT_FALSE(client.get("repos/zembrook/quarn/pulls/4", pr));
  EXPECT_EQ(client.get("repos/zembrook/quarn/pulls/5", pr).error().message(),
            "GET \"" + url("pulls/5") + "\": Could not connect");
}

TEST_F(ForgejoClientTest, BranchRefIsQueryEscaped) {
  // The full ref is escaped as one query value, slashes included. A space becomes "+", so a real
  // "+" must become %2B to stay distinct; "-", "_", "." and "~" stay as they are, and "ü" is
  // escaped byte by byte as %C3%BC.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main", "refs%2Fheads%2Fmain"},
      {"feat/foo", "refs%2Fheads%2Ffeat%2Ffoo"},
      {"a b+c", "refs%2Fheads%2Fa+b%2Bc"},
      {"x-y_z.w~v", "refs%2Fheads%2Fx-y_z.w~v"},
      {"ü&=?#", "refs%2Fheads%2F%C3%BC%26%3D%3F%23"},
  };
  for (const auto &[branch, escaped] : cases) {
    // Cleared so that each case compares exactly one URL. No reply is scripted, so the calls end
    // in a 404, which does not matter here.
    http.requests.clear();
    (void)client.runsForBranch(branch);
    ASSERT_EQ(http.urls(),
              std::vector<std::string>{url("actions/runs?ref=" + escaped + "&limit=20&page=1")})
        << branch;
  }
}

TEST_F(ForgejoClientTest, RunsForPrMergesBranchRunsAndExactPrRunsOnce) {
  // The branch query gives ids 30, 20 and 10. From the recent runs only those whose ref is exactly
  // "#4" are added: 50 is "#42" and 15 is "main", so both are left out, and 20 is already there.
  // That leaves 40 and 5, put behind the branch runs without sorting by id.
  http.answer(url("actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=20&page=1"), 200,
              quarn::devstack::runListBody({{.id = 30, .index = 803, .prettyRef = "feat/x"},
                                            {.id = 20, .index = 802, .prettyRef = "#4"},
                                            {.id = 10, .index = 801, .prettyRef = "feat/x"}}));
  http.answer(url("actions/runs?limit=50&page=1"), 200,
              quarn::devstack::runListBody({{.id = 50, .index = 805, .prettyRef = "#42"},
                                            {.id = 40, .index = 804, .prettyRef = "#4"},
                                            {.id = 20, .index = 802, .prettyRef = "#4"},
                                            {.id = 15, .index = 800, .prettyRef = "main"},
                                            {.id = 5, .index = 799, .prettyRef = "#4"}}));
  auto runs = client.runsForPR(4, "feat/x");
  ASSERT_TRUE(runs) << runs.error().message();
  std::vector<std::int64_t> ids;
  for (const auto &r : *runs)
    ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{30, 20, 10, 40, 5}));
  // Entry 3 is run 40, the first one that comes from the second query.
  EXPECT_EQ((*runs)[3].indexInRepo, 804);
  EXPECT_EQ((*runs)[3].htmlUrl, "https://git.example.com/zembrook/quarn/actions/runs/804");
}

TEST_F(ForgejoClientTest, RunsForPrFailsOnEitherQuery) {
  auto first = client.runsForPR(4, "gone");
  EXPECT_EQ(first.error().message(), std::string("HTTP 404: ") + testing::kNotFoundBody);
  // A failed branch query ends the call before the recent runs are asked for.
  EXPECT_EQ(http.requests.size(), 1u);
  // Now the branch query succeeds with no runs, so the failure comes from the second query. It
  // fails the whole call instead of returning the branch runs alone.
  http.answer(url("actions/runs?ref=refs%2Fheads%2Fgone&limit=20&page=1"), 200,
              quarn::devstack::runListBody({}));
  http.answer(url("actions/runs?limit=50&page=1"), 401, R"({"message":"token is required"})");
  EXPECT_EQ(client.runsForPR(4, "gone").error().message(),
            R"(HTTP 401: {"message":"token is required"})");
}

TEST_F(ForgejoClientTest, RunByIndexAndPrBranch) {
  http.answer(url("actions/runs?run_number=862&limit=1&page=1"), 200,
              quarn::devstack::runListBody(
                  {{.id = 1175, .index = 862, .prettyRef = "#42", .title = "Fix"}}));
  // An empty list and a null list both mean that the run does not exist, and both end in the same
  // "not found" error although the status is 200.
  http.answer(url("actions/runs?run_number=863&limit=1&page=1"), 200,
              R"({"workflow_runs":[],"total_count":0})");
  http.answer(url("actions/runs?run_number=864&limit=1&page=1"), 200, R"({"workflow_runs":null})");
  auto run = client.runByIndex(862);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->id, 1175);
  EXPECT_EQ(run->title, "Fix");
  EXPECT_EQ(client.runByIndex(863).error().message(), "run 863 not found");
  EXPECT_EQ(client.runByIndex(864).error().message(), "run 864 not found");

  // The head ref comes back as the server gives it; the refs/pull/ prefix is not stripped.
  http.answer(url("pulls/42"), 200, quarn::devstack::pullBody(42, "refs/pull/42/head"));
  EXPECT_EQ(client.prBranch(42).value(), "refs/pull/42/head");
}

// Task pages: each scenario serves pages of (run number per task) and names
// the pages that must be asked for and how many tasks of run 862 come back.
struct PagingCase {
  std::string name;
  std::vector<std::vector<std::int64_t>> pages; // missing pages answer 404
  int pagesRequested;
  std::size_t found;
};

// Fifty is the limit sent in the query, so this page counts as full and does not end the paging by
// its length.
std::vector<std::int64_t> fullPage(std::int64_t runNumber) {
  return std::vector<std::int64_t>(50, runNumber);
}

// The run number of the last task on a page decides whether older pages can still hold the wanted
// run.
std::vector<std::int64_t> pageEndingWith(std::int64_t first, std::int64_t last) {
  auto page = fullPage(first);
  page.back() = last;
  return page;
}

TEST_F(ForgejoClientTest, TaskPagingStopsByItsRules) {
  // Paging for run 862 ends at an empty page, at a page with fewer than 50 tasks, after ten pages,
  // or when the last task's run lies more than 100 below the wanted one. 862 - 100 is 762, so a
  // page ending with 762 goes on and one ending with 761 stops. In the 761 case page 2 holds 50
  // matches, so reading on would give 50 and not 0; the last case scripts eleven pages to show
  // that only ten are read.
  const std::vector<PagingCase> cases = {
      {"empty first page", {{}}, 1, 0},
      {"short page ends", {std::vector<std::int64_t>(49, 862)}, 1, 49},
      {"last task past the slack ends", {pageEndingWith(900, 761), fullPage(862)}, 1, 0},
      {"last task at the slack goes on", {pageEndingWith(900, 762), {862, 862, 700}}, 2, 2},
      {"newer runs lead to page 2", {fullPage(900), {862, 861}}, 2, 1},
      {"empty page ends", {fullPage(862), {}}, 2, 50},
      {"ten pages at most",
       {fullPage(862), fullPage(862), fullPage(862), fullPage(862), fullPage(862), fullPage(862),
        fullPage(862), fullPage(862), fullPage(862), fullPage(862), fullPage(862)},
       10,
       500},
  };
  for (const auto &c : cases) {
    ScriptedHttp pages;
    forgejoClient paged{"forge.test:8443", "zembrook/quarn", "t", &pages};
    // Counts down over all pages of a case, so no two tasks share an id.
    std::int64_t nextId = 100000;
    for (std::size_t p = 0; p < c.pages.size(); ++p) {
      std::vector<TaskShape> tasks;
      for (auto runNumber : c.pages[p])
        tasks.push_back({.id = nextId--, .name = "test", .runNumber = runNumber});
      pages.answer(url("actions/tasks?limit=50&page=" + std::to_string(p + 1)), 200,
                   quarn::devstack::taskListBody(tasks, 1213));
    }
    auto tasks = paged.tasksForRun(862);
    // Reading one page too many would often hit an unscripted URL and fail here with a 404.
    ASSERT_TRUE(tasks) << c.name << ": " << tasks.error().message();
    EXPECT_EQ(tasks->size(), c.found) << c.name;
    // The URLs must match as a sequence: pages are asked for once each, in order, starting at 1.
    std::vector<std::string> want;
    for (int p = 1; p <= c.pagesRequested; ++p)
      want.push_back(url("actions/tasks?limit=50&page=" + std::to_string(p)));
    EXPECT_EQ(pages.urls(), want) << c.name;
  }
}

TEST_F(ForgejoClientTest, TaskPagingKeepsPageOrderAndFailsWhole) {
  http.answer(url("actions/tasks?limit=50&page=1"), 200,
              quarn::devstack::taskListBody({{.id = 1330, .name = "lint", .runNumber = 863},
                                             {.id = 1327, .name = "build", .runNumber = 862},
                                             {.id = 1326, .name = "test", .runNumber = 862}}));
  auto tasks = client.tasksForRun(862);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].name, "build");
  EXPECT_EQ((*tasks)[1].id, 1326);
  EXPECT_EQ((*tasks)[1].displayTitle, "Fix flaky scheduler test");

  // Replaces the reply for page 1 above. Pages 1 and 2 are full and end with the wanted run, so
  // paging reaches page 3. Its failure discards the 100 tasks already found.
  http.answer(url("actions/tasks?limit=50&page=1"), 200,
              quarn::devstack::taskListBody(
                  std::vector<TaskShape>(50, {.id = 1, .name = "a", .runNumber = 862})));
  http.answer(url("actions/tasks?limit=50&page=2"), 200,
              quarn::devstack::taskListBody(
                  std::vector<TaskShape>(50, {.id = 1, .name = "a", .runNumber = 862})));
  http.answer(url("actions/tasks?limit=50&page=3"), 500,
              R"({"message":"","url":"https://forge.test/api/swagger"})");
  EXPECT_EQ(client.tasksForRun(862).error().message(),
            R"(HTTP 500: {"message":"","url":"https://forge.test/api/swagger"})");
}

TEST_F(ForgejoClientTest, WorkflowListAndDispatch) {
  http.answer(url("contents/.forgejo/workflows"), 200,
              quarn::devstack::workflowDirBody({"ci.yml", "release.yml"}));
  auto files = client.listWorkflows();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].name, "release.yml");
  EXPECT_EQ((*files)[1].path, ".forgejo/workflows/release.yml");

  // A dispatch answers 204 with an empty body, which must count as success and not be decoded as
  // JSON.
  http.answer(url("actions/workflows/ci.yml/dispatches"), 204, "");
  ASSERT_TRUE(client.dispatchWorkflow("ci.yml", "feat/<my>&\"branch\""));
  // Refers into the list of recorded requests, so it is read before the next call adds to that
  // list.
  const auto &post = http.requests.back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, R"({"ref":"feat/\u003cmy\u003e\u0026\"branch\""})");
  EXPECT_EQ(post.headers, (net::Headers{{"Authorization", "token s3cret"},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"}}));

  EXPECT_EQ(client.dispatchWorkflow("no such.yml", "main").error().message(),
            std::string("HTTP 404: ") + testing::kNotFoundBody);
  EXPECT_EQ(http.requests.back().url, url("actions/workflows/no such.yml/dispatches"))
      << "not escaped";
}

// "--host https://h" once became "https://https://h": a scheme is taken
// off and used, anything else that is not a bare host name is refused.
TEST(HostFlag, TakesTheSchemeApartOrRefuses) {
  struct Case {
    // An empty error marks a value that must parse; scheme and host are then compared. With an
    // error set they are not looked at.
    std::string value, scheme, host, error;
  };
  // Without a scheme https is assumed. The scheme is matched in any case and returned in lower
  // case, and a single slash at the end is dropped, while a real path is refused. Error messages
  // quote the value as it was typed.
  for (const Case &c : {
           Case{"forge.test", "https", "forge.test", ""},
           Case{"forge.test:8443", "https", "forge.test:8443", ""},
           Case{"https://forge.test", "https", "forge.test", ""},
           Case{"HTTPS://forge.test:8443/", "https", "forge.test:8443", ""},
           Case{"http://127.0.0.1:3000", "http", "127.0.0.1:3000", ""},
           Case{"ftp://forge.test", "", "",
                "invalid --host \"ftp://forge.test\": only https:// or http:// may come before "
                "the host name"},
           Case{"https://forge.test/gitea", "", "",
                "invalid --host \"https://forge.test/gitea\": give the host name (and port) "
                "alone, without a path"},
           Case{"forge.test/x", "", "",
                "invalid --host \"forge.test/x\": give the host name (and port) alone, without "
                "a path"},
           Case{"https://", "", "", "invalid --host \"https://\": no host name"},
           Case{"", "", "", "invalid --host \"\": no host name"},
       }) {
    auto parsed = parseHostFlag(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.value;
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << c.value << ": " << parsed.error().message();
    EXPECT_EQ(parsed->scheme, c.scheme) << c.value;
    EXPECT_EQ(parsed->host, c.host) << c.value;
  }
}

} // namespace
} // namespace quarn::ci
