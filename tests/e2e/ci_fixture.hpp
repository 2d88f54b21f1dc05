// Runs the built quarn against a loopback HTTPS Forgejo and a fake kubectl,
// with an environment made from scratch: HOME is an empty temp dir, the
// test certificate is the only one trusted, and no proxy is set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_forgejo.hpp"
#include "support/fake_kubectl.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"

namespace quarn::e2e {

using testing::expectFailure;
using testing::QuarnRun;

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
    if (withHost) {
      args.push_back("--host");
      args.push_back(forgejo.host());
    }
    return testing::runQuarn(std::move(args), environment());
  }

  quarn::testing::FakeForgejo forgejo;
  quarn::testing::FakeKubectl kubectl;
  quarn::testing::TempDir home;
  std::optional<std::string> token = "e2e-token";
};

} // namespace quarn::e2e
