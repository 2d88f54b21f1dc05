// The ci commands write only through their command's streams: whatever the
// root is given receives their tables, messages and per-task complaints.
#include "ci/ci_command.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/parser.hpp"
#include "devstack/forgejo_shapes.hpp"
#include "support/fake_forgejo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarn::ci {
namespace {

// Paths only, because the fake server's address comes in through --host. No case names a
// repository, so the commands must arrive at this one by default.
const std::string kRepoApi = "/api/v1/repos/zembrook/quarn/";

TEST(CiCommands, WriteThroughTheCommandStreams) {
  quarn::testing::FakeForgejo forgejo;
  ASSERT_TRUE(forgejo.ok()) << forgejo.problem();
  forgejo.answer(kRepoApi + "contents/.forgejo/workflows", 200,
                 devstack::workflowDirBody({"ci.yml"}));
  forgejo.answer(kRepoApi + "actions/workflows/ci.yml/dispatches", 204, "");
  forgejo.answer(kRepoApi + "actions/tasks?limit=50&page=1", 200,
                 devstack::taskListBody({{.id = 1326, .name = "test", .runNumber = 862}}));
  // No kubectl on PATH, so the task's log cannot be read.
  quarn::testing::TempDir emptyPath;
  quarn::testing::ScopedEnv env;
  // The commands reach the fake server over TLS, so its certificate file must be the one they
  // verify against before the first case runs.
  env.set("SSL_CERT_FILE", forgejo.certFile());
  env.unset("SSL_CERT_DIR");
  env.unset("CURL_CA_BUNDLE"); // it would win over SSL_CERT_FILE
  env.set("FORGEJO_TOKEN", "t");
  env.set("PATH", emptyPath.path().string());

  struct Case {
    std::vector<std::string> args;
    std::string outStart;
    std::string errStart;
  };
  const std::vector<Case> cases = {
      {{"workflow", "list"}, "FILE", ""},
      {{"workflow", "run", "ci.yml"}, "Dispatched ci.yml on ref \"main\"\n", ""},
      {{"logs", "--run", "862", "--logs"},
       "=== Task 1326: test [success] ===\n",
       "  error fetching logs: kubectl exec cat "},
  };
  // Copied, since the host flag is appended to the arguments and cases is const.
  for (auto c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.args.insert(c.args.end(), {"--host", forgejo.host()});
    std::ostringstream out, err;
    auto root = newCiCommand();
    root->setOutput(&out, &err);
    // The logs case succeeds too: a task whose log cannot be read is reported on err and does not
    // fail the command.
    auto ok = cli::executeCommandLine(*root, c.args);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(out.str().starts_with(c.outStart)) << out.str();
    EXPECT_TRUE(err.str().starts_with(c.errStart)) << err.str();
    // An empty errStart is a prefix of any text, so the check above would let stray output pass;
    // this one makes an empty errStart mean that err stayed empty.
    EXPECT_EQ(err.str().empty(), c.errStart.empty()) << err.str();
  }
}

} // namespace
} // namespace quarn::ci
