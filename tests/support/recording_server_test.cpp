/*
 * Runs a real RecordingServer on loopback against the program's own HTTP client and checks both
 * ends of each exchange: the reply the client gets and the request the server kept. Each test sets
 * up its answers, calls start() and only then builds a URL, because the port is not known before
 * that. The HTTPS test also needs the openssl program and changes the process environment while it
 * runs.
 */
#include "support/recording_server.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "proc/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

net::HttpRequest getRequest(std::string url) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

TEST(RecordingServer, RecordsMethodPathQueryHeadersAndRawBody) {
  RecordingServer server;
  server.reply("/register", {.status = 201, .body = "made\n", .contentType = "text/plain"});
  ASSERT_TRUE(server.start());

  // jsonPost brings the JSON content type checked below; the method is then replaced, which gives
  // a DELETE that carries a body. The %2F in the query and the newline in the body would show up
  // changed if the server decoded or reformatted either.
  net::HttpRequest request = net::jsonPost(server.url() + "/register?a=1&b=%2F", "{\"x\":\n1}");
  request.method = "DELETE";
  request.headers.emplace_back("X-Extra", "yes");
  auto reply = net::defaultHttpClient().send(request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "made\n");

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].path, "/register");
  EXPECT_EQ(got[0].query, "a=1&b=%2F");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("X-EXTRA"), "yes");
  // The client sent no such header, so finding it would mean the record holds more than what came
  // over the wire.
  EXPECT_FALSE(got[0].header("REMOTE_ADDR"));
  EXPECT_EQ(got[0].body, "{\"x\":\n1}");
}

TEST(RecordingServer, OtherPathsGetTheDefaultReplyAndHandlersSeeTheRequest) {
  RecordingServer server;
  server.setDefaultReply({.status = 404, .body = "nope"});
  server.handle("/echo", [](const RecordedRequest &r) {
    return CannedReply{.status = 200, .body = r.method + " " + r.body};
  });
  ASSERT_TRUE(server.start());

  auto other = net::defaultHttpClient().send(getRequest(server.url() + "/x"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "nope");
  auto echo = net::defaultHttpClient().send(net::jsonPost(server.url() + "/echo", "hi"));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "POST hi");
  EXPECT_EQ(server.requestCount(), 2u);
  server.clearRequests();
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(RecordingServer, HeldRequestsAreRecordedAndAnsweredOnlyAfterRelease) {
  RecordingServer server;
  server.hold("/slow");
  ASSERT_TRUE(server.start());
  // send() blocks until the reply comes, so it runs on another thread while this one watches the
  // server.
  auto pending = std::async(std::launch::async, [&] {
    return net::defaultHttpClient().send(net::jsonPost(server.url() + "/slow", "{}"));
  });
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  // The request has been recorded by now, so a timeout here means the reply is held back, not that
  // the request has yet to arrive.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  server.releaseHeld();
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error().message();
  // No reply was set for /slow, so release lets the initial default through: 200.
  EXPECT_EQ(reply->status, 200);
}

TEST(RecordingServer, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  auto made =
      proc::runProcess({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                 "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}});
  if (!made || !made->success()) GTEST_SKIP() << "openssl cannot make a test certificate";

  RecordingServer server(TlsFiles{cert, key});
  server.reply("/api/v1/version", {.status = 200, .body = "{}", .contentType = "application/json"});
  ASSERT_TRUE(server.start());
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);

  // Declared after the server, so the variables are restored before the server stops.
  ScopedEnv env;
  env.set("SSL_CERT_FILE", cert);
  env.unset("SSL_CERT_DIR");
  env.unset("CURL_CA_BUNDLE"); // it would win over SSL_CERT_FILE
  auto reply = net::defaultHttpClient().send(getRequest(server.url() + "/api/v1/version"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "{}");
  EXPECT_EQ(server.requests().at(0).path, "/api/v1/version");
}

} // namespace
} // namespace quarn::testing
