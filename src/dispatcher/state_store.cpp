#include "dispatcher/state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unique_fd.hpp"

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
constexpr char kInsertEvent[] = "INSERT INTO events (time_ns, kind, issue, repo, user, outcome) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr char kTrimEvents[] = "DELETE FROM events WHERE seq <= ?1";

// The reads of a load, each in key order from a key on (?1), at most ?2
// rows; the key's own query reads nothing but the key, so a row whose
// values are too long to read can be stepped over.
struct RowScan {
  const char *rows;
  const char *nextKey;
  const char *countFrom; // the rows from a key on
  bool descending = false;
};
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
constexpr RowScan kEventScan{
    .rows = "SELECT seq, time_ns, kind, issue, repo, user, outcome FROM events "
            "WHERE seq <= ?1 ORDER BY seq DESC LIMIT ?2",
    .nextKey = "SELECT seq FROM events WHERE seq <= ?1 ORDER BY seq DESC LIMIT 1",
    .countFrom = "SELECT count(*) FROM events WHERE seq <= ?1",
    .descending = true};

std::int64_t toNanoseconds(WallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

WallClock::time_point fromNanoseconds(std::int64_t ns) {
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns)));
}

Unexpected<Error> sqliteError(sqlite3 *db) { return fail(std::string(sqlite3_errmsg(db))); }

// Never through a symbolic link (SQLite opens -wal and -shm without
// following one either).
#ifdef SQLITE_OPEN_NOFOLLOW
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
#else
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
#endif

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
  explicit Use(sqlite3_stmt *stmt) : stmt_(stmt) {}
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

// A statement prepared for one use.
class OneShot {
public:
  OneShot() = default;
  OneShot(const OneShot &) = delete;
  OneShot &operator=(const OneShot &) = delete;
  ~OneShot() { sqlite3_finalize(stmt_); }
  Result<void> prepare(sqlite3 *db, const char *sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) return sqliteError(db);
    return {};
  }
  [[nodiscard]] sqlite3_stmt *get() const { return stmt_; }

private:
  sqlite3_stmt *stmt_ = nullptr;
};

// The key that follows `key` in the scan's order; none past the last.
std::optional<std::int64_t> keyAfter(const RowScan &scan, std::int64_t key) {
  if (scan.descending) {
    if (key == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return key - 1;
  }
  if (key == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return key + 1;
}

// Reads the scan's rows in key order, at most `limit`, each to onRow. A row
// holding a value longer than the connection's length limit is not read:
// SQLite refuses it whole, and onTooLong gets its key. Returns the number
// of rows after those looked at (beyond the limit).
Result<std::int64_t> scanRows(sqlite3 *db, const RowScan &scan, std::size_t limit,
                              const std::function<void(const Use &)> &onRow,
                              const std::function<void(std::int64_t)> &onTooLong) {
  std::optional<std::int64_t> from = scan.descending ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  std::size_t seen = 0;
  while (from && seen < limit) {
    OneShot rows;
    if (auto ok = rows.prepare(db, scan.rows); !ok) return fail(ok.error());
    Use use(rows.get());
    use.bind(1, *from).bind(2, static_cast<std::int64_t>(limit - seen));
    bool tooLong = false;
    for (;;) {
      auto row = use.next();
      if (!row) {
        if (sqlite3_errcode(db) != SQLITE_TOOBIG) return fail(row.error());
        tooLong = true;
        break;
      }
      if (!*row) break;
      ++seen;
      from = keyAfter(scan, use.integer(0));
      onRow(use);
      if (!from) break;
    }
    if (!tooLong) break;
    // The row after the last one read holds a value too long: its key alone.
    OneShot next;
    if (auto ok = next.prepare(db, scan.nextKey); !ok) return fail(ok.error());
    sqlite3_bind_int64(next.get(), 1, *from);
    if (sqlite3_step(next.get()) != SQLITE_ROW) return sqliteError(db);
    const std::int64_t key = sqlite3_column_int64(next.get(), 0);
    ++seen;
    onTooLong(key);
    from = keyAfter(scan, key);
  }
  if (!from) return 0;
  OneShot count;
  if (auto ok = count.prepare(db, scan.countFrom); !ok) return fail(ok.error());
  sqlite3_bind_int64(count.get(), 1, *from);
  if (sqlite3_step(count.get()) != SQLITE_ROW) return sqliteError(db);
  return sqlite3_column_int64(count.get(), 0);
}

// The kinds an event may have.
bool knownEventKind(std::string_view kind) {
  for (std::string_view known : {kEventRequest, kEventStop, kEventFree, kEventClosed, kEventDrain})
    if (kind == known) return true;
  return false;
}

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

std::string modeText(mode_t mode) { return fmt::format("{:03o}", mode & 07777); }

// A file or directory another user could have written: not ours (a
// directory may be root's), or open to group or other writes.
std::optional<std::string> untrusted(const struct stat &st, bool directory) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self && !(directory && st.st_uid == 0)) {
    return fmt::format("belongs to another user (uid {})", st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("can be written by others (mode {})", modeText(st.st_mode));
  }
  return std::nullopt;
}

// The lock file beside the state file, made 0600 and never through a link.
Result<int> openLockFile(const std::string &path, const std::string &lockPath) {
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    if (errno == ELOOP)
      return fail("state file {}: its lock file {} is a symbolic link", path, lockPath);
    return fail("opening state file {}: its lock file {}: {}", path, lockPath,
                std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) {
    return fail("opening state file {}: its lock file {}: {}", path, lockPath,
                std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail("state file {}: its lock file {} is not a regular file", path, lockPath);
  }
  if (auto why = untrusted(st, false)) {
    return fail("state file {}: its lock file {} {}", path, lockPath, *why);
  }
  return lock.release();
}

// A missing state file is made here, 0600, so that SQLite's -wal and -shm,
// which take the file's mode, are 0600 too.
Result<void> createStateFile(const std::string &path) {
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.valid() || errno == EEXIST) return {};
  if (errno == ELOOP) return fail("state file {} is a symbolic link", path);
  return fail("opening state file {}: {}", path, std::strerror(errno));
}

} // namespace

Result<void> checkStateFilePlace(const std::string &path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (auto why = untrusted(st, true)) {
      return fail("state file {}: its directory {} {}", path, dir.string(), *why);
    }
  }
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return fail("state file {} is a symbolic link", path);
  if (!S_ISREG(st.st_mode)) return fail("state file {} is not a regular file", path);
  if (auto why = untrusted(st, false)) return fail("state file {} {}", path, *why);
  return {};
}

struct StateStore::Statements {
  Statement insertSlot;
  Statement deleteSlot;
  Statement insertRequest;
  Statement deleteRequest;
  Statement deleteAllSlots;
  Statement deleteAllRequests;
  Statement insertEvent;
  Statement trimEvents;

  Result<void> prepare(sqlite3 *db) {
    const std::pair<Statement *, const char *> all[] = {
        {&insertSlot, kInsertSlot},         {&deleteSlot, kDeleteSlot},
        {&insertRequest, kInsertRequest},   {&deleteRequest, kDeleteRequest},
        {&deleteAllSlots, kDeleteAllSlots}, {&deleteAllRequests, kDeleteAllRequests},
        {&insertEvent, kInsertEvent},       {&trimEvents, kTrimEvents},
    };
    for (const auto &[statement, sql] : all) {
      if (auto ok = statement->prepare(db, sql); !ok) return fail(ok.error());
    }
    return {};
  }

  Result<void> putSlot(const std::string &slot, const SlotAssignment &a) {
    return Use(insertSlot)
        .bind(1, slot)
        .bind(2, a.repo)
        .bind(3, a.issue)
        .bind(4, a.title)
        .bind(5, a.user)
        .bind(6, a.intent)
        .bind(7, toNanoseconds(a.assignedAt))
        .run();
  }

  Result<void> putRequest(const queuedWork &r) {
    return Use(insertRequest)
        .bind(1, r.position)
        .bind(2, r.evt.repo)
        .bind(3, r.evt.issue)
        .bind(4, writeJson(slot::wakeupEventJson(r.evt)))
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
      return putSlot(change.slot, change.assignment);
    case StateChange::Kind::release:
      return Use(deleteSlot).bind(1, change.slot).run();
    case StateChange::Kind::queuePut: {
      if (auto ok = removeRequest(change.request.evt.repo, change.request.evt.issue); !ok)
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
  // Nothing another user could have written or planted is read, and no
  // link is followed: not for the file, its lock, -wal or -shm.
  if (auto ok = checkStateFilePlace(path); !ok) return fail(ok.error());
  // One dispatcher per file: an flock on PATH.lock, taken before SQLite
  // touches the file and held until the store closes. SQLite's own locks
  // last a transaction, and holding them for good (locking_mode=EXCLUSIVE)
  // would also keep `sqlite3 .backup` off the file.
  const std::string lockPath = path + ".lock";
  QUARN_TRY(lockFd, openLockFile(path, lockPath));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lockFd);
    if (error == EWOULDBLOCK) return fail("state file {} is in use", path);
    return fail("opening state file {}: locking {}: {}", path, lockPath, std::strerror(error));
  }
  // From here on the store owns the lock, and the connection once there is
  // one, and closes them on every path.
  std::unique_ptr<StateStore> store(new StateStore(path, nullptr, lockFd));
  if (auto ok = createStateFile(path); !ok) return fail(ok.error());
  sqlite3 *db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  store->db_ = db;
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
  std::lock_guard<std::mutex> guard(store->mu_);
  if (auto ok = store->configureLocked(); !ok) return refuse("opening", ok.error());
  return store;
}

StateStore::StateStore(std::string path, sqlite3 *db, int lock)
    : path_(std::move(path)), db_(db), lock_(lock) {}

StateStore::~StateStore() {
  {
    // The last connection's close folds the log in and removes it.
    std::lock_guard<std::mutex> lock(mu_);
    closeLocked();
  }
  ::close(lock_); // gives up the flock
}

Result<void> StateStore::configureLocked() {
  // NORMAL in WAL mode: a commit survives a crash of the process; only an
  // operating system crash or a power loss may take the last commits back.
  // FULL would add an fsync to every commit.
  if (auto ok = exec(db_, "PRAGMA synchronous=NORMAL"); !ok) return fail(ok.error());
  // A checkpoint syncs both files, with the table's lock held: one every
  // 10,000 pages (about 40 MB of log) rather than every 1,000 keeps that
  // off most requests (the dispatch round trip lost a quarter of its rate
  // at the default). The log is cut back to 4 MiB after each.
  if (auto ok = exec(db_, "PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=4194304");
      !ok) {
    return fail(ok.error());
  }
  statements_ = std::make_unique<Statements>();
  return statements_->prepare(db_);
}

Result<void> StateStore::connectedLocked() {
  if (db_ != nullptr) return {};
  // Only after checkpointAndClose: the file was checked when first opened
  // and the lock has been held since.
  const int opened = sqlite3_open_v2(path_.c_str(), &db_, kOpenFlags, nullptr);
  if (opened == SQLITE_OK) {
    sqlite3_busy_timeout(db_, 1000);
    if (auto ok = configureLocked(); ok) return {};
  }
  Error error(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
  closeLocked();
  return failWrapped("opening state file " + path_ + " again", error);
}

void StateStore::closeLocked() {
  statements_.reset(); // finalized before the connection closes
  sqlite3_close(db_);
  db_ = nullptr;
}

Result<void> StateStore::checkpointAndClose() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return {};
  int logPages = 0;
  int folded = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logPages, &folded);
  Result<void> result;
  if (rc != SQLITE_OK) result = fail(std::string(sqlite3_errmsg(db_)));
  // With another program reading the file, the close leaves the (empty or,
  // when the checkpoint failed, unfolded) log beside it.
  closeLocked();
  return result;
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

namespace {

// A queue row as the table keeps it; false when its event does not read
// (then its evt holds only the row's repo and issue, for the table to drop).
bool readQueuedRow(const Use &row, queuedWork &request) {
  request = {.intent = row.text(4),
             .queuedAt = fromNanoseconds(row.integer(5)),
             .position = row.integer(0)};
  auto evt = slot::readWakeupEvent(row.text(3));
  if (evt) request.evt = std::move(*evt);
  request.evt.repo = row.text(1);
  request.evt.issue = row.integer(2);
  return evt.has_value();
}

} // namespace

Result<StoredState> StateStore::load(const LoadBounds &bounds) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto ok = connectedLocked(); !ok) return failWrapped("reading state", ok.error());
  StoredState state;
  std::size_t unreadEvents = 0;
  auto tooLong = [&](std::string what) {
    return [&state, what = std::move(what)](std::int64_t key) {
      state.unread.push_back(
          fmt::format("{} {}: a value longer than {} bytes", what, key, kMaxStoredValueBytes));
    };
  };
  auto read = [&]() -> Result<void> {
    QUARN_TRY(slotsAfter,
              scanRows(
                  db_, kSlotScan, bounds.slots,
                  [&](const Use &row) {
                    state.slots.push_back(
                        {.slot = row.text(1),
                         .assignment = {.issue = row.integer(3),
                                        .repo = row.text(2),
                                        .title = row.text(4),
                                        .user = row.text(5),
                                        .intent = row.text(6),
                                        .assignedAt = fromNanoseconds(row.integer(7))}});
                  },
                  tooLong("busy slot row")));
    if (slotsAfter > 0) {
      state.unread.push_back(
          fmt::format("{} busy slots after the first {}", slotsAfter, bounds.slots));
    }
    QUARN_TRY(queueAfter, scanRows(
                              db_, kQueueScan, bounds.queue,
                              [&](const Use &row) {
                                const bool readable =
                                    readQueuedRow(row, state.queue.emplace_back());
                                if (!readable)
                                  state.unreadableEvents.insert(state.queue.size() - 1);
                              },
                              tooLong("queued request at position")));
    if (queueAfter > 0) {
      state.unread.push_back(fmt::format("{} queued requests after the first {} (--max-queue)",
                                         queueAfter, bounds.queue));
    }
    QUARN_TRY(eventsAfter, scanRows(
                               db_, kEventScan, EventLog::kCapacity,
                               [&](const Use &row) {
                                 const std::int64_t ns = row.integer(1);
                                 EventRecord event{.time = fromNanoseconds(ns),
                                                   .kind = row.text(2),
                                                   .issue = row.integer(3),
                                                   .repo = row.text(4),
                                                   .user = row.text(5),
                                                   .outcome = row.text(6)};
                                 if (ns < 0 || !knownEventKind(event.kind)) {
                                   ++unreadEvents;
                                   return;
                                 }
                                 state.events.push_back(std::move(event));
                               },
                               [&](std::int64_t) { ++unreadEvents; }));
    (void)eventsAfter; // older events are simply not kept
    return {};
  };
  // No value longer than the bound is read into memory: SQLite refuses it.
  const int before =
      sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxStoredValueBytes));
  auto ok = read();
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, before);
  if (!ok) return failWrapped("reading state", ok.error());
  if (unreadEvents > 0) state.unread.push_back(fmt::format("{} unreadable events", unreadEvents));
  std::reverse(state.events.begin(), state.events.end());
  std::stable_sort(state.slots.begin(), state.slots.end(),
                   [](const BusySlot &a, const BusySlot &b) { return a.slot < b.slot; });
  return state;
}

Result<void> StateStore::apply(const std::vector<StateChange> &changes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto ok = connectedLocked(); !ok) return failWrapped("writing state", ok.error());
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
  std::lock_guard<std::mutex> lock(mu_);
  if (auto ok = connectedLocked(); !ok) return failWrapped("writing state", ok.error());
  auto written = transaction([&]() -> Result<void> {
    if (auto ok = Use(statements_->deleteAllSlots).run(); !ok) return fail(ok.error());
    if (auto ok = Use(statements_->deleteAllRequests).run(); !ok) return fail(ok.error());
    for (const BusySlot &slot : state.slots) {
      if (auto ok = statements_->putSlot(slot.slot, slot.assignment); !ok) return fail(ok.error());
    }
    for (const queuedWork &request : state.queue) {
      if (auto ok = statements_->putRequest(request); !ok) return fail(ok.error());
    }
    return {};
  });
  if (!written) return failWrapped("writing state", written.error());
  return {};
}

Result<void> StateStore::addEvent(const EventRecord &event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto ok = connectedLocked(); !ok) return failWrapped("writing event", ok.error());
  auto written = transaction([&]() -> Result<void> {
    if (auto ok = Use(statements_->insertEvent)
                      .bind(1, toNanoseconds(event.time))
                      .bind(2, event.kind)
                      .bind(3, event.issue)
                      .bind(4, event.repo)
                      .bind(5, event.user)
                      .bind(6, event.outcome)
                      .run();
        !ok) {
      return fail(ok.error());
    }
    const std::int64_t last = sqlite3_last_insert_rowid(db_);
    return Use(statements_->trimEvents)
        .bind(1, last - static_cast<std::int64_t>(EventLog::kCapacity))
        .run();
  });
  if (!written) return failWrapped("writing event", written.error());
  return {};
}

} // namespace quarn::dispatcher
