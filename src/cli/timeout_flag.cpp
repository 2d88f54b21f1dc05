/*
 * Adds a hidden --timeout flag that puts a range check around the integer flag's own setter, and
 * converts the stored seconds to an optional bound.
 */
#include "cli/timeout_flag.hpp"

#include <utility>

namespace quarn::cli {

void addTimeoutFlag(Command &command, std::int64_t &seconds, std::int64_t defaultSeconds,
                    std::string help) {
  command.addIntFlag("timeout", &seconds, defaultSeconds, std::move(help));
  Flag &flag = command.flags().back();
  flag.hidden = true;
  // The inner setter runs first because it writes seconds, which the check then reads. The
  // reference is kept in the flag, so seconds must outlive it.
  flag.set = [parse = std::move(flag.set), &seconds](std::string_view value) -> Result<void> {
    if (auto ok = parse(value); !ok) return ok;
    if (seconds < 0) return fail("a time-out is 0 (no limit) or a number of seconds above 0");
    return {};
  };
}

std::optional<std::chrono::milliseconds> callTimeout(std::int64_t seconds) {
  if (seconds <= 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

} // namespace quarn::cli
