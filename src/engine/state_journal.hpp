// What the slot table tells the state file: each named operation on the
// table becomes one list of changes, committed together. The table calls the
// journal with its lock held (disk, never the network), so the file sees the
// changes in the order the table made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "status/records.hpp"

namespace quarn::dispatcher {

// A busy slot: its configured name and its work.
struct BusySlot {
  std::string slot;
  SlotAssignment assignment{};
};

struct StoredState {
  std::vector<BusySlot> slots; // busy slots only
  // By position. The event is stored as its JSON, comment included; files
  // written before the comment was kept hold the text in intent and no
  // comment.
  std::vector<queuedWork> queue;
  std::vector<EventRecord> events{}; // the /status event log, oldest first
  // What the store left unread, one reason each (beyond the bounds below,
  // or holding a value longer than kMaxStoredValueBytes); the table logs
  // them with what it drops itself.
  std::vector<std::string> unread{};
  // Indexes into `queue` of the requests whose stored event did not read:
  // their evt holds only the repo and issue. The table drops them.
  std::set<std::size_t> unreadableEvents{};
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
    assign,      // `assignment` is now slot `slot`'s work (replaces what it had)
    release,     // slot `slot` is free
    queuePut,    // insert `request`, or replace the entry of its repo and issue
    queueRemove, // drop the entry of `repo`/`issue`
  };
  Kind kind = Kind::assign;
  std::string slot{};
  SlotAssignment assignment{};
  queuedWork request{};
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
