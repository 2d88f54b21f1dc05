// The Forgejo of the local demo: one repository, zembrook/quarn, with a few
// Actions runs on main, on the branch feat/flaky and on its pull request #42,
// the tasks of those runs, two pull requests and the workflows directory.
// Replies are shaped like a real server's, down to its paging quirk (limit
// counts only together with page); a workflow dispatch adds a waiting run.
// The HTTPS stand-in (forgejo.cpp) only carries requests here and back.
#pragma once

#include <cstdint>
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
  // token: the only token accepted; empty accepts any token.
  explicit DemoForgejo(std::string token = {});

  // Safe to call from several threads at once.
  [[nodiscard]] ForgejoReply handle(const ForgejoRequest &request);

  static constexpr const char *kRepo = "zembrook/quarn";

private:
  struct Run {
    RunShape shape;
    std::string ref; // refs/heads/<branch> or refs/pull/<n>/head
  };

  [[nodiscard]] bool authorized(const std::string &header, ForgejoReply &refusal) const;
  [[nodiscard]] ForgejoReply routeRepo(const ForgejoRequest &request, const std::string &rest);
  [[nodiscard]] ForgejoReply listRuns(const ForgejoRequest &request) const;
  [[nodiscard]] ForgejoReply listTasks(const ForgejoRequest &request) const;
  [[nodiscard]] ForgejoReply dispatch(const std::string &workflow, const std::string &body);

  std::string token_;
  mutable std::mutex mu_;                         // guards runs_ (a dispatch adds to it)
  std::vector<Run> runs_;                         // newest first
  std::vector<TaskShape> tasks_;                  // newest first
  std::map<std::int64_t, std::string> pullHeads_; // number -> head.ref
  std::vector<std::string> workflows_;
  std::vector<std::string> branches_;
};

} // namespace quarn::devstack
