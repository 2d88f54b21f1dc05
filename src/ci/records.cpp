#include "ci/records.hpp"

#include <fmt/format.h>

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
  return ObjectReader(value).field("name", out.Name).field("path", out.Path).finish();
}

Result<void> decodeJson(const Json &value, std::vector<workflowFile> &out) {
  return decodeList(value, out);
}

} // namespace quarn::ci
