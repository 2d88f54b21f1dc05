/*
 * Parses slot message bodies for tests and writes the wakeup event through the program's own
 * writer. The dispatch and stop readers go through the same steps: parse to an object, check the
 * "event" field, then read the remaining fields with a second ObjectReader. The first step that
 * fails ends the read with its error.
 */
#include "support/slot_messages.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace quarn::testing {
namespace {

// Valid JSON that is an array, string or number is refused here, so the field readers below only
// ever get an object.
Result<Json> readObject(std::string_view body) {
  QUARN_TRY(value, parseJson(body));
  if (!value.is_object()) return fail("expected a JSON object, got {}", jsonTypeName(value));
  return value;
}

Result<void> expectEvent(const Json &value, std::string_view want) {
  std::string event;
  ObjectReader reader(value);
  reader.field("event", event);
  if (auto ok = reader.finish(); !ok) return ok;
  // An absent event and an empty one both leave the string empty, so both are reported as
  // "missing".
  if (event != want) return fail("event is {}, not {}", event.empty() ? "missing" : event, want);
  return {};
}

} // namespace

std::string writeWakeupEvent(const slot::wakeupEvent &event) {
  return writeJson(slot::wakeupEventJson(event));
}

Result<slot::DispatchMessage> readDispatchMessage(std::string_view body) {
  QUARN_TRY(value, readObject(body));
  if (auto ok = expectEvent(value, slot::kDispatchEvent); !ok) return fail(ok.error());
  slot::DispatchMessage m;
  ObjectReader reader(value);
  reader.field("dispatcher_url", m.dispatcherUrl)
      .field("intent", m.intent)
      .field("issue", m.issue)
      .field("repo", m.repo)
      .field("title", m.title)
      .field("user", m.user);
  if (auto ok = reader.finish(); !ok) return fail(ok.error());
  return m;
}

Result<slot::StopMessage> readStopMessage(std::string_view body) {
  QUARN_TRY(value, readObject(body));
  if (auto ok = expectEvent(value, slot::kStopEvent); !ok) return fail(ok.error());
  slot::StopMessage m;
  ObjectReader reader(value);
  reader.field("issue", m.issue).field("repo", m.repo);
  if (auto ok = reader.finish(); !ok) return fail(ok.error());
  return m;
}

Result<slot::BroadcastRequest> readBroadcastRequest(std::string_view body) {
  QUARN_TRY(value, readObject(body));
  slot::BroadcastRequest r;
  // Emptied first so that a value the struct starts with cannot pass for one read from the body.
  r.event.clear();
  ObjectReader reader(value);
  reader.field("event", r.event).field("message", r.message);
  if (auto ok = reader.finish(); !ok) return fail(ok.error());
  return r;
}

} // namespace quarn::testing
