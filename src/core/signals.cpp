#include "core/signals.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace quarn {

struct StopSignal::State {
  std::function<void(int)> onStop;
  std::thread waiter;
  std::atomic<bool> ending{false};
};

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A signal whose action is "ignore" is thrown away even while blocked, and
// programs started in the background by a shell begin with SIGINT ignored.
void unignore(int signal) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

} // namespace

StopSignal::StopSignal(std::function<void(int)> onStop) : state_(std::make_shared<State>()) {
  state_->onStop = std::move(onStop);
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  unignore(SIGINT);
  unignore(SIGTERM);
  state_->waiter = std::thread([state = state_, set] {
    bool stopped = false;
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      if (state->ending) return;
      if (!stopped) {
        stopped = true;
        state->onStop(signal);
      }
    }
  });
}

StopSignal::~StopSignal() {
  state_->ending = true;
  // Wake the waiter with a signal only it will take: it is blocked in
  // sigwait for SIGTERM, so the signal ends the wait, not the thread.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
  ::pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
}

struct StopPause::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false; // guarded by mu
};

StopPause::StopPause()
    : state_(std::make_shared<State>()), signal_([state = state_](int) {
        const std::lock_guard lock(state->mu);
        state->stopped = true;
        state->cv.notify_all();
      }) {}

bool StopPause::pauseOrStop(std::chrono::milliseconds pause) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, pause, [this] { return state_->stopped; });
}

std::shared_ptr<void> subscribeToStopSignals(std::function<void()> onStop) {
  return std::make_shared<StopSignal>([onStop = std::move(onStop)](int) { onStop(); });
}

} // namespace quarn
