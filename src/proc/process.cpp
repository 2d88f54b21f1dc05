#include "proc/process.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/quote.hpp"

extern char **environ;

namespace quarn::proc {
namespace {

// A pipe whose ends are closed on exec, so children started at the same
// time from other threads never hold them open.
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

// Finds the program the way a shell would, on the child's PATH.
Result<std::string> lookPath(const std::string &file,
                             const std::optional<std::vector<std::string>> &env) {
  if (file.find('/') != std::string::npos) {
    if (isExecutableFile(file)) return file;
    return fail("exec: {}: {}", quote(file), std::strerror(errno ? errno : ENOENT));
  }
  std::string path = envValue(env, "PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + file;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return fail("exec: {}: executable file not found in $PATH", quote(file));
}

std::string signalName(int sig) {
  switch (sig) {
  case SIGKILL:
    return "killed";
  case SIGTERM:
    return "terminated";
  case SIGINT:
    return "interrupt";
  case SIGSEGV:
    return "segmentation fault";
  case SIGABRT:
    return "aborted";
  case SIGPIPE:
    return "broken pipe";
  default:
    return fmt::format("signal {}", sig);
  }
}

} // namespace

std::string ProcessResult::statusText() const {
  if (signal != 0) return "signal: " + signalName(signal);
  if (exitCode != 0) return fmt::format("exit status {}", exitCode);
  return "";
}

Result<void> checkExit(const ProcessResult &result) {
  if (result.success()) return {};
  return fail(result.statusText());
}

struct ChildProcess::State {
  pid_t pid = -1;
  int inFd = -1, outFd = -1, errFd = -1;
  std::string input;
  std::size_t written = 0;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  bool ioDone = false;
  std::optional<ProcessResult> result;
  std::thread io;

  // Feeds stdin and drains stdout/stderr until both reach end of file, then reaps.
  void pump() {
    char buf[65536];
    while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
      pollfd fds[3];
      int n = 0;
      if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
      if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
      if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == inFd) {
          const ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
          if (w > 0) written += static_cast<std::size_t>(w);
          if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input.size())
            closeFd(inFd);
          continue;
        }
        const bool isOut = fds[i].fd == outFd;
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          std::lock_guard<std::mutex> lock(mu);
          (isOut ? out : err).append(buf, static_cast<std::size_t>(r));
          changed.notify_all();
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          closeFd(isOut ? outFd : errFd);
        }
      }
    }
    closeFd(inFd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mu);
    ProcessResult r;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = std::move(out);
    r.err = std::move(err);
    result = std::move(r);
    ioDone = true;
    changed.notify_all();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessSpec &launch) {
  if (launch.argv.empty()) return fail("exec: no program given");
  // A child that stops reading its input early must not end this process.
  static std::once_flag ignorePipeSignal;
  std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });
  QUARN_TRY(program, lookPath(launch.argv[0], launch.env));

  auto state = std::make_unique<State>();
  state->input = launch.input;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  const auto cleanup = [&] {
    for (int *p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (auto ok = makePipe(inPipe); !ok) return fail(ok.error());
  if (launch.out == Output::capture) {
    if (auto ok = makePipe(outPipe); !ok) return cleanup(), fail(ok.error());
  }
  if (launch.err == Output::capture) {
    if (auto ok = makePipe(errPipe); !ok) return cleanup(), fail(ok.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  const auto route = [&](Output mode, int pipeWrite, int target) {
    if (mode == Output::capture) posix_spawn_file_actions_adddup2(&actions, pipeWrite, target);
    if (mode == Output::discard) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
  };
  route(launch.out, outPipe[1], STDOUT_FILENO);
  route(launch.err, errPipe[1], STDERR_FILENO);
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
  if (rc != 0) {
    cleanup();
    return fail("exec: {}: {}", quote(launch.argv[0]), std::strerror(rc));
  }

  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  state->pid = pid;
  state->inFd = inPipe[1];
  state->outFd = outPipe[0];
  state->errFd = errPipe[0];
  if (state->input.empty()) closeFd(state->inFd);
  if (state->inFd >= 0) ::fcntl(state->inFd, F_SETFL, ::fcntl(state->inFd, F_GETFL) | O_NONBLOCK);
  State *raw = state.get();
  state->io = std::thread([raw] { raw->pump(); });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::~ChildProcess() {
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->ioDone) ::kill(state_->pid, SIGKILL);
  }
  if (state_->io.joinable()) state_->io.join();
}

int ChildProcess::pid() const { return state_->pid; }

void ChildProcess::sendSignal(int sig) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->ioDone) ::kill(state_->pid, sig);
}

std::string ChildProcess::out() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->result ? state_->result->out : state_->out;
}

std::string ChildProcess::err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->result ? state_->result->err : state_->err;
}

bool ChildProcess::waitForOutput(
    const std::function<bool(const std::string &, const std::string &)> &pred,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  const auto holds = [&] {
    return state_->result ? pred(state_->result->out, state_->result->err)
                          : pred(state_->out, state_->err);
  };
  return state_->changed.wait_for(lock, timeout, [&] { return holds() || state_->ioDone; }) &&
         holds();
}

std::optional<ProcessResult> ChildProcess::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->ioDone; })) return std::nullopt;
  return state_->result;
}

Result<ProcessResult> runProcess(const ProcessSpec &launch) {
  QUARN_TRY(child, ChildProcess::start(launch));
  // Effectively no deadline: tools run as long as they need.
  std::unique_lock<std::mutex> lock(child->state_->mu);
  child->state_->changed.wait(lock, [&] { return child->state_->ioDone; });
  return std::move(*child->state_->result);
}

} // namespace quarn::proc
