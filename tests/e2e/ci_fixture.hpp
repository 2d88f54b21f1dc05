// Runs the built quarn against a loopback HTTPS Forgejo and a fake kubectl,
// with an environment made from scratch: HOME is an empty temp dir, the
// test certificate is the only one trusted, and no proxy is set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/fake_forgejo.hpp"
#include "support/fake_kubectl.hpp"
#include "support/temp_dir.hpp"

namespace quarn::e2e {

struct QuarnRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class CiFixture : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(forgejo.ok()) << forgejo.problem(); }

  [[nodiscard]] std::vector<std::string> environment() const {
    std::vector<std::string> env = {"PATH=" + kubectl.path(), "HOME=" + home.path().string(),
                                    kubectl.podRootVariable(),
                                    "SSL_CERT_FILE=" + forgejo.certFile()};
    if (token) env.push_back("FORGEJO_TOKEN=" + *token);
    return env;
  }

  // quarn <args...>, then --host <the fake> when withHost.
  QuarnRun quarn(std::vector<std::string> args, bool withHost = true) const {
    args.insert(args.begin(), QUARN_BINARY);
    if (withHost) {
      args.push_back("--host");
      args.push_back(forgejo.host());
    }
    auto r = proc::runProcess({.argv = args, .env = environment()});
    if (!r) return {-1, "", r.error().message()};
    return {r->signal ? -r->signal : r->exitCode, r->out, r->err};
  }

  // The command shell's report of a failure: "Error: <msg>", the usage, and
  // the bare message again as the last line; `before` is what the command
  // itself wrote to standard error first.
  static void expectFailure(const QuarnRun &run, const std::string &message,
                            const std::string &before = "") {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind(before + "Error: " + message + "\n", 0), 0u) << run.err;
    const std::string last = "\n" + message + "\n";
    EXPECT_TRUE(run.err.size() >= last.size() && run.err.ends_with(last)) << run.err;
  }

  quarn::testing::FakeForgejo forgejo;
  quarn::testing::FakeKubectl kubectl;
  quarn::testing::TempDir home;
  std::optional<std::string> token = "e2e-token";
};

} // namespace quarn::e2e
