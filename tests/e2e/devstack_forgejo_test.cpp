// The demo's Forgejo stand-in, started as a process, answers what the built
// quarn asks for, over HTTPS on loopback.
#include <csignal>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/child_env.hpp"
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
      proc::ChildProcess::start({.argv = {QUARN_DEVSTACK_FORGEJO, "--cert", tls->certFile, "--key",
                                          tls->keyFile, "--token", "e2e-token"}});
  ASSERT_TRUE(started) << started.error().message();
  auto &forgejo = **started;
  const std::string ready = "forgejo listening on ";
  ASSERT_TRUE(forgejo.waitForOutput(
      [&](const std::string &out, const std::string &) {
        return out.starts_with(ready) && out.find('\n') != std::string::npos;
      },
      20s))
      << forgejo.err();
  const std::string host =
      forgejo.out().substr(ready.size(), forgejo.out().find('\n') - ready.size());

  auto env = testing::childEnvironment(dir.path().string());
  std::erase_if(env, [](const std::string &entry) {
    return entry.starts_with("SSL_CERT_") || entry.starts_with("FORGEJO_TOKEN=");
  });
  env.push_back("SSL_CERT_FILE=" + tls->certFile);
  env.push_back("FORGEJO_TOKEN=e2e-token");
  env.push_back("HOME=" + dir.path().string());
  const auto quarn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QUARN_BINARY);
    args.insert(args.end(), {"--host", host});
    auto r = proc::runProcess({.argv = args, .env = env});
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(r ? r->exitCode : -1, 0) << (r ? r->err : "");
    return r ? r->out : "";
  };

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
  EXPECT_NE(quarn({"ci", "logs", "--branch", "main"}).find("\n867    waiting      main "),
            std::string::npos);

  forgejo.sendSignal(SIGTERM);
  EXPECT_TRUE(forgejo.wait(20s));
}

} // namespace
} // namespace quarn::e2e
