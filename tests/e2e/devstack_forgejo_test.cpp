// The demo's Forgejo stand-in, started as a process, answers what the built
// quarn asks for, over HTTPS on loopback, keeps the dispatcher's comments
// over plain HTTP and posts its webhook's signed deliveries.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hmac.hpp"
#include "engine/commenter.hpp"
#include "net/http_client.hpp"
#include "proc/process.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/recording_server.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

TEST(DevstackForgejo, AnswersQuarnCiOverHttps) {
  testing::TempDir dir;
  auto tls = testing::makeTestCertificate(dir.path());
  ASSERT_TRUE(tls) << tls.error().message();
  auto started =
      testing::ChildProcess::start({.argv = {QUARN_DEVSTACK_FORGEJO, "--cert", tls->certFile,
                                             "--key", tls->keyFile, "--token", "e2e-token"}});
  ASSERT_TRUE(started) << started.error().message();
  auto &forgejo = **started;
  const std::string ready = "forgejo listening on ";
  ASSERT_TRUE(forgejo.waitForOutput(
      [&](const std::string &out, const std::string &) {
        // Output may arrive in pieces, so the prefix alone is not enough: the newline shows that
        // the whole address has been printed. Without that check find('\n') below could return
        // npos and the cut would take a half-written address.
        return out.starts_with(ready) && out.find('\n') != std::string::npos;
      },
      20s))
      << forgejo.err();
  // Takes what stands between the prefix and the first newline. The prefix is 21 characters long,
  // so a newline at index 45 gives a substring of 45 - 21 = 24 characters.
  const std::string host =
      forgejo.out().substr(ready.size(), forgejo.out().find('\n') - ready.size());

  auto env = testing::childEnvironment(dir.path().string());
  // Settings inherited from the machine running the tests must not decide the result. The prefix
  // SSL_CERT_ has no equals sign, so it removes SSL_CERT_FILE and SSL_CERT_DIR alike, and the
  // token entry goes so that the one added below is the only one.
  std::erase_if(env, [](const std::string &entry) {
    return entry.starts_with("SSL_CERT_") || entry.starts_with("CURL_CA_BUNDLE=") ||
           entry.starts_with("FORGEJO_TOKEN=");
  });
  // The server's own certificate is named as the trusted file, which lets quarn verify a
  // certificate that no public authority has signed.
  env.push_back("SSL_CERT_FILE=" + tls->certFile);
  env.push_back("FORGEJO_TOKEN=e2e-token");
  env.push_back("HOME=" + dir.path().string());
  const auto quarn = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--host", host});
    const auto r = testing::runQuarn(std::move(args), env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };

  // The complete output is compared, spacing included. The two push runs of the branch come first
  // and the run whose ref is #42 comes last, so rows are not sorted by index. The word
  // pull_request has 12 characters in a column 11 wide, which is why its title starts further
  // right.
  EXPECT_EQ(quarn({"ci", "logs", "--pr", "42"}),
            "PR #42 → branch: feat/flaky\n\n"
            "INDEX  STATUS       REF            EVENT      TITLE\n" +
                std::string(90, '-') +
                "\n"
                "865    failure      feat/flaky     push       Fix flaky scheduler test\n"
                "862    success      feat/flaky     push       Retry the scheduler test once\n"
                "866    running      #42            pull_request Fix flaky scheduler test\n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  EXPECT_NE(quarn({"ci", "logs", "--run", "865"}).find("1326     failure      test\n"),
            std::string::npos);
  EXPECT_EQ(quarn({"ci", "workflow", "run", "ci.yml"}), "Dispatched ci.yml on ref \"main\"\n");
  // Run 867 is one above 866, the highest index in the first listing. The leading newline in the
  // searched text makes the number match only at the start of a row.
  EXPECT_NE(quarn({"ci", "logs", "--branch", "main"}).find("\n867    waiting      main "),
            std::string::npos);

  forgejo.sendSignal(SIGTERM);
  // Checks only that the process ends within 20 seconds of SIGTERM; its exit status is not looked
  // at.
  EXPECT_TRUE(forgejo.wait(20s));
}

// Posts through the dispatcher's own commenter class, then reads the thread back with a bare HTTP
// request, so that what was stored is checked independently of the code that sent it.
TEST(DevstackForgejo, KeepsTheDispatchersCommentsOverPlainHttp) {
  auto started = testing::ChildProcess::start(
      {.argv = {QUARN_DEVSTACK_FORGEJO, "--plain", "--token", "e2e-token"}});
  ASSERT_TRUE(started) << started.error().message();
  auto &forgejo = **started;
  const std::string ready = "forgejo listening on ";
  ASSERT_TRUE(forgejo.waitForOutput(
      [&](const std::string &out, const std::string &) {
        return out.starts_with(ready + "http://127.0.0.1:") && out.find('\n') != std::string::npos;
      },
      20s))
      << forgejo.out() << forgejo.err();
  const std::string url =
      forgejo.out().substr(ready.size(), forgejo.out().find('\n') - ready.size());

  net::initHttpClient();
  net::HttpClient &http = net::defaultHttpClient();
  dispatcher::HTTPCommenter commenter(url, "e2e-token", http);
  const std::string pickedUp = dispatcher::pickedUpComment("quarn-slot-1", "fix the flaky test");
  const std::string stop(dispatcher::kStopComment);
  // The order matters: the list read back below must hold the pickup comment first and the stop
  // comment second.
  for (const auto &body : {pickedUp, stop}) {
    auto posted = commenter.PostComment("zembrook/quarn", 42, body);
    EXPECT_TRUE(posted) << posted.error().message();
  }
  // Each row spoils one thing and keeps the rest valid: an empty body gives 422, an unknown token
  // 401, another repository 404. The failure text is a prefix, because the end of the server's
  // answer is not pinned.
  const struct {
    std::string token, repo, body, failure;
  } refused[] = {
      {"e2e-token", "zembrook/quarn", "",
       "Forgejo returned HTTP 422: {\"message\":\"[Body]: Required\""},
      {"wrong", "zembrook/quarn", "x", "Forgejo returned HTTP 401: "},
      {"e2e-token", "zembrook/other", "x", "Forgejo returned HTTP 404: "},
  };
  for (const auto &c : refused) {
    // The token is given at construction, so each row needs a commenter of its own.
    dispatcher::HTTPCommenter other(url, c.token, http);
    auto posted = other.PostComment(c.repo, 42, c.body);
    ASSERT_FALSE(posted) << c.repo << ' ' << c.body;
    EXPECT_TRUE(posted.error().message().starts_with(c.failure)) << posted.error().message();
  }

  net::HttpRequest list{.method = "GET",
                        .url = url + "/api/v1/repos/zembrook/quarn/issues/42/comments",
                        .headers = {{"Authorization", "token e2e-token"}},
                        .body = {},
                        .timeout = 20s};
  auto reply = http.send(list);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  std::vector<std::string> bodies;
  for (const auto &comment : nlohmann::json::parse(reply->body))
    bodies.push_back(comment.at("body"));
  // Comparing the whole list also proves that none of the three refused posts left a comment
  // behind.
  EXPECT_EQ(bodies, (std::vector<std::string>{pickedUp, stop}));

  // Each kept comment is logged with its thread and text, for the demo to show.
  const std::string logged = "on #42: \"" + stop + "\"\n";
  // The log reaches the test through a pipe, apart from the HTTP answers, so it may lag behind
  // them. Waiting for the second comment's line is enough: the first one's was written earlier,
  // and a plain search finds it afterwards.
  EXPECT_TRUE(forgejo.waitForOutput(
      [&](const std::string &, const std::string &err) {
        return err.find(logged) != std::string::npos;
      },
      20s))
      << forgejo.err();
  EXPECT_NE(forgejo.err().find("on #42: \"" + pickedUp + "\"\n"), std::string::npos);

  forgejo.sendSignal(SIGTERM);
  EXPECT_TRUE(forgejo.wait(20s));
}

// Makes three changes through the API and checks the deliveries that reach a recording server.
// Sending them one after another, each after the previous answer, is what gives the deliveries an
// order to compare.
TEST(DevstackForgejo, PostsItsWebhooksDeliveriesSignedAndInOrder) {
  testing::TempDir dir;
  // The file ends with a newline, while the signatures are checked below with the key "s3cret":
  // the line ending must not become part of the key.
  const auto secretFile = dir.write("webhook.secret", "s3cret\n");
  std::filesystem::permissions(secretFile, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
  testing::RecordingServer relay;
  ASSERT_TRUE(relay.start());
  auto started = testing::ChildProcess::start(
      {.argv = {QUARN_DEVSTACK_FORGEJO, "--plain", "--token", "e2e-token", "--user",
                "ada=ada-token", "--webhook", relay.url() + "/forgejo", "--webhook-secret-file",
                secretFile.string()}});
  ASSERT_TRUE(started) << started.error().message();
  auto &forgejo = **started;
  const std::string ready = "forgejo listening on ";
  ASSERT_TRUE(forgejo.waitForOutput(
      [&](const std::string &out, const std::string &) {
        return out.starts_with(ready) && out.find('\n') != std::string::npos;
      },
      20s))
      << forgejo.err();
  const std::string url =
      forgejo.out().substr(ready.size(), forgejo.out().find('\n') - ready.size());

  net::initHttpClient();
  // The rows line up with the expected events further down: two comments give issue_comment twice
  // and the merge gives pull_request. Ada's token is the one declared with --user, so both kinds
  // of account make changes.
  const struct {
    std::string rest, token, body;
  } changes[] = {
      {"issues/43/comments", "ada-token", R"({"body":"/claude find out why"})"},
      {"issues/42/comments", "e2e-token", R"({"body":"Picked up"})"},
      {"pulls/44/merge", "ada-token", R"({"Do":"merge"})"},
  };
  for (const auto &c : changes) {
    auto reply = net::defaultHttpClient().send(
        {.method = "POST",
         .url = url + "/api/v1/repos/zembrook/quarn/" + c.rest,
         .headers = {{"Authorization", "token " + c.token}, {"Content-Type", "application/json"}},
         .body = c.body,
         .timeout = 20s});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_LT(reply->status, 300) << c.rest << ": " << reply->body;
  }
  // An API answer does not show that its delivery has arrived. The loop below indexes three
  // requests, so all of them must be there first.
  ASSERT_TRUE(relay.waitForRequests(3, 20s)) << forgejo.err();
  const auto requests = relay.requests();
  const std::vector<std::string> events = {"issue_comment", "issue_comment", "pull_request"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto &r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/forgejo");
    EXPECT_EQ(r.header("X-Forgejo-Event"), events[i]);
    // The HMAC is computed over the body exactly as received. Parsing and printing the JSON again
    // could change its bytes and so the signature.
    EXPECT_EQ(r.header("X-Forgejo-Signature"), hmacSha256Hex("s3cret", r.body)) << i;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.starts_with("{\n  \"action\": ")) << r.body;
    // Each delivery is logged with its id and the answer.
    EXPECT_TRUE(forgejo.waitForOutput(
        [&](const std::string &, const std::string &err) {
          // If the id header were missing, the search would be for "delivery ? -> 200", which runs
          // into the timeout and fails instead of reading an empty optional.
          return err.find("delivery " + r.header("X-Forgejo-Delivery").value_or("?") + " -> 200") !=
                 std::string::npos;
        },
        20s))
        << forgejo.err();
  }
  EXPECT_NE(requests[0].header("X-Forgejo-Delivery"), requests[1].header("X-Forgejo-Delivery"));

  forgejo.sendSignal(SIGTERM);
  EXPECT_TRUE(forgejo.wait(20s));
}

} // namespace
} // namespace quarn::e2e
