// The records decoded from Forgejo's replies. Keys not named here are
// ignored; absent or null keys leave a field empty; a key of the wrong JSON
// type is a decoding error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::ci {

// One Actions run.
struct workflowRun {
  std::int64_t id = 0;
  std::int64_t indexInRepo = 0; // the run number people see
  std::string prettyRef;        // "main", "feat/x", or "#42" for a pull-request run
  std::string title;
  std::string status;
  std::string event;
  std::string htmlUrl;
  // Shown only in the JSON form.
  std::string workflowId{};
  std::string commitSha{};
  std::string triggerEvent{};
  std::string started{}, stopped{}, created{}, updated{}; // RFC 3339, as the server wrote them
  std::int64_t duration = 0;                              // nanoseconds; 0 when not given
};

// One task: a job of a run, and the id of its log file.
struct ciTask {
  std::int64_t id = 0;
  std::string name;
  std::int64_t runNumber = 0; // the run's indexInRepo
  std::string headBranch;
  std::string status;
  std::string displayTitle;
  // Shown only in the JSON form.
  std::string workflowId{};
  std::string headSha{};
  std::string event{};
  std::string url{};
  std::string createdAt{}, updatedAt{}, runStartedAt{};
};

struct prHead {
  std::string ref;
};

struct prResponse {
  prHead head;
};

struct runListResponse {
  std::vector<workflowRun> workflowRuns;
};

// The tasks endpoint lists its tasks under "workflow_runs" too.
struct taskListResponse {
  std::vector<ciTask> workflowRuns;
};

// One entry of a repository directory listing.
struct workflowFile {
  std::string name;
  std::string path;
  std::string htmlUrl{}; // shown only in the JSON form
};

// The JSON forms of `ci logs --json` and `ci workflow list --json`: the
// tables' fields under the API's own names, plus its URLs and times.
[[nodiscard]] OrderedJson runJson(const workflowRun &run);
[[nodiscard]] OrderedJson taskJson(const ciTask &task);
[[nodiscard]] OrderedJson workflowJson(const workflowFile &file);

[[nodiscard]] Result<void> decodeJson(const Json &value, workflowRun &out);
[[nodiscard]] Result<void> decodeJson(const Json &value, ciTask &out);
[[nodiscard]] Result<void> decodeJson(const Json &value, prHead &out);
[[nodiscard]] Result<void> decodeJson(const Json &value, prResponse &out);
[[nodiscard]] Result<void> decodeJson(const Json &value, runListResponse &out);
[[nodiscard]] Result<void> decodeJson(const Json &value, taskListResponse &out);
[[nodiscard]] Result<void> decodeJson(const Json &value, workflowFile &out);
// A JSON array (or null, read as empty) of records.
[[nodiscard]] Result<void> decodeJson(const Json &value, std::vector<workflowFile> &out);

} // namespace quarn::ci
