// What the single child and the pipeline share: close-on-exec pipes, the
// PATH look-up, starting one program with its standard streams wired, and
// reaping it. Internal to proc.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "proc/process.hpp"

namespace quarn::proc {

// Stand-ins for a descriptor in spawnProgram: the child shares ours, or
// reads or writes /dev/null.
inline constexpr int kSharedStream = -1;
inline constexpr int kNullStream = -2;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are closed on exec, so children started at the same
// time from other threads never hold them open.
[[nodiscard]] Result<Pipe> makePipe();

// A child that stops reading early must not end this process.
void ignoreBrokenPipes();

// The program to run for argv[0]: as given when it holds a '/', else the
// first executable file named so in an absolute directory of the PATH in
// env (ours when env is empty). Empty and relative entries are skipped: they
// would name the working directory, where anybody may have left a file.
[[nodiscard]] Result<std::string> lookPath(const std::string &file,
                                           const std::optional<std::vector<std::string>> &env);

// Starts program with the launch's argv, environment and directory; in, out
// and err become the child's stdin, stdout and stderr (a descriptor of ours,
// kSharedStream or kNullStream). The child starts with default signal
// handling and an empty signal mask.
[[nodiscard]] Result<pid_t> spawnProgram(const std::string &program, const ProcessSpec &launch,
                                         int in, int out, int err);

// Waits for the child to end; exitCode or signal of the result are set.
[[nodiscard]] ProcessResult reapChild(pid_t pid);

} // namespace quarn::proc
