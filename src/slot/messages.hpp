// The bodies exchanged between the webhook relay, the dispatcher and the
// slot listeners: the readers and writers the program uses (the tests'
// own are in tests/support/slot_messages.hpp).
//
// Writers produce compact JSON without a trailing newline (a reply adds its
// own). Messages built from named members list them in byte order of the
// names; the relay event is a record and keeps its field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::slot {

// A repository event as the relay posts it.
struct wakeupEvent {
  std::string event{};
  std::string repo{}; // owner/name
  std::int64_t issue = 0;
  std::string title{};
  std::string user{};
  std::string comment{};
  std::string branch{};
  std::string status{};
};

// Unknown members are ignored, missing or null ones stay empty; a member of
// the wrong JSON type makes the whole body invalid.
[[nodiscard]] Result<wakeupEvent> readWakeupEvent(std::string_view body);
// Field order; issue left out when 0, the texts after repo when empty.
[[nodiscard]] OrderedJson wakeupEventJson(const wakeupEvent &event);

// Tells a slot to work on an issue (a first assignment or a follow-up).
struct DispatchMessage {
  std::string dispatcherUrl{}; // where the slot sends its free notice
  std::string intent{};
  std::int64_t issue = 0;
  std::string repo{};
  std::string title{};
  std::string user{};
};
inline constexpr std::string_view kDispatchEvent = "dispatch";
[[nodiscard]] std::string writeDispatchMessage(const DispatchMessage &message);
// The issue a dispatch message names; 0 for any other body.
[[nodiscard]] std::int64_t dispatchMessageIssue(std::string_view body);

// Tells the slot on an issue to stop.
struct StopMessage {
  std::int64_t issue = 0;
  std::string repo{};
};
inline constexpr std::string_view kStopEvent = "stop";
[[nodiscard]] std::string writeStopMessage(const StopMessage &message);

// What `dispatcher broadcast` sends to the dispatcher's /broadcast.
struct BroadcastRequest {
  std::string event = "broadcast";
  std::string message{};
};
[[nodiscard]] std::string writeBroadcastRequest(const BroadcastRequest &request);

// The broadcast message every slot receives, made from the JSON object that
// came to /broadcast: all its members, plus "event":"broadcast" when it had
// no member "event"; numbers carried as doubles. Fails for anything but an
// object (null included).
[[nodiscard]] Result<std::string> broadcastMessageFrom(std::string_view requestBody);

// The listener's /healthz body when it knows its slot name.
[[nodiscard]] std::string writeIdentityReply(std::string_view slotName);
// The name a /healthz body reports: the "slot" string of its first JSON
// value, or "" when it names none (not JSON, not an object, no "slot", or a
// "slot" that is not text).
[[nodiscard]] std::string readIdentityReply(std::string_view body);

// A slot reporting itself free; with an issue, the work it finished.
[[nodiscard]] std::string writeFreeNotice(std::string_view slotName,
                                          std::optional<std::int64_t> issue = std::nullopt);
// The slot name; fails with "slot is required" unless the body's first JSON
// value is an object with a non-empty string "slot" (what follows that value
// is not looked at).
[[nodiscard]] Result<std::string> readFreeNotice(std::string_view body);
// The issue a free notice names: none when "issue" is missing, null or 0;
// fails with "invalid issue" when it is not an integer.
[[nodiscard]] Result<std::optional<std::int64_t>> readFreeNoticeIssue(std::string_view body);

} // namespace quarn::slot
