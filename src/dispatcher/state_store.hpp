// The dispatcher's state file: a SQLite database in WAL mode that mirrors
// the slot table's busy slots and queue. One store owns a file at a time: it
// holds an flock on PATH.lock from the open to the close, so a second
// dispatcher on the same file fails at start, while `sqlite3 PATH .backup`
// can still read it.
//
// The file is marked as ours (application_id) and carries its schema version
// (user_version); an older schema is brought up to date in one transaction,
// a newer one is refused. A file that is not ours, or is damaged, is refused
// before anything is written to it.
//
// Not for concurrent use: the slot table calls it with its own lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "dispatcher/state_journal.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::dispatcher {

// Marks a SQLite file as a quarn dispatcher state file ("qrns").
inline constexpr std::int32_t kStateApplicationId = 0x71726e73;
// The schema this build writes; a file with a higher version is refused.
inline constexpr int kStateSchemaVersion = 1;

class StateStore final : public StateJournal {
public:
  // Opens the state file at `path`, creating it when it is missing or
  // empty. Fails, naming the file and the reason, and leaving the file as it
  // was, when it cannot be opened, is in use by another process, is not a
  // quarn state file, is damaged or has a newer schema.
  [[nodiscard]] static Result<std::unique_ptr<StateStore>> open(const std::string &path);
  ~StateStore() override;
  StateStore(const StateStore &) = delete;
  StateStore &operator=(const StateStore &) = delete;

  // The busy slots (by slot name) and the queue (by position).
  [[nodiscard]] Result<StoredState> load();

  // One transaction per call. A queuePut whose repo and issue are already
  // queued replaces that entry whole, its position included (the table keeps
  // the position of an entry updated in place, and gives a smaller one to an
  // entry put back at the front).
  [[nodiscard]] Result<void> apply(const std::vector<StateChange> &changes) override;
  [[nodiscard]] Result<void> replaceAll(const StoredState &state) override;

  [[nodiscard]] const std::string &path() const { return path_; }

  struct Statements;

private:
  StateStore(std::string path, sqlite3 *db, int lock);

  // Runs `body` between BEGIN IMMEDIATE and COMMIT; rolls back on failure.
  template <typename Body> Result<void> transaction(Body &&body);

  std::string path_;
  sqlite3 *db_ = nullptr;
  int lock_ = -1; // PATH.lock, flocked
  std::unique_ptr<Statements> statements_;
};

} // namespace quarn::dispatcher
