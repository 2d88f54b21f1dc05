// `ci workflow list` and `ci workflow run`.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "ci/ci_services.hpp"
#include "core/error.hpp"

namespace quarn::ci {

struct WorkflowOptions {
  std::string host;
  std::string repo;
  std::string ref;                 // used by run only
  bool json = false;               // list only: one JSON array of the files
  std::int64_t timeoutSeconds = 0; // per API call; 0: none
};

// The workflow files of .forgejo/workflows as a table, or "no workflows found".
[[nodiscard]] Result<void> runWorkflowList(const WorkflowOptions &options,
                                           const CiServices &services, std::ostream &out);

// Dispatches workflowFile on options.ref and says so.
[[nodiscard]] Result<void> runWorkflowRun(const WorkflowOptions &options,
                                          std::string_view workflowFile, const CiServices &services,
                                          std::ostream &out);

} // namespace quarn::ci
