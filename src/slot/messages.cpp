/*
 * Turns the JSON bodies of the slot protocol into values and back. Readers parse the text, pull
 * named members through ObjectReader and look at its verdict once, in finish; writers build a JSON
 * value and serialise it. Failures come back as an error, or as 0 or an empty string where the
 * caller only asks whether a body names something. The functions share no state and can be called
 * in any order.
 */
#include "slot/messages.hpp"

#include <nlohmann/json.hpp>

namespace quarn::slot {
namespace {

// The object in body, or an error for anything that is not one.
Result<Json> readObject(std::string_view body) {
  QUARN_TRY(value, parseJson(body));
  if (!value.is_object()) return fail("expected a JSON object, got {}", jsonTypeName(value));
  return value;
}

// Every number becomes a double, at any depth.
void numbersToDoubles(Json &value) {
  // is_number_integer also holds for unsigned values, so those are told apart inside: read as
  // signed, a number above the signed 64-bit maximum would turn negative. Integers beyond 2^53 may
  // be rounded, as 9007199254740993 becomes 9007199254740992.
  if (value.is_number_integer()) {
    value = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                       : static_cast<double>(value.get<std::int64_t>());
    return;
  }
  // Covers arrays and objects; for an object the loop visits the member values, not the names.
  if (value.is_structured()) {
    for (auto &element : value)
      numbersToDoubles(element);
  }
}

} // namespace

Result<wakeupEvent> readWakeupEvent(std::string_view body) {
  QUARN_TRY(value, parseJson(body));
  wakeupEvent e;
  ObjectReader reader(value);
  reader.field("event", e.event)
      .field("repo", e.repo)
      .field("issue", e.issue)
      .field("title", e.title)
      .field("user", e.user)
      .field("comment", e.comment)
      .field("branch", e.branch)
      .field("status", e.status);
  // On failure the partly filled event is dropped and only the error goes back.
  if (auto ok = reader.finish(); !ok) return fail(ok.error());
  return e;
}

OrderedJson wakeupEventJson(const wakeupEvent &e) {
  OrderedJson j = OrderedJson::object();
  j["event"] = e.event;
  j["repo"] = e.repo;
  // Leaving out 0 loses nothing: readWakeupEvent starts from 0 and gives it back for a missing
  // member. event and repo are written even when empty.
  if (e.issue != 0) j["issue"] = e.issue;
  if (!e.title.empty()) j["title"] = e.title;
  if (!e.user.empty()) j["user"] = e.user;
  if (!e.comment.empty()) j["comment"] = e.comment;
  if (!e.branch.empty()) j["branch"] = e.branch;
  if (!e.status.empty()) j["status"] = e.status;
  return j;
}

std::int64_t dispatchMessageIssue(std::string_view body) {
  // Without a backslash a string reads as written (invalid bytes aside,
  // which read as U+FFFD): a body without the event's name is no dispatch
  // message, and need not be parsed.
  if (body.find('\\') == std::string_view::npos &&
      body.find(kDispatchEvent) == std::string_view::npos) {
    return 0;
  }
  auto value = readObject(body);
  if (!value) return 0;
  std::string event;
  std::int64_t issue = 0;
  if (!ObjectReader(*value).field("event", event).field("issue", issue).finish()) return 0;
  // The search above is only a filter: "dispatcher_url" contains the name as well, so the exact
  // comparison decides.
  return event == kDispatchEvent ? issue : 0;
}

std::string writeDispatchMessage(const DispatchMessage &m) {
  Json j = {{"dispatcher_url", m.dispatcherUrl},
            {"event", kDispatchEvent},
            {"intent", m.intent},
            {"issue", m.issue},
            {"repo", m.repo},
            {"title", m.title},
            {"user", m.user}};
  return writeJson(j);
}

std::string writeStopMessage(const StopMessage &m) {
  return writeJson(Json{{"event", kStopEvent}, {"issue", m.issue}, {"repo", m.repo}});
}

std::string writeBroadcastRequest(const BroadcastRequest &r) {
  return writeJson(Json{{"event", r.event}, {"message", r.message}});
}

Result<std::string> broadcastMessageFrom(std::string_view requestBody) {
  QUARN_TRY(value, readObject(requestBody));
  // Only a missing member is filled in; an "event" that is present keeps its value, even null.
  if (!value.contains("event")) value["event"] = "broadcast";
  numbersToDoubles(value);
  return writeJson(value);
}

std::string writeIdentityReply(std::string_view slotName) {
  OrderedJson j = OrderedJson::object();
  j["slot"] = std::string(slotName);
  j["status"] = "ok";
  return writeJson(j);
}

std::string readIdentityReply(std::string_view body) {
  // Only the first JSON value counts, so text after it does not spoil the reply.
  auto value = parseFirstJson(body);
  if (!value || !value->is_object()) return {};
  std::string slot;
  if (!ObjectReader(*value).field("slot", slot).finish()) return {};
  return slot;
}

std::string writeFreeNotice(std::string_view slotName, std::optional<std::int64_t> issue) {
  // An issue of 0 is written out like any other, but readFreeNoticeIssue reads it back as none.
  if (issue) return writeJson(Json{{"slot", std::string(slotName)}, {"issue", *issue}});
  return writeJson(Json{{"slot", std::string(slotName)}});
}

Result<std::optional<std::int64_t>> readFreeNoticeIssue(std::string_view body) {
  auto value = parseFirstJson(body);
  // Starting from 0 makes a missing issue look like an explicit 0; both become an empty optional,
  // which is a success and not the error above.
  std::int64_t issue = 0;
  if (!value || !value->is_object() || !ObjectReader(*value).field("issue", issue).finish()) {
    return fail("invalid issue");
  }
  if (issue == 0) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{issue};
}

// Looks at the slot alone: a notice with a good slot and a textual issue gives its name here,
// while readFreeNoticeIssue fails on the same body.
Result<std::string> readFreeNotice(std::string_view body) {
  auto value = parseFirstJson(body);
  std::string slot;
  if (!value || !value->is_object() || !ObjectReader(*value).field("slot", slot).finish() ||
      slot.empty()) {
    return fail("slot is required");
  }
  return slot;
}

} // namespace quarn::slot
