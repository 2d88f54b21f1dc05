// Child processes: started without a shell, with an argument vector, stdin
// fed from memory and stdout/stderr captured, discarded or shared with ours.
// Feeding and reading happen together on the calling thread, so large
// outputs cannot deadlock.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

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

// A started child whose pipes the caller drives: runProcess does it on the
// calling thread; a caller that wants the child to run alongside it does it
// on a thread of its own.
struct StartedProcess {
  pid_t pid = -1;
  UniqueFd in;  // our end of its stdin; closed when there is no input
  UniqueFd out; // our ends of its captured stdout and stderr, else closed
  UniqueFd err;
};

enum class Stream { out, err };
// Takes each chunk of captured output as it arrives.
using OutputSink = std::function<void(Stream, std::string_view)>;

// Starts the child of launch with its pipes; fails as runProcess does.
[[nodiscard]] Result<StartedProcess> startProcess(const ProcessSpec &launch);

// Feeds input (launch.input of the start) and hands captured output to
// sink until both streams end, then reaps the child: exitCode or signal of
// the result are set, out and err are left to the sink.
[[nodiscard]] ProcessResult finishProcess(StartedProcess &child, std::string_view input,
                                          const OutputSink &sink);

} // namespace quarn::proc
