/*
 * Owns one prepared SQLite statement and carries it through binding, stepping, reading and reset.
 * Binds return the statement so that they can be chained, so a failed bind is stored and only
 * reported by the next step. A statement is reused by resetting it, which also forgets that stored
 * error.
 */
#include "statefile/statement.hpp"

#include <utility>

#include <sqlite3.h>

namespace quarn::statefile {

// The source keeps a null handle, and finalizing null does nothing, so the statement is finalized
// once.
Statement::Statement(Statement &&other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), bindError_(std::move(other.bindError_)) {}

Statement &Statement::operator=(Statement &&other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bindError_ = std::move(other.bindError_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::noteBind(int rc) {
  // Keeps the first failure, and copies its text now because the next SQLite call on the
  // connection may replace it.
  if (rc != SQLITE_OK && !bindError_) bindError_ = sqlite3_errmsg(sqlite3_db_handle(stmt_));
}

Statement &Statement::bind(int index, std::string_view text) {
  noteBind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement &Statement::bind(int index, std::int64_t value) {
  noteBind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement &Statement::bindNull(int index) {
  noteBind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (bindError_) return fail(*bindError_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
}

Result<void> Statement::run() {
  auto stepped = step();
  Result<void> result;
  if (!stepped) {
    result = fail(stepped.error());
  } else if (*stepped) {
    result = fail("a statement run for no rows returned one");
  }
  // Reset on failure too: SQLite rejects binds on a statement that is still mid-run.
  reset();
  return result;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old values; once cleared, a parameter left unbound reads as
  // NULL.
  sqlite3_clear_bindings(stmt_);
  bindError_.reset();
}

std::string Statement::text(int column) const {
  // The text is fetched before its length, because the fetch may convert the value. Using the byte
  // count keeps embedded zero bytes.
  const unsigned char *value = sqlite3_column_text(stmt_, column);
  if (value == nullptr) return {};
  return {reinterpret_cast<const char *>(value),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::size_t Statement::size(int column) const {
  // A number is measured as its text: 1234 gives 4.
  return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
}

} // namespace quarn::statefile
