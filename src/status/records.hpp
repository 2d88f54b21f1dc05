// The dispatcher's records: the work a busy slot holds, a queued request,
// a slot as /status shows it, a handled event, the counters and gauges. The
// slot table keeps them, the state file stores them and /status shows them
// (status_report.hpp writes and reads that reply).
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
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

} // namespace quarn::dispatcher
