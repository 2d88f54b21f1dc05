// Reply bodies and webhook payloads shaped like a real Forgejo server's,
// with the many keys our records ignore (repository and user objects,
// payloads, timestamps). The tests and the local Forgejo stand-in both build
// their replies with these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::devstack {

struct RunShape {
  std::int64_t id = 0;
  std::int64_t index = 0; // index_in_repo
  std::string prettyRef{};
  std::string title{};
  std::string status = "success";
  std::string event = "push"; // "" for workflow_dispatch and schedule runs
  std::string workflowId = "ci.yml";
};

struct TaskShape {
  std::int64_t id = 0;
  std::string name{};
  std::int64_t runNumber = 0;
  std::string status = "success";
  // The run's prettyref, trigger event and title.
  std::string headBranch = "main";
  std::string event = "push";
  std::string displayTitle = "Fix flaky scheduler test";
  std::string workflowId = "ci.yml";
};

// {"workflow_runs":[ActionRun...],"total_count":N}; N is the number of runs
// unless totalCount is given.
std::string runListBody(const std::vector<RunShape> &runs, std::int64_t totalCount = 0);
// {"workflow_runs":[ActionTask...],"total_count":N}
std::string taskListBody(const std::vector<TaskShape> &tasks, std::int64_t totalCount = 0);
// A PullRequest whose head.ref is headRef.
std::string pullBody(std::int64_t number, const std::string &headRef);
// A contents listing of .forgejo/workflows with these file names.
std::string workflowDirBody(const std::vector<std::string> &names);
// A comment on #number, posted by login. On a pull request the server names
// the pull in html_url and pull_request_url and leaves issue_url empty;
// elsewhere the other way round.
struct CommentShape {
  std::int64_t id = 0;
  std::int64_t number = 0;
  bool onPull = false;
  std::string body{};
  std::string createdAt{}; // also updated_at
  std::string login = "ada";
};
std::string commentBody(const CommentShape &comment);
// [Comment...]
std::string commentListBody(const std::vector<CommentShape> &comments);
// An issue or pull request of the demo repository, as a webhook payload
// carries it.
struct IssueShape {
  std::int64_t number = 0;
  std::string title{};
  bool onPull = false;
  std::string headRef{}; // a pull request's head branch
  bool merged = false;   // a pull request merged (and so closed)
};
// The payloads of webhook deliveries, indented as the server writes them
// (its JSON encoder's escapes included), in the server's member order:
// a comment created on an issue or a pull request (with the whole issue, the
// pull request when it is one, the comment, the repository and the comment's
// author as the sender) ...
std::string issueCommentPayload(const IssueShape &on, const CommentShape &posted);
// ... and a pull request closed by sender, merged when pullRequest.merged.
std::string pullClosedPayload(const IssueShape &pullRequest, const std::string &sender);
// The not-found error object.
std::string notFoundBody();

} // namespace quarn::devstack
