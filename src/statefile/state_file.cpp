#include "statefile/state_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <sqlite3.h>

#include <fmt/format.h>

namespace quarn::statefile {
namespace {

// Never through a symbolic link (SQLite opens -wal and -shm without
// following one either).
#ifdef SQLITE_OPEN_NOFOLLOW
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
#else
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
#endif

Result<std::int64_t> queryInt(Connection &db, const char *sql) {
  QUARN_TRY(text, db.queryText(sql));
  return text.empty() ? 0 : std::stoll(text);
}

// Why an existing file is not opened, or nothing when it may be used.
struct FileCheck {
  int version = 0;
  bool refused = false;
  std::string reason{};
};

// Reads the header values and, for a file of ours, checks its pages. Reads
// only: nothing is written to a file that is refused here.
Result<FileCheck> checkFile(Connection &db, const Schema &schema) {
  QUARN_TRY(applicationId, queryInt(db, "PRAGMA application_id"));
  QUARN_TRY(pages, queryInt(db, "PRAGMA page_count"));
  QUARN_TRY(version, queryInt(db, "PRAGMA user_version"));
  if (pages == 0) return FileCheck{}; // empty: a new state file
  if (applicationId != schema.applicationId) {
    return FileCheck{.refused = true,
                     .reason = fmt::format("is not a quarn state database (a SQLite database "
                                           "with application_id {:#010x})",
                                           static_cast<std::uint32_t>(applicationId))};
  }
  if (version > schema.version) {
    return FileCheck{.refused = true,
                     .reason = fmt::format("has schema version {}, newer than this quarn's {}",
                                           version, schema.version)};
  }
  QUARN_TRY(check, db.queryText("PRAGMA quick_check"));
  if (check != "ok") return FileCheck{.refused = true, .reason = "is damaged: " + check};
  return FileCheck{.version = static_cast<int>(version)};
}

} // namespace

Result<std::unique_ptr<Connection>> StateFile::openConnection(const std::string &path) {
  sqlite3 *db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (opened != SQLITE_OK) {
    Error error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return fail(std::move(error));
  }
  // Another program writing to the file (a sqlite3 shell) delays a commit
  // of ours by at most this long.
  sqlite3_busy_timeout(db, 1000);
  return std::unique_ptr<Connection>(new Connection(db));
}

Result<std::unique_ptr<StateFile>> StateFile::open(const std::string &path, Schema schema) {
  if (schema.migrations.size() != static_cast<std::size_t>(schema.version)) {
    return fail("opening state file {}: schema version {} with {} migrations", path, schema.version,
                schema.migrations.size());
  }
  // Nothing another user could have written or planted is read, and no
  // link is followed: not for the file, its lock, -wal or -shm.
  if (auto ok = checkStateFilePlace(path); !ok) return fail(ok.error());
  // One process per file: an flock on PATH.lock, taken before SQLite
  // touches the file and held until the file closes. SQLite's own locks
  // last a transaction, and holding them for good (locking_mode=EXCLUSIVE)
  // would also keep `sqlite3 .backup` off the file.
  QUARN_TRY(lock, lockStateFile(path));
  // From here on the file owns the lock, and the connection once there is
  // one, and closes them on every path.
  std::unique_ptr<StateFile> file(new StateFile(path, std::move(schema), std::move(lock)));
  if (auto ok = createStateFile(path); !ok) return fail(ok.error());
  auto connection = openConnection(path);
  if (!connection) return failWrapped("opening state file " + path, connection.error());
  std::lock_guard<std::mutex> guard(file->mu_);
  file->connection_ = std::move(*connection);
  if (auto ok = file->setUpLocked(); !ok) return fail(ok.error());
  return file;
}

Result<void> StateFile::setUpLocked() {
  auto check = checkFile(*connection_, schema_);
  if (!check) return refuse("reading", check.error());
  if (check->refused) return fail("state file {} {}", path_, check->reason);
  // Only now, with a file that is ours or empty, is anything written. The
  // schema first, in one transaction: a migration that fails leaves the
  // file as it was.
  if (auto ok = migrateLocked(check->version); !ok) return refuse("migrating", ok.error());
  auto mode = connection_->queryText("PRAGMA journal_mode=WAL");
  if (!mode) return refuse("opening", mode.error());
  if (*mode != "wal") {
    return fail("opening state file {}: no WAL journal (journal mode {})", path_, *mode);
  }
  if (auto ok = configureLocked(); !ok) return refuse("opening", ok.error());
  return {};
}

Result<void> StateFile::migrateLocked(int version) {
  // A file already up to date goes through the empty transaction, which
  // takes the write lock now rather than at the first change.
  return connection_->transaction([&]() -> Result<void> {
    for (int v = version; v < schema_.version; ++v) {
      if (auto ok = connection_->exec(schema_.migrations[static_cast<std::size_t>(v)]); !ok) {
        return fail(ok.error());
      }
    }
    if (version < schema_.version) {
      const std::string mark = fmt::format("PRAGMA application_id={}; PRAGMA user_version={}",
                                           schema_.applicationId, schema_.version);
      if (auto ok = connection_->exec(mark.c_str()); !ok) return fail(ok.error());
    }
    return {};
  });
}

Unexpected<Error> StateFile::refuse(std::string_view step, const Error &error) const {
  switch (sqlite3_errcode(connection_->db_)) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return fail("state file {} is in use", path_);
  case SQLITE_NOTADB:
    return fail("state file {} is not a quarn state database: {}", path_, error.message());
  case SQLITE_CORRUPT:
    return fail("state file {} is damaged: {}", path_, error.message());
  default:
    return fail("{} state file {}: {}", step, path_, error.message());
  }
}

StateFile::StateFile(std::string path, Schema schema, UniqueFd lock)
    : path_(std::move(path)), schema_(std::move(schema)), lock_(std::move(lock)) {}

StateFile::~StateFile() {
  // The last connection's close folds the log in and removes it; the lock
  // goes after it.
  std::lock_guard<std::mutex> guard(mu_);
  connection_.reset();
}

Result<void> StateFile::configureLocked() {
  // NORMAL in WAL mode: a commit survives a crash of the process; only an
  // operating system crash or a power loss may take the last commits back.
  // FULL would add an fsync to every commit.
  if (auto ok = connection_->exec("PRAGMA synchronous=NORMAL"); !ok) return fail(ok.error());
  // A checkpoint syncs both files, with the caller's locks held: one every
  // 10,000 pages (about 40 MB of log) rather than every 1,000 keeps that
  // off most writes (the dispatch round trip lost a quarter of its rate at
  // the default). The log is cut back to 4 MiB after each.
  if (auto ok =
          connection_->exec("PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=4194304");
      !ok) {
    return fail(ok.error());
  }
  for (const char *sql : schema_.statements) {
    if (auto ok = connection_->kept(sql); !ok) return fail(ok.error());
  }
  return {};
}

Result<void> StateFile::connectedLocked() {
  if (connection_) return {};
  // Only after checkpointAndClose: the file was checked when first opened
  // and the lock has been held since.
  auto connection = openConnection(path_);
  if (!connection) return failWrapped("opening state file " + path_ + " again", connection.error());
  connection_ = std::move(*connection);
  if (auto ok = configureLocked(); !ok) {
    connection_.reset();
    return failWrapped("opening state file " + path_ + " again", ok.error());
  }
  return {};
}

Result<void> StateFile::withConnection(const Body &body) {
  std::lock_guard<std::mutex> guard(mu_);
  if (auto ok = connectedLocked(); !ok) return ok;
  return body(*connection_);
}

Result<void> StateFile::transaction(const Body &body) {
  std::lock_guard<std::mutex> guard(mu_);
  if (auto ok = connectedLocked(); !ok) return ok;
  return connection_->transaction([&] { return body(*connection_); });
}

Result<void> StateFile::checkpointAndClose() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!connection_) return {};
  int logPages = 0;
  int folded = 0;
  const int rc = sqlite3_wal_checkpoint_v2(connection_->db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                           &logPages, &folded);
  Result<void> result;
  if (rc != SQLITE_OK) result = fail(std::string(sqlite3_errmsg(connection_->db_)));
  // With another program reading the file, the close leaves the (empty or,
  // when the checkpoint failed, unfolded) log beside it.
  connection_.reset();
  return result;
}

} // namespace quarn::statefile
