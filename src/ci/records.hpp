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
  std::int64_t ID = 0;
  std::int64_t IndexInRepo = 0; // the run number people see
  std::string PrettyRef;        // "main", "feat/x", or "#42" for a pull-request run
  std::string Title;
  std::string Status;
  std::string Event;
  std::string HTMLURL;
  // Shown only in the JSON form.
  std::string WorkflowID{};
  std::string CommitSHA{};
  std::string TriggerEvent{};
  std::string Started{}, Stopped{}, Created{}, Updated{}; // RFC 3339, as the server wrote them
  std::int64_t Duration = 0;                              // nanoseconds; 0 when not given
};

// One task: a job of a run, and the id of its log file.
struct ciTask {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t RunNumber = 0; // the run's IndexInRepo
  std::string HeadBranch;
  std::string Status;
  std::string DisplayTitle;
  // Shown only in the JSON form.
  std::string WorkflowID{};
  std::string HeadSHA{};
  std::string Event{};
  std::string URL{};
  std::string CreatedAt{}, UpdatedAt{}, RunStartedAt{};
};

struct prHead {
  std::string Ref;
};

struct prResponse {
  prHead Head;
};

struct runListResponse {
  std::vector<workflowRun> WorkflowRuns;
};

// The tasks endpoint lists its tasks under "workflow_runs" too.
struct taskListResponse {
  std::vector<ciTask> WorkflowRuns;
};

// One entry of a repository directory listing.
struct workflowFile {
  std::string Name;
  std::string Path;
  std::string HTMLURL{}; // shown only in the JSON form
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
