// HTTPCommenter against a loopback Forgejo.
#include "engine/commenter.hpp"

#include <gtest/gtest.h>

#include "support/recording_server.hpp"

namespace quarn::dispatcher {
namespace {

using namespace std::chrono_literals;

TEST(HTTPCommenter, PostsTheCommentWithTheTokenAndJSONBody) {
  quarn::testing::RecordingServer forgejo;
  forgejo.setDefaultReply({.status = 201, .body = R"({"id":1})"});
  ASSERT_TRUE(forgejo.start());
  HTTPCommenter commenter(forgejo.url(), "s3cret", net::defaultHttpClient());
  auto ok = commenter.PostComment("zembrook/quarn", 42, "Picked up by **a** — <b> & c");
  ASSERT_TRUE(ok) << ok.error().message();
  const auto requests = forgejo.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/repos/zembrook/quarn/issues/42/comments");
  EXPECT_EQ(requests[0].header("Authorization"), "token s3cret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"body\":\"Picked up by **a** — \\u003cb\\u003e \\u0026 c\"}");
}

TEST(HTTPCommenter, FailedRepliesCarryStatusAndTrimmedBody) {
  quarn::testing::RecordingServer forgejo;
  // The spaces in front and the newline behind must both be gone from the expected message, so
  // trimming is checked at each end.
  forgejo.setDefaultReply({.status = 404, .body = "  {\"message\":\"not found\"}\n"});
  ASSERT_TRUE(forgejo.start());
  HTTPCommenter commenter(forgejo.url(), "s3cret", net::defaultHttpClient());
  auto ok = commenter.PostComment("zembrook/quarn", 1, "x");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), R"(Forgejo returned HTTP 404: {"message":"not found"})");
}

TEST(HTTPCommenter, ASilentServerTimesOutAndTheTokenStaysOutOfTheError) {
  quarn::testing::RecordingServer forgejo;
  forgejo.hold("/api/v1/repos/a/b/issues/1/comments");
  ASSERT_TRUE(forgejo.start());
  HTTPCommenter commenter(forgejo.url(), "s3cret", net::defaultHttpClient(), 300ms);
  auto ok = commenter.PostComment("a/b", 1, "x");
  // Let the held request go before the first ASSERT, which returns from the test when it fails and
  // would skip this call.
  forgejo.releaseHeld();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().isTimeout()) << ok.error().message();
  EXPECT_EQ(ok.error().message().find("s3cret"), std::string::npos);
}

TEST(HTTPCommenter, TheRepositoryCannotChangeWhichEndpointGetsTheToken) {
  struct Case {
    const char *repo;
    const char *path; // "" when refused
  };
  // A repository must be exactly two non-empty segments, neither of them "." or "..". Each segment
  // is percent-encoded, including a % already there: "na%2Fme" becomes "na%252Fme", so an encoded
  // slash cannot turn into a real one and move the request to another endpoint.
  const Case cases[] = {
      {"zembrook/quarn", "zembrook/quarn"},
      {"Zem-brook_2/qu.arn~x", "Zem-brook_2/qu.arn~x"},
      {"a b/c?d#e", "a%20b/c%3Fd%23e"},
      {"owner/na%2Fme", "owner/na%252Fme"},
      {"owner/\n", "owner/%0A"},
      {"../admin", ""},
      {"owner/..", ""},
      {"owner/.", ""},
      {"owner/name/extra", ""},
      {"noslash", ""},
      {"/name", ""},
      {"owner/", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    auto path = repoPath(c.repo);
    if (*c.path == '\0') {
      ASSERT_FALSE(path) << c.repo;
      EXPECT_TRUE(path.error().message().starts_with("invalid repository \"")) << c.repo;
    } else {
      ASSERT_TRUE(path) << c.repo;
      EXPECT_EQ(*path, c.path);
    }
  }
  quarn::testing::RecordingServer forgejo;
  ASSERT_TRUE(forgejo.start());
  HTTPCommenter commenter(forgejo.url(), "s3cret", net::defaultHttpClient());
  // The refusal has to come before any traffic. A count of zero shows that the token was never
  // sent, which a failed result alone would not.
  EXPECT_FALSE(commenter.PostComment("a/../../admin", 1, "x"));
  EXPECT_EQ(forgejo.requestCount(), 0u);
}

} // namespace
} // namespace quarn::dispatcher
