#include "dispatcher/state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sqlite3.h>

#include <fmt/format.h>

namespace quarn::dispatcher {
namespace {

// The schema, one step per version: kMigrations[v] brings a file of version
// v to v + 1. Version 0 is the empty database.
constexpr std::array<const char *, kStateSchemaVersion> kMigrations = {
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
};

constexpr char kInsertSlot[] =
    "INSERT OR REPLACE INTO slots (slot, repo, issue, title, user, intent, assigned_at_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr char kDeleteSlot[] = "DELETE FROM slots WHERE slot = ?1";
constexpr char kInsertRequest[] =
    "INSERT INTO queue (position, repo, issue, event, intent, queued_at_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr char kDeleteRequest[] = "DELETE FROM queue WHERE repo = ?1 AND issue = ?2";
constexpr char kDeleteAllSlots[] = "DELETE FROM slots";
constexpr char kDeleteAllRequests[] = "DELETE FROM queue";
constexpr char kSelectSlots[] =
    "SELECT slot, repo, issue, title, user, intent, assigned_at_ns FROM slots ORDER BY slot";
constexpr char kSelectQueue[] =
    "SELECT position, repo, issue, event, intent, queued_at_ns FROM queue ORDER BY position";

std::int64_t toNanoseconds(StoredClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

StoredClock::time_point fromNanoseconds(std::int64_t ns) {
  return StoredClock::time_point(
      std::chrono::duration_cast<StoredClock::duration>(std::chrono::nanoseconds(ns)));
}

Unexpected<Error> sqliteError(sqlite3 *db) { return fail(std::string(sqlite3_errmsg(db))); }

// Runs SQL without parameters (the schema, pragmas, transaction control).
Result<void> exec(sqlite3 *db, const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

// The first column of the first row of a query without parameters.
Result<std::string> queryText(sqlite3 *db, const char *sql) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqliteError(db);
  std::string value;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    if (const unsigned char *text = sqlite3_column_text(stmt, 0); text != nullptr) {
      value = reinterpret_cast<const char *>(text);
    }
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(db);
  return value;
}

Result<std::int64_t> queryInt(sqlite3 *db, const char *sql) {
  QUARN_TRY(text, queryText(db, sql));
  return text.empty() ? 0 : std::stoll(text);
}

// A prepared statement kept for the life of the store; reset after each use.
class Statement {
public:
  Statement() = default;
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Result<void> prepare(sqlite3 *db, const char *sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      return sqliteError(db);
    }
    return {};
  }

  [[nodiscard]] sqlite3_stmt *get() const { return stmt_; }

private:
  sqlite3_stmt *stmt_ = nullptr;
};

// Binds values to a cached statement and resets it when it goes out of scope.
class Use {
public:
  explicit Use(const Statement &statement) : stmt_(statement.get()) {}
  Use(const Use &) = delete;
  Use &operator=(const Use &) = delete;
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // The text must outlive the statement's use (it is not copied).
  Use &bind(int index, const std::string &text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), nullptr, SQLITE_UTF8);
    return *this;
  }
  Use &bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }

  // Runs a statement that returns no rows.
  Result<void> run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) return sqliteError(sqlite3_db_handle(stmt_));
    return {};
  }

  // Steps to the next row: true for a row, false at the end.
  Result<bool> next() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqliteError(sqlite3_db_handle(stmt_));
  }

  [[nodiscard]] std::string text(int column) const {
    const unsigned char *value = sqlite3_column_text(stmt_, column);
    if (value == nullptr) return {};
    return {reinterpret_cast<const char *>(value),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
  }
  [[nodiscard]] std::int64_t integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
  }

private:
  sqlite3_stmt *stmt_;
};

// Why an existing file is not opened, or nothing when it may be used.
struct FileCheck {
  int version = 0;
  bool refused = false;
  std::string reason{};
};

// Reads the header values and, for a quarn file, checks its pages. Reads
// only: nothing is written to a file that is refused here.
Result<FileCheck> checkFile(sqlite3 *db) {
  QUARN_TRY(applicationId, queryInt(db, "PRAGMA application_id"));
  QUARN_TRY(pages, queryInt(db, "PRAGMA page_count"));
  QUARN_TRY(version, queryInt(db, "PRAGMA user_version"));
  if (pages == 0) return FileCheck{}; // empty: a new state file
  if (applicationId != kStateApplicationId) {
    return FileCheck{.refused = true,
                     .reason = fmt::format("is not a quarn state database (a SQLite database "
                                           "with application_id {:#010x})",
                                           static_cast<std::uint32_t>(applicationId))};
  }
  if (version > kStateSchemaVersion) {
    return FileCheck{.refused = true,
                     .reason = fmt::format("has schema version {}, newer than this quarn's {}",
                                           version, kStateSchemaVersion)};
  }
  QUARN_TRY(check, queryText(db, "PRAGMA quick_check"));
  if (check != "ok") return FileCheck{.refused = true, .reason = "is damaged: " + check};
  return FileCheck{.version = static_cast<int>(version)};
}

} // namespace

struct StateStore::Statements {
  Statement insertSlot;
  Statement deleteSlot;
  Statement insertRequest;
  Statement deleteRequest;
  Statement deleteAllSlots;
  Statement deleteAllRequests;
  Statement selectSlots;
  Statement selectQueue;

  Result<void> prepare(sqlite3 *db) {
    const std::pair<Statement *, const char *> all[] = {
        {&insertSlot, kInsertSlot},         {&deleteSlot, kDeleteSlot},
        {&insertRequest, kInsertRequest},   {&deleteRequest, kDeleteRequest},
        {&deleteAllSlots, kDeleteAllSlots}, {&deleteAllRequests, kDeleteAllRequests},
        {&selectSlots, kSelectSlots},       {&selectQueue, kSelectQueue},
    };
    for (const auto &[statement, sql] : all) {
      if (auto ok = statement->prepare(db, sql); !ok) return fail(ok.error());
    }
    return {};
  }

  Result<void> putSlot(const StoredAssignment &a) {
    return Use(insertSlot)
        .bind(1, a.slot)
        .bind(2, a.repo)
        .bind(3, a.issue)
        .bind(4, a.title)
        .bind(5, a.user)
        .bind(6, a.intent)
        .bind(7, toNanoseconds(a.assignedAt))
        .run();
  }

  Result<void> putRequest(const StoredRequest &r) {
    return Use(insertRequest)
        .bind(1, r.position)
        .bind(2, r.repo)
        .bind(3, r.issue)
        .bind(4, r.event)
        .bind(5, r.intent)
        .bind(6, toNanoseconds(r.queuedAt))
        .run();
  }

  Result<void> removeRequest(const std::string &repo, std::int64_t issue) {
    return Use(deleteRequest).bind(1, repo).bind(2, issue).run();
  }

  Result<void> apply(const StateChange &change) {
    switch (change.kind) {
    case StateChange::Kind::assign:
      return putSlot(change.assignment);
    case StateChange::Kind::release:
      return Use(deleteSlot).bind(1, change.slot).run();
    case StateChange::Kind::queuePut: {
      if (auto ok = removeRequest(change.request.repo, change.request.issue); !ok)
        return fail(ok.error());
      return putRequest(change.request);
    }
    case StateChange::Kind::queueRemove:
      return removeRequest(change.repo, change.issue);
    }
    return fail("unknown state change");
  }
};

Result<std::unique_ptr<StateStore>> StateStore::open(const std::string &path) {
  // One dispatcher per file: an flock on PATH.lock, taken before SQLite
  // touches the file and held until the store closes. SQLite's own locks
  // last a transaction, and holding them for good (locking_mode=EXCLUSIVE)
  // would also keep `sqlite3 .backup` off the file.
  const std::string lockPath = path + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    return fail("opening state file {}: its lock file {}: {}", path, lockPath,
                std::strerror(errno));
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock);
    if (error == EWOULDBLOCK) return fail("state file {} is in use", path);
    return fail("opening state file {}: locking {}: {}", path, lockPath, std::strerror(error));
  }
  sqlite3 *db = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // From here on the store owns the connection and the lock, and closes
  // them on every path.
  std::unique_ptr<StateStore> store(new StateStore(path, db, lock));
  if (opened != SQLITE_OK) {
    return fail("opening state file {}: {}", path,
                db != nullptr ? sqlite3_errmsg(db) : "out of memory");
  }
  // Another program writing to the file (a sqlite3 shell) delays a commit
  // of ours by at most this long.
  sqlite3_busy_timeout(db, 1000);
  // Why a step failed: another program's lock, a file that is no database,
  // or SQLite's own message.
  auto refuse = [&](std::string_view step, const Error &error) -> Unexpected<Error> {
    switch (sqlite3_errcode(db)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return fail("state file {} is in use", path);
    case SQLITE_NOTADB:
      return fail("state file {} is not a quarn state database: {}", path, error.message());
    case SQLITE_CORRUPT:
      return fail("state file {} is damaged: {}", path, error.message());
    default:
      return fail("{} state file {}: {}", step, path, error.message());
    }
  };

  auto check = checkFile(db);
  if (!check) return refuse("reading", check.error());
  if (check->refused) return fail("state file {} {}", path, check->reason);

  // Only now, with a file that is ours or empty, is anything written. The
  // schema first, in one transaction: a migration that fails leaves the file
  // as it was. A file already up to date goes through the empty transaction,
  // which takes the write lock now rather than at the first change.
  const int version = check->version;
  auto migrated = store->transaction([&]() -> Result<void> {
    for (int v = version; v < kStateSchemaVersion; ++v) {
      if (auto ok = exec(db, kMigrations[static_cast<std::size_t>(v)]); !ok) {
        return fail(ok.error());
      }
    }
    if (version < kStateSchemaVersion) {
      const std::string mark = fmt::format("PRAGMA application_id={}; PRAGMA user_version={}",
                                           kStateApplicationId, kStateSchemaVersion);
      if (auto ok = exec(db, mark.c_str()); !ok) return fail(ok.error());
    }
    return {};
  });
  if (!migrated) return refuse("migrating", migrated.error());

  auto mode = queryText(db, "PRAGMA journal_mode=WAL");
  if (!mode) return refuse("opening", mode.error());
  if (*mode != "wal") {
    return fail("opening state file {}: no WAL journal (journal mode {})", path, *mode);
  }
  // NORMAL in WAL mode: a commit survives a crash of the process; only an
  // operating system crash or a power loss may take the last commits back.
  // FULL would add an fsync to every commit.
  if (auto ok = exec(db, "PRAGMA synchronous=NORMAL"); !ok) return refuse("opening", ok.error());
  // A checkpoint syncs both files, with the table's lock held: one every
  // 10,000 pages (about 40 MB of log) rather than every 1,000 keeps that
  // off most requests (the dispatch round trip lost a quarter of its rate
  // at the default). The log is cut back to 4 MiB after each.
  if (auto ok = exec(db, "PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=4194304");
      !ok) {
    return refuse("opening", ok.error());
  }

  store->statements_ = std::make_unique<Statements>();
  if (auto ok = store->statements_->prepare(db); !ok) return refuse("opening", ok.error());
  return store;
}

StateStore::StateStore(std::string path, sqlite3 *db, int lock)
    : path_(std::move(path)), db_(db), lock_(lock) {}

StateStore::~StateStore() {
  statements_.reset(); // finalized before the connection closes
  sqlite3_close(db_);
  ::close(lock_); // gives up the flock
}

template <typename Body> Result<void> StateStore::transaction(Body &&body) {
  auto done = [&]() -> Result<void> {
    if (auto ok = exec(db_, "BEGIN IMMEDIATE"); !ok) return fail(ok.error());
    if (auto ok = body(); !ok) return fail(ok.error());
    return exec(db_, "COMMIT");
  }();
  if (!done) {
    // A failed COMMIT (a full disk) may leave the transaction open.
    if (sqlite3_get_autocommit(db_) == 0) (void)exec(db_, "ROLLBACK");
  }
  return done;
}

Result<StoredState> StateStore::load() {
  StoredState state;
  auto read = [&]() -> Result<void> {
    Use slots(statements_->selectSlots);
    for (;;) {
      QUARN_TRY(row, slots.next());
      if (!row) break;
      state.slots.push_back({.slot = slots.text(0),
                             .repo = slots.text(1),
                             .issue = slots.integer(2),
                             .title = slots.text(3),
                             .user = slots.text(4),
                             .intent = slots.text(5),
                             .assignedAt = fromNanoseconds(slots.integer(6))});
    }
    Use queue(statements_->selectQueue);
    for (;;) {
      QUARN_TRY(row, queue.next());
      if (!row) break;
      state.queue.push_back({.position = queue.integer(0),
                             .repo = queue.text(1),
                             .issue = queue.integer(2),
                             .event = queue.text(3),
                             .intent = queue.text(4),
                             .queuedAt = fromNanoseconds(queue.integer(5))});
    }
    return {};
  };
  if (auto ok = read(); !ok) return failWrapped("reading state", ok.error());
  return state;
}

Result<void> StateStore::apply(const std::vector<StateChange> &changes) {
  auto written = transaction([&]() -> Result<void> {
    for (const StateChange &change : changes) {
      if (auto ok = statements_->apply(change); !ok) return fail(ok.error());
    }
    return {};
  });
  if (!written) return failWrapped("writing state", written.error());
  return {};
}

Result<void> StateStore::replaceAll(const StoredState &state) {
  auto written = transaction([&]() -> Result<void> {
    if (auto ok = Use(statements_->deleteAllSlots).run(); !ok) return fail(ok.error());
    if (auto ok = Use(statements_->deleteAllRequests).run(); !ok) return fail(ok.error());
    for (const StoredAssignment &slot : state.slots) {
      if (auto ok = statements_->putSlot(slot); !ok) return fail(ok.error());
    }
    for (const StoredRequest &request : state.queue) {
      if (auto ok = statements_->putRequest(request); !ok) return fail(ok.error());
    }
    return {};
  });
  if (!written) return failWrapped("writing state", written.error());
  return {};
}

} // namespace quarn::dispatcher
