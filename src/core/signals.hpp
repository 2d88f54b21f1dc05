// Waiting for SIGINT and SIGTERM without doing work in a signal handler.
//
// A StopSignal blocks both signals in the calling thread (threads started
// afterwards inherit the mask) and waits for them on a thread of its own
// with sigwait. The first one calls onStop there; later ones are taken and
// dropped, so they neither repeat the stop nor end the process. Create it
// before starting the threads that must not see the signals. Children
// started later should reset their signal mask (proc/process does).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quarn {

class StopSignal {
public:
  explicit StopSignal(std::function<void(int signal)> onStop);
  // Ends the waiting thread. The signals stay blocked: one that arrives
  // later stays pending and does nothing.
  ~StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;

  struct State;

private:
  std::shared_ptr<State> state_;
};

// A pause that the first SIGINT or SIGTERM ends at once, for a command that
// redraws until Ctrl-C (`--watch`). Create it as a StopSignal is created.
class StopPause {
public:
  StopPause();
  // Waits up to `pause`; true when a stop came, during it or before.
  [[nodiscard]] bool pauseOrStop(std::chrono::milliseconds pause);

  struct State;

private:
  std::shared_ptr<State> state_;
  StopSignal signal_; // last: it calls into state_
};

// What the services take as their stop subscription: a StopSignal that
// calls onStop on the first SIGINT or SIGTERM, kept alive by the returned
// handle.
[[nodiscard]] std::shared_ptr<void> subscribeToStopSignals(std::function<void()> onStop);

} // namespace quarn
