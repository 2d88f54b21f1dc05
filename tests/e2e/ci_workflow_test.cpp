// quarn ci workflow list/run, end to end against a loopback HTTPS Forgejo.
#include "core/json.hpp"
#include "devstack/forgejo_shapes.hpp"
#include "e2e/ci_fixture.hpp"

#include <nlohmann/json.hpp>

namespace quarn::e2e {
namespace {

// Checks the listing and dispatching of workflow files by comparing output, errors and the
// requests the fake Forgejo recorded. Each test sets the answers it needs, and a path without one
// gives a 404, which the failure cases rely on. Setting an answer again replaces the earlier one,
// so one test can go from a filled directory to an empty one. Recorded requests add up over all
// the runs in a test, so the place of a check on them among the runs matters.
const std::string kWorkflowApi = "/api/v1/repos/zembrook/quarn/";

using CiWorkflow = CiFixture;

TEST_F(CiWorkflow, ListPrintsTheWorkflowFiles) {
  // At 44 characters the name is longer than the 40-wide FILE column.
  const std::string longName = "publish-homebrew-packages-for-every-arch.yml"; // 44 characters
  forgejo.answer(kWorkflowApi + "contents/.forgejo/workflows", 200,
                 quarn::devstack::workflowDirBody({"ci.yml", longName}));
  const auto run = quarn({"ci", "workflow", "list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // FILE is 4 characters and 37 spaces, ci.yml is 6 and 35: both put the path at column 41. The
  // long name is not cut and keeps a single space before its path.
  EXPECT_EQ(run.out, "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') + "\n" +
                         "ci.yml" + std::string(35, ' ') + ".forgejo/workflows/ci.yml\n" +
                         longName + " .forgejo/workflows/" + longName + "\n");
  // This has to stand before the later runs, which add requests of their own.
  EXPECT_EQ(forgejo.targets(),
            std::vector<std::string>{"GET " + kWorkflowApi + "contents/.forgejo/workflows"});

  forgejo.answer(kWorkflowApi + "contents/.forgejo/workflows", 200, "[]");
  EXPECT_EQ(quarn({"ci", "workflow", "list"}).out, "no workflows found\n");

  expectFailure(quarn({"ci", "workflow", "list", "--repo", "zembrook/other"}),
                "listing workflows: HTTP 404: " + quarn::devstack::notFoundBody());
}

TEST_F(CiWorkflow, ListAsJson) {
  forgejo.answer(kWorkflowApi + "contents/.forgejo/workflows", 200,
                 quarn::devstack::workflowDirBody({"ci.yml"}));
  const auto run = quarn({"ci", "workflow", "list", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto doc = parseJson(run.out);
  ASSERT_TRUE(doc && doc->is_array()) << run.out;
  ASSERT_FALSE(doc->empty());
  // rfind with position 0 can match only at the start, so a result of 0 means the path begins with
  // the directory.
  EXPECT_EQ((*doc)[0]["path"].get<std::string>().rfind(".forgejo/workflows/", 0), 0u);
  EXPECT_FALSE((*doc)[0]["html_url"].get<std::string>().empty());
  forgejo.answer(kWorkflowApi + "contents/.forgejo/workflows", 200, "[]");
  // An empty directory gives an empty array here, not the "no workflows found" sentence of the
  // table form, so the output still parses.
  EXPECT_EQ(quarn({"ci", "workflow", "list", "--json"}).out, "[]\n");
}

TEST_F(CiWorkflow, RunDispatchesOnTheRef) {
  // The 204 answer has no body, so success must be taken from the status alone.
  forgejo.answer(kWorkflowApi + "actions/workflows/ci.yml/dispatches", 204, "");
  const auto onMain = quarn({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(onMain.exitCode, 0) << onMain.err;
  EXPECT_EQ(onMain.out, "Dispatched ci.yml on ref \"main\"\n");

  const auto onBranch = quarn({"ci", "workflow", "run", "ci.yml", "--ref", "feat/my-branch"});
  EXPECT_EQ(onBranch.exitCode, 0) << onBranch.err;
  EXPECT_EQ(onBranch.out, "Dispatched ci.yml on ref \"feat/my-branch\"\n");

  const auto requests = forgejo.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kWorkflowApi + "actions/workflows/ci.yml/dispatches");
  // Without --ref the branch is main. The ref travels in the JSON body, so the slash in
  // feat/my-branch is sent as it is, not as %2F as in a query.
  EXPECT_EQ(requests[0].body, R"({"ref":"main"})");
  EXPECT_EQ(requests[1].body, R"({"ref":"feat/my-branch"})");
  EXPECT_EQ(requests[1].header("Authorization"), "token e2e-token");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Accept"), "application/json");
}

TEST_F(CiWorkflow, ARedirectedDispatchIsAnError) {
  // Followed, the POST would become a GET of the new place, which answers.
  const std::string dispatches = kWorkflowApi + "actions/workflows/ci.yml/dispatches";
  const std::string elsewhere = forgejo.url() + "/api/v1/elsewhere";
  forgejo.answer(dispatches, 302, "", {{"Location", elsewhere}});
  // The target of the redirect answers with 200, so a client that followed it would report success
  // and fail the checks below.
  forgejo.answer("/api/v1/elsewhere", 200, "{}");
  const auto run = quarn({"ci", "workflow", "run", "ci.yml"});
  expectFailure(run, "dispatching workflow: POST \"" + forgejo.url() + dispatches +
                         "\": HTTP 302 redirect to \"" + elsewhere +
                         "\" not followed: a POST is never redirected");
  EXPECT_EQ(run.out, "");
  // The single recorded request shows that the new place was not contacted.
  EXPECT_EQ(forgejo.targets(), std::vector<std::string>{"POST " + dispatches});
}

TEST_F(CiWorkflow, RunFailures) {
  // The file name is not checked locally; it is Forgejo's 404 that rejects it.
  expectFailure(quarn({"ci", "workflow", "run", "nope.yml"}),
                "dispatching workflow: HTTP 404: " + quarn::devstack::notFoundBody());
  expectFailure(quarn({"ci", "workflow", "run"}), "accepts 1 arg(s), received 0");
  expectFailure(quarn({"ci", "workflow", "run", "a.yml", "b.yml"}), "accepts 1 arg(s), received 2");
  // Of the three runs above only nope.yml got as far as a request.
  EXPECT_EQ(forgejo.requests().size(), 1u) << "argument errors send nothing";
  token.reset();
  expectFailure(quarn({"ci", "workflow", "run", "ci.yml"}),
                "no token found; set FORGEJO_TOKEN or configure tea");
}

} // namespace
} // namespace quarn::e2e
