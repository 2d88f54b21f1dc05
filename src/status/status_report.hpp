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
//
// A slot's state:
//   "busy"  it holds an assignment (whatever its last contact did);
//   "down"  it holds none and the most recent contact with it (health check,
//           wakeup, stop, broadcast) failed, with no successful contact or
//           notice from it since: a dispatch still tries it, and moves on to
//           the next free slot when it fails again;
//   "free"  otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "reporting/ring_buffer.hpp"
#include "slot/messages.hpp"

namespace quarn::dispatcher {

// The counters at one moment, for GET /status. Maps are ordered by label.
struct MetricsCounters {
  std::map<std::string, std::uint64_t> relayEvents; // by event type
  std::uint64_t claudeRequests = 0;
  std::map<std::string, std::uint64_t> dispatches; // "new", "follow_up", "drain": always all three
  std::uint64_t queued = 0;
  std::uint64_t stops = 0;
  std::uint64_t refused = 0; // all reasons
  // "author", "busy", "queue_full": always all three.
  std::map<std::string, std::uint64_t> refusedByReason;
  std::map<std::string, std::uint64_t> slotContactFailures; // by reason
  std::uint64_t commentFailures = 0;
};

// What a scrape reads from the dispatcher's state.
struct MetricsGauges {
  std::size_t slotsFree = 0;
  std::size_t slotsBusy = 0;
  std::size_t slotsDown = 0; // see above for what "down" is
  std::size_t queueLength = 0;
  double oldestQueuedSeconds = 0; // 0 with an empty queue
  // Per slot (name order): the Unix time it became busy, 0 while it is not.
  std::vector<std::pair<std::string, double>> slotBusySince;
};

using WallClock = std::chrono::system_clock;

struct ContactFailure {
  WallClock::time_point time{};
  std::string reason{}; // the error's text
};

// The work a busy slot holds: as the slot table keeps it, the state file
// stores it (beside the slot's name) and /status shows it (the intent cut).
struct SlotAssignment {
  std::int64_t issue = 0;
  std::string repo{}; // owner/name
  std::string title{};
  std::string user{};   // who asked
  std::string intent{}; // the request text
  WallClock::time_point assignedAt{};
};

struct SlotStatus {
  std::string name{};
  std::string url{};
  std::optional<SlotAssignment> assignment{};  // none: not assigned
  std::optional<ContactFailure> lastFailure{}; // the latest failure, kept after a success
  bool lastContactFailed = false; // the latest contact failed and nothing succeeded since
};

// "busy", "down" or "free", as above.
[[nodiscard]] std::string_view slotStateName(const SlotStatus &slot);

// One request waiting for a free slot: as the slot table keeps it, the state
// file stores it and /status shows it.
struct queuedWork {
  // The relay event as it came, comment included. A /status snapshot, or a
  // reply read back, holds only its repo, issue and user.
  slot::wakeupEvent evt{};
  // The request text. In the table and the state file it is kept once: empty
  // when it is what the comment's /claude command gives, and the text only
  // when it is something else (intentOf gives it either way). A snapshot
  // holds the text itself: whole for /queue, cut for /status.
  std::string intent{};
  WallClock::time_point queuedAt{};
  // The table's order, smallest first: below the smallest for a request put
  // back at the front, above the largest for a new one. Not shown by /status,
  // whose positions count from 1.
  std::int64_t position = 0;
  // Read back from the state file: its author is checked again, by the rule
  // in force now, before it goes to a slot.
  bool restored = false;
};

// One handled event. kind: "request" (a /claude request), "stop",
// "free" (a slot's free notice), "closed" (a pull request closed), "drain"
// (a queued request taken); outcome: see the outcome texts below. An event
// leaves one record with what became of it; a failed contact with a slot or
// a failed comment on the way leaves one more each ("contact failed",
// "comment failed").
struct EventRecord {
  WallClock::time_point time{};
  std::string kind{};
  std::int64_t issue = 0;
  std::string repo{};
  std::string user{};
  std::string outcome{};
};

// The kinds of EventRecord.
inline constexpr char kEventRequest[] = "request";
inline constexpr char kEventStop[] = "stop";
inline constexpr char kEventFree[] = "free";
inline constexpr char kEventClosed[] = "closed";
inline constexpr char kEventDrain[] = "drain";

// The outcome texts of EventRecord.
[[nodiscard]] std::string dispatchedTo(std::string_view slotName); // "dispatched to <slot>"
[[nodiscard]] std::string followUpTo(std::string_view slotName);   // "follow-up to <slot>"
[[nodiscard]] std::string freed(std::string_view slotName);        // "freed <slot>"
inline constexpr char kOutcomeQueued[] = "queued";
inline constexpr char kOutcomeUpdated[] = "updated"; // a queued request's text replaced
inline constexpr char kOutcomeStopped[] = "stopped";
inline constexpr char kOutcomeRefused[] = "refused";
inline constexpr char kOutcomeContactFailed[] = "contact failed";
inline constexpr char kOutcomeCommentFailed[] = "comment failed";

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

// "2026-12-16T19:22:35Z": UTC, whole seconds.
[[nodiscard]] std::string formatUtcTime(WallClock::time_point time);
// RFC 3339 text ("…T…Z" or with an offset, fraction optional); nullopt for
// anything else.
[[nodiscard]] std::optional<WallClock::time_point> parseRfc3339(std::string_view text);

// The slots and the queue of a /status body, and the dispatcher's clock
// (started_at plus uptime_seconds) as `now`; counters and events are not
// read. Fails when the body is not such an object.
[[nodiscard]] Result<StatusSnapshot> readStatusReply(std::string_view body);

} // namespace quarn::dispatcher
