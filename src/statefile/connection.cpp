/*
 * Wraps one SQLite connection: running SQL, preparing statements for one use or for keeping,
 * transactions, and a table scan that steps over rows with oversized values. SQLite failures
 * become errors carrying its message text. The scan lowers the connection's length limit, reads in
 * key order, and restarts after each oversized row from the key behind it. Kept statements belong
 * to the connection and must be finalized before it closes.
 */
#include "statefile/connection.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <sqlite3.h>

namespace quarn::statefile {
namespace {

Unexpected<Error> sqliteError(sqlite3 *db) { return fail(std::string(sqlite3_errmsg(db))); }

// The key that follows `key` in the scan's order; none past the last.
std::optional<std::int64_t> keyAfter(const RowScan &scan, std::int64_t key) {
  // Stepping past either end of the 64-bit range would be signed overflow, so the end is reported
  // as no key.
  if (scan.descending) {
    if (key == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return key - 1;
  }
  if (key == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return key + 1;
}

} // namespace

Connection::~Connection() {
  // sqlite3_close refuses to close while a statement is unfinalized, and members are destroyed
  // only after this body has run.
  kept_.clear(); // finalized before the connection closes
  sqlite3_close(db_);
}

Result<void> Connection::exec(const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is SQLite's allocation: it is copied first, then freed.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

Result<Statement> Connection::prepare(const char *sql) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqliteError(db_);
  return Statement(stmt);
}

Result<Statement *> Connection::kept(const char *sql) {
  for (auto &[text, statement] : kept_) {
    if (text == sql) return statement.get();
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    return sqliteError(db_);
  }
  // The statement lives on the heap, so pointers handed out earlier stay valid when the vector
  // grows.
  kept_.emplace_back(sql, std::make_unique<Statement>(stmt));
  return kept_.back().second.get();
}

Result<std::string> Connection::queryText(const char *sql) {
  QUARN_TRY(statement, prepare(sql));
  QUARN_TRY(row, statement.step());
  if (!row) return std::string();
  return statement.text(0);
}

std::int64_t Connection::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

Result<void> Connection::transaction(const std::function<Result<void>()> &body) {
  auto done = [&]() -> Result<void> {
    // IMMEDIATE takes the write lock at the start, so a competing writer is met before body runs.
    // Do not nest: the inner BEGIN fails and the rollback below ends the outer transaction.
    if (auto ok = exec("BEGIN IMMEDIATE"); !ok) return fail(ok.error());
    if (auto ok = body(); !ok) return fail(ok.error());
    return exec("COMMIT");
  }();
  if (!done) {
    // A failed COMMIT (a full disk) may leave the transaction open.
    if (sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
  }
  return done;
}

Result<std::int64_t> Connection::scanRows(const RowScan &scan, std::size_t limit,
                                          std::size_t maxValueBytes,
                                          const std::function<void(const Statement &)> &onRow,
                                          const std::function<void(std::int64_t)> &onTooLong) {
  // SQLite itself refuses a longer value, and the whole row with it.
  const int bound =
      static_cast<int>(std::min<std::size_t>(maxValueBytes, std::numeric_limits<int>::max()));
  const int before = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, bound);
  // A separate function, so that each of its early returns passes through here and the old limit
  // is restored.
  auto after = scanLimited(scan, limit, onRow, onTooLong);
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, before);
  return after;
}

Result<std::int64_t> Connection::scanLimited(const RowScan &scan, std::size_t limit,
                                             const std::function<void(const Statement &)> &onRow,
                                             const std::function<void(std::int64_t)> &onTooLong) {
  std::optional<std::int64_t> from = scan.descending ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  std::size_t seen = 0;
  while (from && seen < limit) {
    QUARN_TRY(rows, prepare(scan.rows));
    // Each round asks only for what is left of the limit: after 3 of 10 rows, 7.
    rows.bind(1, *from).bind(2, static_cast<std::int64_t>(limit - seen));
    bool tooLong = false;
    for (;;) {
      auto row = rows.step();
      if (!row) {
        if (sqlite3_errcode(db_) != SQLITE_TOOBIG) return fail(row.error());
        tooLong = true;
        break;
      }
      if (!*row) break;
      ++seen;
      // Moved on before the next step, so that if that step fails, from already lies behind the
      // last good row.
      from = keyAfter(scan, rows.int64(0));
      onRow(rows);
      if (!from) break;
    }
    if (!tooLong) break;
    // The row after the last one read holds a value too long: its key alone.
    QUARN_TRY(next, prepare(scan.nextKey));
    // With keys 1, 2 and 7, where 7 is too long, from is 3 after two rows; this query finds 7, and
    // the next round starts at 8.
    QUARN_TRY(found, next.bind(1, *from).step());
    if (!found) return fail("a row too long to read is gone");
    const std::int64_t key = next.int64(0);
    ++seen;
    onTooLong(key);
    from = keyAfter(scan, key);
  }
  // The last possible key was used, so no row can follow. Otherwise the count starts at from,
  // which with a limit of 0 covers the whole table.
  if (!from) return 0;
  QUARN_TRY(count, prepare(scan.countFrom));
  QUARN_TRY(counted, count.bind(1, *from).step());
  return counted ? count.int64(0) : 0;
}

} // namespace quarn::statefile
