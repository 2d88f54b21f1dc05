/*
 * Runs a child process beside a test, with a thread that feeds its input and collects its output.
 * That thread and the callers share one State, whose mutex covers the output, the result and the
 * done flag. New output and the child's end both signal the condition variable on which the two
 * wait methods sleep.
 */
#include "support/child_process.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <signal.h>

namespace quarn::testing {

struct ChildProcess::State {
  proc::StartedProcess child;
  std::string input;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  bool done = false; // the child is reaped
  std::optional<proc::ProcessResult> result;
  std::thread io;

  void run() {
    proc::ProcessResult r =
        proc::finishProcess(child, input, [this](proc::Stream stream, std::string_view chunk) {
          std::lock_guard<std::mutex> lock(mu);
          (stream == proc::Stream::out ? out : err).append(chunk);
          changed.notify_all();
        });
    std::lock_guard<std::mutex> lock(mu);
    // The chunks went to the shared buffers, so they are copied into the result; out() and err()
    // keep working afterwards.
    r.out = out;
    r.err = err;
    result = std::move(r);
    done = true;
    changed.notify_all();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const proc::ProcessSpec &launch) {
  QUARN_TRY(child, proc::startProcess(launch));
  auto state = std::make_unique<State>();
  state->child = std::move(child);
  state->input = launch.input;
  State *raw = state.get();
  // Moving the unique_ptr does not move the State, so the raw pointer stays valid until the
  // destructor joins.
  state->io = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::~ChildProcess() {
  sendSignal(SIGKILL);
  // Destroying a thread that is still joinable would end the program.
  if (state_->io.joinable()) state_->io.join();
}

int ChildProcess::pid() const { return state_->child.pid; }

void ChildProcess::sendSignal(int sig) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->done) ::kill(state_->child.pid, sig);
}

std::string ChildProcess::out() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->out;
}

std::string ChildProcess::err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

bool ChildProcess::waitForOutput(
    const std::function<bool(const std::string &, const std::string &)> &pred,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  const auto holds = [&] { return pred(state_->out, state_->err); };
  // The child's end also stops the wait, so the predicate is tested once more to tell a match from
  // an exit without one.
  return state_->changed.wait_for(lock, timeout, [&] { return holds() || state_->done; }) &&
         holds();
}

std::optional<proc::ProcessResult> ChildProcess::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->done; })) return std::nullopt;
  return state_->result;
}

} // namespace quarn::testing
