// The dispatcher's state file: a SQLite database in WAL mode that mirrors
// the slot table's busy slots and queue. One store owns a file at a time: it
// holds an flock on PATH.lock from the open to the close, so a second
// dispatcher on the same file fails at start, while `sqlite3 PATH .backup`
// can still read it.
//
// The file is marked as ours (application_id) and carries its schema version
// (user_version); an older schema is brought up to date in one transaction,
// a newer one is refused. A file that is not ours, or is damaged, is refused
// before anything is written to it, and so is one that another user could
// have written (checkStateFilePlace). The file, its lock and SQLite's -wal
// and -shm beside it are made 0600, and no symbolic link is followed.
//
// Built on statefile::StateFile, whose one lock serialises every use (the
// slot table writes with its own lock held, events are kept from anywhere).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "engine/state_journal.hpp"
#include "statefile/state_file.hpp"

namespace quarn::dispatcher {

// Marks a SQLite file as a quarn dispatcher state file ("qrns").
inline constexpr std::int32_t kStateApplicationId = 0x71726e73;
// The schema this build writes; a file with a higher version is refused.
inline constexpr int kStateSchemaVersion = 2;

// Whether the state file at path may be trusted (what doctor reports).
using statefile::checkStateFilePlace;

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

  // The busy slots (by slot name), the queue (by position) and the latest
  // EventLog::kCapacity events (oldest first), within the bounds: rows
  // beyond them, and rows holding a value longer than kMaxStoredValueBytes,
  // are not read, and each such finding is named in `unread`. An event that
  // does not read as one is left out (counted in `unread`).
  [[nodiscard]] Result<StoredState> load(const LoadBounds &bounds = {.slots = 1000,
                                                                     .queue = 10'000});

  // One transaction per call. A queuePut whose repo and issue are already
  // queued replaces that entry whole, its position included (the table keeps
  // the position of an entry updated in place, and gives a smaller one to an
  // entry put back at the front).
  [[nodiscard]] Result<void> apply(const std::vector<StateChange> &changes) override;
  [[nodiscard]] Result<void> replaceAll(const StoredState &state) override;
  [[nodiscard]] Result<void> addEvent(const EventRecord &event) override;

  // At a clean exit: folds the log into the file (a truncating checkpoint)
  // and closes the connection, which removes PATH-wal and PATH-shm; the
  // lock stays held. A write after it (a request still finishing) opens the
  // file again. Fails with the reason when the checkpoint could not fold
  // everything in (another program reading the file): PATH-wal then stays.
  [[nodiscard]] Result<void> checkpointAndClose();

  [[nodiscard]] const std::string &path() const { return file_->path(); }

private:
  explicit StateStore(std::unique_ptr<statefile::StateFile> file);

  std::unique_ptr<statefile::StateFile> file_;
};

} // namespace quarn::dispatcher
