#include "forgejo/api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scripted_http.hpp"

namespace quarn::forgejo {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttp;

constexpr const char *kComments =
    "https://forge.test/api/v1/repos/zembrook/quarn/issues/7/comments";

TEST(ApiBase, FromHostOrFromBaseUrl) {
  EXPECT_EQ(apiBaseFromHost("forge.test:8443"), "https://forge.test:8443/api/v1");
  EXPECT_EQ(apiBaseFromUrl("https://forge.test"), "https://forge.test/api/v1");
  EXPECT_EQ(apiBaseFromUrl("http://127.0.0.1:3000/sub"), "http://127.0.0.1:3000/sub/api/v1");
}

TEST(StatusRules, LenientFailsFrom400WithWholeBodyStrictFrom300Trimmed) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> lenient; // the error, or nothing for success
    std::optional<std::string> strict;
  };
  const std::vector<Case> cases = {
      {200, "{}", std::nullopt, std::nullopt},
      {299, "", std::nullopt, std::nullopt},
      {302, " moved \n", std::nullopt, "Forgejo returned HTTP 302: moved"},
      {399, "x", std::nullopt, "Forgejo returned HTTP 399: x"},
      {404, " {\"message\":\"gone\"}\n", "HTTP 404:  {\"message\":\"gone\"}\n",
       "Forgejo returned HTTP 404: {\"message\":\"gone\"}"},
      {500, "\t\n", "HTTP 500: \t\n", "Forgejo returned HTTP 500: "},
  };
  for (const auto &c : cases) {
    const net::HttpResponse reply{c.status, {}, c.body};
    for (const auto &[rule, want] :
         {std::pair{kLenientStatusRule, c.lenient}, std::pair{kStrictStatusRule, c.strict}}) {
      auto ok = checkStatus(reply, rule);
      if (want) {
        EXPECT_EQ(ok ? "" : ok.error().message(), *want) << c.status;
      } else {
        EXPECT_TRUE(ok) << c.status << ": " << ok.error().message();
      }
    }
  }
}

TEST(ApiPost, SendsACommentWithTokenTimeOutAndStrictRule) {
  ScriptedHttp http;
  const Api api{apiBaseFromUrl("https://forge.test"), "s3cret", &http, kStrictStatusRule, 10s};
  http.answer(kComments, 201, R"({"id":1})");
  auto reply = api.postJson("repos/zembrook/quarn/issues/7/comments", R"({"body":"on it"})");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  ASSERT_EQ(http.requests.size(), 1u);
  const auto &post = http.requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, kComments);
  EXPECT_EQ(post.body, R"({"body":"on it"})");
  EXPECT_EQ(post.timeout, std::optional(std::chrono::milliseconds(10s)));
  EXPECT_EQ(post.headers, (net::Headers{{"Authorization", "token s3cret"},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"}}));

  http.answer(kComments, 403, "\n {\"message\":\"forbidden\"} \n");
  EXPECT_EQ(api.postJson("/repos/zembrook/quarn/issues/7/comments", "{}").error().message(),
            R"(Forgejo returned HTTP 403: {"message":"forbidden"})");
}

TEST(ApiGet, ReadsTheFirstJsonValueWithoutTimeOutByDefault) {
  ScriptedHttp http;
  const Api api{apiBaseFromHost("forge.test"), "t", &http};
  http.answer("https://forge.test/api/v1/version", 200, R"({"version":"9.0"} trailing)");
  auto value = api.getJson("/version");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ((*value)["version"], "9.0");
  EXPECT_EQ(http.requests.at(0).timeout, std::nullopt);
  EXPECT_EQ(http.requests.at(0).headers,
            (net::Headers{{"Authorization", "token t"}, {"Accept", "application/json"}}));
}

} // namespace
} // namespace quarn::forgejo
