// --timeout, as the commands that call a server over HTTP take it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace quarn::cli {

// Adds --timeout (seconds; 0 waits without a bound), bound to seconds. A
// negative value is refused when the command line is read: `invalid argument
// "-1" for "--timeout" flag: ...`. The flag stays out of help and
// completion, which list the commands' fixed flags.
void addTimeoutFlag(Command &command, std::int64_t &seconds, std::int64_t defaultSeconds,
                    std::string help);

// The bound for a call, from --timeout: none for 0.
[[nodiscard]] std::optional<std::chrono::milliseconds> callTimeout(std::int64_t seconds);

} // namespace quarn::cli
