// `ci logs`: the runs of a pull request or branch, the tasks of a run, and
// task logs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "ci/ci_services.hpp"
#include "core/error.hpp"

namespace quarn::ci {

// The command's flags; 0 and "" mean "not given".
struct LogsOptions {
  std::string host;
  std::string repo;
  std::string namespaceName;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  std::int64_t pr = 0;
  std::string branch;
  std::int64_t run = 0;
  std::int64_t task = 0;
  bool logs = false;
  bool json = false;               // runs and tasks as one JSON document; logs stay raw
  std::int64_t timeoutSeconds = 0; // per API call; 0: none
};

// Selector precedence: --task with --logs, then --run, then --pr, then
// --branch, else the runs of "main". Tables (or with json, one JSON
// document: {"pr"?,"branch","runs":[...]} or {"run","tasks":[...]}, without
// the hint lines) and logs go to out; a task
// whose log cannot be read while printing a whole run is reported on err.
[[nodiscard]] Result<void> runCiLogs(const LogsOptions &options, const CiServices &services,
                                     std::ostream &out, std::ostream &err);

} // namespace quarn::ci
