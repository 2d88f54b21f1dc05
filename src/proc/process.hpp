// Child processes: started without a shell, with an argument vector, stdin
// fed from memory and stdout/stderr captured, discarded or shared with ours.
// Feeding and reading happen together, so large outputs cannot deadlock.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn::proc {

enum class Output {
  capture, // into ProcessResult::out / err
  inherit, // the child writes to our own stream
  discard, // /dev/null
};

struct ProcessSpec {
  // argv[0] is looked up in the absolute directories of PATH unless it holds a '/'.
  std::vector<std::string> argv{};
  std::string input{}; // the child's whole standard input
  Output out = Output::capture;
  Output err = Output::capture;
  std::optional<std::vector<std::string>> env{}; // "NAME=value" entries; ours when empty
  std::string cwd{};                             // ours when empty
};

struct ProcessResult {
  int exitCode = -1; // when the child exited
  int signal = 0;    // when a signal ended it
  std::string out;
  std::string err;

  [[nodiscard]] bool success() const { return signal == 0 && exitCode == 0; }
  // "exit status 2" or "signal: killed"; empty on success.
  [[nodiscard]] std::string statusText() const;
};

// This process's environment as "NAME=value" entries, without the named
// variables: for a child that must not see them.
[[nodiscard]] std::vector<std::string>
environmentWithout(std::initializer_list<std::string_view> names);

// Runs to the end. Fails only when the child cannot be started
// (`exec: "zstd": executable file not found in $PATH`); a non-zero exit is a
// result, see checkExit.
[[nodiscard]] Result<ProcessResult> runProcess(const ProcessSpec &launch);

// The status as an error: none for success, else "exit status N".
[[nodiscard]] Result<void> checkExit(const ProcessResult &result);

// A child that runs alongside us (services under test). Captured output can
// be read while it runs. The destructor kills and reaps a child still running.
class ChildProcess {
public:
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec &launch);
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
  std::optional<ProcessResult> wait(std::chrono::milliseconds timeout);

  struct State;
  friend Result<ProcessResult> runProcess(const ProcessSpec &launch);

private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace quarn::proc
