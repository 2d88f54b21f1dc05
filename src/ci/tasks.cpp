// Task query. The server lists tasks newest first, so run numbers fall from
// page to page; the walk stops once it is clearly past the wanted run.
#include <limits>

#include <fmt/format.h>

#include "ci/forgejo_client.hpp"

namespace quarn::ci {
namespace {

constexpr int kTasksPerPage = 50;
constexpr int kMaxTaskPages = 10;
// Jobs do not start in the order their runs were made, so the tasks of
// nearby runs interleave: look this far below the wanted run number before
// giving up.
constexpr std::int64_t kRunNumberSlack = 100;

bool clearlyOlder(std::int64_t runNumber, std::int64_t wanted) {
  if (wanted < std::numeric_limits<std::int64_t>::min() + kRunNumberSlack) return false;
  return runNumber < wanted - kRunNumberSlack;
}

} // namespace

Result<std::vector<ciTask>> forgejoClient::tasksForRun(std::int64_t number) const {
  std::vector<ciTask> tasks;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    taskListResponse reply;
    const std::string path =
        fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo, kTasksPerPage, page);
    if (auto ok = get(path, reply); !ok) return fail(ok.error());
    const auto &pageTasks = reply.workflowRuns;
    for (const ciTask &task : pageTasks) {
      if (task.runNumber == number) tasks.push_back(task);
    }
    if (pageTasks.empty()) break;
    if (clearlyOlder(pageTasks.back().runNumber, number)) break;
    if (pageTasks.size() < static_cast<std::size_t>(kTasksPerPage)) break;
  }
  return tasks;
}

} // namespace quarn::ci
