// The connection to an open state file, handed to the code that runs under
// the file's lock (StateFile::withConnection and ::transaction); never kept
// past that call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "statefile/statement.hpp"

struct sqlite3;

namespace quarn::statefile {

// The three queries of a bounded read of one table in key order, each with
// the key to start from as ?1: `rows` reads at most ?2 rows with the key in
// column 0, `nextKey` reads nothing but the next key (so a row whose values
// are too long to read can be stepped over) and `countFrom` counts the rows
// from the key on.
struct RowScan {
  const char *rows;
  const char *nextKey;
  const char *countFrom;
  bool descending = false; // keys from the largest down
};

class Connection {
public:
  ~Connection(); // finalizes the kept statements, then closes
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Runs SQL without parameters (one statement or several, split by ';').
  [[nodiscard]] Result<void> exec(const char *sql);
  // A statement for one use.
  [[nodiscard]] Result<Statement> prepare(const char *sql);
  // The statement of this SQL kept while the connection is open, prepared
  // at its first use (or when the connection opens, for those the schema
  // lists). Leave it reset after each use (run() does).
  [[nodiscard]] Result<Statement *> kept(const char *sql);
  // The first column of the first row of a query without parameters; empty
  // for NULL or no row.
  [[nodiscard]] Result<std::string> queryText(const char *sql);
  // The rowid of the last row inserted on this connection.
  [[nodiscard]] std::int64_t lastInsertRowid() const;

  // Reads the scan's rows in key order, at most `limit`, each to onRow. No
  // value longer than maxValueBytes is read into memory: such a row is left
  // unread and onTooLong gets its key instead (it counts towards the
  // limit). Returns the number of rows after those looked at (beyond the
  // limit).
  [[nodiscard]] Result<std::int64_t> scanRows(const RowScan &scan, std::size_t limit,
                                              std::size_t maxValueBytes,
                                              const std::function<void(const Statement &)> &onRow,
                                              const std::function<void(std::int64_t)> &onTooLong);

private:
  friend class StateFile;
  explicit Connection(sqlite3 *db) : db_(db) {}

  // Runs `body` between BEGIN IMMEDIATE and COMMIT; rolls back on failure.
  Result<void> transaction(const std::function<Result<void>()> &body);
  Result<std::int64_t> scanLimited(const RowScan &scan, std::size_t limit,
                                   const std::function<void(const Statement &)> &onRow,
                                   const std::function<void(std::int64_t)> &onTooLong);

  sqlite3 *db_;
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> kept_;
};

} // namespace quarn::statefile
