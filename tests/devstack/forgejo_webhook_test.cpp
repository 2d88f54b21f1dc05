// The stand-in's webhook deliveries, checked the way the relay reads them:
// its signature check and its translation into relay events.
#include "devstack/forgejo_webhook.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hmac.hpp"
#include "devstack/forgejo_demo.hpp"
#include "relayd/signature.hpp"
#include "relayd/translate.hpp"

namespace quarn::devstack {
namespace webhook_test {
namespace {

constexpr const char *kRepoApi = "/api/v1/repos/zembrook/quarn/";

TEST(ForgejoWebhook, HeadersNameAndSignTheDeliveryAsTheServerDoes) {
  // The event and its type differ on purpose, so that headers which swapped the two would fail.
  // The body has line breaks because the signature covers its exact bytes.
  const WebhookDelivery delivery{"issue_comment", "pull_request_comment", "{\n  \"a\": 1\n}"};
  const std::string id = "0f8e3c52-9d1b-4a77-8c3e-5b2f6a1d9e04";
  const std::string signature = hmacSha256Hex("s3cret", delivery.body);
  // The same HMAC goes out bare under the Forgejo, Gitea and Gogs names, and with "sha256=" in
  // front under X-Hub-Signature-256.
  const net::Headers expected = {
      {"X-Forgejo-Delivery", id},
      {"X-Forgejo-Event", "issue_comment"},
      {"X-Forgejo-Event-Type", "pull_request_comment"},
      {"X-Forgejo-Signature", signature},
      {"X-Gitea-Delivery", id},
      {"X-Gitea-Event", "issue_comment"},
      {"X-Gitea-Event-Type", "pull_request_comment"},
      {"X-Gitea-Signature", signature},
      {"X-Gogs-Delivery", id},
      {"X-Gogs-Event", "issue_comment"},
      {"X-Gogs-Event-Type", "pull_request_comment"},
      {"X-Gogs-Signature", signature},
      {"X-Hub-Signature-256", "sha256=" + signature},
      {"X-GitHub-Delivery", id},
      {"X-GitHub-Event", "issue_comment"},
      {"X-GitHub-Event-Type", "pull_request_comment"},
      {"Content-Type", "application/json"},
      {"User-Agent", kWebhookUserAgent},
  };
  EXPECT_EQ(webhookHeaders(delivery, id, "s3cret"), expected);
  // A webhook without a secret sends empty signatures.
  EXPECT_EQ(*net::findHeader(webhookHeaders(delivery, id, ""), "X-Forgejo-Signature"), "");

  // This is the form of a random (version 4) UUID in lower case: the third group starts with 4 and
  // the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A set drops duplicates, so a size of 32 after 32 rounds means that no id came twice.
  std::set<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    auto made = newDeliveryId();
    // An id can fail to be made, so the result is asserted before it is dereferenced.
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(std::regex_match(*made, uuid)) << *made;
    ids.insert(*made);
  }
  EXPECT_EQ(ids.size(), 32u);
}

TEST(ForgejoWebhook, PayloadsAreIndentedWithTheServersEscapes) {
  // The bytes e2 80 a8 are U+2028, the line separator, and c3 a9 are an accented e. The first must
  // be escaped in the payload and the second left as it is.
  const std::string text = "<b>fish & chips</b>\xe2\x80\xa8 caf\xc3\xa9";
  const std::string payload = issueCommentPayload({.number = 43, .title = "Relay drops events"},
                                                  {.id = 1, .number = 43, .body = text});
  // Pins the two-space indentation and the order of the first keys. Since the signature is made
  // over these bytes, the layout is part of what is sent.
  EXPECT_TRUE(payload.starts_with("{\n  \"action\": \"created\",\n  \"issue\": {\n    \"id\": "))
      << payload;
  EXPECT_FALSE(payload.ends_with("\n"));
  // Searches the raw text, because parsing would undo the escapes and hide a missing one.
  EXPECT_NE(payload.find(R"("body": "\u003cb\u003efish \u0026 chips\u003c/b\u003e\u2028 café")"),
            std::string::npos)
      << payload;
  // Parsing must give back the original text, so the escapes change the spelling and not the
  // content.
  EXPECT_EQ(nlohmann::json::parse(payload).at("comment").at("body"), text);
}

// Every change that makes a delivery, with the relay event the relay makes
// of it after checking its signature under the second secret of a rotation.
TEST(ForgejoWebhook, EachChangeMakesADeliveryTheRelayTakes) {
  std::vector<WebhookDelivery> sent;
  // The comment callback is left empty here. The last argument maps a second token to the account
  // "ada", so the token of a request decides which user the delivery names.
  DemoForgejo forgejo("bot-token", {}, [&](WebhookDelivery d) { sent.push_back(std::move(d)); },
                      {{"ada-token", "ada"}});
  const auto post = [&](const std::string &rest, const std::string &body,
                        const std::string &token) {
    return forgejo
        .handle({.method = "POST",
                 .path = kRepoApi + rest,
                 .authorization = "token " + token,
                 .body = body})
        .status;
  };
  // All rows run against one server. A comment on 42, a pull request, keeps the event
  // "issue_comment" and differs in its type alone, so the relay makes the same kind of event of it
  // as for an issue. The merge arrives as "pull_request" and becomes "pull_request_closed" with
  // the status "merged" and the branch.
  const struct {
    std::string rest, body, token;
    int status;
    std::string event, eventType, relayEvent;
  } cases[] = {
      {"issues/43/comments", R"({"body":"/claude find out why"})", "ada-token", 201,
       "issue_comment", "issue_comment",
       R"({"event":"issue_comment","repo":"zembrook/quarn","issue":43,"title":"Relay drops events","user":"ada","comment":"/claude find out why"})"},
      {"issues/42/comments", R"({"body":"Picked up"})", "bot-token", 201, "issue_comment",
       "pull_request_comment",
       R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,"title":"Fix flaky test","user":"dispatch-bot","comment":"Picked up"})"},
      {"pulls/44/merge", R"({"Do":"merge"})", "ada-token", 200, "pull_request", "pull_request",
       R"({"event":"pull_request_closed","repo":"zembrook/quarn","issue":44,"title":"Bump fmt","user":"ada","branch":"bump-fmt","status":"merged"})"},
  };
  for (const auto &c : cases) {
    // Emptied for each row, so that sent[0] is the delivery this request made.
    sent.clear();
    ASSERT_EQ(post(c.rest, c.body, c.token), c.status) << c.rest;
    ASSERT_EQ(sent.size(), 1u) << c.rest;
    EXPECT_EQ(sent[0].event, c.event) << c.rest;
    EXPECT_EQ(sent[0].eventType, c.eventType) << c.rest;
    const auto headers = webhookHeaders(sent[0], "1b4e28ba-2fa1-41d2-883f-0016d3cca427", "new");
    auto payload = relayd::verifiedPayload(headers, sent[0].body, {"old", "new"});
    ASSERT_TRUE(payload) << payload.error().message();
    // The event name is read back from the headers, so this step also depends on webhookHeaders()
    // having written them as the relay expects.
    auto translated = relayd::translateDelivery(relayd::deliveryEventName(headers), *payload);
    ASSERT_TRUE(translated) << c.rest << ": " << translated.error().message();
    // A translation can succeed and still hold Ignored instead of an event, so success alone isn't
    // enough.
    const auto *event = std::get_if<slot::wakeupEvent>(&*translated);
    // The streamed part is evaluated on failure alone. That matters, as std::get would throw if
    // the variant held an event.
    ASSERT_NE(event, nullptr) << c.rest << ": " << std::get<relayd::Ignored>(*translated).reason;
    // Comparing the dumped text catches an extra or missing field as well as a wrong value.
    EXPECT_EQ(slot::wakeupEventJson(*event).dump(), c.relayEvent);
  }
}

TEST(ForgejoWebhook, OnlyAnOpenPullRequestMergesAndRefusalsSendNothing) {
  std::vector<WebhookDelivery> sent;
  DemoForgejo forgejo("bot-token", {}, [&](WebhookDelivery d) { sent.push_back(std::move(d)); });
  // Returns the status alone; what a merge sends is looked up in the vector above.
  const auto merge = [&](const std::string &number, const std::string &body,
                         const std::string &authorization = "token bot-token") {
    const auto reply = forgejo.handle({.method = "POST",
                                       .path = kRepoApi + std::string("pulls/") + number + "/merge",
                                       .authorization = authorization,
                                       .body = body});
    return reply.status;
  };
  // Pull 44 is open in these rows and is refused for its body or its token. It must still be open
  // afterwards, because the merge below expects 200.
  const struct {
    std::string number, body, authorization;
    int status;
  } refused[] = {
      {"43", R"({"Do":"merge"})", "token bot-token", 404}, // an issue, no pull request
      {"41", R"({"Do":"merge"})", "token bot-token", 405}, // merged before
      {"44", R"({"other":"merge"})", "token bot-token", 422},
      {"44", "not json", "token bot-token", 422},
      {"44", R"({"Do":"merge"})", "", 401},
      {"44", R"({"Do":"merge"})", "token other", 401},
  };
  for (const auto &c : refused)
    EXPECT_EQ(merge(c.number, c.body, c.authorization), c.status) << c.number << ' ' << c.body;
  EXPECT_TRUE(sent.empty());
  // The first merge closes the pull, so the same request is then refused with 405. The order of
  // these two lines matters.
  EXPECT_EQ(merge("44", R"({"Do":"merge"})"), 200);
  EXPECT_EQ(merge("44", R"({"Do":"merge"})"), 405);
  // Two requests, one delivery: the refused second merge added none.
  ASSERT_EQ(sent.size(), 1u);
  const auto payload = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(payload.at("sender").at("login"), DemoForgejo::kAccount);
  EXPECT_EQ(payload.at("pull_request").at("merged"), true);
}

} // namespace
} // namespace webhook_test
} // namespace quarn::devstack
