// What the slot table tells the state file: each named operation on the
// table becomes one list of changes, committed together. The table calls the
// journal with its lock held (disk, never the network), so the file sees the
// changes in the order the table made them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "status/status_report.hpp"

namespace quarn::dispatcher {

using StoredClock = std::chrono::system_clock;

// A busy slot.
struct StoredAssignment {
  std::string slot; // the slot's configured name
  std::string repo;
  std::int64_t issue = 0;
  std::string title{};
  std::string user{};
  std::string intent{};
  StoredClock::time_point assignedAt{};
};

// A queued request. `position` orders the queue (smallest first); the table
// hands out positions, below the smallest for a request put back at the
// front and above the largest for a new one.
struct StoredRequest {
  std::int64_t position = 0;
  std::string repo;
  std::int64_t issue = 0;
  std::string event{}; // the relay event's JSON, comment included
  // The request text when the comment's /claude command does not give it;
  // empty when it does (the text is kept once). Files written before the
  // comment was kept hold the text here and no comment.
  std::string intent{};
  StoredClock::time_point queuedAt{};
};

struct StoredState {
  std::vector<StoredAssignment> slots; // busy slots only
  std::vector<StoredRequest> queue;    // by position
  std::vector<EventRecord> events{};   // the /status event log, oldest first
  // What the store left unread, one reason each (beyond the bounds below,
  // or holding a value longer than kMaxStoredValueBytes); the table logs
  // them with what it drops itself.
  std::vector<std::string> unread{};
};

// The bounds of a load: rows beyond them are not read. Every value read is
// at most kMaxStoredValueBytes long.
struct LoadBounds {
  std::size_t slots = 0; // busy-slot rows read at most
  std::size_t queue = 0; // queue rows read at most (--max-queue)
};
// No value a request can bring is near this long (a body is at most 64 KiB,
// its JSON escapes at most six bytes for one).
inline constexpr std::size_t kMaxStoredValueBytes = 1024 * 1024;

struct StateChange {
  enum class Kind {
    assign,      // `assignment` is now the slot's work (replaces what it had)
    release,     // slot `slot` is free
    queuePut,    // insert `request`, or replace the entry of its repo and issue
    queueRemove, // drop the entry of `repo`/`issue`
  };
  Kind kind = Kind::assign;
  StoredAssignment assignment{};
  std::string slot{};
  StoredRequest request{};
  std::string repo{};
  std::int64_t issue = 0;
};

class StateJournal {
public:
  virtual ~StateJournal() = default;
  // Commits one operation's changes in one transaction.
  [[nodiscard]] virtual Result<void> apply(const std::vector<StateChange> &changes) = 0;
  // Replaces what the file holds with this state in one transaction: after a
  // failed write, the next change writes everything.
  [[nodiscard]] virtual Result<void> replaceAll(const StoredState &state) = 0;
  // Keeps one /status event (the latest EventLog::kCapacity are kept).
  [[nodiscard]] virtual Result<void> addEvent(const EventRecord & /*event*/) { return {}; }
};

} // namespace quarn::dispatcher
