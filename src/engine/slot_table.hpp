// The dispatcher's state in one place: the slots, the queue of requests that
// wait for a free slot, and the mutex `mu` that guards both. Every change is
// a named operation here; the Dispatcher contacts slots and posts comments
// between operations, never while `mu` is held.
//
// Slots and issues are reserved while a slot is contacted: a dispatch or a
// drain reserves a free slot for the issue it hands over, and only commits
// the assignment (or undoes the reservation) when the slot has answered.
// Requests for one issue take turns in a line, in the order they arrived, so
// one decision per issue is under way at a time.
//
// With a journal, each operation's changes go to it with `mu` held, in the
// order the table made them. A failed write is logged once; the next change
// then writes the whole state, and the table keeps serving from memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "engine/state_journal.hpp"
#include "slot/messages.hpp"
#include "status/records.hpp"

namespace quarn::dispatcher {

// One configured slot, fixed at start.
struct SlotConfig {
  std::string Name; // as the slot's listener reports it on /healthz
  std::string URL;  // listener base URL, no trailing slash
};

inline constexpr std::string_view kFree = "free";
inline constexpr std::string_view kBusy = "busy";

// The live state of one slot.
struct slotState {
  SlotConfig Config;
  std::string status{kFree}; // "free" or "busy"
  // The current assignment while busy (/slots shows its issue, repo and
  // time). A stop that frees the slot keeps the time alone, which /slots
  // goes on showing; a free notice clears it: none is the zero time.
  std::optional<SlotAssignment> assignment{};
};

// The request text a slot gets for the queued work; never empty.
[[nodiscard]] std::string intentOf(const queuedWork &work);
// The work for an event and its request text, the text kept once.
[[nodiscard]] queuedWork queuedWorkFor(const slot::wakeupEvent &evt, const std::string &intent,
                                       WallClock::time_point queuedAt);
// What an entry counts against the queue's byte budget: its texts.
[[nodiscard]] std::size_t queuedBytes(const queuedWork &work);

// A repository and an issue number.
using IssueKey = std::pair<std::string, std::int64_t>;

// What a free notice did.
enum class FreeOutcome {
  unknownSlot,   // no slot of that name
  busyElsewhere, // names an issue, the slot is busy on another one: refused
  ignored,       // arrived during a hand-over and is about earlier work
  deferred,      // names the issue being handed over: free when it ends
  released,      // the slot is free
};

// full: at the most requests, or the queue's texts would pass the byte budget.
enum class QueueOutcome { queued, updated, full };

class SlotTable {
public:
  // A name given twice keeps the URL given last. journal may be null. The
  // queue holds at most maxQueue requests and maxQueueBytes of their texts
  // (queuedBytes).
  SlotTable(const std::vector<SlotConfig> &configs, StateJournal *journal, Logger log,
            std::size_t maxQueue, std::size_t maxQueueBytes);

  // --- snapshots ---
  [[nodiscard]] std::map<std::string, slotState> slots() const;
  [[nodiscard]] std::pair<std::map<std::string, slotState>, std::size_t>
  slotsAndQueueLength() const;
  // The queue, oldest first; entries are shared, never changed in place.
  [[nodiscard]] std::vector<std::shared_ptr<const queuedWork>> queue() const;
  [[nodiscard]] std::vector<SlotConfig> configs() const; // fixed: no lock
  [[nodiscard]] bool queueEmpty() const;

  // --- turns: requests for one issue decide one at a time, in order ---
  // Work that runs when its place comes first in its issue's line.
  using TurnJob = std::function<void()>;
  // How such work is started (on a thread that may wait); called without
  // `mu` held. Set once, before any line is joined.
  void startTurnsWith(std::function<void(TurnJob)> starter);
  // Joins the issue's line; the ticket is what leaveLine takes.
  [[nodiscard]] std::uint64_t joinLine(const IssueKey &issue);
  // Waits until the ticket is first in its issue's line.
  void waitTurn(const IssueKey &issue, std::uint64_t ticket);
  // How many threads wait in waitTurn now.
  [[nodiscard]] std::size_t threadsWaitingForTurn() const;
  // Leaves job with the ticket, to be started when it comes first (at once
  // when it is first already); no thread waits meanwhile. False, with the
  // job dropped, when maxWaiting jobs already wait in the issue's line.
  [[nodiscard]] bool whenTurn(const IssueKey &issue, std::uint64_t ticket, TurnJob job,
                              std::size_t maxWaiting);
  // Leaves the line, first or not (a request that never ran leaves too),
  // and starts the job that comes first after it, if one waits there.
  // True when a drain passed over the issue's queued request because of
  // this line, and one more drain should now look at it.
  [[nodiscard]] bool leaveLine(const IssueKey &issue, std::uint64_t ticket);

  // --- slots ---
  // The busy slot on the issue.
  [[nodiscard]] std::optional<SlotConfig> slotOnIssue(const IssueKey &issue) const;
  // Reserves a free, unreserved slot for handing over the issue, one not in
  // `tried`; each search starts one slot further on, so a slot whose checks
  // keep failing is not everyone's first choice.
  [[nodiscard]] std::optional<SlotConfig> reserve(const IssueKey &issue,
                                                  const std::vector<std::string> &tried);
  // Ends a reservation whose hand-over failed. True when the slot reported
  // itself free meanwhile (one more drain makes up for it).
  bool undoReserve(const std::string &slot);
  // Ends a reservation whose hand-over succeeded: the slot is busy on the
  // work, unless it already reported that work done (then it stays free and
  // the result is true). A queued request for the same issue is dropped:
  // this assignment carries the newer intent.
  bool assign(const std::string &slot, const slot::wakeupEvent &evt, const std::string &intent);
  // Stop: frees the slot if it is still busy on the issue; its assigned_at
  // stays. True when it was released.
  bool releaseAfterStop(const std::string &slot, const IssueKey &issue);
  // A free notice (`issue` when it names one): see FreeOutcome. A release
  // resets assigned_at to the zero time.
  // Any notice from a known slot shows its listener alive: it is no longer
  // down.
  struct FreeResult {
    FreeOutcome outcome = FreeOutcome::released;
    // The slot's issue (busyElsewhere), the one handed over (ignored,
    // deferred), or the one it was busy on (released; empty when it was
    // free already).
    IssueKey issue{};
  };
  [[nodiscard]] FreeResult freeNotice(const std::string &slot, std::optional<std::int64_t> issue);

  // --- contact with slots, for /status ---
  // The latest contact with the slot failed: it shows as down while free.
  void contactFailed(const std::string &slot, ContactFailure failure);
  // The latest contact with the slot succeeded.
  void contactSucceeded(const std::string &slot);

  // --- queue ---
  // Updates the issue's queued request in place (it keeps its place); false
  // when the issue is not queued.
  bool updateQueued(const slot::wakeupEvent &evt, const std::string &intent);
  // Updates the issue's entry in place, or appends one, unless the queue is
  // full (in requests, or in bytes with the new text). The length after the
  // change goes to *length.
  [[nodiscard]] QueueOutcome queueRequest(const slot::wakeupEvent &evt, const std::string &intent,
                                          std::size_t *length);
  // Drops the issue's queued request; true when there was one.
  bool removeQueued(const IssueKey &issue);

  // The oldest queued request whose issue has no decision under way, with a
  // free slot reserved for it and the issue's turn taken.
  struct Taken {
    SlotConfig slot;
    std::shared_ptr<const queuedWork> work; // its position is the one it had
    std::uint64_t ticket = 0;
  };
  [[nodiscard]] std::optional<Taken> takeOldest();
  // Puts a request whose hand-over failed back at the front and ends its
  // turn and reservation. True when one more drain is due (as for
  // undoReserve or leaveLine).
  [[nodiscard]] bool putBack(const Taken &taken);
  // The hand-over succeeded: as assign, and the turn ends. True when one
  // more drain is due.
  [[nodiscard]] bool assignTaken(const Taken &taken);

  // --- /status and /metrics ---
  // The slots (in name order) and the queue (oldest first), taken at one
  // moment. The queue's entries are shared, as queue() gives them.
  struct StatusParts {
    std::vector<SlotStatus> slots;
    std::vector<std::shared_ptr<const queuedWork>> queue;
  };
  [[nodiscard]] StatusParts statusParts() const;

  // A request taken for a drain that may not go to a slot after all (its
  // author is not admitted now): it leaves the queue and the file, and its
  // turn and reservation end. True when one more drain is due.
  [[nodiscard]] bool dropTaken(const Taken &taken);

  // --- restart ---
  // Applies a stored state to the fresh table; returns the one line that
  // says what was restored. Each row is checked against the table first: a
  // slot not configured, a slot or issue given twice, a queue longer than
  // the table's bound, a position or number out of range, a text longer
  // than any request brings are dropped, each with a log line (the first
  // few; then one line counts the rest), and the file is then rewritten
  // with what was kept.
  std::string restore(const StoredState &state);

private:
  struct Slot {
    slotState state;
    bool reserved = false;
    IssueKey handOver{};                // the issue the reservation hands over
    bool finishedWhileReserved = false; // its agent reported it done meanwhile
    std::optional<ContactFailure> lastFailure{};
    bool lastContactFailed = false; // nothing succeeded since lastFailure
  };
  using Entry = std::shared_ptr<const queuedWork>; // never changed in place
  struct Place {
    std::uint64_t ticket = 0;
    TurnJob job{}; // what runs when the place comes first; empty: a thread waits, or it runs
  };
  struct Line {
    std::deque<Place> places;
    std::size_t jobsWaiting = 0; // places holding a job not yet started
  };
  // Takes the job of the line's first place, if it holds one, to be started.
  [[nodiscard]] TurnJob firstJobLocked(Line &line);

  Slot *findLocked(std::string_view name);
  std::deque<Entry>::iterator queuedLocked(const IssueKey &issue);
  // Every change of queue_'s entries goes through these, which keep
  // queueBytes_.
  void pushQueuedLocked(const std::deque<Entry>::iterator &at, Entry entry);
  void eraseQueuedLocked(const std::deque<Entry>::iterator &at);
  bool endReservationLocked(Slot &slot);
  void assignLocked(Slot &slot, const slot::wakeupEvent &evt, const std::string &intent,
                    std::vector<StateChange> &changes);
  void releaseLocked(Slot &slot, bool resetTime, std::vector<StateChange> &changes);
  [[nodiscard]] StoredState storedLocked() const;
  void journalLocked(const std::vector<StateChange> &changes);
  void journalWholeLocked();
  // A restore's steps; Restoring holds what it dropped and counted.
  class Restoring;
  void restoreSlotsLocked(const std::vector<BusySlot> &rows, Restoring &restoring);
  void restoreQueueLocked(const StoredState &state, Restoring &restoring);
  // The row as the table keeps it, or nothing when it is dropped (with its
  // line, or counted).
  [[nodiscard]] std::shared_ptr<queuedWork> restoredRequestLocked(const StoredState &state,
                                                                  const queuedWork &row,
                                                                  Restoring &restoring) const;

  Logger log_;
  StateJournal *journal_;
  std::size_t maxQueue_;
  std::size_t maxQueueBytes_;
  bool journalFailed_ = false; // guarded by mu

  mutable std::mutex mu;
  std::condition_variable turnChanged_;
  std::size_t threadsWaiting_ = 0;                 // in waitTurn
  std::map<std::string, Slot, std::less<>> slots_; // entries never move
  std::vector<Slot *> walkOrder_;                  // fixed after construction
  std::size_t walkStart_ = 0;
  std::deque<Entry> queue_;
  std::size_t queueBytes_ = 0; // queuedBytes of queue_'s entries
  // Requests taken off the queue while a drain hands them over: still part
  // of the stored state.
  std::map<std::int64_t, std::shared_ptr<const queuedWork>> handingOver_;
  std::int64_t nextPosition_ = 1;
  std::map<IssueKey, Line> lines_;
  std::set<IssueKey> passedOver_; // queued, skipped by a drain for its line
  std::uint64_t nextTicket_ = 1;
  std::function<void(TurnJob)> startTurn_;
};

} // namespace quarn::dispatcher
