// A prepared statement of a state file's connection: values bound by
// position (from 1), stepped row by row, read column by column (from 0),
// finalized when it goes. Used under the state file's lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3_stmt;

namespace quarn::statefile {

class Statement {
public:
  Statement() = default;
  explicit Statement(sqlite3_stmt *stmt) noexcept : stmt_(stmt) {}
  Statement(Statement &&other) noexcept;
  Statement &operator=(Statement &&other) noexcept;
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  ~Statement();

  // Binds a value (the text is copied). A bind that fails (a value longer
  // than the connection allows) fails the next step, with SQLite's reason.
  Statement &bind(int index, std::string_view text);
  Statement &bind(int index, std::int64_t value);
  Statement &bindNull(int index);

  // Steps to the next row: true for a row, false when there is none left.
  [[nodiscard]] Result<bool> step();
  // Runs a statement that returns no rows to its end and resets it for the
  // next use, also when it fails.
  [[nodiscard]] Result<void> run();
  // Back to before its first row, with every binding cleared.
  void reset();

  // The current row's columns: a NULL reads as empty text and 0.
  [[nodiscard]] std::string text(int column) const;
  [[nodiscard]] std::int64_t int64(int column) const;
  // The column's length in bytes (as text).
  [[nodiscard]] std::size_t size(int column) const;

private:
  void noteBind(int rc);

  sqlite3_stmt *stmt_ = nullptr;
  std::optional<std::string> bindError_{};
};

} // namespace quarn::statefile
