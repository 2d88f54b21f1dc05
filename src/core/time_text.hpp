// Times as the services' replies and the status views write them: RFC 3339
// in UTC to the second, and ages in their largest whole unit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// "2026-12-16T19:22:35Z": UTC, whole seconds.
[[nodiscard]] std::string formatUtcTime(std::chrono::system_clock::time_point time);
// RFC 3339 text ("…T…Z" or with an offset, fraction optional); nullopt for
// anything else.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point>
parseRfc3339(std::string_view text);

// "42s", "5m", "3h", "2d": the largest whole unit; negative ages are "0s".
[[nodiscard]] std::string formatAge(std::chrono::seconds age);

} // namespace quarn
