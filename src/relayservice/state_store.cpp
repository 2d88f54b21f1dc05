#include "relayservice/state_store.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quarn::relayservice {
namespace {

using relayd::QueuedEvent;
using relayd::Registration;
using relayd::RelayState;
using relayd::WallClock;
using statefile::Connection;
using statefile::RowScan;
using statefile::Statement;

// The schema, one step per version: kMigrations[v] brings a file of version
// v to v + 1. Version 0 is the empty database.
const std::vector<const char *> kMigrations = {
    // 1: the registrations in the order made (their rowid); the events by
    // the relay's number, each kept while a registration waits for it; who
    // waits for what (a registration's queue is its rows by event); the
    // delivery ids in the order seen, with when (nanoseconds since the Unix
    // epoch).
    "CREATE TABLE registrations ("
    "  id INTEGER PRIMARY KEY,"
    "  repo TEXT NOT NULL,"
    "  issue INTEGER NOT NULL,"
    "  branch TEXT NOT NULL,"
    "  url TEXT NOT NULL,"
    "  UNIQUE (repo, issue, branch, url));"
    "CREATE TABLE events ("
    "  id INTEGER PRIMARY KEY,"
    "  body TEXT NOT NULL);"
    "CREATE TABLE waiting ("
    "  registration INTEGER NOT NULL,"
    "  event INTEGER NOT NULL,"
    "  PRIMARY KEY (registration, event)) WITHOUT ROWID;"
    "CREATE INDEX waiting_by_event ON waiting (event);"
    "CREATE TABLE seen ("
    "  seq INTEGER PRIMARY KEY,"
    "  delivery TEXT NOT NULL,"
    "  seen_ns INTEGER NOT NULL);"
    "CREATE INDEX seen_by_time ON seen (seen_ns);",
};

// The writes of the journal calls, kept prepared while the file is open.
// A registration is found by its four values: ?1 repo, ?2 issue, ?3
// branch, ?4 url.
constexpr char kFindRegistration[] =
    "SELECT id FROM registrations WHERE repo = ?1 AND issue = ?2 AND branch = ?3 AND url = ?4";
constexpr char kInsertRegistration[] =
    "INSERT OR IGNORE INTO registrations (repo, issue, branch, url) VALUES (?1, ?2, ?3, ?4)";
constexpr char kDeleteRegistration[] = "DELETE FROM registrations WHERE id = ?1";
// The relay notes only ids it has not seen: no index on the id.
constexpr char kInsertSeen[] = "INSERT INTO seen (delivery, seen_ns) VALUES (?1, ?2)";
constexpr char kForgetIdsSeenBy[] = "DELETE FROM seen WHERE seen_ns <= ?1";
constexpr char kForgetIdsUpTo[] = "DELETE FROM seen WHERE seq <= ?1";
// One waiting row for the registration of the four values, when it stands.
constexpr char kInsertWaiting[] =
    "INSERT OR IGNORE INTO waiting (registration, event) "
    "SELECT id, ?5 FROM registrations WHERE repo = ?1 AND issue = ?2 AND branch = ?3 AND url = ?4";
// The event, when someone waits for it (after the waiting rows).
constexpr char kInsertEvent[] =
    "INSERT INTO events (id, body) "
    "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM waiting WHERE event = ?1)";
constexpr char kDeleteWaiting[] = "DELETE FROM waiting WHERE registration = ?1 AND event = ?2";
constexpr char kForgetEventIfUnwaited[] =
    "DELETE FROM events WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM waiting WHERE event = ?1)";
// Before the registration's rows go: the events only it waits for.
constexpr char kForgetEventsOnlyFor[] =
    "DELETE FROM events WHERE id IN (SELECT event FROM waiting WHERE registration = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM waiting AS w WHERE w.event = events.id "
    "AND w.registration <> ?1)";
constexpr char kDeleteWaitingOf[] = "DELETE FROM waiting WHERE registration = ?1";

const std::vector<const char *> kKeptStatements = {
    kFindRegistration, kInsertRegistration,    kDeleteRegistration,  kInsertSeen,
    kForgetIdsSeenBy,  kForgetIdsUpTo,         kInsertWaiting,       kInsertEvent,
    kDeleteWaiting,    kForgetEventIfUnwaited, kForgetEventsOnlyFor, kDeleteWaitingOf,
};

// What a load forgets before it reads: what lies beyond its bounds, and rows
// that point at nothing.
constexpr char kForgetRegistrationsAfter[] =
    "DELETE FROM registrations WHERE id IN "
    "(SELECT id FROM registrations ORDER BY id LIMIT -1 OFFSET ?1)";
constexpr char kForgetOrphanWaiting[] =
    "DELETE FROM waiting WHERE "
    "NOT EXISTS (SELECT 1 FROM registrations WHERE id = waiting.registration) OR "
    "NOT EXISTS (SELECT 1 FROM events WHERE id = waiting.event)";
constexpr char kForgetOldestWaitingBeyond[] =
    "DELETE FROM waiting WHERE (registration, event) IN "
    "(SELECT registration, event FROM (SELECT registration, event, "
    "row_number() OVER (PARTITION BY registration ORDER BY event DESC) AS n FROM waiting) "
    "WHERE n > ?1)";
constexpr char kForgetUnwaitedEvents[] =
    "DELETE FROM events WHERE NOT EXISTS (SELECT 1 FROM waiting WHERE event = events.id)";
constexpr char kForgetIdsBeyond[] =
    "DELETE FROM seen WHERE seq IN (SELECT seq FROM seen ORDER BY seq DESC LIMIT -1 OFFSET ?1)";
constexpr char kForgetEvent[] = "DELETE FROM events WHERE id = ?1";
constexpr char kDeleteWaitingFor[] = "DELETE FROM waiting WHERE event = ?1";
constexpr char kForgetId[] = "DELETE FROM seen WHERE seq = ?1";
constexpr char kWaitingByEvent[] =
    "SELECT event, registration FROM waiting ORDER BY event, registration";
constexpr char kLastEventId[] = "SELECT max(id) FROM events";

// The reads of a load, each in key order from ?1, at most ?2 rows.
constexpr RowScan kRegistrationScan{
    .rows = "SELECT id, repo, issue, branch, url FROM registrations "
            "WHERE id >= ?1 ORDER BY id LIMIT ?2",
    .nextKey = "SELECT id FROM registrations WHERE id >= ?1 ORDER BY id LIMIT 1",
    .countFrom = "SELECT count(*) FROM registrations WHERE id >= ?1"};
constexpr RowScan kEventScan{.rows =
                                 "SELECT id, body FROM events WHERE id >= ?1 ORDER BY id LIMIT ?2",
                             .nextKey = "SELECT id FROM events WHERE id >= ?1 ORDER BY id LIMIT 1",
                             .countFrom = "SELECT count(*) FROM events WHERE id >= ?1"};
constexpr RowScan kSeenScan{
    .rows = "SELECT seq, delivery, seen_ns FROM seen WHERE seq >= ?1 ORDER BY seq LIMIT ?2",
    .nextKey = "SELECT seq FROM seen WHERE seq >= ?1 ORDER BY seq LIMIT 1",
    .countFrom = "SELECT count(*) FROM seen WHERE seq >= ?1"};

std::int64_t toNanoseconds(WallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

WallClock::time_point fromNanoseconds(std::int64_t ns) {
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns)));
}

std::int64_t asInt64(std::size_t n) {
  return static_cast<std::int64_t>(
      std::min<std::size_t>(n, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
}

// Runs one of the statements with its values bound by `bindValues`.
template <typename Bind> Result<void> runKept(Connection &db, const char *sql, Bind &&bindValues) {
  QUARN_TRY(statement, db.kept(sql));
  bindValues(*statement);
  return statement->run();
}

// Runs a kept statement with one value.
Result<void> runWith(Connection &db, const char *sql, std::int64_t value) {
  return runKept(db, sql, [&](Statement &s) { s.bind(1, value); });
}

// Runs a statement of the load, prepared for this one use, with one value.
Result<void> runOnce(Connection &db, const char *sql, std::int64_t value) {
  QUARN_TRY(statement, db.prepare(sql));
  return statement.bind(1, value).run();
}

Statement &bindRegistration(Statement &s, const Registration &r) {
  return s.bind(1, r.repo).bind(2, r.issue).bind(3, r.branch).bind(4, r.url);
}

// The row id of the registration, when it stands.
Result<std::optional<std::int64_t>> findRegistration(Connection &db, const Registration &r) {
  QUARN_TRY(find, db.kept(kFindRegistration));
  auto row = bindRegistration(*find, r).step();
  std::optional<std::int64_t> id;
  if (row && *row) id = find->int64(0);
  find->reset();
  if (!row) return fail(row.error());
  return id;
}

// Notes the id as seen, and forgets those seen before the window or beyond
// its count.
Result<void> noteSeen(Connection &db, const std::string &id, WallClock::time_point seen,
                      const relayd::DuplicateWindowOptions &window) {
  if (id.empty() || window.maxIds == 0) return {};
  if (auto ok = runKept(db, kInsertSeen,
                        [&](Statement &s) { s.bind(1, id).bind(2, toNanoseconds(seen)); });
      !ok) {
    return ok;
  }
  if (auto ok = runWith(db, kForgetIdsSeenBy, toNanoseconds(seen - window.keepFor)); !ok) return ok;
  return runWith(db, kForgetIdsUpTo, db.lastInsertRowid() - asInt64(window.maxIds));
}

Result<void> queueEvent(Connection &db, const QueuedEvent &event,
                        const std::vector<Registration> &takenBy) {
  const auto id = static_cast<std::int64_t>(event.id);
  for (const Registration &registration : takenBy) {
    if (auto ok = runKept(db, kInsertWaiting,
                          [&](Statement &s) { bindRegistration(s, registration).bind(5, id); });
        !ok) {
      return ok;
    }
  }
  return runKept(db, kInsertEvent, [&](Statement &s) { s.bind(1, id).bind(2, event.body); });
}

// What a load collects before it hands the state over.
struct Loading {
  RelayState state{};
  std::unordered_map<std::int64_t, std::size_t> registrationIndex{}; // row id -> index
  std::vector<std::vector<QueuedEvent>> queues{};                    // by registration index
  std::vector<std::int64_t> tooLong{};                               // keys left unread
};

Result<void> forgetBeyondBounds(Connection &db, const RelayLoadBounds &bounds) {
  if (auto ok = runOnce(db, kForgetRegistrationsAfter, asInt64(bounds.registrations)); !ok)
    return ok;
  if (auto ok = db.exec(kForgetOrphanWaiting); !ok) return ok;
  if (auto ok = runOnce(db, kForgetOldestWaitingBeyond, asInt64(bounds.eventsPerRegistration));
      !ok) {
    return ok;
  }
  if (auto ok = db.exec(kForgetUnwaitedEvents); !ok) return ok;
  if (auto ok = runWith(db, kForgetIdsSeenBy, toNanoseconds(bounds.now - bounds.idsFor)); !ok)
    return ok;
  return runOnce(db, kForgetIdsBeyond, asInt64(bounds.ids));
}

// The registrations, in the order made; one too long to read is forgotten
// with its waiting rows.
Result<void> readRegistrations(Connection &db, std::size_t bound, Loading &loading) {
  loading.tooLong.clear();
  auto read = db.scanRows(
      kRegistrationScan, bound, kMaxStoredRegistrationBytes,
      [&](const Statement &row) {
        loading.registrationIndex.emplace(row.int64(0), loading.state.registrations.size());
        loading.state.registrations.push_back({.repo = row.text(1),
                                               .issue = row.int64(2),
                                               .branch = row.text(3),
                                               .url = row.text(4)});
      },
      [&](std::int64_t id) { loading.tooLong.push_back(id); });
  if (!read) return fail(read.error());
  for (std::int64_t id : loading.tooLong) {
    if (auto ok = runWith(db, kDeleteWaitingOf, id); !ok) return ok;
    if (auto ok = runWith(db, kDeleteRegistration, id); !ok) return ok;
  }
  loading.queues.resize(loading.state.registrations.size());
  return {};
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> readWaiting(Connection &db) {
  std::vector<std::pair<std::int64_t, std::int64_t>> waiting;
  QUARN_TRY(select, db.prepare(kWaitingByEvent));
  for (;;) {
    QUARN_TRY(row, select.step());
    if (!row) return waiting;
    waiting.emplace_back(select.int64(0), select.int64(1));
  }
}

// The events, each into the queue of every registration waiting for it: the
// events come in id order, so every queue is oldest first. One too long to
// read is forgotten with its waiting rows.
Result<void> readEvents(Connection &db, std::size_t bound, Loading &loading) {
  QUARN_TRY(waiting, readWaiting(db));
  std::size_t next = 0; // the first waiting row not yet matched
  loading.tooLong.clear();
  auto read = db.scanRows(
      kEventScan, bound, kMaxStoredEventBytes,
      [&](const Statement &row) {
        const std::int64_t id = row.int64(0);
        while (next < waiting.size() && waiting[next].first < id)
          ++next;
        for (; next < waiting.size() && waiting[next].first == id; ++next) {
          auto index = loading.registrationIndex.find(waiting[next].second);
          if (index == loading.registrationIndex.end()) continue;
          loading.queues[index->second].push_back(
              {.id = static_cast<std::uint64_t>(id), .body = row.text(1)});
        }
      },
      [&](std::int64_t id) { loading.tooLong.push_back(id); });
  if (!read) return fail(read.error());
  for (std::int64_t id : loading.tooLong) {
    if (auto ok = runOnce(db, kDeleteWaitingFor, id); !ok) return ok;
    if (auto ok = runOnce(db, kForgetEvent, id); !ok) return ok;
  }
  QUARN_TRY(last, db.queryText(kLastEventId));
  loading.state.lastEventId = last.empty() ? 0 : std::stoull(last);
  return {};
}

// The ids seen, oldest first.
Result<void> readSeen(Connection &db, std::size_t bound, Loading &loading) {
  loading.tooLong.clear();
  auto read = db.scanRows(
      kSeenScan, bound, kMaxStoredIdBytes,
      [&](const Statement &row) {
        loading.state.seen.emplace_back(row.text(1), fromNanoseconds(row.int64(2)));
      },
      [&](std::int64_t seq) { loading.tooLong.push_back(seq); });
  if (!read) return fail(read.error());
  for (std::int64_t seq : loading.tooLong) {
    if (auto ok = runOnce(db, kForgetId, seq); !ok) return ok;
  }
  std::stable_sort(loading.state.seen.begin(), loading.state.seen.end(),
                   [](const auto &a, const auto &b) { return a.second < b.second; });
  return {};
}

} // namespace

Result<std::shared_ptr<RelayStateStore>> RelayStateStore::open(const std::string &path,
                                                               relayd::DuplicateWindowOptions ids) {
  QUARN_TRY(file, statefile::StateFile::open(path, {.applicationId = kRelayStateApplicationId,
                                                    .version = kRelayStateSchemaVersion,
                                                    .migrations = kMigrations,
                                                    .statements = kKeptStatements}));
  return std::shared_ptr<RelayStateStore>(new RelayStateStore(std::move(file), ids));
}

RelayStateStore::RelayStateStore(std::unique_ptr<statefile::StateFile> file,
                                 relayd::DuplicateWindowOptions ids)
    : file_(std::move(file)), ids_(ids) {}

RelayStateStore::~RelayStateStore() = default;

Result<void> RelayStateStore::checkpointAndClose() { return file_->checkpointAndClose(); }

Result<RelayState> RelayStateStore::load(const RelayLoadBounds &bounds) {
  Loading loading;
  auto read = file_->transaction([&](Connection &db) -> Result<void> {
    if (auto ok = forgetBeyondBounds(db, bounds); !ok) return ok;
    if (auto ok = readRegistrations(db, bounds.registrations, loading); !ok) return ok;
    // What only a registration too long to read waited for goes too.
    if (auto ok = db.exec(kForgetUnwaitedEvents); !ok) return ok;
    // After the forgetting, no more than this many events are left.
    const std::size_t events =
        bounds.eventsPerRegistration == 0 ||
                bounds.registrations <=
                    std::numeric_limits<std::size_t>::max() / bounds.eventsPerRegistration
            ? bounds.registrations * bounds.eventsPerRegistration
            : std::numeric_limits<std::size_t>::max();
    if (auto ok = readEvents(db, events, loading); !ok) return ok;
    return readSeen(db, bounds.ids, loading);
  });
  if (!read) return failWrapped("reading relay state", read.error());
  for (std::size_t i = 0; i < loading.queues.size(); ++i) {
    if (loading.queues[i].empty()) continue;
    loading.state.waiting.push_back(
        {.registration = loading.state.registrations[i], .events = std::move(loading.queues[i])});
  }
  return std::move(loading.state);
}

Result<void> RelayStateStore::recordDelivery(const std::string &deliveryId,
                                             WallClock::time_point seen, const QueuedEvent &event,
                                             const std::vector<Registration> &takenBy) {
  auto written = file_->transaction([&](Connection &db) -> Result<void> {
    if (auto ok = noteSeen(db, deliveryId, seen, ids_); !ok) return ok;
    if (event.id == 0 || takenBy.empty()) return {};
    return queueEvent(db, event, takenBy);
  });
  if (!written) return failWrapped("recording delivery", written.error());
  return {};
}

Result<void> RelayStateStore::addRegistration(const Registration &registration) {
  auto written = file_->transaction([&](Connection &db) -> Result<void> {
    return runKept(db, kInsertRegistration,
                   [&](Statement &s) { bindRegistration(s, registration); });
  });
  if (!written) return failWrapped("recording registration", written.error());
  return {};
}

Result<void> RelayStateStore::removeRegistration(const Registration &registration) {
  auto written = file_->transaction([&](Connection &db) -> Result<void> {
    QUARN_TRY(id, findRegistration(db, registration));
    if (!id) return {};
    if (auto ok = runWith(db, kForgetEventsOnlyFor, *id); !ok) return ok;
    if (auto ok = runWith(db, kDeleteWaitingOf, *id); !ok) return ok;
    return runWith(db, kDeleteRegistration, *id);
  });
  if (!written) return failWrapped("removing registration", written.error());
  return {};
}

Result<void> RelayStateStore::eventDone(const Registration &registration, std::uint64_t eventId) {
  const auto event = static_cast<std::int64_t>(eventId);
  auto written = file_->transaction([&](Connection &db) -> Result<void> {
    QUARN_TRY(id, findRegistration(db, registration));
    if (id) {
      if (auto ok =
              runKept(db, kDeleteWaiting, [&](Statement &s) { s.bind(1, *id).bind(2, event); });
          !ok) {
        return ok;
      }
    }
    return runWith(db, kForgetEventIfUnwaited, event);
  });
  if (!written) return failWrapped("forgetting delivered event", written.error());
  return {};
}

} // namespace quarn::relayservice
