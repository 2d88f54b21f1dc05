/*
 * Starts child processes through posix_spawn and collects how they ended. lookPath turns a command
 * name into a path, makePipe supplies descriptors for the streams, spawnProgram starts the path
 * with those streams in place, and reapChild takes the pid it returned. spawnProgram closes none
 * of the descriptors it is given, so the caller still owns its ends afterwards.
 */
#include "proc/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/quote.hpp"

extern char **environ;

namespace quarn::proc {
namespace {

// An unset and an empty variable both give "", and the first matching entry wins. The "=" in the
// prefix makes the whole name match: PATH does not pick up an entry such as PATHEXT=x.
std::string envValue(const std::optional<std::vector<std::string>> &env, const std::string &name) {
  if (!env) {
    const char *v = std::getenv(name.c_str());
    return v ? v : "";
  }
  const std::string prefix = name + "=";
  for (const auto &entry : *env) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return "";
}

// A directory can pass access() with X_OK too, so the file type is checked as well; stat follows
// symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// posix_spawn's file actions, destroyed with the object.
class FileActions {
public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions &) = delete;
  FileActions &operator=(const FileActions &) = delete;

  [[nodiscard]] const posix_spawn_file_actions_t *get() const { return &actions_; }

  // The child's descriptor target becomes fd (ours), or /dev/null for
  // kNullStream; kSharedStream leaves it as ours.
  void placeStream(int fd, int target) {
    // The copy made by dup2 has no close-on-exec flag, so target survives the exec while an fd
    // from makePipe is closed by it.
    if (fd >= 0) posix_spawn_file_actions_adddup2(&actions_, fd, target);
    if (fd == kNullStream) {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  }
  void changeDirectory(const std::string &dir) {
    posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }

private:
  posix_spawn_file_actions_t actions_{};
};

// posix_spawn's attributes, destroyed with the object: the child starts
// with default signal handling and an empty signal mask, whatever this
// process blocks or ignores.
class CleanSignalAttributes {
public:
  CleanSignalAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    // An ignored signal stays ignored across exec, so without the full set a child would inherit
    // the SIG_IGN that ignoreBrokenPipes sets.
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignalAttributes() { posix_spawnattr_destroy(&attr_); }
  CleanSignalAttributes(const CleanSignalAttributes &) = delete;
  CleanSignalAttributes &operator=(const CleanSignalAttributes &) = delete;

  [[nodiscard]] const posix_spawnattr_t *get() const { return &attr_; }

private:
  posix_spawnattr_t attr_{};
};

// A null-terminated array of pointers into strings that outlive it.
std::vector<char *> pointerArray(const std::vector<std::string> &strings) {
  std::vector<char *> out;
  out.reserve(strings.size() + 1);
  for (const auto &s : strings)
    out.push_back(const_cast<char *>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

} // namespace

Result<Pipe> makePipe() {
  int fds[2] = {-1, -1};
#if defined(__linux__)
  // Setting the flag as the pipe is created leaves no moment in which a fork on another thread
  // could copy the ends without it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
#else
  if (::pipe(fds) != 0) return fail("pipe: {}", std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<std::string> lookPath(const std::string &file,
                             const std::optional<std::vector<std::string>> &env) {
  if (file.find('/') != std::string::npos) {
    if (isExecutableFile(file)) return file;
    return fail("exec: {}: {}", quote(file), std::strerror(errno ? errno : ENOENT));
  }
  const std::string path = envValue(env, "PATH");
  bool skipped = false;
  std::size_t start = 0;
  // The <= gives the empty entry after a trailing colon its turn: for "/bin:" (size 5) start is 0,
  // then 5, then 6, which ends the loop. An unset PATH also yields one empty entry and so sets
  // skipped.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (!dir.starts_with('/')) {
      skipped = true;
      continue;
    }
    std::string candidate(dir);
    candidate += '/';
    candidate += file;
    if (isExecutableFile(candidate)) return candidate;
  }
  if (skipped) {
    return fail("exec: {}: executable file not found in $PATH "
                "(its empty and relative entries are not searched)",
                quote(file));
  }
  return fail("exec: {}: executable file not found in $PATH", quote(file));
}

Result<pid_t> spawnProgram(const std::string &program, const ProcessSpec &launch, int in, int out,
                           int err) {
  FileActions actions;
  actions.placeStream(in, STDIN_FILENO);
  actions.placeStream(out, STDOUT_FILENO);
  actions.placeStream(err, STDERR_FILENO);
  if (!launch.cwd.empty()) actions.changeDirectory(launch.cwd);
  const CleanSignalAttributes attr;

  std::vector<char *> argv = pointerArray(launch.argv);
  // An env that is present but empty starts the child with no variables at all; only an absent one
  // passes on environ.
  std::vector<char *> envp = launch.env ? pointerArray(*launch.env) : std::vector<char *>{};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                               launch.env ? envp.data() : environ);
  // posix_spawn returns the error number instead of setting errno. The message names argv[0] as
  // the caller wrote it, so argv must not be empty.
  if (rc != 0) return fail("exec: {}: {}", quote(launch.argv[0]), std::strerror(rc));
  return pid;
}

ProcessResult reapChild(pid_t pid) {
  int status = 0;
  // A signal handled here can interrupt the wait before the child has ended, so EINTR only means
  // waiting again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

} // namespace quarn::proc
