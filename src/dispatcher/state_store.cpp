/*
 * Keeps the dispatcher's busy slots, waiting requests and latest events in an SQLite file, so that
 * a restarted process can take them up again. Opening brings the schema up to date and keeps the
 * write statements prepared; a load then reads the rows back within bounds and lists in `unread`
 * what it left out. After that, table changes are written in batches, or slots and queue are
 * rewritten as a whole, while events go to a table trimmed to a fixed size. Each of these writes
 * runs in one transaction, and closing folds the log into the file.
 */
#include "dispatcher/state_store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "slot/messages.hpp"
#include "status/status_report.hpp"

namespace quarn::dispatcher {
namespace {

using statefile::Connection;
using statefile::RowScan;
using statefile::Statement;

// The schema, one step per version: kMigrations[v] brings a file of version
// v to v + 1. Version 0 is the empty database.
const std::vector<const char *> kMigrations = {
    // 1: busy slots by name; the queue by position, one entry per issue.
    // Times are nanoseconds since the Unix epoch.
    "CREATE TABLE slots ("
    "  slot TEXT PRIMARY KEY NOT NULL,"
    "  repo TEXT NOT NULL,"
    "  issue INTEGER NOT NULL,"
    "  title TEXT NOT NULL,"
    "  user TEXT NOT NULL,"
    "  intent TEXT NOT NULL,"
    "  assigned_at_ns INTEGER NOT NULL);"
    "CREATE TABLE queue ("
    "  position INTEGER PRIMARY KEY,"
    "  repo TEXT NOT NULL,"
    "  issue INTEGER NOT NULL,"
    "  event TEXT NOT NULL,"
    "  intent TEXT NOT NULL,"
    "  queued_at_ns INTEGER NOT NULL,"
    "  UNIQUE (repo, issue));",
    // 2: the latest events of /status, oldest first by seq.
    "CREATE TABLE events ("
    "  seq INTEGER PRIMARY KEY,"
    "  time_ns INTEGER NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  issue INTEGER NOT NULL,"
    "  repo TEXT NOT NULL,"
    "  user TEXT NOT NULL,"
    "  outcome TEXT NOT NULL);",
};

// The slot's name is the primary key, so assigning a slot that still has a row replaces that row
// instead of failing.
constexpr char kInsertSlot[] =
    "INSERT OR REPLACE INTO slots (slot, repo, issue, title, user, intent, assigned_at_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr char kDeleteSlot[] = "DELETE FROM slots WHERE slot = ?1";
// A plain INSERT: a position already taken, or an issue already queued for the same repo, breaks a
// constraint and fails. Callers therefore delete the old row first.
constexpr char kInsertRequest[] =
    "INSERT INTO queue (position, repo, issue, event, intent, queued_at_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr char kDeleteRequest[] = "DELETE FROM queue WHERE repo = ?1 AND issue = ?2";
constexpr char kDeleteAllSlots[] = "DELETE FROM slots";
constexpr char kDeleteAllRequests[] = "DELETE FROM queue";
// seq is left out, so SQLite gives the row one more than the largest seq in the table. Trimming
// and the order of events both rest on these rising numbers.
constexpr char kInsertEvent[] = "INSERT INTO events (time_ns, kind, issue, repo, user, outcome) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr char kTrimEvents[] = "DELETE FROM events WHERE seq <= ?1";

// Kept prepared while the file is open: the writes of every change.
const std::vector<const char *> kKeptStatements = {
    kInsertSlot,     kDeleteSlot,        kInsertRequest, kDeleteRequest,
    kDeleteAllSlots, kDeleteAllRequests, kInsertEvent,   kTrimEvents,
};

// The reads of a load.
constexpr RowScan kSlotScan{
    .rows = "SELECT rowid, slot, repo, issue, title, user, intent, assigned_at_ns FROM slots "
            "WHERE rowid >= ?1 ORDER BY rowid LIMIT ?2",
    .nextKey = "SELECT rowid FROM slots WHERE rowid >= ?1 ORDER BY rowid LIMIT 1",
    .countFrom = "SELECT count(*) FROM slots WHERE rowid >= ?1"};
constexpr RowScan kQueueScan{
    .rows = "SELECT position, repo, issue, event, intent, queued_at_ns FROM queue "
            "WHERE position >= ?1 ORDER BY position LIMIT ?2",
    .nextKey = "SELECT position FROM queue WHERE position >= ?1 ORDER BY position LIMIT 1",
    .countFrom = "SELECT count(*) FROM queue WHERE position >= ?1"};
// Runs from the largest seq downwards, so that a limited read gets the latest events. The
// comparison and the ORDER BY in all three queries must agree with `descending`.
constexpr RowScan kEventScan{
    .rows = "SELECT seq, time_ns, kind, issue, repo, user, outcome FROM events "
            "WHERE seq <= ?1 ORDER BY seq DESC LIMIT ?2",
    .nextKey = "SELECT seq FROM events WHERE seq <= ?1 ORDER BY seq DESC LIMIT 1",
    .countFrom = "SELECT count(*) FROM events WHERE seq <= ?1",
    .descending = true};

// Nanoseconds in 64 signed bits reach from the year 1677 to 2262; a time outside that range does
// not fit the column.
std::int64_t toNanoseconds(WallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

WallClock::time_point fromNanoseconds(std::int64_t ns) {
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns)));
}

// The kinds an event may have.
bool knownEventKind(std::string_view kind) {
  // A kind that is written but not listed here is counted as unreadable at the next load and its
  // event is dropped, so a new kind has to be added to this list too.
  for (std::string_view known : {kEventRequest, kEventStop, kEventFree, kEventClosed, kEventDrain})
    if (kind == known) return true;
  return false;
}

// Runs one of the kept statements with its values bound by `bindValues`.
template <typename Bind> Result<void> runKept(Connection &db, const char *sql, Bind &&bindValues) {
  // `sql` is to be one of the constants in kKeptStatements. Statements without parameters, such as
  // kDeleteAllSlots, are given a function that binds nothing.
  QUARN_TRY(statement, db.kept(sql));
  bindValues(*statement);
  return statement->run();
}

Result<void> putSlot(Connection &db, const std::string &slot, const SlotAssignment &a) {
  return runKept(db, kInsertSlot, [&](Statement &s) {
    s.bind(1, slot)
        .bind(2, a.repo)
        .bind(3, a.issue)
        .bind(4, a.title)
        .bind(5, a.user)
        .bind(6, a.intent)
        .bind(7, toNanoseconds(a.assignedAt));
  });
}

// Repo and issue are stored twice, inside the event's JSON and in columns of their own. The
// columns serve the UNIQUE rule and the deletion, and readQueuedRow lets them win over the JSON.
Result<void> putRequest(Connection &db, const queuedWork &r) {
  return runKept(db, kInsertRequest, [&](Statement &s) {
    s.bind(1, r.position)
        .bind(2, r.evt.repo)
        .bind(3, r.evt.issue)
        .bind(4, writeJson(slot::wakeupEventJson(r.evt)))
        .bind(5, r.intent)
        .bind(6, toNanoseconds(r.queuedAt));
  });
}

// Deleting an issue that is not queued matches no row and still succeeds, which lets queuePut call
// this without looking first.
Result<void> removeRequest(Connection &db, const std::string &repo, std::int64_t issue) {
  return runKept(db, kDeleteRequest, [&](Statement &s) { s.bind(1, repo).bind(2, issue); });
}

// Which fields of `change` count depends on its kind: a release reads only `slot`, a queueRemove
// only `repo` and `issue`, while a queuePut takes both from the event in `request`.
Result<void> applyChange(Connection &db, const StateChange &change) {
  switch (change.kind) {
  case StateChange::Kind::assign:
    return putSlot(db, change.slot, change.assignment);
  case StateChange::Kind::release:
    return runKept(db, kDeleteSlot, [&](Statement &s) { s.bind(1, change.slot); });
  case StateChange::Kind::queuePut: {
    // The old entry has to go first, or the UNIQUE rule on repo and issue would refuse the new
    // one. If issue 7 waits at position 3 and is put again at position 9, row 3 is deleted and row
    // 9 inserted.
    if (auto ok = removeRequest(db, change.request.evt.repo, change.request.evt.issue); !ok)
      return fail(ok.error());
    return putRequest(db, change.request);
  }
  case StateChange::Kind::queueRemove:
    return removeRequest(db, change.repo, change.issue);
  }
  return fail("unknown state change");
}

// Names a row left unread for holding a value longer than the bound.
std::function<void(std::int64_t)> noteTooLong(StoredState &state, std::string what) {
  // The returned function refers to `state` and must not outlive it; `what` is its own copy.
  return [&state, what = std::move(what)](std::int64_t key) {
    state.unread.push_back(
        fmt::format("{} {}: a value longer than {} bytes", what, key, kMaxStoredValueBytes));
  };
}

Result<void> readSlots(Connection &db, std::size_t bound, StoredState &state) {
  QUARN_TRY(after, db.scanRows(
                       kSlotScan, bound, kMaxStoredValueBytes,
                       [&](const Statement &row) {
                         state.slots.push_back(
                             {.slot = row.text(1),
                              .assignment = {.issue = row.int64(3),
                                             .repo = row.text(2),
                                             .title = row.text(4),
                                             .user = row.text(5),
                                             .intent = row.text(6),
                                             .assignedAt = fromNanoseconds(row.int64(7))}});
                       },
                       noteTooLong(state, "busy slot row")));
  // `after` counts the rows beyond the bound. With a bound of 1002 and 1005 rows it is 3, and the
  // note reads "3 busy slots after the first 1002".
  if (after > 0)
    state.unread.push_back(fmt::format("{} busy slots after the first {}", after, bound));
  return {};
}

// A queue row as the table keeps it; false when its event does not read
// (then its evt holds only the row's repo and issue, for the table to drop).
bool readQueuedRow(const Statement &row, queuedWork &request) {
  request = {
      .intent = row.text(4), .queuedAt = fromNanoseconds(row.int64(5)), .position = row.int64(0)};
  auto evt = slot::readWakeupEvent(row.text(3));
  if (evt) request.evt = std::move(*evt);
  // Set after the event is moved in, since the move would overwrite them. This way the request can
  // be found by its row's repo and issue even when its JSON does not read.
  request.evt.repo = row.text(1);
  request.evt.issue = row.int64(2);
  return evt.has_value();
}

Result<void> readQueue(Connection &db, std::size_t bound, StoredState &state) {
  QUARN_TRY(after, db.scanRows(
                       kQueueScan, bound, kMaxStoredValueBytes,
                       [&](const Statement &row) {
                         // The entry is added before it is read and stays even when its event does
                         // not read; its index is then noted. If the third entry fails, the index
                         // is 2. Reordering state.queue later would make these indexes point at
                         // the wrong requests.
                         if (!readQueuedRow(row, state.queue.emplace_back()))
                           state.unreadableEvents.insert(state.queue.size() - 1);
                       },
                       noteTooLong(state, "queued request at position")));
  if (after > 0) {
    state.unread.push_back(
        fmt::format("{} queued requests after the first {} (--max-queue)", after, bound));
  }
  return {};
}

// The latest events, newest first; older ones are simply not kept.
Result<void> readEvents(Connection &db, StoredState &state, std::size_t &unreadEvents) {
  auto read = db.scanRows(
      kEventScan, EventLog::kCapacity, kMaxStoredValueBytes,
      [&](const Statement &row) {
        const std::int64_t ns = row.int64(1);
        EventRecord event{.time = fromNanoseconds(ns),
                          .kind = row.text(2),
                          .issue = row.int64(3),
                          .repo = row.text(4),
                          .user = row.text(5),
                          .outcome = row.text(6)};
        // One bad row does not fail the load: it is counted and left out, like a row with a value
        // that is too long.
        if (ns < 0 || !knownEventKind(event.kind)) {
          ++unreadEvents;
          return;
        }
        state.events.push_back(std::move(event));
      },
      [&](std::int64_t) { ++unreadEvents; });
  if (!read) return fail(read.error());
  return {};
}

} // namespace

Result<std::unique_ptr<StateStore>> StateStore::open(const std::string &path) {
  // The version and the list of steps belong together: kMigrations[v] leads to version v + 1, so a
  // new step goes at the end of the list and kStateSchemaVersion rises with it.
  QUARN_TRY(file, statefile::StateFile::open(path, {.applicationId = kStateApplicationId,
                                                    .version = kStateSchemaVersion,
                                                    .migrations = kMigrations,
                                                    .statements = kKeptStatements}));
  return std::unique_ptr<StateStore>(new StateStore(std::move(file)));
}

StateStore::StateStore(std::unique_ptr<statefile::StateFile> file) : file_(std::move(file)) {}

StateStore::~StateStore() = default;

Result<void> StateStore::checkpointAndClose() { return file_->checkpointAndClose(); }

// The first read that fails ends the load, and what was read until then is not returned. Rows
// merely left out do not fail it; they are told in `unread`.
Result<StoredState> StateStore::load(const LoadBounds &bounds) {
  StoredState state;
  std::size_t unreadEvents = 0;
  // No value longer than kMaxStoredValueBytes is read into memory.
  auto read = file_->withConnection([&](Connection &db) -> Result<void> {
    if (auto ok = readSlots(db, bounds.slots, state); !ok) return ok;
    if (auto ok = readQueue(db, bounds.queue, state); !ok) return ok;
    return readEvents(db, state, unreadEvents);
  });
  if (!read) return failWrapped("reading state", read.error());
  if (unreadEvents > 0) state.unread.push_back(fmt::format("{} unreadable events", unreadEvents));
  // The scan delivered the newest event first; the result holds the oldest first.
  std::reverse(state.events.begin(), state.events.end());
  // Rows came in rowid order, which changes when a slot's row is replaced; sorting by name makes
  // the order independent of that.
  std::stable_sort(state.slots.begin(), state.slots.end(),
                   [](const BusySlot &a, const BusySlot &b) { return a.slot < b.slot; });
  return state;
}

// The changes are written in the order given, and that order matters: a release followed by an
// assign of the same slot leaves the new row, the reverse leaves none. A failing change fails the
// whole batch.
Result<void> StateStore::apply(const std::vector<StateChange> &changes) {
  auto written = file_->transaction([&](Connection &db) -> Result<void> {
    for (const StateChange &change : changes) {
      if (auto ok = applyChange(db, change); !ok) return fail(ok.error());
    }
    return {};
  });
  if (!written) return failWrapped("writing state", written.error());
  return {};
}

// Rewrites slots and queue only; the events table is not touched and state.events is ignored. Two
// requests for the same repo and issue in state.queue make the whole replacement fail, as nothing
// removes the first one in between.
Result<void> StateStore::replaceAll(const StoredState &state) {
  auto written = file_->transaction([&](Connection &db) -> Result<void> {
    if (auto ok = runKept(db, kDeleteAllSlots, [](Statement &) {}); !ok) return ok;
    if (auto ok = runKept(db, kDeleteAllRequests, [](Statement &) {}); !ok) return ok;
    for (const BusySlot &slot : state.slots) {
      if (auto ok = putSlot(db, slot.slot, slot.assignment); !ok) return ok;
    }
    for (const queuedWork &request : state.queue) {
      if (auto ok = putRequest(db, request); !ok) return ok;
    }
    return {};
  });
  if (!written) return failWrapped("writing state", written.error());
  return {};
}

Result<void> StateStore::addEvent(const EventRecord &event) {
  auto written = file_->transaction([&](Connection &db) -> Result<void> {
    auto inserted = runKept(db, kInsertEvent, [&](Statement &s) {
      s.bind(1, toNanoseconds(event.time))
          .bind(2, event.kind)
          .bind(3, event.issue)
          .bind(4, event.repo)
          .bind(5, event.user)
          .bind(6, event.outcome);
    });
    if (!inserted) return inserted;
    // Has to be read before anything else is inserted on this connection, as it is the seq of the
    // event just added.
    const std::int64_t last = db.lastInsertRowid();
    return runKept(db, kTrimEvents, [&](Statement &s) {
      // Keeps the latest kCapacity events, as many as a load asks for. If the capacity were 4 and
      // `last` 10, rows up to seq 6 would go and 7 to 10 stay. While `last` is not above the
      // capacity, the limit is zero or less and no row numbered from 1 is deleted.
      s.bind(1, last - static_cast<std::int64_t>(EventLog::kCapacity));
    });
  });
  if (!written) return failWrapped("writing event", written.error());
  return {};
}

} // namespace quarn::dispatcher
