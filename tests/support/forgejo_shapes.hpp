// Reply bodies shaped like a real Forgejo server's, with the many keys our
// records ignore (repository and user objects, payloads, timestamps).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::testing {

struct RunShape {
  std::int64_t id = 0;
  std::int64_t index = 0; // index_in_repo
  std::string prettyRef{};
  std::string title{};
  std::string status = "success";
  std::string event = "push";
};

struct TaskShape {
  std::int64_t id = 0;
  std::string name{};
  std::int64_t runNumber = 0;
  std::string status = "success";
};

// {"workflow_runs":[ActionRun...],"total_count":N}
std::string runListBody(const std::vector<RunShape>& runs);
// {"workflow_runs":[ActionTask...],"total_count":N}
std::string taskListBody(const std::vector<TaskShape>& tasks, std::int64_t totalCount = 0);
// A PullRequest whose head.ref is headRef.
std::string pullBody(std::int64_t number, const std::string& headRef);
// A contents listing of .forgejo/workflows with these file names.
std::string workflowDirBody(const std::vector<std::string>& names);
// The not-found error object.
std::string notFoundBody();

} // namespace quarn::testing
