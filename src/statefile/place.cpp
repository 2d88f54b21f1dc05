/*
 * Decides whether a state file's location is acceptable, takes the lock that keeps other processes
 * off it, and creates the file, as three separate calls. StateFile::open makes them in that order,
 * so the directory is judged before a lock file is created in it, and the lock is held before the
 * state file appears. One ownership and mode rule serves the directory, the state file and the
 * lock file.
 */
#include "statefile/place.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace quarn::statefile {
namespace {

// The mask drops the file-type bits: a st_mode of 0100664 prints as 664. Three digits are only a
// minimum, so a sticky 041777 prints as 1777.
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
Result<UniqueFd> openLockFile(const std::string &path, const std::string &lockPath) {
  // Without O_EXCL a lock file left by an earlier run is reused, which is why its type, owner and
  // mode are checked below.
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    if (errno == ELOOP)
      return fail("state file {}: its lock file {} is a symbolic link", path, lockPath);
    return fail("opening state file {}: its lock file {}: {}", path, lockPath,
                std::strerror(errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the file judged is the one that gets locked.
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
  return lock;
}

} // namespace

Result<void> checkStateFilePlace(const std::string &path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare name such as "state.db" has an empty parent path, which stat would reject.
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (auto why = untrusted(st, true)) {
      return fail("state file {}: its directory {} {}", path, dir.string(), *why);
    }
  }
  // With stat in place of lstat the link test below could never match.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return fail("state file {} is a symbolic link", path);
  if (!S_ISREG(st.st_mode)) return fail("state file {} is not a regular file", path);
  if (auto why = untrusted(st, false)) return fail("state file {} {}", path, *why);
  return {};
}

Result<UniqueFd> lockStateFile(const std::string &path) {
  const std::string lockPath = path + ".lock";
  QUARN_TRY(lock, openLockFile(path, lockPath));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == EWOULDBLOCK) return fail("state file {} is in use", path);
    return fail("opening state file {}: locking {}: {}", path, lockPath, std::strerror(error));
  }
  return lock;
}

Result<void> createStateFile(const std::string &path) {
  // O_EXCL makes an existing file fail with EEXIST, which counts as success here. The descriptor
  // closes on return; SQLite opens the file by path afterwards.
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.valid() || errno == EEXIST) return {};
  if (errno == ELOOP) return fail("state file {} is a symbolic link", path);
  return fail("opening state file {}: {}", path, std::strerror(errno));
}

} // namespace quarn::statefile
