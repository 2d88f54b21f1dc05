#include "proc/process.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "proc/spawn.hpp"

extern char **environ;

namespace quarn::proc {
namespace {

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

std::vector<std::string> environmentWithout(std::initializer_list<std::string_view> names) {
  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) env.emplace_back(text);
  }
  return env;
}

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
    ProcessResult r = reapChild(pid);
    std::lock_guard<std::mutex> lock(mu);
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
  ignoreBrokenPipes();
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
  const auto target = [](Output mode, int pipeWrite) {
    if (mode == Output::capture) return pipeWrite;
    return mode == Output::discard ? kNullStream : kSharedStream;
  };
  auto pid = spawnProgram(program, launch, inPipe[0], target(launch.out, outPipe[1]),
                          target(launch.err, errPipe[1]));
  if (!pid) {
    cleanup();
    return fail(pid.error());
  }

  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  state->pid = *pid;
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
