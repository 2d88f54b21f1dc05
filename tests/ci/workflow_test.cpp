/*
 * Drives the workflow list and run commands against a scripted HTTP client. A test scripts answers
 * by URL, calls the command with the fixture's options and services, then compares the printed
 * text or the error and, for run, the last recorded request. The options start with a usable host,
 * repository and ref, and the stub token resolver succeeds, so a test changes just the part it is
 * about.
 */
#include "ci/workflow.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "devstack/forgejo_shapes.hpp"
#include "support/scripted_http.hpp"

namespace quarn::ci {
namespace {

using testing::ScriptedHttp;

const std::string kContents =
    "https://forge.test/api/v1/repos/zembrook/quarn/contents/.forgejo/workflows";
const std::string kDispatch =
    "https://forge.test/api/v1/repos/zembrook/quarn/actions/workflows/ci.yml/dispatches";

// The leading :: is needed: inside quarn, plain testing names quarn::testing, not GoogleTest's
// namespace.
struct WorkflowCommandTest : ::testing::Test {
  ScriptedHttp http;
  CiServices services;
  WorkflowOptions options{"forge.test", "zembrook/quarn", "main"};
  std::ostringstream out;

  void SetUp() override {
    services.http = &http;
    services.resolveToken = [](std::string_view) -> Result<std::string> {
      return std::string("tok");
    };
  }
};

TEST_F(WorkflowCommandTest, ListPrintsTableOrSaysNone) {
  http.answer(kContents, 200, quarn::devstack::workflowDirBody({"ci.yml"}));
  ASSERT_TRUE(runWorkflowList(options, services, out));
  // The first column is 41 characters wide: FILE plus 37 spaces, ci.yml plus 35.
  EXPECT_EQ(out.str(), "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') +
                           "\nci.yml" + std::string(35, ' ') + ".forgejo/workflows/ci.yml\n");

  // The stream keeps what earlier calls wrote, so it is emptied before the next exact comparison.
  // The answer below takes over from the earlier one for the same URL.
  out.str("");
  http.answer(kContents, 200, "[]");
  ASSERT_TRUE(runWorkflowList(options, services, out));
  EXPECT_EQ(out.str(), "no workflows found\n");

  http.answer(kContents, 404, quarn::devstack::notFoundBody());
  EXPECT_EQ(runWorkflowList(options, services, out).error().message(),
            "listing workflows: HTTP 404: " + quarn::devstack::notFoundBody());
  // A file where a directory was expected answers one object, not a list.
  http.answer(kContents, 200, R"({"name":"workflows","type":"file"})");
  EXPECT_EQ(runWorkflowList(options, services, out).error().message(),
            "listing workflows: cannot read object as an array");
}

TEST_F(WorkflowCommandTest, RunDispatchesAndQuotesTheRef) {
  http.answer(kDispatch, 204, "");
  ASSERT_TRUE(runWorkflowRun(options, "ci.yml", services, out));
  EXPECT_EQ(out.str(), "Dispatched ci.yml on ref \"main\"\n");
  EXPECT_EQ(http.requests.back().body, R"({"ref":"main"})");

  out.str("");
  // Quotes and a tab need escaping in both places the ref appears: the printed line and the JSON
  // body.
  options.ref = "feat/\"odd\"\tref";
  ASSERT_TRUE(runWorkflowRun(options, "ci.yml", services, out));
  EXPECT_EQ(out.str(), "Dispatched ci.yml on ref \"feat/\\\"odd\\\"\\tref\"\n");
  EXPECT_EQ(http.requests.back().body, R"({"ref":"feat/\"odd\"\tref"})");

  out.str("");
  // No answer is scripted for nope.yml, and the client then gives a 404; nothing may be printed
  // about a dispatch that failed.
  EXPECT_EQ(runWorkflowRun(options, "nope.yml", services, out).error().message(),
            std::string("dispatching workflow: HTTP 404: ") + testing::kNotFoundBody);
  EXPECT_EQ(out.str(), "");
}

// The host flag's scheme is honoured, the token is looked up for the bare
// host name, and --timeout bounds each call (none without it).
TEST_F(WorkflowCommandTest, HostWithSchemeAndTimeoutReachTheRequest) {
  std::string tokenHost;
  services.resolveToken = [&tokenHost](std::string_view host) -> Result<std::string> {
    tokenHost = std::string(host);
    return std::string("tok");
  };
  http.answer("http://forge.test:3000/api/v1/repos/zembrook/quarn/actions/workflows/ci.yml/"
              "dispatches",
              204, "");
  options.host = "http://forge.test:3000/";
  options.timeoutSeconds = 7;
  ASSERT_TRUE(runWorkflowRun(options, "ci.yml", services, out));
  // The scheme and the trailing slash go, the port stays.
  EXPECT_EQ(tokenHost, "forge.test:3000");
  EXPECT_EQ(http.requests.back().timeout, std::chrono::milliseconds(7000));

  options.host = "forge.test";
  // Zero means no limit, so the request carries no timeout at all instead of one of 0 ms.
  options.timeoutSeconds = 0;
  http.answer(kDispatch, 204, "");
  ASSERT_TRUE(runWorkflowRun(options, "ci.yml", services, out));
  EXPECT_EQ(http.requests.back().timeout, std::nullopt);

  options.host = "ssh://forge.test";
  EXPECT_EQ(runWorkflowRun(options, "ci.yml", services, out).error().message(),
            "invalid --host \"ssh://forge.test\": only https:// or http:// may come before the "
            "host name");
  // tokenHost still holds the name from the run before; a lookup under the refused string would
  // have replaced it.
  EXPECT_EQ(tokenHost, "forge.test") << "no token is looked up for a refused host";
}

} // namespace
} // namespace quarn::ci
