// The libcurl client against loopback servers: which redirects it follows and
// which CA certificates it trusts.
#include "net/curl_library.hpp"
#include "net/http_client.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/recording_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"

namespace quarn::net {
namespace {

using quarn::testing::CannedReply;
using quarn::testing::RecordingServer;

CannedReply redirectTo(int status, const std::string &location) {
  return {.status = status, .headers = {{"Location", location}}};
}

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (r.method != "GET") r.body = R"({"ref":"main"})";
  return r;
}

// Trusts exactly one certificate file: this machine may export any of the
// variables.
void trustOnly(testing::ScopedEnv &env, const std::string &certFile) {
  env.set("SSL_CERT_FILE", certFile);
  env.unset("CURL_CA_BUNDLE");
  env.unset("SSL_CERT_DIR");
}

struct HttpClientTest : ::testing::Test {
  quarn::testing::TempDir dir;
  std::optional<quarn::testing::TlsFiles> tls;
  std::unique_ptr<RecordingServer> secure;
  RecordingServer plain;
  testing::ScopedEnv env;

  void SetUp() override {
    auto made = quarn::testing::makeTestCertificate(dir.path());
    if (!made) GTEST_SKIP() << made.error().message();
    tls = *made;
    secure = std::make_unique<RecordingServer>(*tls);
    ASSERT_TRUE(secure->start());
    ASSERT_TRUE(plain.start());
    trustOnly(env, tls->certFile);
  }
};

TEST_F(HttpClientTest, PostsAreNeverRedirectedAndHttpsNeverFallsBackToHttp) {
  for (RecordingServer *server : {&plain, secure.get()}) {
    server->reply("/landed", {.status = 200, .body = "landed"});
    server->reply("/302", redirectTo(302, server->url() + "/landed"));
    server->reply("/307", redirectTo(307, "/landed"));
  }
  secure->reply("/to-plain", redirectTo(302, plain.url() + "/landed"));
  plain.reply("/to-secure", redirectTo(301, secure->url() + "/landed"));

  struct Case {
    std::string method;
    std::string url;
    std::string error; // "" when the request lands
  };
  const auto notFollowed = [](const std::string &method, const std::string &url, int status,
                              const std::string &to) {
    return method + " \"" + url + "\": HTTP " + std::to_string(status) + " redirect to \"" + to +
           "\" not followed: a " + method + " is never redirected";
  };
  const std::vector<Case> cases = {
      {"POST", plain.url() + "/302",
       notFollowed("POST", plain.url() + "/302", 302, plain.url() + "/landed")},
      {"POST", secure->url() + "/307",
       notFollowed("POST", secure->url() + "/307", 307, secure->url() + "/landed")},
      {"DELETE", plain.url() + "/307",
       notFollowed("DELETE", plain.url() + "/307", 307, plain.url() + "/landed")},
      {"GET", plain.url() + "/302", ""},
      {"GET", secure->url() + "/307", ""},
      {"GET", plain.url() + "/to-secure", ""},
      {"GET", secure->url() + "/to-plain",
       "GET \"" + secure->url() + "/to-plain\": redirect to \"" + plain.url() +
           "/landed\" refused: a redirect from HTTPS must stay on HTTPS"},
  };
  for (const Case &c : cases) {
    plain.clearRequests();
    secure->clearRequests();
    auto reply = defaultHttpClient().send(request(c.method, c.url));
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.method << " " << c.url << ": " << reply.error().message();
      EXPECT_EQ(reply->status, 200) << c.method << " " << c.url;
      EXPECT_EQ(reply->body, "landed") << c.method << " " << c.url;
      continue;
    }
    ASSERT_FALSE(reply) << c.method << " " << c.url;
    EXPECT_EQ(reply.error().message(), c.error);
    EXPECT_EQ(plain.requestCount() + secure->requestCount(), 1u)
        << c.method << " " << c.url << ": the redirect was followed";
  }
}

TEST_F(HttpClientTest, CaFilesFollowTheCurlToolsOrder) {
  quarn::testing::TempDir otherDir;
  auto other = quarn::testing::makeTestCertificate(otherDir.path());
  ASSERT_TRUE(other) << other.error().message();
  // SSL_CERT_DIR holds certificates under their subject hash.
  auto hash =
      proc::runProcess({.argv = {"openssl", "x509", "-hash", "-noout", "-in", tls->certFile}});
  ASSERT_TRUE(hash && hash->success()) << "openssl cannot hash the certificate";
  const auto hashed = dir.path() / "hashed";
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(tls->certFile,
                             hashed / (hash->out.substr(0, hash->out.find('\n')) + ".0"));

  struct Case {
    const char *what;
    std::optional<std::string> bundle, file, certDir;
    bool trusted;
  };
  const std::string ours = tls->certFile, theirs = other->certFile;
  const std::vector<Case> cases = {
      {"CURL_CA_BUNDLE alone", ours, std::nullopt, std::nullopt, true},
      {"CURL_CA_BUNDLE wins over SSL_CERT_FILE", ours, theirs, std::nullopt, true},
      {"SSL_CERT_FILE loses to CURL_CA_BUNDLE", theirs, ours, std::nullopt, false},
      {"an empty CURL_CA_BUNDLE counts as unset", "", ours, std::nullopt, true},
      {"SSL_CERT_FILE alone", std::nullopt, ours, std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, std::nullopt, hashed.string(), true},
      {"another certificate", theirs, std::nullopt, std::nullopt, false},
  };
  for (const Case &c : cases) {
    const auto apply = [&](const char *name, const std::optional<std::string> &value) {
      if (value)
        env.set(name, *value);
      else
        env.unset(name);
    };
    apply("CURL_CA_BUNDLE", c.bundle);
    apply("SSL_CERT_FILE", c.file);
    apply("SSL_CERT_DIR", c.certDir);
    auto reply = defaultHttpClient().send(request("GET", secure->url() + "/"));
    EXPECT_EQ(reply.has_value(), c.trusted)
        << c.what << ": " << (reply ? "trusted" : reply.error().message());
  }
}

// libcurl is loaded at the first request: a system without it, or with
// something else under its name, gets an error, not a crash at start.
TEST(CurlLibrary, ALibraryThatIsMissingOrIsNotLibcurlIsAnError) {
#if defined(__APPLE__)
  const char *notCurl = "/usr/lib/libSystem.B.dylib";
#else
  const char *notCurl = "libc.so.6";
#endif
  struct Case {
    const char *name;
    const char *reason; // a part of the loader's text
  };
  for (const Case &c : {Case{"libquarn-no-such-curl.so.4", "libquarn-no-such-curl.so.4"},
                        Case{notCurl, "curl_global_init"}}) {
    const char *names[] = {c.name};
    auto curl = openCurlLibrary(names);
    ASSERT_FALSE(curl) << c.name;
    const std::string message = curl.error().message();
    EXPECT_TRUE(message.starts_with("loading libcurl: ")) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

} // namespace
} // namespace quarn::net
