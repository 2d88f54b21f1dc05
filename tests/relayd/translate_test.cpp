/*
 * Checks how a Forgejo delivery, named by its headers and carried as JSON, becomes the small event
 * that listeners get. Three full payloads serve as fixtures, and the cases change a few of their
 * members to show what each difference does. translateDelivery can end in three ways: an event, a
 * reason for ignoring the delivery, or an error that names what is missing or has the wrong type.
 * The event name decides first, so a name the relay does not handle is ignored even when the
 * payload is not JSON.
 */
#include "relayd/translate.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace quarn::relayd {
namespace {

// Payloads shaped as Forgejo sends them (indented; whole objects, of which
// the relay reads a few members).
constexpr const char *kComment = R"({
  "action": "created",
  "issue": {
    "id": 301,
    "number": 42,
    "title": "Flaky <test> & co",
    "html_url": "https://forgejo.example/zembrook/quarn/issues/42",
    "user": { "id": 1, "login": "grace" },
    "state": "open",
    "pull_request": null
  },
  "comment": {
    "id": 7,
    "html_url": "https://forgejo.example/zembrook/quarn/issues/42#issuecomment-7",
    "user": { "id": 2, "login": "ada", "full_name": "Ada" },
    "body": "/claude fix the flaky test\nplease",
    "created_at": "2026-12-18T02:00:00Z",
    "updated_at": "2026-12-18T02:00:00Z"
  },
  "repository": { "id": 5, "name": "quarn", "full_name": "zembrook/quarn", "private": true },
  "sender": { "id": 2, "login": "ada" },
  "is_pull": false
})";

// The branch of the event comes from head.ref, the source of the pull request, and not from base;
// merged decides whether the status is merged or closed.
constexpr const char *kPullRequest = R"({
  "action": "closed",
  "number": 12,
  "pull_request": {
    "id": 88,
    "number": 12,
    "title": "Make the test steady",
    "merged": true,
    "head": { "label": "fix/flaky", "ref": "fix/flaky", "sha": "abc123" },
    "base": { "label": "main", "ref": "main", "sha": "def456" }
  },
  "repository": { "id": 5, "full_name": "zembrook/quarn" },
  "sender": { "id": 3, "login": "linus" }
})";

// prettyref holds a branch name, or # and a number for a pull request. event_payload is JSON
// inside a string, so it has to be parsed a second time to get at its members.
constexpr const char *kActionRun = R"({
  "action": "failure",
  "run": {
    "id": 9,
    "title": "CI for the flaky test",
    "repository": { "id": 5, "full_name": "zembrook/quarn" },
    "workflow_id": "ci.yml",
    "index_in_repo": 31,
    "prettyref": "main",
    "commit_sha": "abc123",
    "event": "push",
    "event_payload": "{\"ref\":\"refs/heads/main\"}",
    "status": "failure",
    "trigger_user": { "id": 2, "login": "ada" }
  },
  "prior_status": "success"
})";

// The fixture with the members at the given paths set (or removed, for a
// discarded value), written back indented.
std::string changed(const char *fixture, const std::vector<std::pair<std::string, Json>> &edits) {
  Json value = Json::parse(fixture);
  for (const auto &[path, member] : edits) {
    // A pointer such as /issue/number names a member by its path. Assigning through it also adds a
    // member that is not there, as one case does with /pull_request at the top of the comment
    // payload.
    const Json::json_pointer pointer(path);
    if (member.is_discarded()) {
      // Erasing works on the enclosing object: for /issue/number that is /issue, and number is the
      // key removed. For /repository it is the whole document.
      value[pointer.parent_pointer()].erase(pointer.back());
    } else {
      value[pointer] = member;
    }
  }
  return value.dump(2);
}

// Not null, since null is itself a value that a case sets: a member given nullptr stays in the
// payload, while one given kRemoved is gone.
const Json kRemoved = Json(Json::value_t::discarded);

// Returned as text and not as an object, because event_payload is a string in the run.
std::string prPayload(const std::string &headRef) {
  return Json{{"pull_request", {{"head", {{"ref", headRef}}}}}}.dump();
}

TEST(Translation, ForgejoDeliveriesBecomeRelayEvents) {
  // In runs, #12 becomes issue 12 and the branch is then read from event_payload; if that cannot
  // be parsed, only the branch is left out. #hotfix holds no number and stays a branch. An empty
  // title is left out of the event, and a recovered run is reported as success.
  // pull_request_comment is ignored even with a payload that translates well as issue_comment.
  const struct {
    const char *name;
    const char *eventName;
    std::string payload;
    std::string want; // the relay event, or "ignored: <reason>"
  } cases[] = {
      {"comment on an issue", "issue_comment", kComment,
       R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,)"
       R"("title":"Flaky \u003ctest\u003e \u0026 co","user":"ada",)"
       R"("comment":"/claude fix the flaky test\nplease"})"},
      {"comment on a pull request", "issue_comment",
       changed(kComment, {{"/issue/pull_request", {{"merged", false}}},
                          {"/issue/title", ""},
                          {"/is_pull", true},
                          {"/pull_request", {{"number", 42}}}}),
       R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,"user":"ada",)"
       R"("comment":"/claude fix the flaky test\nplease"})"},
      {"comment edited", "issue_comment", changed(kComment, {{"/action", "edited"}}),
       "ignored: issue_comment edited"},
      {"comment deleted", "issue_comment", changed(kComment, {{"/action", "deleted"}}),
       "ignored: issue_comment deleted"},
      {"pull request merged", "pull_request", kPullRequest,
       R"({"event":"pull_request_closed","repo":"zembrook/quarn","issue":12,)"
       R"("title":"Make the test steady","user":"linus","branch":"fix/flaky","status":"merged"})"},
      {"pull request closed unmerged", "pull_request",
       changed(kPullRequest, {{"/pull_request/merged", false}}),
       R"({"event":"pull_request_closed","repo":"zembrook/quarn","issue":12,)"
       R"("title":"Make the test steady","user":"linus","branch":"fix/flaky","status":"closed"})"},
      {"pull request opened", "pull_request", changed(kPullRequest, {{"/action", "opened"}}),
       "ignored: pull_request opened"},
      {"run failed on a branch", "action_run_failure", kActionRun,
       R"({"event":"action_run","repo":"zembrook/quarn","title":"CI for the flaky test",)"
       R"("user":"ada","branch":"main","status":"failure"})"},
      {"run succeeded for a pull request", "action_run_success",
       changed(kActionRun, {{"/action", "success"},
                            {"/run/status", "success"},
                            {"/run/prettyref", "#12"},
                            {"/run/event", "pull_request"},
                            {"/run/event_payload", prPayload("fix/flaky")}}),
       R"({"event":"action_run","repo":"zembrook/quarn","issue":12,)"
       R"("title":"CI for the flaky test","user":"ada","branch":"fix/flaky","status":"success"})"},
      {"run recovered for a pull request, payload unreadable", "action_run_recover",
       changed(kActionRun, {{"/action", "recover"},
                            {"/run/status", "success"},
                            {"/run/prettyref", "#12"},
                            {"/run/event_payload", "{not json"}}),
       R"({"event":"action_run","repo":"zembrook/quarn","issue":12,)"
       R"("title":"CI for the flaky test","user":"ada","status":"success"})"},
      {"run on a branch named like a number", "action_run_failure",
       changed(kActionRun, {{"/run/prettyref", "#hotfix"}}),
       R"({"event":"action_run","repo":"zembrook/quarn","title":"CI for the flaky test",)"
       R"("user":"ada","branch":"#hotfix","status":"failure"})"},
      {"a review comment", "pull_request_comment", kComment, "ignored: event pull_request_comment"},
      {"an unknown event, not even JSON", "push", "not json", "ignored: event push"},
      {"no event header", "", kComment, "ignored: event (none)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto got = translateDelivery(c.eventName, c.payload);
    ASSERT_TRUE(got) << got.error().message();
    if (const auto *ignored = std::get_if<Ignored>(&*got)) {
      EXPECT_EQ("ignored: " + ignored->reason, c.want);
      continue;
    }
    // Compared as text, so the order of the members and the escapes for angle brackets and & are
    // checked as well.
    EXPECT_EQ(writeJson(slot::wakeupEventJson(std::get<slot::wakeupEvent>(*got))), c.want);
  }
}

TEST(Translation, MissingOrMistypedMembersAreNamed) {
  // A parent that is null, absent or not an object makes the member below it missing: user set to
  // null is reported as comment.user.login. A last member of the wrong type is reported with the
  // type found, so the string "42" is not taken for a number and 4.5 is not rounded.
  const struct {
    const char *eventName;
    std::string payload;
    std::string want;
  } cases[] = {
      {"issue_comment", changed(kComment, {{"/issue/number", kRemoved}}),
       "missing member issue.number"},
      {"issue_comment", changed(kComment, {{"/issue/number", "42"}}),
       "member issue.number is string, not an integer"},
      {"issue_comment", changed(kComment, {{"/issue/number", 4.5}}),
       "member issue.number is number, not an integer"},
      {"issue_comment", changed(kComment, {{"/comment/user", nullptr}}),
       "missing member comment.user.login"},
      {"issue_comment", changed(kComment, {{"/repository", kRemoved}}),
       "missing member repository.full_name"},
      {"issue_comment", changed(kComment, {{"/action", kRemoved}}), "missing member action"},
      {"pull_request", changed(kPullRequest, {{"/pull_request/merged", kRemoved}}),
       "missing member pull_request.merged"},
      {"pull_request", changed(kPullRequest, {{"/pull_request/head", "fix/flaky"}}),
       "missing member pull_request.head.ref"},
      {"action_run_success", changed(kActionRun, {{"/run/prettyref", kRemoved}}),
       "missing member run.prettyref"},
      {"action_run_failure", changed(kActionRun, {{"/run/trigger_user", kRemoved}}),
       "missing member run.trigger_user.login"},
      {"action_run_failure", "[1, 2]", "payload is not a JSON object but array"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    auto got = translateDelivery(c.eventName, c.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // translateDelivery wants the JSON itself, so a body still in form encoding is refused. Only the
  // start of the message is compared, as the detail after it is left open.
  auto notJson = translateDelivery("issue_comment", "payload={}");
  ASSERT_FALSE(notJson);
  EXPECT_TRUE(notJson.error().message().starts_with("payload is not JSON: "))
      << notJson.error().message();
}

TEST(Translation, HeadersNameTheEventAndTheDelivery) {
  // Header names match in any case, and the Forgejo header wins even though the Gitea one stands
  // before it.
  const net::Headers forgejo = {{"X-Gitea-Event", "push"},
                                {"x-forgejo-event", "issue_comment"},
                                {"X-Gitea-Delivery", "gitea-id"},
                                {"X-Forgejo-Delivery", "id-1"}};
  EXPECT_EQ(deliveryEventName(forgejo), "issue_comment");
  EXPECT_EQ(deliveryId(forgejo), "id-1");
  const net::Headers gitea = {{"X-Gitea-Event", "pull_request"}, {"X-Gitea-Delivery", "id-2"}};
  EXPECT_EQ(deliveryEventName(gitea), "pull_request");
  EXPECT_EQ(deliveryId(gitea), "id-2");
  // A missing header reads as an empty string. translateDelivery then ignores the event as (none),
  // and DuplicateWindow never takes an empty id for a duplicate.
  EXPECT_EQ(deliveryEventName({}), "");
  EXPECT_EQ(deliveryId({}), "");
}

} // namespace
} // namespace quarn::relayd
