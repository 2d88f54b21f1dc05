// GET /status: the dispatcher's whole state for people and pages, as one
// JSON object made from a plain snapshot, and the log of recent events it
// shows. The Dispatcher fills a StatusSnapshot under its lock and writes it
// after letting go.
//
// The reply (compact, members in byte order of their names, times RFC 3339
// in UTC to the second):
//   {"counters":{...MetricsCounters, see writeStatusReply...},
//    "events":[{"issue":12,"kind":"request","outcome":"dispatched to slot-1",
//               "repo":"o/r","time":"...","user":"ada"},...],   latest first, at most 200
//    "queue":[{"intent":"...","issue":7,"position":1,"queued_at":"...",
//              "repo":"o/r","user":"bob"},...],                  oldest (next) first
//    "slots":[{"assigned_at":"..."|null,"intent":...|null,"issue":12|null,
//              "last_failure":{"reason":"...","time":"..."}|null,"name":"slot-1",
//              "repo":...|null,"state":"busy","title":...|null,"url":"http://...",
//              "user":...|null},...],                            in name order
//    "started_at":"2026-12-16T19:00:00Z","uptime_seconds":3600,"version":"..."}
// and, when the dispatcher knows its Forgejo, "forgejo_url":"https://..."
// (between "events" and "queue"), from which the page links the issues.
//
// Intents are shown cut: one longer than kStatusIntentBytes keeps its first
// characters up to that many bytes, followed by "…" (cutIntent). The reply
// is written a piece at a time (statusReplyPieces), so a long queue never
// sits in memory as one text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time_text.hpp" // formatUtcTime, parseRfc3339
#include "reporting/ring_buffer.hpp"
#include "status/records.hpp"

namespace quarn::dispatcher {

// The latest handled events, for /status. Safe from any thread.
class EventLog {
public:
  static constexpr std::size_t kCapacity = 200;
  void add(EventRecord event);
  [[nodiscard]] std::vector<EventRecord> newestFirst() const;

private:
  mutable std::mutex mu_;
  reporting::RingBuffer<EventRecord> events_{kCapacity};
};

struct StatusSnapshot {
  std::string version{};
  std::string forgejoUrl{}; // no trailing slash; none when empty
  WallClock::time_point startedAt{};
  WallClock::time_point now{};
  std::vector<SlotStatus> slots{}; // in name order
  std::vector<queuedWork> queue{}; // oldest first; position counts from 1
  MetricsCounters counters{};
  std::vector<EventRecord> events{}; // latest first
};

// The /status body (no trailing newline; replyJson adds it). counters:
// {"claude_requests","comment_failures","dispatches":{"drain","follow_up","new"},
//  "queued","refused","relay_events":{<type>:n},"slot_contact_failures":{<reason>:n},"stops"}.
// Texts are written as the snapshot holds them (statusSnapshot cuts the
// intents).
[[nodiscard]] std::string writeStatusReply(const StatusSnapshot &status);
// The same body and a newline, made a piece of about pieceBytes at a time:
// each call gives the next piece, then "" at the end.
[[nodiscard]] std::function<std::string()> statusReplyPieces(StatusSnapshot status,
                                                             std::size_t pieceBytes = 64 * 1024);

// Intents longer than this many bytes are cut in /status and on the page.
inline constexpr std::size_t kStatusIntentBytes = 1024;
// The text as is when it fits kStatusIntentBytes; else its whole
// characters up to that many bytes and "…".
[[nodiscard]] std::string cutIntent(std::string_view intent);

// The gauges of a scrape from the same state.
[[nodiscard]] MetricsGauges gaugesOf(const std::vector<SlotStatus> &slots,
                                     const std::vector<queuedWork> &queue,
                                     WallClock::time_point now);

// The slots and the queue of a /status body, and the dispatcher's clock
// (started_at plus uptime_seconds) as `now`; counters and events are not
// read. Fails when the body is not such an object.
[[nodiscard]] Result<StatusSnapshot> readStatusReply(std::string_view body);

} // namespace quarn::dispatcher
