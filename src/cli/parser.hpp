// The command-line parser: picks the command, parses its flags, applies the
// positional-argument rule and runs it. Help, usage and "Error:" lines go to
// the root's streams.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace quarn::cli {

// Returns the error that ends the process with status 1 (already reported
// with its "Error:" line), or nothing when the command line was handled.
[[nodiscard]] Result<void> executeCommandLine(Command &root, const std::vector<std::string> &args);

// Names of the root's commands close to a mistyped word: within an edit
// distance of 2, or starting with it (both without regard to case).
[[nodiscard]] std::vector<std::string> suggestCommands(const Command &root, std::string_view typed);

} // namespace quarn::cli
