// quarn ci logs, end to end: the built binary, a loopback HTTPS Forgejo and a
// fake kubectl in front of the real zstd.
#include "core/json.hpp"
#include "devstack/forgejo_shapes.hpp"
#include "e2e/ci_fixture.hpp"

#include <nlohmann/json.hpp>

namespace quarn::e2e {
namespace {

using quarn::devstack::runListBody;
using quarn::devstack::taskListBody;

// Checks what the log command prints, the exit status it gives and the calls it makes.
// CiLogs::SetUp loads the fake Forgejo with one small, consistent set of runs and tasks, and the
// tests then run the binary through the fixture's quarn(), replacing an answer, adding a log file
// or changing the token first where the case needs it. Run and task listings come from the HTTP
// side alone, while log text is read through the fake kubectl from files stored under the pod's
// root. Because output is compared whole in most listings, a change to the canned data in SetUp
// means changing the expected tables too.
const std::string kRepoApi = "/api/v1/repos/zembrook/quarn/";
// Below this directory a task's log sits in a folder named after the low byte of its id, as two
// hex digits. Task 1326 is 5 * 256 + 46, and 46 is 2e, so its file is 2e/1326.log.zst; 1327 goes
// to 2f, and 4096, a multiple of 256, to 00.
const std::string kLogDir = "/data/gitea/actions_log/zembrook/quarn/";

class CiLogs : public CiFixture {
protected:
  // The base SetUp runs first, since it is what checks that the fake server came up. The answers
  // are keyed by path and query exactly as sent, so parameter order and the %2F for a slash in a
  // branch name are part of what is tested.
  void SetUp() override {
    CiFixture::SetUp();
    forgejo.answer(
        kRepoApi + "actions/runs?ref=refs%2Fheads%2Fmain&limit=20&page=1", 200,
        runListBody(
            {{.id = 1180,
              .index = 866,
              .prettyRef = "main",
              .title = "Merge pull request 'Fix flaky test' (#42) from feat/flaky into main"},
             {.id = 1179,
              .index = 865,
              .prettyRef = "main",
              .title = "Bump",
              .status = "failure"}}));
    // This gives the head branch of pull request 42, which the command needs before it can ask for
    // runs by ref.
    forgejo.answer(kRepoApi + "pulls/42", 200, quarn::devstack::pullBody(42, "feat/flaky"));
    forgejo.answer(kRepoApi + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fflaky&limit=20&page=1", 200,
                   runListBody({{.id = 1176,
                                 .index = 863,
                                 .prettyRef = "feat/flaky",
                                 .title = "Retry once",
                                 .status = "running"}}));
    // The unfiltered list serves --pr, because runs started by a pull_request event carry "#42" as
    // their ref and are not found under the branch. Run 866 is in it to show that runs with
    // another ref are dropped.
    forgejo.answer(kRepoApi + "actions/runs?limit=50&page=1", 200,
                   runListBody({{.id = 1180, .index = 866, .prettyRef = "main", .title = "Merge"},
                                {.id = 1175,
                                 .index = 862,
                                 .prettyRef = "#42",
                                 .title = "Fix flaky scheduler test",
                                 .event = "pull_request"}}));
    // This is the lookup for --run 862: the number users type is the index in the repository, not
    // the id 1175.
    forgejo.answer(kRepoApi + "actions/runs?run_number=862&limit=1&page=1", 200,
                   runListBody({{.id = 1175,
                                 .index = 862,
                                 .prettyRef = "#42",
                                 .title = "Fix flaky scheduler test",
                                 .event = "pull_request"}}));
    // Tasks come for the whole repository, so the command has to pick those of the wanted run
    // itself. Task 1330 belongs to run 866 and must not show up under 862.
    forgejo.answer(
        kRepoApi + "actions/tasks?limit=50&page=1", 200,
        taskListBody({{.id = 1330, .name = "test", .runNumber = 866},
                      {.id = 1327, .name = "lint", .runNumber = 862, .status = "failure"},
                      {.id = 1326, .name = "test", .runNumber = 862}},
                     1213));
  }
};

TEST_F(CiLogs, ListsRunsOfMainWithTheToken) {
  const auto run = quarn({"ci", "logs"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The first title is cut to 40 characters, 39 of its own and the ellipsis. The status and event
  // that SetUp leaves out for run 866 show as success and push.
  EXPECT_EQ(
      run.out,
      "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') + "\n" +
          "866    success      main           push       Merge pull request 'Fix flaky test' (#4…\n"
          "865    failure      main           push       Bump\n"
          "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  const auto requests = forgejo.requests();
  // A fatal check, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kRepoApi + "actions/runs");
  EXPECT_EQ(requests[0].query, "ref=refs%2Fheads%2Fmain&limit=20&page=1");
  EXPECT_EQ(requests[0].header("Authorization"), "token e2e-token");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST_F(CiLogs, ListsRunsOfAPullRequest) {
  const auto run = quarn({"ci", "logs", "--pr", "42"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The branch's runs and the "#42" runs are shown as one table. The event column is 10 wide plus
  // a space; pull_request has 12 characters and is not cut, so it pushes its title two places to
  // the right.
  EXPECT_EQ(run.out,
            "PR #42 → branch: feat/flaky\n\n"
            "INDEX  STATUS       REF            EVENT      TITLE\n" +
                std::string(90, '-') +
                "\n"
                "863    running      feat/flaky     push       Retry once\n"
                "862    success      #42            pull_request Fix flaky scheduler test\n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  // The order matters: the branch name in the second request comes from the answer to the first.
  EXPECT_EQ(forgejo.targets(),
            (std::vector<std::string>{
                "GET " + kRepoApi + "pulls/42",
                "GET " + kRepoApi + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fflaky&limit=20&page=1",
                "GET " + kRepoApi + "actions/runs?limit=50&page=1"}));
}

TEST_F(CiLogs, JsonFormsCarryTheTablesFieldsWithoutHints) {
  const auto runs = quarn({"ci", "logs", "--pr", "42", "--json"});
  EXPECT_EQ(runs.exitCode, 0) << runs.err;
  auto doc = parseJson(runs.out);
  ASSERT_TRUE(doc) << runs.out;
  EXPECT_EQ((*doc)["pr"], 42);
  EXPECT_EQ((*doc)["branch"], "feat/flaky");
  // The size check has to be fatal. Indexing past the end of a non-const json array adds null
  // elements, and reading one as a string throws.
  ASSERT_EQ((*doc)["runs"].size(), 2u);
  EXPECT_EQ((*doc)["runs"][1]["index_in_repo"], 862);
  EXPECT_EQ((*doc)["runs"][1]["prettyref"], "#42");
  EXPECT_EQ((*doc)["runs"][1]["status"], "success");
  // The link ends in the index 862, not in the run's id 1175.
  EXPECT_TRUE((*doc)["runs"][1]["html_url"].get<std::string>().ends_with("/actions/runs/862"));
  EXPECT_FALSE((*doc)["runs"][1]["created"].get<std::string>().empty());
  EXPECT_EQ(runs.out.find("Use --run"), std::string::npos);
  EXPECT_TRUE(runs.out.ends_with("}\n"));

  const auto tasks = quarn({"ci", "logs", "--run", "862", "--json"});
  EXPECT_EQ(tasks.exitCode, 0) << tasks.err;
  auto taskDoc = parseJson(tasks.out);
  ASSERT_TRUE(taskDoc) << tasks.out;
  EXPECT_EQ((*taskDoc)["run"]["title"], "Fix flaky scheduler test");
  // Two of the three canned tasks remain, since 1330 has run number 866.
  ASSERT_EQ((*taskDoc)["tasks"].size(), 2u);
  EXPECT_EQ((*taskDoc)["tasks"][0]["id"], 1327);
  EXPECT_EQ((*taskDoc)["tasks"][0]["name"], "lint");
  EXPECT_FALSE((*taskDoc)["tasks"][0]["url"].get<std::string>().empty());

  // Failures keep the table form's exit status and message.
  const auto table = quarn({"ci", "logs", "--repo", "zembrook/other"});
  // No answer is set for this repository, so both forms get the fake's 404. With --json the error
  // must still go to standard error as plain text, leaving standard output empty for a program
  // that parses it.
  const auto json = quarn({"ci", "logs", "--repo", "zembrook/other", "--json"});
  EXPECT_EQ(table.exitCode, 1);
  EXPECT_EQ(json.exitCode, table.exitCode);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, table.err);
}

TEST_F(CiLogs, ListsTasksOfARun) {
  const auto run = quarn({"ci", "logs", "--run", "862"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The heading shows the run's own status as Forgejo reports it. It stays success although the
  // lint task failed, so it is not worked out from the tasks.
  EXPECT_EQ(
      run.out,
      "Run 862: success [#42] Fix flaky scheduler test\n\n"
      "TASK_ID  STATUS       NAME\n" +
          std::string(60, '-') +
          "\n"
          "1327     failure      lint\n"
          "1326     success      test\n"
          "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
}

TEST_F(CiLogs, PrintsAllLogsOfARunAndReportsAMissingOne) {
  // Only 1326 gets a file. 1327 is left without one, and being first in the list it shows that the
  // command goes on to the next task after a failed read.
  kubectl.putFile(kLogDir + "2e/1326.log.zst", quarn::testing::zstdCompress("ok  quarn/ci\n"));
  const auto run = quarn({"ci", "logs", "--run", "862", "--logs"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The missing log leaves just its heading. The log that is found ends in its own newline, and
  // the command adds one more, which gives the blank line after it.
  EXPECT_EQ(run.out, "=== Task 1327: lint [failure] ===\n"
                     "=== Task 1326: test [success] ===\nok  quarn/ci\n\n");
  const std::string missing = kLogDir + "2f/1327.log.zst";
  // The messages of cat and kubectl are passed through ahead of quarn's own. The path from cat
  // starts with the fake's root directory, while quarn names the path as the pod would know it.
  // The exit status above is still 0.
  EXPECT_EQ(run.err, "cat: " + kubectl.podRoot().string() + missing +
                         ": No such file or directory\ncommand terminated with exit code 1\n"
                         "  error fetching logs: kubectl exec cat " +
                         missing + ": exit status 1\n");
}

TEST_F(CiLogs, PrintsOneTaskLogExactly) {
  // The non-ASCII character, the carriage return, the tab and the missing final newline would each
  // reveal any rewriting of the text on its way through.
  const std::string log = "2025-09-02T12:03:12.0000000Z ☑ step one\r\n\tlast line without newline";
  kubectl.putFile(kLogDir + "2e/1326.log.zst", quarn::testing::zstdCompress(log));
  const auto run = quarn({"ci", "logs", "--task", "1326", "--logs", "--run", "862", "--namespace",
                          "ci", "--deployment", "git", "--container", "app"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, log);
  EXPECT_EQ(run.err, "");
  // The fake records one argument per line. The three options given above must land in the
  // namespace, deployment and container places, and "--" keeps cat and its path apart from
  // kubectl's own options.
  EXPECT_EQ(kubectl.lastArguments(),
            "exec\n-n\nci\ndeployment/git\n-c\napp\n--\ncat\n" + kLogDir + "2e/1326.log.zst\n");
  // A task id is enough to build the path, so Forgejo is not asked, even with --run given as well.
  EXPECT_TRUE(forgejo.requests().empty());
}

TEST_F(CiLogs, TaskLogFailuresEndTheCommand) {
  // The file exists, so the read works and the failure comes from the decompression step. Unlike a
  // missing log under --run, a bad log under --task ends the command with an error.
  kubectl.putFile(kLogDir + "2e/1326.log.zst", "not zstd at all\n");
  const auto notZstd = quarn({"ci", "logs", "--task", "1326", "--logs"});
  expectFailure(notZstd, "zstd decompress: exit status 1");
  EXPECT_EQ(notZstd.out, "");

  // The prefix is joined as given: its trailing slash stays, which is why the expected path has
  // "/logs//".
  const auto missing = quarn({"ci", "logs", "--task", "4096", "--logs", "--log-prefix", "/logs/"});
  // kubectl's own message comes first.
  expectFailure(missing, "kubectl exec cat /logs//zembrook/quarn/00/4096.log.zst: exit status 1",
                "cat: " + kubectl.podRoot().string() +
                    "/logs//zembrook/quarn/00/4096.log.zst: No such file or directory\n"
                    "command terminated with exit code 1\n");
  EXPECT_EQ(missing.out, "");
}

TEST_F(CiLogs, NoTokenFailsBeforeAnyCall) {
  token.reset();
  // Printing one task's log makes no Forgejo request, yet the token is still demanded, and before
  // kubectl is started.
  const auto run = quarn({"ci", "logs", "--task", "1326", "--logs"});
  expectFailure(run, "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_EQ(kubectl.lastArguments(), "") << "kubectl was run";
  // An empty string is still a set optional, so environment() passes "FORGEJO_TOKEN=". The command
  // must treat that the same as an unset variable.
  token = "";
  expectFailure(quarn({"ci", "logs"}), "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(forgejo.requests().empty());
}

TEST_F(CiLogs, ServerErrorsAreWrappedWithTheWholeBody) {
  // The message field is empty on purpose: an error built from that field alone would tell the
  // user nothing, so the whole body must appear.
  const std::string body = R"({"message":"","url":"https://git.example.com/api/swagger"})";
  // This replaces the answer from SetUp for the same target. The run lookup still succeeds, so the
  // command gets as far as the tasks.
  forgejo.answer(kRepoApi + "actions/tasks?limit=50&page=1", 500, body);
  expectFailure(quarn({"ci", "logs", "--run", "862"}), "fetching tasks: HTTP 500: " + body);
  // Pull request 7 and the branch below have no canned answer and get the fake's 404. The words
  // before the status tell which step failed.
  expectFailure(quarn({"ci", "logs", "--pr", "7"}),
                "fetching PR: HTTP 404: " + quarn::devstack::notFoundBody());
  expectFailure(quarn({"ci", "logs", "--branch", "gone"}),
                "fetching runs: HTTP 404: " + quarn::devstack::notFoundBody());
}

TEST_F(CiLogs, TokenFromTeaConfigNeedsAHostWithoutPort) {
  // With the variable gone, the tea configuration under HOME is the only place left that holds a
  // token.
  token.reset();
  home.write(".config/tea/config.yml", "logins:\n    - name: local\n      url: https://" +
                                           forgejo.host() + "\n      token: tea-token\n");
  // The login's host name is 127.0.0.1; a --host with a port matches no login.
  expectFailure(quarn({"ci", "logs"}), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(CiLogs, UntrustedCertificateIsATransportError) {
  // This calls the runner directly because environment() would name the fake's certificate as
  // trusted. Here the certificate file is empty and the certificate directory is the empty home,
  // so no authority is known and the handshake fails.
  const auto run =
      testing::runQuarn({"ci", "logs", "--host", forgejo.host()},
                        std::vector<std::string>{
                            "PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "FORGEJO_TOKEN=t",
                            "SSL_CERT_FILE=/dev/null", "SSL_CERT_DIR=" + home.path().string()});
  EXPECT_EQ(run.exitCode, 1);
  const std::string prefix =
      "fetching runs: GET \"https://" + forgejo.host() +
      "/api/v1/repos/zembrook/quarn/actions/runs?ref=refs%2Fheads%2Fmain&limit=20&page=1\": ";
  // Only the fixed start of the message is compared, as the rest is the reason for the failed
  // connection. The newline in front requires the message to begin a line of its own.
  EXPECT_NE(run.err.find("\n" + prefix), std::string::npos) << run.err;
  // The connection breaks before any HTTP is exchanged, so the token in the environment is not
  // sent.
  EXPECT_TRUE(forgejo.requests().empty());
}

} // namespace
} // namespace quarn::e2e
