// The Forgejo of the local demo: one repository, zembrook/quarn, with a few
// Actions runs on main, on the branch feat/flaky and on its pull request #42,
// the tasks of those runs, two pull requests and the workflows directory.
// Replies are shaped like a real server's, down to its paging quirk (limit
// counts only together with page); a workflow dispatch adds a waiting run.
// Comments posted on #N (any N from 1; #41 and #42 are pull requests) are
// kept and listed back oldest first. GET user names the token's account
// (kAccount) and GET repos/zembrook/quarn describes the repository.
// The stand-in process (forgejo.cpp) only carries requests here and back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devstack/forgejo_shapes.hpp"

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

  // token: the only token accepted; empty accepts any token.
  explicit DemoForgejo(std::string token = {}, CommentHook onComment = {});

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

  [[nodiscard]] bool authorized(const std::string &header, ForgejoReply &refusal) const;
  [[nodiscard]] ForgejoReply routeRepo(const ForgejoRequest &request, const std::string &rest);
  [[nodiscard]] ForgejoReply listRuns(const ForgejoRequest &request) const;
  [[nodiscard]] ForgejoReply listTasks(const ForgejoRequest &request) const;
  [[nodiscard]] ForgejoReply dispatch(const std::string &workflow, const std::string &body);
  [[nodiscard]] ForgejoReply listComments(std::int64_t number) const;
  [[nodiscard]] ForgejoReply addComment(std::int64_t number, const std::string &body);

  std::string token_;
  CommentHook onComment_;
  mutable std::mutex mu_;                         // guards runs_ and comments_
  std::vector<CommentShape> comments_;            // oldest first
  std::vector<Run> runs_;                         // newest first
  std::vector<TaskShape> tasks_;                  // newest first
  std::map<std::int64_t, std::string> pullHeads_; // number -> head.ref
  std::vector<std::string> workflows_;
  std::vector<std::string> branches_;
};

} // namespace quarn::devstack
