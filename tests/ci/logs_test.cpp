/*
 * Drives runCiLogs from its options to the printed text, with HTTP scripted and both token lookup
 * and log fetching replaced by lambdas. SetUp scripts a small server state that the tests share; a
 * test sets the options, calls run() and compares the output, the requested URLs and the fetched
 * task ids. The tests pin the precedence of the selectors: a task with logs comes first, then a
 * run, then a list of runs. Output and requests pile up over several run() calls in one test, so
 * they are cleared where a second call is compared.
 */
#include "ci/logs.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "devstack/forgejo_shapes.hpp"
#include "support/scripted_http.hpp"

namespace quarn::ci {
namespace {

using quarn::devstack::RunShape;
using quarn::devstack::TaskShape;
using testing::ScriptedHttp;

constexpr const char *kLogsApi = "https://forge.test/api/v1/repos/zembrook/quarn/";
// The branch query used when no pull request, run or branch is chosen.
const std::string kMainRuns =
    std::string(kLogsApi) + "actions/runs?ref=refs%2Fheads%2Fmain&limit=20&page=1";
const std::string kRecentRuns = std::string(kLogsApi) + "actions/runs?limit=50&page=1";
const std::string kTasksPage1 = std::string(kLogsApi) + "actions/tasks?limit=50&page=1";
const std::string kRun862 = std::string(kLogsApi) + "actions/runs?run_number=862&limit=1&page=1";
const std::string kPull42 = std::string(kLogsApi) + "pulls/42";
const std::string kRunTableHead =
    "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') + "\n";
const std::string kRunHint =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";

// Takes the branch already escaped, "feat%2Fflaky" for feat/flaky, so the tests spell out the
// escaping they expect.
std::string branchRuns(const std::string &escapedBranch) {
  return std::string(kLogsApi) + "actions/runs?ref=refs%2Fheads%2F" + escapedBranch +
         "&limit=20&page=1";
}

struct CiLogsTest : ::testing::Test {
  ScriptedHttp http;
  // Task ids in the order their logs were asked for, failed ones included.
  std::vector<std::int64_t> fetched;
  std::vector<std::string> tokenHosts;
  // Read when the token is looked up, so a test can change it after SetUp has run.
  bool haveToken = true;
  CiServices services;
  LogsOptions options{.host = "forge.test",
                      .repo = "zembrook/quarn",
                      .namespaceName = "dev",
                      .deployment = "forgejo",
                      .container = "forgejo",
                      .logPrefix = "/data/gitea/actions_log",
                      .branch = ""};
  std::ostringstream out, err;

  // The lambdas capture the fixture and record their calls in it. Replies scripted here can be
  // replaced by a test that answers the same URL again.
  void SetUp() override {
    services.http = &http;
    services.resolveToken = [this](std::string_view host) -> Result<std::string> {
      tokenHosts.emplace_back(host);
      if (!haveToken) return fail("no token found; set FORGEJO_TOKEN or configure tea");
      return std::string("tok");
    };
    services.fetchTaskLogs = [this](const TaskLogLocation &where, std::int64_t id,
                                    std::ostream &sink) -> Result<void> {
      fetched.push_back(id);
      EXPECT_EQ(where.repo, "zembrook/quarn");
      EXPECT_EQ(where.logPrefix, "/data/gitea/actions_log");
      // 404 is a task id here, not a status: the one task whose log cannot be fetched. It sits
      // between two good tasks in the scripted list, which shows whether the loop goes on after
      // it.
      if (id == 404) return fail("kubectl exec cat /x/94/404.log.zst: exit status 1");
      if (id == 31) sink << "\x1b[31mred\x1b[0m\r\n";
      // The log of 1326 ends without a line end, so tests can tell the log's own bytes from what
      // the caller adds.
      sink << "log of " << id << (id == 1326 ? "" : "\n");
      return {};
    };
    http.answer(kMainRuns, 200,
                quarn::devstack::runListBody(
                    {{.id = 2, .index = 864, .prettyRef = "main", .title = "Bump"}}));
    http.answer(kPull42, 200, quarn::devstack::pullBody(42, "feat/flaky"));
    http.answer(branchRuns("feat%2Fflaky"), 200,
                quarn::devstack::runListBody(
                    {{.id = 9, .index = 870, .prettyRef = "feat/flaky", .title = "Push"}}));
    http.answer(branchRuns("other"), 200, quarn::devstack::runListBody({}));
    // Run 872 belongs to "#420", which only starts like "#42"; it must not appear for pull request
    // 42.
    http.answer(kRecentRuns, 200,
                quarn::devstack::runListBody(
                    {{.id = 10,
                      .index = 871,
                      .prettyRef = "#42",
                      .title = "PR run",
                      .event = "pull_request"},
                     {.id = 11, .index = 872, .prettyRef = "#420", .title = "Other PR"}}));
    // Three tasks make a short page, so one request is enough to read them all.
    http.answer(kTasksPage1, 200,
                quarn::devstack::taskListBody(
                    {{.id = 1327, .name = "build", .runNumber = 862},
                     {.id = 404, .name = "lint", .runNumber = 862, .status = "failure"},
                     {.id = 1326, .name = "test", .runNumber = 862}}));
    http.answer(
        kRun862, 200,
        quarn::devstack::runListBody(
            {{.id = 1175, .index = 862, .prettyRef = "#42", .title = "Fix flaky scheduler test"}}));
  }

  Result<void> run() { return runCiLogs(options, services, out, err); }
};

TEST_F(CiLogsTest, WithoutSelectorsListsRunsOfMain) {
  options.task = 1326; // without --logs it selects nothing
  ASSERT_TRUE(run());
  EXPECT_EQ(out.str(),
            kRunTableHead + "864    success      main           push       Bump\n" + kRunHint);
  EXPECT_EQ(http.urls(), std::vector<std::string>{kMainRuns});
  // The token is looked up once, for the host from the options.
  EXPECT_EQ(tokenHosts, std::vector<std::string>{"forge.test"});
  EXPECT_TRUE(fetched.empty());
}

TEST_F(CiLogsTest, PullRequestListsBranchRunsThenItsOwnRuns) {
  options.pr = 42;
  ASSERT_TRUE(run());
  EXPECT_EQ(out.str(), "PR #42 → branch: feat/flaky\n\n" + kRunTableHead +
                           "870    success      feat/flaky     push       Push\n"
                           "871    success      #42            pull_request PR run\n" +
                           kRunHint);
  // The pull request is read first, because its head branch is needed for the second query; the
  // recent runs come last.
  EXPECT_EQ(http.urls(),
            (std::vector<std::string>{kPull42, branchRuns("feat%2Fflaky"), kRecentRuns}));
}

TEST_F(CiLogsTest, NamedBranchReplacesThePullRequestLookup) {
  options.pr = 42;
  options.branch = "other";
  // With a branch named, pulls/42 is not requested. Branch "other" has no runs, but the run marked
  // "#42" is still found among the recent ones.
  ASSERT_TRUE(run());
  EXPECT_EQ(out.str(), "PR #42 → branch: other\n\n" + kRunTableHead +
                           "871    success      #42            pull_request PR run\n" + kRunHint);
  EXPECT_EQ(http.urls(), (std::vector<std::string>{branchRuns("other"), kRecentRuns}));

  out.str("");
  http.requests.clear();
  options.pr = -1; // not a pull request: the branch alone
  ASSERT_TRUE(run());
  // With no runs at all the message stands alone, without table head or hint.
  EXPECT_EQ(out.str(), "no runs found\n");
  EXPECT_EQ(http.urls(), std::vector<std::string>{branchRuns("other")});
}

TEST_F(CiLogsTest, RunListsItsTasksUnderAHeader) {
  options.run = 862;
  ASSERT_TRUE(run());
  EXPECT_EQ(
      out.str(),
      "Run 862: success [#42] Fix flaky scheduler test\n\n"
      "TASK_ID  STATUS       NAME\n" +
          std::string(60, '-') +
          "\n"
          "1327     success      build\n"
          "404      failure      lint\n"
          "1326     success      test\n"
          "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
  // The tasks are asked for before the run's own record, which serves only the header line.
  EXPECT_EQ(http.urls(), (std::vector<std::string>{kTasksPage1, kRun862}));

  // Without the run's own record the table still comes, without the header.
  out.str("");
  http.answer(kRun862, 200, R"({"workflow_runs":[],"total_count":0})");
  ASSERT_TRUE(run());
  EXPECT_EQ(out.str().rfind("TASK_ID  STATUS", 0), 0u) << out.str();
  out.str("");
  // A transport failure of the header request is treated like an empty answer: the table is
  // printed and nothing goes to err.
  http.breakUrl(kRun862);
  ASSERT_TRUE(run());
  EXPECT_EQ(out.str().rfind("TASK_ID  STATUS", 0), 0u) << out.str();
  EXPECT_EQ(err.str(), "");
}

TEST_F(CiLogsTest, RunLogsGoOnPastAFailedTask) {
  options.run = 862;
  options.logs = true;
  ASSERT_TRUE(run());
  // One line end is written after each log that was fetched. The log of 1327 already ends with
  // one, which gives a blank line, and 1326 has none, so it just gets its line finished. The
  // failed task adds nothing after its heading.
  EXPECT_EQ(out.str(), "=== Task 1327: build [success] ===\nlog of 1327\n\n"
                       "=== Task 404: lint [failure] ===\n"
                       "=== Task 1326: test [success] ===\nlog of 1326\n");
  EXPECT_EQ(err.str(),
            "  error fetching logs: kubectl exec cat /x/94/404.log.zst: exit status 1\n");
  EXPECT_EQ(fetched, (std::vector<std::int64_t>{1327, 404, 1326}));
  EXPECT_EQ(http.urls(), std::vector<std::string>{kTasksPage1}) << "no run header with --logs";
}

TEST_F(CiLogsTest, HeadersShowServerTextCleanedAndLogsRaw) {
  // The first clears a terminal's screen, the second sets its window title.
  const std::string clear = "\x1b[2J", retitle = "\x1b]0;owned\x07";
  http.answer(
      kTasksPage1, 200,
      quarn::devstack::taskListBody(
          {{.id = 31, .name = "build" + retitle, .runNumber = 862, .status = "ok" + clear}}));
  http.answer(kRun862, 200,
              quarn::devstack::runListBody({{.id = 1175,
                                             .index = 862,
                                             .prettyRef = "#42\r",
                                             .title = "Fix" + clear,
                                             .status = "done\xc2\x9b"}}));
  options.run = 862;
  options.logs = true;
  ASSERT_TRUE(run());
  // In the heading each control character becomes one U+FFFD and the printable rest stays. The log
  // keeps its colour codes and its "\r\n" byte for byte.
  EXPECT_EQ(out.str(), "=== Task 31: build\uFFFD]0;owned\uFFFD [ok\uFFFD[2J] ===\n"
                       "\x1b[31mred\x1b[0m\r\nlog of 31\n\n");

  out.str("");
  options.logs = false;
  ASSERT_TRUE(run());
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
            "Run 862: done\uFFFD [#42\uFFFD] Fix\uFFFD[2J");
}

TEST_F(CiLogsTest, RunWithoutTasksIsNotAFailure) {
  // The scripted page holds only tasks of run 862, so nothing matches and the call still succeeds.
  options.run = 999;
  ASSERT_TRUE(run());
  EXPECT_EQ(out.str(), "no tasks found for run 999\n");
}

TEST_F(CiLogsTest, TaskLogsComeFirstAndBare) {
  options.task = 1326;
  options.logs = true;
  options.run = 862;
  options.pr = 42;
  ASSERT_TRUE(run());
  // A single task's log has no heading and no added line end, and it needs no HTTP request even
  // though a run and a pull request are set as well.
  EXPECT_EQ(out.str(), "log of 1326");
  EXPECT_TRUE(http.requests.empty());

  options.task = 404;
  // With a single task the fetch error is returned, unlike the loop over a run, which prints it
  // and goes on.
  EXPECT_EQ(run().error().message(), "kubectl exec cat /x/94/404.log.zst: exit status 1");
}

// A task's log is fetched without HTTP, yet the token is still looked up first, and its absence
// ends the call.
TEST_F(CiLogsTest, NoTokenStopsBeforeAnythingRuns) {
  haveToken = false;
  options.task = 1326;
  options.logs = true;
  EXPECT_EQ(run().error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(fetched.empty());
  EXPECT_TRUE(http.requests.empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(CiLogsTest, FailuresAreWrappedByStep) {
  // Both selectors are set: the pull request is looked up before the run's tasks, so its failure
  // is the one reported.
  options.pr = 7; // no such pull request
  options.run = 862;
  EXPECT_EQ(run().error().message(),
            std::string("fetching PR: HTTP 404: ") + testing::kNotFoundBody);

  // Zero deselects the pull request, which leaves the run; further down the run is cleared too and
  // the list of main is asked for.
  options.pr = 0;
  http.answer(kTasksPage1, 401, R"({"message":"token is required"})");
  EXPECT_EQ(run().error().message(),
            R"(fetching tasks: HTTP 401: {"message":"token is required"})");

  options.run = 0;
  http.answer(kMainRuns, 200, R"({"workflow_runs":{"id":1}})");
  EXPECT_EQ(run().error().message(),
            "fetching runs: member \"workflow_runs\": cannot read object as an array");
  // None of the three failures printed anything, not even a table head.
  EXPECT_EQ(out.str(), "");
}

} // namespace
} // namespace quarn::ci
