/*
 * Turns Forgejo's JSON replies into plain records, and records back into JSON for printing. A
 * response that wraps a list passes its array to decodeList, which calls the decodeJson overload
 * of the element type for each entry. Failures travel up as Results, with the position of the bad
 * element added on the way. The writers use the same keys as the decoders, so a new field that
 * should be shown needs a line on both sides.
 */
#include "ci/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarn::ci {
namespace {

// Old contents of out are dropped first, even if decoding then fails. After a failure out holds
// the elements before the bad one: with a bad third element it has two, and the error starts with
// "element 2", as positions count from 0.
template <typename T> Result<void> decodeList(const Json &value, std::vector<T> &out) {
  out.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return fail("cannot read {} as an array", jsonTypeName(value));
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A fresh item for each element: a reused one would carry over values from the element before
    // when a key is absent.
    T item;
    if (auto ok = decodeJson(value[i], item); !ok) {
      return fail("element {}: {}", i, ok.error().message());
    }
    out.push_back(std::move(item));
  }
  return {};
}

// The lambda holds a reference, so the target must outlive it. Here both are used within a single
// chained expression.
template <typename T> auto into(T &out) {
  return [&out](const Json &member) { return decodeJson(member, out); };
}

// Calls decodeList directly, so an element type needs only its own decodeJson and no overload for
// the vector.
template <typename T> auto intoList(std::vector<T> &out) {
  return [&out](const Json &member) { return decodeList(member, out); };
}

} // namespace

// The times stay text and are not checked as dates, while duration must be a number. The chain has
// to end in finish(), which yields the Result.
Result<void> decodeJson(const Json &value, workflowRun &out) {
  return ObjectReader(value)
      .field("id", out.id)
      .field("index_in_repo", out.indexInRepo)
      .field("prettyref", out.prettyRef)
      .field("title", out.title)
      .field("status", out.status)
      .field("event", out.event)
      .field("html_url", out.htmlUrl)
      .field("workflow_id", out.workflowId)
      .field("commit_sha", out.commitSha)
      .field("trigger_event", out.triggerEvent)
      .field("started", out.started)
      .field("stopped", out.stopped)
      .field("created", out.created)
      .field("updated", out.updated)
      .field("duration", out.duration)
      .finish();
}

// An absent run_number leaves 0, so tasksForRun does not match such a task to a positive run
// number.
Result<void> decodeJson(const Json &value, ciTask &out) {
  return ObjectReader(value)
      .field("id", out.id)
      .field("name", out.name)
      .field("run_number", out.runNumber)
      .field("head_branch", out.headBranch)
      .field("status", out.status)
      .field("display_title", out.displayTitle)
      .field("workflow_id", out.workflowId)
      .field("head_sha", out.headSha)
      .field("event", out.event)
      .field("url", out.url)
      .field("created_at", out.createdAt)
      .field("updated_at", out.updatedAt)
      .field("run_started_at", out.runStartedAt)
      .finish();
}

Result<void> decodeJson(const Json &value, prHead &out) {
  return ObjectReader(value).field("ref", out.ref).finish();
}

Result<void> decodeJson(const Json &value, prResponse &out) {
  return ObjectReader(value).nested("head", into(out.head)).finish();
}

Result<void> decodeJson(const Json &value, runListResponse &out) {
  return ObjectReader(value).nested("workflow_runs", intoList(out.workflowRuns)).finish();
}

Result<void> decodeJson(const Json &value, taskListResponse &out) {
  return ObjectReader(value).nested("workflow_runs", intoList(out.workflowRuns)).finish();
}

Result<void> decodeJson(const Json &value, workflowFile &out) {
  return ObjectReader(value)
      .field("name", out.name)
      .field("path", out.path)
      .field("html_url", out.htmlUrl)
      .finish();
}

// For a reply that is itself an array, with no object around it, so no ObjectReader is involved.
Result<void> decodeJson(const Json &value, std::vector<workflowFile> &out) {
  return decodeList(value, out);
}

// OrderedJson keeps insertion order, so the order of these lines is the order of the printed keys.
// Fields left empty by the decoder are still written, as "" or 0, so the set of keys does not vary
// from run to run.
OrderedJson runJson(const workflowRun &run) {
  OrderedJson j = OrderedJson::object();
  j["id"] = run.id;
  j["index_in_repo"] = run.indexInRepo;
  j["prettyref"] = run.prettyRef;
  j["title"] = run.title;
  j["status"] = run.status;
  j["event"] = run.event;
  j["trigger_event"] = run.triggerEvent;
  j["workflow_id"] = run.workflowId;
  j["commit_sha"] = run.commitSha;
  j["html_url"] = run.htmlUrl;
  j["started"] = run.started;
  j["stopped"] = run.stopped;
  j["created"] = run.created;
  j["updated"] = run.updated;
  j["duration"] = run.duration;
  return j;
}

// As in runJson, each key is written whether or not the server sent it, and moving a line moves
// the key in the output.
OrderedJson taskJson(const ciTask &task) {
  OrderedJson j = OrderedJson::object();
  j["id"] = task.id;
  j["name"] = task.name;
  j["run_number"] = task.runNumber;
  j["head_branch"] = task.headBranch;
  j["status"] = task.status;
  j["display_title"] = task.displayTitle;
  j["event"] = task.event;
  j["workflow_id"] = task.workflowId;
  j["head_sha"] = task.headSha;
  j["url"] = task.url;
  j["created_at"] = task.createdAt;
  j["updated_at"] = task.updatedAt;
  j["run_started_at"] = task.runStartedAt;
  return j;
}

OrderedJson workflowJson(const workflowFile &file) {
  OrderedJson j = OrderedJson::object();
  j["name"] = file.name;
  j["path"] = file.path;
  j["html_url"] = file.htmlUrl;
  return j;
}

} // namespace quarn::ci
