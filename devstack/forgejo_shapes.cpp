/*
 * Turns small shape structs into the JSON text of API replies and webhook payloads. The helpers in
 * the unnamed namespace return ordered JSON values, whose keys are written in the order they were
 * added, and the larger ones nest the smaller. The exported functions below collect these values
 * and serialise them, compactly for replies and through indented() for webhook payloads. No state
 * is kept between calls, and ids, dates and hashes are constants or follow from the arguments, so
 * equal input gives equal bytes.
 */
#include "devstack/forgejo_shapes.hpp"

#include <nlohmann/json.hpp>

namespace quarn::devstack {
namespace {

using J = nlohmann::ordered_json;

// Links are built from this, but the avatar and email in user() and the text in notFoundBody()
// spell the host out, so a new host must be put there too.
constexpr const char *kBase = "https://git.example.com";
// Shared by pull() and issue(), so that the two objects in one payload agree on when the merge
// happened.
constexpr const char *kMergedAt = "2025-09-02T14:05:02+02:00";

// The accounts the demo knows; any other login gets a number of its own.
std::int64_t userId(const std::string &login) {
  if (login == "ada") return 3;
  if (login == "dispatch-bot") return 7;
  // Starts at 11, so the result can't fall on 3 or 7: "bob" gives 11 + 3 = 14, an empty login 11.
  return 11 + static_cast<std::int64_t>(login.size());
}

J user(const std::string &login = "ada") {
  // Each element in the braces is a pair that starts with a string, which is what makes nlohmann
  // build an object here and not an array.
  return J{{"id", userId(login)},
           {"login", login},
           {"login_name", ""},
           {"source_id", 0},
           {"full_name", login == "ada" ? "Ada L." : ""},
           {"email", login + "@noreply.git.example.com"},
           {"avatar_url", "https://git.example.com/avatars/5d4"},
           {"html_url", std::string(kBase) + "/" + login},
           {"language", ""},
           {"is_admin", false},
           {"last_login", "0001-01-01T00:00:00Z"},
           {"created", "2024-03-01T10:00:00+01:00"},
           {"restricted", false},
           {"active", false},
           {"prohibit_login", false},
           {"location", ""},
           {"visibility", "public"},
           {"followers_count", 0},
           {"username", login}};
}

J repository() {
  // The id 7 is repeated as repo_id in pull() and in the short repository object of issue();
  // change them together.
  return J{{"id", 7},
           {"owner", user()},
           {"name", "quarn"},
           {"full_name", "zembrook/quarn"},
           {"description", "monorepo"},
           {"empty", false},
           {"private", true},
           {"fork", false},
           {"parent", nullptr},
           {"size", 20480},
           {"html_url", std::string(kBase) + "/zembrook/quarn"},
           {"default_branch", "main"},
           {"permissions", J{{"admin", false}, {"push", true}, {"pull", true}}},
           {"has_actions", true},
           {"topics", J::array({"ci", "tools"})},
           {"created_at", "2024-03-01T10:00:00+01:00"}};
}

// The link is built from the index, not the id: id 900 with index 12 links to runs/12. An empty
// event stays empty in "event", while "trigger_event" then says workflow_dispatch. The times are
// fixed whatever the status, and the duration is the 93 seconds from started to stopped in
// nanoseconds, so these three belong together. event_payload is JSON inside a string, which a
// reader has to parse a second time.
J run(const RunShape &r) {
  return J{
      {"id", r.id},
      {"title", r.title},
      {"repository", repository()},
      {"workflow_id", r.workflowId},
      {"index_in_repo", r.index},
      {"trigger_user", user()},
      {"ScheduleID", 0},
      {"prettyref", r.prettyRef},
      {"is_ref_deleted", false},
      {"commit_sha", "3f1c2d9e8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e"},
      {"is_fork_pull_request", false},
      {"need_approval", false},
      {"approved_by", 0},
      {"event", r.event},
      {"event_payload", R"({"action":"synchronized","number":42,"pull_request":{"id":311}})"},
      {"trigger_event", r.event.empty() ? "workflow_dispatch" : r.event},
      {"status", r.status},
      {"started", "2025-09-02T14:03:12+02:00"},
      {"stopped", "2025-09-02T14:04:45+02:00"},
      {"created", "2025-09-02T14:03:10+02:00"},
      {"updated", "2025-09-02T14:04:45+02:00"},
      {"duration", 93000000000},
      {"html_url", std::string(kBase) + "/zembrook/quarn/actions/runs/" + std::to_string(r.index)}};
}

// run_number plays the part of index_in_repo in run(): equal numbers give the same link. The times
// are the same instants as there, written in UTC (12:03:12Z is 14:03:12+02:00).
J task(const TaskShape &t) {
  return J{
      {"id", t.id},
      {"name", t.name},
      {"head_branch", t.headBranch},
      {"head_sha", "eee0779214a28f769d89907c11fb608d60dfad73"},
      {"run_number", t.runNumber},
      {"event", t.event},
      {"display_title", t.displayTitle},
      {"status", t.status},
      {"workflow_id", t.workflowId},
      {"url", std::string(kBase) + "/zembrook/quarn/actions/runs/" + std::to_string(t.runNumber)},
      {"created_at", "2025-09-02T12:03:12Z"},
      {"updated_at", "2025-09-02T12:04:45Z"},
      {"run_started_at", "2025-09-02T12:03:12Z"}};
}

J comment(const CommentShape &c) {
  // Comment 9 on pull 42 gets the thread link .../pulls/42 and the html_url
  // .../pulls/42#issuecomment-9.
  const std::string thread = std::string(kBase) + "/zembrook/quarn/" +
                             (c.onPull ? "pulls/" : "issues/") + std::to_string(c.number);
  return J{{"id", c.id},
           {"html_url", thread + "#issuecomment-" + std::to_string(c.id)},
           {"pull_request_url", c.onPull ? thread : ""},
           {"issue_url", c.onPull ? "" : thread},
           {"user", user(c.login)},
           {"original_author", ""},
           {"original_author_id", 0},
           {"body", c.body},
           {"assets", J::array()},
           {"created_at", c.createdAt},
           {"updated_at", c.createdAt}};
}

// The merged flag alone drives state, mergeable and merged_at; onPull is not read, so the caller
// decides whether a pull object belongs in the payload. Both arms of merged_at are wrapped in J
// because the bare conditional would have the type const char *, and its null arm would be a null
// string pointer instead of a JSON null.
J pull(const IssueShape &p) {
  const std::string url = std::string(kBase) + "/zembrook/quarn/pulls/" + std::to_string(p.number);
  // Pull 42 has the id 342 here and 942 as an issue, so code that mixes up id and number, or the
  // two objects, shows in a test.
  return J{{"id", 300 + p.number},
           {"url", url},
           {"number", p.number},
           {"user", user()},
           {"title", p.title},
           {"body", ""},
           {"labels", J::array()},
           {"milestone", nullptr},
           {"state", p.merged ? "closed" : "open"},
           {"draft", false},
           {"html_url", url},
           {"mergeable", !p.merged},
           {"merged", p.merged},
           {"merged_at", p.merged ? J(kMergedAt) : J(nullptr)},
           {"base", J{{"label", "main"},
                      {"ref", "main"},
                      {"sha", "9a8b"},
                      {"repo_id", 7},
                      {"repo", repository()}}},
           {"head", J{{"label", p.headRef},
                      {"ref", p.headRef},
                      {"sha", "3f1c"},
                      {"repo_id", 7},
                      {"repo", repository()}}},
           {"merge_base", "77aa"},
           {"due_date", nullptr},
           {"pin_order", 0},
           {"flow", 0}};
}

J issue(const IssueShape &i) {
  const std::string url = std::string(kBase) + "/zembrook/quarn/" +
                          (i.onPull ? "pulls/" : "issues/") + std::to_string(i.number);
  // Stays a JSON null for a plain issue, so the pull_request key is present either way and readers
  // must look at its value.
  J pullMeta = nullptr;
  if (i.onPull) {
    pullMeta = J{{"merged", i.merged},
                 {"merged_at", i.merged ? J(kMergedAt) : J(nullptr)},
                 {"draft", false},
                 {"html_url", url}};
  }
  // The API url uses issues/ for pull requests too; html_url is the one that switches to pulls/.
  // State and closed_at follow merged even when onPull is false.
  return J{
      {"id", 900 + i.number},
      {"url",
       std::string(kBase) + "/api/v1/repos/zembrook/quarn/issues/" + std::to_string(i.number)},
      {"html_url", url},
      {"number", i.number},
      {"user", user()},
      {"original_author", ""},
      {"original_author_id", 0},
      {"title", i.title},
      {"body", ""},
      {"ref", ""},
      {"assets", J::array()},
      {"labels", J::array()},
      {"milestone", nullptr},
      {"assignee", nullptr},
      {"assignees", nullptr},
      {"state", i.merged ? "closed" : "open"},
      {"is_locked", false},
      {"comments", 1},
      {"created_at", "2025-09-01T09:12:40+02:00"},
      {"updated_at", "2025-09-02T14:05:02+02:00"},
      {"closed_at", i.merged ? J(kMergedAt) : J(nullptr)},
      {"due_date", nullptr},
      {"pull_request", pullMeta},
      {"repository",
       J{{"id", 7}, {"name", "quarn"}, {"owner", "zembrook"}, {"full_name", "zembrook/quarn"}}},
      {"pin_order", 0}};
}

// As the server's JSON encoder writes a payload: indented by two blanks, and
// with <, >, & and the line and paragraph separators escaped (they can only
// stand inside strings, so the whole text can be searched).
std::string indented(const J &value) {
  // The third argument keeps non-ASCII text as raw UTF-8, which the byte comparisons below depend
  // on. The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  const std::string plain = value.dump(2, ' ', false, J::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size());
  // Escaping happens after the dump, since a backslash added before it would be doubled. The loop
  // goes by index because one branch consumes three bytes.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '<') {
      // Six characters go out, a backslash and u003c, which a JSON decoder reads back as <. The
      // value stays the same but the bytes differ, and the signature is taken over the bytes.
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
               (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9, so the last byte picks the escape. The
      // extra step of two skips the rest of the sequence; other characters that start with E2,
      // such as the euro sign (E2 82 AC), are copied byte by byte.
      out += plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

// A totalCount above the number of runs describes one page of a longer list: two runs with 57 give
// total_count 57. Zero stands for "not given", so it yields the size of the list. The plain dump()
// throws on invalid UTF-8, so the strings in the shapes must be valid.
std::string runListBody(const std::vector<RunShape> &runs, std::int64_t totalCount) {
  // Made an array explicitly, because a default J is null and an empty input would then be written
  // as null instead of [].
  J list = J::array();
  for (const auto &r : runs)
    list.push_back(run(r));
  return J{{"workflow_runs", list},
           {"total_count", totalCount ? totalCount : static_cast<std::int64_t>(runs.size())}}
      .dump();
}

// Tasks are listed under the same "workflow_runs" key as runs, so a reader can't tell the two
// replies apart by the outer object.
std::string taskListBody(const std::vector<TaskShape> &tasks, std::int64_t totalCount) {
  J list = J::array();
  for (const auto &t : tasks)
    list.push_back(task(t));
  return J{{"workflow_runs", list},
           {"total_count", totalCount ? totalCount : static_cast<std::int64_t>(tasks.size())}}
      .dump();
}

std::string pullBody(std::int64_t number, const std::string &headRef) {
  // merged is left at its default, so this is an open, mergeable pull request.
  return pull({.number = number, .title = "Fix flaky test", .onPull = true, .headRef = headRef})
      .dump();
}

std::string workflowDirBody(const std::vector<std::string> &names) {
  J list = J::array();
  for (const auto &name : names) {
    // Names go into the path and both links as given, without percent-encoding, so pass plain file
    // names.
    const std::string path = ".forgejo/workflows/" + name;
    const std::string api =
        std::string(kBase) + "/api/v1/repos/zembrook/quarn/contents/" + path + "?ref=main";
    list.push_back(J{{"name", name},
                     {"path", path},
                     {"sha", "c0ffee"},
                     {"last_commit_sha", "3f1c"},
                     {"last_commit_when", "2025-08-30T18:22:01+02:00"},
                     {"type", "file"},
                     {"size", 1432},
                     {"encoding", nullptr},
                     {"content", nullptr},
                     {"target", nullptr},
                     {"url", api},
                     {"html_url", std::string(kBase) + "/zembrook/quarn/src/branch/main/" + path},
                     {"submodule_git_url", nullptr},
                     {"_links", J{{"self", api}, {"git", "blob"}, {"html", "html"}}}});
  }
  return list.dump();
}

std::string commentBody(const CommentShape &c) { return comment(c).dump(); }

// The reply is a bare array in the order given, without a total count; no comments give [].
std::string commentListBody(const std::vector<CommentShape> &comments) {
  J list = J::array();
  for (const auto &c : comments)
    list.push_back(comment(c));
  return list.dump();
}

// The two arguments are not compared: the caller must give both the same number and onPull, or the
// comment links to another thread than the issue.
std::string issueCommentPayload(const IssueShape &on, const CommentShape &posted) {
  J payload{{"action", "created"}, {"issue", issue(on)}};
  // Added before the comment because insertion order is output order. For a plain issue this key
  // is absent, unlike the null one inside the issue object.
  if (on.onPull) payload["pull_request"] = pull(on);
  payload["comment"] = comment(posted);
  payload["repository"] = repository();
  payload["sender"] = user(posted.login);
  payload["is_pull"] = on.onPull;
  return indented(payload);
}

// The sender is whoever closed the pull request; its author stays the default user of pull().
std::string pullClosedPayload(const IssueShape &pullRequest, const std::string &sender) {
  return indented(J{{"action", "closed"},
                    {"number", pullRequest.number},
                    {"pull_request", pull(pullRequest)},
                    {"requested_reviewer", nullptr},
                    {"repository", repository()},
                    {"sender", user(sender)},
                    {"commit_id", ""},
                    {"review", nullptr}});
}

std::string notFoundBody() {
  // Written by hand and not checked by a serialiser, so an edit must keep it valid JSON.
  return R"({"message":"The target couldn't be found.","url":"https://git.example.com/api/swagger","errors":[]})";
}

} // namespace quarn::devstack
