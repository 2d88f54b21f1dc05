// A child that runs alongside a test (services under test), over the same
// start and pump as proc::runProcess, the pump on a thread of its own.
// Captured output can be read while it runs. The destructor kills and reaps
// a child still running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proc/process.hpp"

namespace quarn::testing {

class ChildProcess {
public:
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> start(const proc::ProcessSpec &launch);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  [[nodiscard]] int pid() const;
  void sendSignal(int signal);
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;
  // Waits until pred(out, err) holds or the time runs out; true when it held.
  bool waitForOutput(const std::function<bool(const std::string &, const std::string &)> &pred,
                     std::chrono::milliseconds timeout);
  // Waits for the child to end; nullopt when it is still running at the deadline.
  std::optional<proc::ProcessResult> wait(std::chrono::milliseconds timeout);

  struct State;

private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace quarn::testing
