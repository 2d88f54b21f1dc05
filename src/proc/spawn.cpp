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

bool isExecutableFile(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void placeStream(posix_spawn_file_actions_t &actions, int fd, int target) {
  if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
  if (fd == kNullStream) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                     target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
}

} // namespace

Result<void> makePipe(int fds[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
#else
  if (::pipe(fds) != 0) return fail("pipe: {}", std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return {};
}

void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (!dir.starts_with('/')) {
      skipped = true;
      continue;
    }
    const std::string candidate = dir + "/" + file;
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  placeStream(actions, in, STDIN_FILENO);
  placeStream(actions, out, STDOUT_FILENO);
  placeStream(actions, err, STDERR_FILENO);
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());

  // The child starts with default signal handling and an empty signal mask,
  // whatever this process blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> argv;
  for (const auto &a : launch.argv)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  if (launch.env) {
    for (const auto &e : *launch.env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                               launch.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("exec: {}: {}", quote(launch.argv[0]), std::strerror(rc));
  return pid;
}

ProcessResult reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

} // namespace quarn::proc
