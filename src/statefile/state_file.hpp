// A state file: a SQLite database in WAL mode that one process owns at a
// time. It holds an flock on PATH.lock from the open to the close, so a
// second process on the same file fails at start, while `sqlite3 PATH
// .backup` can still read it.
//
// The file is marked as ours (application_id) and carries its schema version
// (user_version); an older schema is brought up to date in one transaction,
// a newer one is refused. A file that is not ours, or is damaged, is refused
// before anything is written to it, and so is one that another user could
// have written (checkStateFilePlace). The file, its lock and SQLite's -wal
// and -shm beside it are made 0600, and no symbolic link is followed.
//
// Safe from many threads: one lock of its own serialises every use of the
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "statefile/connection.hpp"
#include "statefile/place.hpp"
#include "statefile/statement.hpp"

namespace quarn::statefile {

// What a kind of state file holds, as this build writes it.
struct Schema {
  // Marks a file as this kind's; a file with another mark is refused.
  std::int32_t applicationId = 0;
  // The version this build writes; a file with a higher one is refused.
  int version = 0;
  // migrations[v] brings a file of version v to v + 1 (version 0 is the
  // empty database): one entry per version.
  std::vector<const char *> migrations{};
  // Statements prepared on every connection (Connection::kept), so that one
  // that does not fit the file fails the open.
  std::vector<const char *> statements{};
};

class StateFile {
public:
  // Opens the state file at `path`, creating it when it is missing or
  // empty, and brings its schema up to date. Fails, naming the file and the
  // reason, and leaving the file as it was, when it cannot be opened, is in
  // use by another process, is not a quarn state file, is damaged or has a
  // newer schema.
  [[nodiscard]] static Result<std::unique_ptr<StateFile>> open(const std::string &path,
                                                               Schema schema);
  ~StateFile();
  StateFile(const StateFile &) = delete;
  StateFile &operator=(const StateFile &) = delete;

  using Body = std::function<Result<void>(Connection &)>;
  // Runs `body` on the connection with the lock held, opening the file
  // again first after checkpointAndClose.
  [[nodiscard]] Result<void> withConnection(const Body &body);
  // The same, between BEGIN IMMEDIATE and COMMIT: a body that fails, or a
  // commit that does, is rolled back whole.
  [[nodiscard]] Result<void> transaction(const Body &body);

  // At a clean exit: folds the log into the file (a truncating checkpoint)
  // and closes the connection, which removes PATH-wal and PATH-shm; the
  // lock stays held. A use after it opens the file again. Fails with the
  // reason when the checkpoint could not fold everything in (another
  // program reading the file): PATH-wal then stays.
  [[nodiscard]] Result<void> checkpointAndClose();

  [[nodiscard]] const std::string &path() const { return path_; }

private:
  StateFile(std::string path, Schema schema, UniqueFd lock);

  // The steps of the first open, after the connection: the file checked,
  // its schema migrated, WAL mode, the settings of every connection.
  Result<void> setUpLocked();
  Result<void> migrateLocked(int version);
  // The settings and kept statements of every connection.
  Result<void> configureLocked();
  // A connection for the next use: the open one, or the file opened again.
  Result<void> connectedLocked();
  // Why a step of the first open failed: another program's lock, a file
  // that is no database, a damaged one, or SQLite's own message.
  [[nodiscard]] Unexpected<Error> refuse(std::string_view step, const Error &error) const;
  static Result<std::unique_ptr<Connection>> openConnection(const std::string &path);

  std::string path_;
  Schema schema_;
  UniqueFd lock_; // PATH.lock, flocked
  std::mutex mu_; // guards the connection
  std::unique_ptr<Connection> connection_;
};

} // namespace quarn::statefile
