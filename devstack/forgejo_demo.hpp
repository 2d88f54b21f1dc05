// The Forgejo of the local demo: one repository, zembrook/quarn, with a few
// Actions runs on main, on the branch feat/flaky and on its pull request #42,
// the tasks of those runs, two pull requests and the workflows directory.
// Replies are shaped like a real server's, down to its paging quirk (limit
// counts only together with page); a workflow dispatch adds a waiting run.
// Comments posted on #N (any N from 1; #41 and #42 are pull requests) are
// kept and listed back oldest first, each by the account of the token that
// posted it. GET user names the token's account (kAccount for the main
// token) and GET repos/zembrook/quarn describes the repository. As the
// repository's webhook, each comment posted and each pull request merged
// (POST pulls/N/merge; #41 is merged already) makes a delivery: an
// issue_comment "created", a pull_request "closed" with merged true.
// The stand-in process (forgejo.cpp) only carries requests here and back,
// and posts the deliveries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devstack/forgejo_shapes.hpp"
#include "devstack/forgejo_webhook.hpp"

namespace quarn::devstack {

struct ForgejoRequest {
  std::string method{};
  std::string path{};                                       // decoded, no query
  std::vector<std::pair<std::string, std::string>> query{}; // decoded
  std::string authorization{};                              // empty when absent
  std::string body{};
};

struct ForgejoReply {
  int status = 200;
  std::string body; // JSON; empty for 204
};

class DemoForgejo {
public:
  // Told of each comment once it is kept; called without any lock held.
  using CommentHook = std::function<void(const CommentShape &)>;
  // Given each webhook delivery, in the order of the changes. Called with
  // the stand-in's lock held (that keeps the order): it should only hand the
  // delivery on, to a queue.
  using WebhookHook = std::function<void(WebhookDelivery)>;
  // Other accounts' tokens: token -> login.
  using Users = std::map<std::string, std::string>;

  // token: the token of kAccount; empty accepts any token (as kAccount's).
  // users: more accounts, each with its token.
  explicit DemoForgejo(std::string token = {}, CommentHook onComment = {},
                       WebhookHook onWebhook = {}, Users users = {});

  // Safe to call from several threads at once.
  [[nodiscard]] ForgejoReply handle(const ForgejoRequest &request);

  static constexpr const char *kRepo = "zembrook/quarn";
  static constexpr const char *kAccount = "dispatch-bot";

private:
  struct Run {
    RunShape shape;
    std::string ref; // refs/heads/<branch> or refs/pull/<n>/head
  };

  // The demo repository's runs, newest first, and their jobs.
  [[nodiscard]] static std::vector<Run> demoRuns();
  [[nodiscard]] static std::vector<TaskShape> demoTasks(const std::vector<Run> &runs);

  // The account of the request's token, or nothing with the refusal set.
  [[nodiscard]] std::optional<std::string> accountOf(const std::string &header,
                                                     ForgejoReply &refusal) const;
  [[nodiscard]] ForgejoReply routeRepo(const ForgejoRequest &request, const std::string &rest,
                                       const std::string &account);
  [[nodiscard]] IssueShape issueOf(std::int64_t number) const; // with mu_ held
  [[nodiscard]] ForgejoReply listRuns(const ForgejoRequest &request) const;
  [[nodiscard]] ForgejoReply listTasks(const ForgejoRequest &request) const;
  [[nodiscard]] ForgejoReply dispatch(const std::string &workflow, const std::string &body);
  [[nodiscard]] ForgejoReply listComments(std::int64_t number) const;
  [[nodiscard]] ForgejoReply addComment(std::int64_t number, const std::string &body,
                                        const std::string &account);
  [[nodiscard]] ForgejoReply merge(std::int64_t number, const std::string &account);

  std::string token_;
  CommentHook onComment_;
  WebhookHook onWebhook_;
  Users users_;
  mutable std::mutex mu_;                         // guards runs_, comments_ and merged_
  std::vector<CommentShape> comments_;            // oldest first
  std::vector<Run> runs_;                         // newest first
  std::vector<TaskShape> tasks_;                  // newest first
  std::map<std::int64_t, std::string> pullHeads_; // number -> head.ref
  std::set<std::int64_t> merged_;                 // pull requests merged
  std::vector<std::string> workflows_;
  std::vector<std::string> branches_;
};

} // namespace quarn::devstack
