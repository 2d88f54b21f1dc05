/*
 * Builds a wakeup event out of a webhook's JSON payload, or says why the delivery makes none.
 * translateDelivery chooses a builder by event name and action; the builder lists the JSON paths
 * it wants and reads them through the need helpers, which walk the document with memberAt. The
 * first required member that is missing or of the wrong type ends the translation, and the
 * half-filled event is dropped. memberAt returns pointers into the parsed document, so values are
 * copied into the event while that document is still alive.
 */
#include "relayd/translate.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::relayd {
namespace {

// The member at a dotted path ("issue.number"); nullptr when a step is
// missing, null or not an object.
const Json *memberAt(const Json &root, std::string_view path) {
  // For "issue.number" the first round steps into "issue" and cuts six characters off the path;
  // the second finds "number", sees no further dot and returns it. The result points into root and
  // must not outlive it.
  const Json *at = &root;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (!at->is_object()) return nullptr;
    const auto found = at->find(name);
    if (found == at->end() || found->is_null()) return nullptr;
    at = &*found;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// Turns memberAt's nullptr into an error that names the whole path, not the step that failed. An
// explicit JSON null is therefore reported as missing too.
Result<const Json *> needMember(const Json &root, std::string_view path) {
  const Json *member = memberAt(root, path);
  if (member == nullptr) return fail("missing member {}", path);
  return member;
}

Result<std::string> needString(const Json &root, std::string_view path) {
  QUARN_TRY(member, needMember(root, path));
  if (!member->is_string()) {
    return fail("member {} is {}, not a string", path, jsonTypeName(*member));
  }
  return member->get<std::string>();
}

Result<std::int64_t> needInteger(const Json &root, std::string_view path) {
  QUARN_TRY(member, needMember(root, path));
  // The parser stores non-negative integers as unsigned, so a value above INT64_MAX, such as
  // 9223372036854775808, would turn negative when read as int64. It is refused here, as is a
  // number written with a fraction, such as 3.0.
  if (member->is_number_integer() &&
      !(member->is_number_unsigned() &&
        member->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return member->get<std::int64_t>();
  }
  return fail("member {} is {}, not an integer", path, jsonTypeName(*member));
}

Result<bool> needBool(const Json &root, std::string_view path) {
  QUARN_TRY(member, needMember(root, path));
  if (!member->is_boolean()) {
    return fail("member {} is {}, not true or false", path, jsonTypeName(*member));
  }
  return member->get<bool>();
}

// Reads each text member into its field of the event, in order; the first
// one missing (or not text) is the error.
using TextField = std::pair<std::string_view, std::string slot::wakeupEvent::*>;
// On failure the fields read so far stay set in e, so callers must discard the event, as the ones
// here do.
Result<void> readTexts(const Json &p, std::initializer_list<TextField> fields,
                       slot::wakeupEvent &e) {
  for (const auto &[path, field] : fields) {
    QUARN_TRY(text, needString(p, path));
    e.*field = std::move(text);
  }
  return {};
}

// An event on a numbered issue or pull request: its repository, its
// number, then its texts, read in that order.
Result<slot::wakeupEvent> numberedEvent(const Json &p, std::string type,
                                        std::string_view numberPath,
                                        std::initializer_list<TextField> texts) {
  // The order of reading decides which error is reported: a payload lacking both the repository
  // and the number is refused for the repository.
  slot::wakeupEvent e{.event = std::move(type)};
  if (auto ok = readTexts(p, {{"repository.full_name", &slot::wakeupEvent::repo}}, e); !ok) {
    return fail(std::move(ok.error()));
  }
  // The path differs by event: comments carry the number under "issue", pull requests at the top
  // level.
  QUARN_TRY(number, needInteger(p, numberPath));
  e.issue = number;
  if (auto ok = readTexts(p, texts, e); !ok) return fail(std::move(ok.error()));
  return e;
}

Result<slot::wakeupEvent> commentEvent(const Json &p) {
  return numberedEvent(p, "issue_comment", "issue.number",
                       {{"issue.title", &slot::wakeupEvent::title},
                        {"comment.user.login", &slot::wakeupEvent::user},
                        {"comment.body", &slot::wakeupEvent::comment}});
}

Result<slot::wakeupEvent> pullRequestClosedEvent(const Json &p) {
  QUARN_TRY(e, numberedEvent(p, "pull_request_closed", "number",
                             {{"pull_request.title", &slot::wakeupEvent::title},
                              {"sender.login", &slot::wakeupEvent::user},
                              {"pull_request.head.ref", &slot::wakeupEvent::branch}}));
  // Needed because a merged pull request arrives with the same "closed" action as one closed
  // without merging; only this flag tells them apart.
  QUARN_TRY(merged, needBool(p, "pull_request.merged"));
  e.status = merged ? "merged" : "closed";
  return e;
}

// N for a prettyref "#N" (N a positive number); nullopt for a branch name.
std::optional<std::int64_t> prettyrefIssue(std::string_view prettyref) {
  // At most 19 characters means '#' and up to 18 digits, and any 18-digit number fits an int64.
  // "#12" gives 12, while "#" alone and "#12a" give nullopt and are then taken as branch names.
  if (!prettyref.starts_with('#') || prettyref.size() < 2 || prettyref.size() > 19) {
    return std::nullopt;
  }
  Int64Digits n(false, 10);
  for (const char c : prettyref.substr(1)) {
    if (c < '0' || c > '9' || !n.add(c - '0')) return std::nullopt;
  }
  // Keeps "#0" from passing as an issue number.
  if (n.value() <= 0) return std::nullopt;
  return n.value();
}

// The pull request's head branch inside a run's event payload (itself JSON
// text); empty when it cannot be read.
std::string headBranchOf(const Json &run) {
  // The branch is an extra, so each failure on the way gives an empty string instead of an error,
  // and the run's event is still delivered without it.
  const Json *text = memberAt(run, "event_payload");
  if (text == nullptr || !text->is_string()) return {};
  // The payload is a string holding JSON, so it needs a parse of its own. The branch is returned
  // as a copy because this second document ends with the function.
  auto payload = parseJson(text->get_ref<const std::string &>());
  if (!payload) return {};
  const Json *ref = memberAt(*payload, "pull_request.head.ref");
  if (ref == nullptr || !ref->is_string()) return {};
  return ref->get<std::string>();
}

Result<slot::wakeupEvent> actionRunEvent(const Json &p) {
  slot::wakeupEvent e{.event = "action_run"};
  if (auto ok = readTexts(p,
                          {{"run.repository.full_name", &slot::wakeupEvent::repo},
                           {"run.title", &slot::wakeupEvent::title},
                           {"run.trigger_user.login", &slot::wakeupEvent::user},
                           {"run.status", &slot::wakeupEvent::status}},
                          e);
      !ok) {
    return fail(std::move(ok.error()));
  }
  // The prettyref decides which fields are filled: "#12" sets issue 12 and looks for the branch in
  // the run's payload, while "main" becomes the branch itself and leaves the issue at its default.
  QUARN_TRY(prettyref, needString(p, "run.prettyref"));
  if (const auto issue = prettyrefIssue(prettyref)) {
    e.issue = *issue;
    // memberAt cannot return nullptr here: the "run." texts read above already proved that "run"
    // is an object.
    e.branch = headBranchOf(*memberAt(p, "run"));
  } else {
    e.branch = std::move(prettyref);
  }
  return e;
}

// All of these names become the one event "action_run"; the outcome reaches listeners through the
// status read from the payload.
bool isActionRun(std::string_view eventName) {
  return eventName == "action_run_success" || eventName == "action_run_failure" ||
         eventName == "action_run_recover";
}

Result<Translation> translated(Result<slot::wakeupEvent> event) {
  if (!event) return fail(std::move(event.error()));
  return Translation(std::move(*event));
}

} // namespace

// Unlike in deliverySignature, a first header that is present but empty is returned as it is,
// without trying the second.
std::string deliveryEventName(const net::Headers &headers) {
  if (auto name = net::findHeader(headers, "X-Forgejo-Event")) return *name;
  return net::findHeader(headers, "X-Gitea-Event").value_or("");
}

std::string deliveryId(const net::Headers &headers) {
  if (auto id = net::findHeader(headers, "X-Forgejo-Delivery")) return *id;
  return net::findHeader(headers, "X-Gitea-Delivery").value_or("");
}

Result<Translation> translateDelivery(std::string_view eventName, std::string_view payload) {
  const bool comment = eventName == "issue_comment";
  const bool pullRequest = eventName == "pull_request";
  // Decided on the name alone, before parsing, so an unwanted event is ignored even when its
  // payload is not JSON.
  if (!comment && !pullRequest && !isActionRun(eventName)) {
    return Translation(Ignored{fmt::format("event {}", eventName.empty() ? "(none)" : eventName)});
  }
  auto parsed = parseJson(payload);
  if (!parsed) return failWrapped("payload is not JSON", std::move(parsed.error()));
  const Json &p = *parsed;
  if (!p.is_object()) return fail("payload is not a JSON object but {}", jsonTypeName(p));
  // Runs are handled before "action" is read, so a run's payload without that member is no error.
  if (isActionRun(eventName)) return translated(actionRunEvent(p));
  QUARN_TRY(action, needString(p, "action"));
  if (comment && action == "created") return translated(commentEvent(p));
  if (pullRequest && action == "closed") return translated(pullRequestClosedEvent(p));
  // Reached by known events with another action: "pull_request" with "opened" gives the reason
  // "pull_request opened".
  return Translation(Ignored{fmt::format("{} {}", eventName, action)});
}

} // namespace quarn::relayd
