#include "ci/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarn::ci {
namespace {

template <typename T> Result<void> decodeList(const Json &value, std::vector<T> &out) {
  out.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return fail("cannot read {} as an array", jsonTypeName(value));
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    T item;
    if (auto ok = decodeJson(value[i], item); !ok) {
      return fail("element {}: {}", i, ok.error().message());
    }
    out.push_back(std::move(item));
  }
  return {};
}

template <typename T> auto into(T &out) {
  return [&out](const Json &member) { return decodeJson(member, out); };
}

template <typename T> auto intoList(std::vector<T> &out) {
  return [&out](const Json &member) { return decodeList(member, out); };
}

} // namespace

Result<void> decodeJson(const Json &value, workflowRun &out) {
  return ObjectReader(value)
      .field("id", out.ID)
      .field("index_in_repo", out.IndexInRepo)
      .field("prettyref", out.PrettyRef)
      .field("title", out.Title)
      .field("status", out.Status)
      .field("event", out.Event)
      .field("html_url", out.HTMLURL)
      .field("workflow_id", out.WorkflowID)
      .field("commit_sha", out.CommitSHA)
      .field("trigger_event", out.TriggerEvent)
      .field("started", out.Started)
      .field("stopped", out.Stopped)
      .field("created", out.Created)
      .field("updated", out.Updated)
      .field("duration", out.Duration)
      .finish();
}

Result<void> decodeJson(const Json &value, ciTask &out) {
  return ObjectReader(value)
      .field("id", out.ID)
      .field("name", out.Name)
      .field("run_number", out.RunNumber)
      .field("head_branch", out.HeadBranch)
      .field("status", out.Status)
      .field("display_title", out.DisplayTitle)
      .field("workflow_id", out.WorkflowID)
      .field("head_sha", out.HeadSHA)
      .field("event", out.Event)
      .field("url", out.URL)
      .field("created_at", out.CreatedAt)
      .field("updated_at", out.UpdatedAt)
      .field("run_started_at", out.RunStartedAt)
      .finish();
}

Result<void> decodeJson(const Json &value, prHead &out) {
  return ObjectReader(value).field("ref", out.Ref).finish();
}

Result<void> decodeJson(const Json &value, prResponse &out) {
  return ObjectReader(value).nested("head", into(out.Head)).finish();
}

Result<void> decodeJson(const Json &value, runListResponse &out) {
  return ObjectReader(value).nested("workflow_runs", intoList(out.WorkflowRuns)).finish();
}

Result<void> decodeJson(const Json &value, taskListResponse &out) {
  return ObjectReader(value).nested("workflow_runs", intoList(out.WorkflowRuns)).finish();
}

Result<void> decodeJson(const Json &value, workflowFile &out) {
  return ObjectReader(value)
      .field("name", out.Name)
      .field("path", out.Path)
      .field("html_url", out.HTMLURL)
      .finish();
}

Result<void> decodeJson(const Json &value, std::vector<workflowFile> &out) {
  return decodeList(value, out);
}

OrderedJson runJson(const workflowRun &run) {
  OrderedJson j = OrderedJson::object();
  j["id"] = run.ID;
  j["index_in_repo"] = run.IndexInRepo;
  j["prettyref"] = run.PrettyRef;
  j["title"] = run.Title;
  j["status"] = run.Status;
  j["event"] = run.Event;
  j["trigger_event"] = run.TriggerEvent;
  j["workflow_id"] = run.WorkflowID;
  j["commit_sha"] = run.CommitSHA;
  j["html_url"] = run.HTMLURL;
  j["started"] = run.Started;
  j["stopped"] = run.Stopped;
  j["created"] = run.Created;
  j["updated"] = run.Updated;
  j["duration"] = run.Duration;
  return j;
}

OrderedJson taskJson(const ciTask &task) {
  OrderedJson j = OrderedJson::object();
  j["id"] = task.ID;
  j["name"] = task.Name;
  j["run_number"] = task.RunNumber;
  j["head_branch"] = task.HeadBranch;
  j["status"] = task.Status;
  j["display_title"] = task.DisplayTitle;
  j["event"] = task.Event;
  j["workflow_id"] = task.WorkflowID;
  j["head_sha"] = task.HeadSHA;
  j["url"] = task.URL;
  j["created_at"] = task.CreatedAt;
  j["updated_at"] = task.UpdatedAt;
  j["run_started_at"] = task.RunStartedAt;
  return j;
}

OrderedJson workflowJson(const workflowFile &file) {
  OrderedJson j = OrderedJson::object();
  j["name"] = file.Name;
  j["path"] = file.Path;
  j["html_url"] = file.HTMLURL;
  return j;
}

} // namespace quarn::ci
