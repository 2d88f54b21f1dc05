// Where a state file lives: whether the place may be trusted, the lock file
// beside it and the file itself, made for its owner alone. Nothing here
// follows a symbolic link.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace quarn::statefile {

// Whether the state file at path may be trusted: fails, naming the file or
// its directory, when the file is a symbolic link or not a regular file, or
// when the file or the directory holding it belongs to another user or can
// be written by others (group or other write: a sticky directory like /tmp
// too). A directory of root's is taken as the user's. A file or directory
// that does not exist yet is no reason to fail.
[[nodiscard]] Result<void> checkStateFilePlace(const std::string &path);

// Takes the flock on PATH.lock (made 0600 when missing) that keeps a second
// process off the file; it lasts as long as the descriptor. Fails with
// "state file PATH is in use" when another holder has it.
[[nodiscard]] Result<UniqueFd> lockStateFile(const std::string &path);

// Makes a missing state file, 0600, so that SQLite's -wal and -shm, which
// take the file's mode, are 0600 too. An existing file is left alone.
[[nodiscard]] Result<void> createStateFile(const std::string &path);

} // namespace quarn::statefile
